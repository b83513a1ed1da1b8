// A description must be one JSON value: what the check lets through and
// what it refuses, where a reader's parser would choke or a hostile text
// could make it recurse without bound.
#include "json_check.hpp"

#include <string>

#include <gtest/gtest.h>

namespace telvane::json {
namespace {

TEST(JsonCheck, TakesJsonValuesAndRefusesTheRestSayingWhere) {
  const struct {
    std::string text;
    std::string fault;  // "" for sound
  } cases[] = {
      {R"({"rate": 1000, "units": ["mV", "mV"], "free": "a \"lab\" \u00e9", "on": true})", ""},
      {" [1, -0.5e+3, 0, null, false, {}, []] \n", ""},
      {"\"text alone\"", ""},
      {"", "no JSON value at byte 0"},
      {"{\"a\": 1,}", "a key that is no string at byte 8"},
      {"{\"a\" 1}", "no ':' after a key at byte 5"},
      {"[1 2]", "no ',' or ']' after a value at byte 3"},
      {"{\"a\": 1} x", "text after the value at byte 9"},
      {"\"open", "a string that does not end at byte 5"},
      {"\"tab\there\"", "a control character in a string at byte 4"},
      {"\"\\x\"", "an unknown escape at byte 2"},
      {"\"\\u12g4\"", "a \\u escape without four hex digits at byte 5"},
      {"01", "text after the value at byte 1"},
      {"1.", "a number without digits at byte 2"},
      {"tru", "an unknown word at byte 0"},
      {"NaN", "no JSON value at byte 0"},
      {std::string(66, '[') + std::string(66, ']'), "nesting too deep at byte 65"},
      {std::string(65, '[') + std::string(65, ']'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_in(c.text), c.fault) << c.text;
}

}  // namespace
}  // namespace telvane::json

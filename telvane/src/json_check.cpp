/*
 * Decides whether a text is exactly one JSON value, with a small recursive-descent checker that
 * builds nothing and only advances a byte offset. Each grammar rule either moves the offset past
 * what it accepted or throws a Fault carrying that offset and a reason. fault_in() turns the first
 * Fault into a readable line, and check_description() applies a size bound first and then this
 * check, throwing std::invalid_argument for a channel's description.
 */
#include "json_check.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "seam.hpp"
#include "stream_stamp.hpp"

namespace telvane::json {

namespace {

// A recursive-descent reader that only checks; throws Fault at the first
// byte that cannot continue a JSON value.
struct Fault {
  // Byte offset into the checked text where reading stopped, counted from 0.
  std::size_t at;
  const char* what;
};

class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  // A top-level value followed only by white space; anything left, as in "1 2", is refused at the
  // second value.
  void document() {
    value(0);
    space();
    if (at_ != text_.size()) throw Fault{at_, "text after the value"};
  }

 private:
  // Past the end this yields '\0', which no rule accepts, so truncated text always ends in a Fault
  // rather than reading out of bounds.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool ends() const { return at_ >= text_.size(); }
  void expect(char c, const char* what) {
    if (ends() || text_[at_] != c) throw Fault{at_, what};
    ++at_;
  }
  void space() {
    while (!ends() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  // substr clamps at the end, so a cut-off "tru" compares unequal and is refused.
  void word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) throw Fault{at_, "an unknown word"};
    at_ += expected.size();
  }

  // The top value is at depth 0 and each container's contents one deeper; a value deeper than
  // kMaxDepth throws before recursing further.
  void value(int depth) {
    if (depth > kMaxDepth) throw Fault{at_, "nesting too deep"};
    space();
    switch (peek()) {
      case '{':
        return members('}', depth, true);
      case '[':
        return members(']', depth, false);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        // Anything not starting another kind of value is tried as a number, which reports "no JSON
        // value" for a stray byte.
        return number();
    }
  }

  // An object's members (keyed) or an array's values, up to `close`.
  void members(char close, int depth, bool keyed) {
    // Steps over the opening '{' or '[' that value() saw.
    ++at_;
    space();
    // An empty container such as "{}" or "[ ]" ends here without a member.
    if (peek() == close) {
      ++at_;
      return;
    }
    for (;;) {
      if (keyed) {
        space();
        if (peek() != '"') throw Fault{at_, "a key that is no string"};
        string();
        space();
        expect(':', "no ':' after a key");
      }
      value(depth + 1);
      space();
      // After a comma the loop demands another member, so a trailing comma as in "[1,]" meets ']'
      // where a value must start and is refused.
      if (peek() == ',') {
        ++at_;
        continue;
      }
      expect(close, keyed ? "no ',' or '}' after a member" : "no ',' or ']' after a value");
      return;
    }
  }

  void string() {
    // Steps over the opening quote; the loop stops at the first quote not consumed by an escape.
    ++at_;
    while (!ends() && peek() != '"') {
      const auto c = static_cast<unsigned char>(peek());
      if (c < 0x20) throw Fault{at_, "a control character in a string"};
      // escape() leaves the offset on the escape's last character, so the increment below moves
      // past the whole escape.
      if (c == '\\') escape();
      ++at_;
    }
    // Reached either at the closing quote or at the end of text, which throws.
    expect('"', "a string that does not end");
  }

  void escape() {
    ++at_;
    const std::string_view simple = "\"\\/bfnrt";
    // The ends() test is redundant here since '\0' is not in the list, but an accepted simple
    // escape leaves the offset on its letter.
    if (simple.find(peek()) != std::string_view::npos && !ends()) return;
    if (peek() != 'u') throw Fault{at_, "an unknown escape"};
    for (int i = 0; i < 4; ++i) {
      ++at_;
      if (std::string_view{"0123456789abcdefABCDEF"}.find(peek()) == std::string_view::npos ||
          ends()) {
        throw Fault{at_, "a \\u escape without four hex digits"};
      }
    }
  }

  // At least one decimal digit; '\0' past the end stops the loop.
  void digits() {
    const std::size_t start = at_;
    while (peek() >= '0' && peek() <= '9' && !ends()) ++at_;
    if (at_ == start) throw Fault{at_, "a number without digits"};
  }

  // JSON's number grammar: optional '-', then a single 0 or a digit 1-9 with more digits, then
  // optional fraction and exponent, each needing digits, so "1." and "1e" are refused.
  void number() {
    if (peek() == '-') ++at_;
    // A leading zero takes no more digits: in "01" the number ends after 0 and the '1' is then
    // refused by the caller as a byte that cannot follow.
    if (peek() == '0') {
      ++at_;
    } else {
      if (peek() < '1' || peek() > '9') throw Fault{at_, "no JSON value"};
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// An empty result means the text passed; otherwise, e.g., "[1,]" gives "no JSON value at byte 3".
std::string fault_in(std::string_view text) {
  try {
    Checker{text}.document();
  } catch (const Fault& fault) {
    return std::string{fault.what} + " at byte " + std::to_string(fault.at);
  }
  return {};
}

void check_description(std::string_view name, std::string_view text) {
  // The size bound is checked first, so an oversized text is never walked.
  if (text.size() > kMaxDescriptionBytes) {
    throw std::invalid_argument(channel_message(
        name, "a description of " + std::to_string(text.size()) + " bytes is longer than the " +
                  std::to_string(kMaxDescriptionBytes) + " a channel keeps"));
  }
  if (const std::string fault = fault_in(text); !fault.empty()) {
    throw std::invalid_argument(channel_message(name, "a description must be JSON: " + fault));
  }
}

}  // namespace telvane::json

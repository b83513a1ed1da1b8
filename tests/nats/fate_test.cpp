// What became of a message whose answer never came, judged over a probe
// made of tables: what the server holds at each sequence, and whether it
// remembers the message's id.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nats/fate.hpp"

namespace telvane::nats {
namespace {

// A server as a table: what it holds at each sequence (nothing listed:
// beyond its last), whether it surely remembers ids, and whether it
// remembers this one as stored.
struct Server {
  std::vector<std::pair<std::uint64_t, Found>> held;
  bool surely = true;
  bool stored = false;
  int remembers_asked = 0;

  Probe probe() {
    return {[this](std::uint64_t sequence, const InFlight&) {
              for (const auto& [at, found] : held) {
                if (at == sequence) return found;
              }
              return Found::beyond;
            },
            [this](const InFlight&) { return surely; },
            [this](const InFlight&) {
              ++remembers_asked;
              return stored;
            }};
  }
};

InFlight went(std::uint64_t sequence, std::vector<std::uint64_t> earlier = {}) {
  InFlight entry;
  entry.sequence = sequence;
  entry.earlier_sequences = std::move(earlier);
  return entry;
}

TEST(Fate, AMessageSentAgainIsFoundWhereverItWent) {
  const struct {
    const char* what;
    Server server;
    InFlight entry;
    Fate fate;
    std::uint64_t stored_at;
  } cases[] = {
      {"ours where it went last", {{{7, Found::ours}}}, went(7), Fate::stored, 7},
      {"ours where it went before",
       {{{4, Found::ours}, {7, Found::other}}},
       went(7, {4}),
       Fate::stored,
       4},
      {"another's everywhere it went: not stored",
       {{{4, Found::other}, {7, Found::other}}},
       went(7, {4}),
       Fate::not_stored,
       0},
      {"gone, and the server remembers it stored",
       {{{7, Found::gone}}, true, true},
       went(7),
       Fate::stored,
       7},
      {"gone, and the server remembers it not stored",
       {{{7, Found::gone}}, true, false},
       went(7),
       Fate::not_stored,
       0},
      {"gone, and the server may have forgotten: unknown",
       {{{7, Found::gone}}, false, true},
       went(7),
       Fate::unknown,
       0},
      {"not there yet (on its way in a cluster), remembered stored",
       {{}, true, true},
       went(7),
       Fate::stored,
       7},
      {"gone before, another's after: stored where it went first",
       {{{4, Found::gone}, {7, Found::other}}, true, true},
       went(7, {4}),
       Fate::stored,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InFlight entry = c.entry;
    Server server = c.server;
    EXPECT_EQ(fate_somewhere(server.probe(), entry), c.fate);
    EXPECT_EQ(entry.stored_at, c.stored_at);
  }
}

TEST(Fate, TheServerIsAskedAboutAnIdOnlyWhileItSurelyRemembersIt) {
  Server server{{{7, Found::gone}}, false, true};
  InFlight entry = went(7);
  EXPECT_EQ(fate_though_gone(server.probe(), entry), Fate::unknown);
  EXPECT_EQ(server.remembers_asked, 0);
}

// The sends of one range a killed sender logged: the newest id goes again,
// with every sequence that id went for, the latest as its own.
TEST(Fate, OfARangeSentUnderSeveralIdsTheNewestGoesAgain) {
  const auto send = [](std::uint64_t sequence, std::int64_t published_ns, std::uint64_t nonce) {
    InFlight entry = went(sequence);
    entry.end = 100;
    entry.published_ns = published_ns;
    entry.nonce = nonce;
    return entry;
  };
  const std::vector<InFlight> sends = {send(5, 10, 0xa), send(9, 20, 0xb), send(6, 20, 0xb),
                                       send(3, 5, 0xc)};
  Server forgotten{{}, false, false};
  const LeftInFlight left = newest_of(forgotten.probe(), sends);
  EXPECT_EQ(left.entry.nonce, 0xbu);
  EXPECT_EQ(left.entry.sequence, 9u);
  EXPECT_EQ(left.entry.earlier_sequences, (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(left.fate, Fate::unknown);
  Server remembered{{}, true, true};
  const LeftInFlight stored = newest_of(remembered.probe(), sends);
  EXPECT_EQ(stored.fate, Fate::stored);
  EXPECT_EQ(stored.entry.stored_at, 9u);
}

}  // namespace
}  // namespace telvane::nats

// What became of a message whose answer never came, judged over a probe
// made of tables: what the server holds at each sequence, and whether it
// remembers the message's id.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nats/fate.hpp"

namespace telvane::nats {
namespace {

// A server as a table: what it holds at each sequence (nothing listed:
// beyond its last), whether it surely remembers ids, and where it
// remembers storing this one (nullopt: not stored).
struct Server {
  std::vector<std::pair<std::uint64_t, Found>> held;
  bool surely = true;
  std::optional<std::uint64_t> stored_at{};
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
              return stored_at;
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
       {{{7, Found::gone}}, true, 7},
       went(7),
       Fate::stored,
       7},
      {"gone, and the server remembers it not stored",
       {{{7, Found::gone}}, true, std::nullopt},
       went(7),
       Fate::not_stored,
       0},
      {"gone, and the server may have forgotten: unknown",
       {{{7, Found::gone}}, false, 7},
       went(7),
       Fate::unknown,
       0},
      {"not there yet (on its way in a cluster), remembered stored",
       {{}, true, 7},
       went(7),
       Fate::stored,
       7},
      {"gone before, another's after: stored where it went first",
       {{{4, Found::gone}, {7, Found::other}}, true, 4},
       went(7, {4}),
       Fate::stored,
       4},
      {"gone where it went first, not there yet where it went last: stored where the "
       "server says",
       {{{4, Found::gone}}, true, 4},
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
  Server server{{{7, Found::gone}}, false, 7};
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
  Server forgotten{{}, false, std::nullopt};
  const LeftInFlight left = newest_of(forgotten.probe(), sends);
  EXPECT_EQ(left.entry.nonce, 0xbu);
  EXPECT_EQ(left.entry.sequence, 9u);
  EXPECT_EQ(left.entry.earlier_sequences, (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(left.fate, Fate::unknown);
  Server remembered{{}, true, 9};
  const LeftInFlight stored = newest_of(remembered.probe(), sends);
  EXPECT_EQ(stored.fate, Fate::stored);
  EXPECT_EQ(stored.entry.stored_at, 9u);
  // Stored where it went first, its answer lost, and sent again: the
  // server's word says where, not the sequence it went for last (taken
  // for it, the next message's acknowledgement read as a sequence given
  // twice, a loss that never was).
  Server stored_before{{}, true, 6};
  EXPECT_EQ(newest_of(stored_before.probe(), sends).entry.stored_at, 6u);
}

// The ranges a killed sender left, by their fates in the outbox's order.
TEST(Fate, WhatRecoveryDoesWithTheRangesLeftInFlight) {
  using F = Fate;
  using V = LeftVerdict;
  const struct {
    const char* what;
    std::vector<Fate> fates;
    std::vector<LeftVerdict> verdicts;
  } cases[] = {
      {"none left", {}, {}},
      {"a stored one proves all before it; unknown after go again, up to one not stored",
       {F::stored, F::unknown, F::stored, F::unknown, F::not_stored, F::unknown},
       {V::release, V::release, V::release, V::send_again}},
      {"none stored: the unknown go again, up to one not stored",
       {F::unknown, F::unknown, F::not_stored, F::unknown},
       {V::send_again, V::send_again}},
      {"one not stored before one stored is proven stored",
       {F::not_stored, F::stored},
       {V::release, V::release}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LeftInFlight> left;
    for (const Fate fate : c.fates) left.push_back({InFlight{}, fate});
    EXPECT_EQ(verdicts_on(left), c.verdicts);
  }
}

// A server as tables keyed by the sequence a message went for: what it
// holds there, and which ids it surely remembers.
struct Tables {
  std::map<std::uint64_t, Found> held;
  std::set<std::uint64_t> surely;

  Probe probe() const {
    return {[this](std::uint64_t sequence, const InFlight&) {
              const auto found = held.find(sequence);
              return found == held.end() ? Found::beyond : found->second;
            },
            [this](const InFlight& entry) { return surely.contains(entry.sequence); },
            [](const InFlight&) { return std::optional<std::uint64_t>{}; }};
  }
};

InFlight in_state(std::uint64_t sequence, InFlight::State state) {
  InFlight entry = went(sequence);
  entry.state = state;
  if (state == InFlight::State::stored) entry.stored_at = sequence;
  return entry;
}

// The messages to send again after a failure, judged from their head.
TEST(Fate, WhatTheMessagesToSendAgainComeTo) {
  using S = InFlight::State;
  using R = AgainPlan::Rest;
  const struct {
    const char* what;
    Tables server;
    std::deque<InFlight> again;
    std::size_t stored;
    AgainPlan::Rest rest;
    bool tell;
  } cases[] = {
      {"stored at the head, then one whose answer tells",
       {{}, {4}},
       {in_state(3, S::stored), in_state(4, S::unknown)},
       1,
       R::send,
       false},
      {"found ours where it went",
       {{{4, Found::ours}}, {}},
       {in_state(4, S::unknown)},
       1,
       R::send,
       false},
      {"gone and forgotten, none stored after: sent again, told",
       {{{4, Found::gone}}, {}},
       {in_state(4, S::unknown), in_state(5, S::unknown)},
       0,
       R::send,
       true},
      {"gone and forgotten before one stored: stored too",
       {{{4, Found::gone}}, {}},
       {in_state(4, S::unknown), in_state(5, S::stored)},
       2,
       R::send,
       false},
      {"another's where it went: the rest gathered afresh",
       {{{4, Found::other}}, {}},
       {in_state(4, S::unknown), in_state(5, S::unknown)},
       0,
       R::gather_afresh,
       false},
      {"not stored before one stored: the server broke its word",
       {{{4, Found::other}}, {}},
       {in_state(4, S::unknown), in_state(5, S::stored)},
       0,
       R::contradiction,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<InFlight> again = c.again;
    const AgainPlan plan = plan_again(c.server.probe(), again);
    EXPECT_EQ(plan.stored, c.stored);
    EXPECT_EQ(plan.rest, c.rest);
    EXPECT_EQ(plan.tell_unknown, c.tell);
    for (std::size_t i = 0; i < plan.stored; ++i) {
      EXPECT_EQ(again[i].state, S::stored);
      EXPECT_EQ(again[i].stored_at, again[i].sequence);
    }
    if (c.tell) {
      EXPECT_FALSE(plan_again(c.server.probe(), again).tell_unknown) << "told once";
    }
  }
}

// A server that stops answering halfway through the probe: those proven
// stored before it stay marked, and count as the head to release.
TEST(Fate, AProbeThatFailsHalfwayLeavesWhatItProvedStored) {
  using S = InFlight::State;
  Tables server{{{4, Found::ours}, {5, Found::ours}, {7, Found::ours}}, {}};
  Probe probe = server.probe();
  const auto look_at = probe.look_at;
  probe.look_at = [look_at](std::uint64_t sequence, const InFlight& entry) {
    if (sequence == 6) throw std::runtime_error("no answer");
    return look_at(sequence, entry);
  };
  std::deque<InFlight> again = {in_state(3, S::stored), in_state(4, S::unknown),
                                in_state(5, S::unknown), in_state(6, S::unknown),
                                in_state(7, S::unknown)};
  EXPECT_THROW(plan_again(probe, again), std::runtime_error);
  EXPECT_EQ(stored_at_head(again), 3u);
  EXPECT_EQ(again[2].stored_at, 5u);
  EXPECT_EQ(again[3].state, S::unknown);
  EXPECT_EQ(stored_at_head({}), 0u);
}

}  // namespace
}  // namespace telvane::nats

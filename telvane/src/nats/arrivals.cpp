#include "arrivals.hpp"

#include <algorithm>

#include "../seam.hpp"
#include "../stream_stamp.hpp"
#include "state_layout.hpp"

namespace telvane::nats {

void Refilled::note(std::uint64_t lost_after, std::uint64_t took,
                    const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at) {
  if (took <= lost_after) return;
  first = first == 0 ? lost_after + 1 : std::min(first, lost_after + 1);
  last = std::max(last, took);
  for (std::uint64_t at = took; at > lost_after && took - at < kTakenKept; --at) {
    if (const std::optional<std::uint64_t> fingerprint = taken_at(at)) taken[at] = *fingerprint;
  }
}

std::optional<std::uint64_t> Refilled::taken_at(std::uint64_t at) const {
  const auto found = taken.find(at);
  if (!holds(at) || found == taken.end()) return std::nullopt;
  return found->second;
}

Copy copy_of(std::span<const std::uint64_t> before, std::uint64_t sequence,
             std::uint64_t fingerprint,
             const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
             const Refilled& refilled) {
  Copy copy;
  bool unrecorded = false;
  for (const std::uint64_t at : before) {
    // A message went before only at sequences below its own, unless the
    // server lost those and gave them to new messages: then what this
    // reader took there before the loss may be the one, as may the new
    // message it took there since.
    const bool lost = refilled.holds(at);
    if (at >= sequence && !lost) continue;
    const std::optional<std::uint64_t> now = at < sequence ? taken_at(at) : std::nullopt;
    const std::optional<std::uint64_t> then = lost ? refilled.taken_at(at) : std::nullopt;
    // Of a sequence lost, only the record from before the loss tells.
    unrecorded = unrecorded || (lost ? !then : !now);
    if (now == fingerprint || then == fingerprint) copy.of = at;
  }
  copy.unsure = !copy.of && unrecorded;
  return copy;
}

RefillPoint refilled_after(
    std::uint64_t took, std::uint64_t last, std::uint64_t floor,
    const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
    const std::function<ServerHolds(std::uint64_t)>& server_at) {
  // Gone past the server's end, or another message there: either shows a loss.
  bool lost = last < took;
  const std::uint64_t top = std::min(took, last);
  for (std::uint64_t at = top; at > floor; --at) {
    if (took - at >= kTakenKept) return lost ? RefillPoint{Refill::beyond, floor} : RefillPoint{};
    const std::optional<std::uint64_t> mine = taken_at(at);
    if (!mine) continue;
    const ServerHolds there = server_at(at);
    if (there.kind == ServerHolds::Kind::unanswered) return {Refill::unanswered, 0};
    if (there.kind != ServerHolds::Kind::message) continue;
    if (there.fingerprint == *mine) return lost ? RefillPoint{Refill::found, at} : RefillPoint{};
    lost = true;
  }
  return lost ? RefillPoint{Refill::found, std::min(floor, took)} : RefillPoint{};
}

ReleaseCheck check_release(
    std::uint64_t took, const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
    const std::function<ServerHolds(std::uint64_t)>& server_at) {
  if (took == 0) return {};
  // The stream's end as answered is left out: a copy of a cluster catching
  // up answers it low for a while, and a message gone shows no new one.
  const RefillPoint point = refilled_after(took, took, 0, taken_at, server_at);
  switch (point.outcome) {
    case Refill::none:
      break;
    case Refill::unanswered:
      return {Release::ask_again, point};
    case Refill::found:
    case Refill::beyond:
      return {Release::start_over, point};
  }
  return {Release::purge, point};
}

OnJump on_jump(const RefillPoint& point, int unanswered,
               std::optional<std::uint64_t> started_over_after) {
  switch (point.outcome) {
    case Refill::unanswered:
      return unanswered + 1 < kJumpAsks ? OnJump::ask_again : OnJump::go_on;
    case Refill::found:
      if (started_over_after && point.after <= *started_over_after) return OnJump::go_on;
      return OnJump::start_over;
    case Refill::none:
    case Refill::beyond:
      break;
  }
  return OnJump::go_on;
}

PastEnd past_end(std::uint64_t took, std::uint64_t last, int answers, bool one_copy,
                 std::optional<std::uint64_t> returned,
                 const std::function<std::optional<std::uint64_t>(std::uint64_t)>& taken_at,
                 const std::function<ServerHolds(std::uint64_t)>& server_at) {
  if (took == 0 || last > took) return PastEnd::reached;
  if (answers < kPastEndAnswers) return PastEnd::ask_again;
  // One copy's end is the stream's; a cluster's node may answer from a copy
  // still catching up, so there only another message where this reader
  // took one proves a loss.
  const bool settled = one_copy || answers >= kPastEndSettles;
  const std::uint64_t at = settled ? took : last;
  const PastEnd unproven = settled ? PastEnd::look : PastEnd::ask_again;
  const std::optional<std::uint64_t> mine = taken_at(at);
  if (!mine && !settled && returned) {
    // Past the records kept, a message there wholly returned before the
    // loss numbers its streams at or below the last returned; one numbered
    // after it was stored since.
    const ServerHolds there = server_at(at);
    if (there.kind == ServerHolds::Kind::message && there.first_stream > *returned) {
      return PastEnd::look;
    }
    return PastEnd::ask_again;
  }
  if (!mine) return unproven;
  const ServerHolds there = server_at(at);
  switch (there.kind) {
    case ServerHolds::Kind::unanswered:
      return PastEnd::ask_again;
    case ServerHolds::Kind::message:
      if (there.fingerprint != *mine) return PastEnd::look;
      return at == took ? PastEnd::reached : PastEnd::ask_again;
    case ServerHolds::Kind::nothing:
      break;
  }
  return unproven;
}

Lost lost_before(std::optional<std::uint64_t> last, std::optional<std::uint64_t> next,
                 std::uint64_t from, std::uint64_t sequence) {
  // Numbered: the count alone tells, whatever the server's sequences do
  // (a server that lost what it stored gives their sequences to the next;
  // a third party's message leaves a gap in them that lost no stream).
  if (last && next) {
    SequenceWatch watch;
    watch.step_to(*last);
    const SequenceStep step = watch.step_to(*next);
    if (step.kind == SequenceStep::went_back) return {0, {}, step.from};
    return {step.missing, {}, std::nullopt};
  }
  if (from >= sequence) return {};
  if (from + 1 == sequence) {
    return {0, "the message at stream sequence " + std::to_string(from) + " was"};
  }
  return {0, "the messages at stream sequences " + std::to_string(from) + " to " +
                 std::to_string(sequence - 1) + " were"};
}

std::vector<std::string> lost_lines(const Lost& lost, std::optional<std::uint64_t> next,
                                    std::string_view channel, std::string_view why) {
  std::vector<std::string> lines;
  if (lost.streams != 0) lines.push_back(gap_message(channel, lost.streams, why));
  if (lost.back_from && next) lines.push_back(back_message(channel, *lost.back_from, *next));
  if (!lost.messages.empty()) {
    lines.push_back(channel_message(channel, lost.messages + " " + std::string{why}));
  }
  return lines;
}

}  // namespace telvane::nats

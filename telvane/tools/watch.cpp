#include "watch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/stop_request.hpp"

namespace telvane::watch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = std::chrono::seconds{1};
constexpr std::size_t kBarCells = 40;
constexpr int kNumberWidth = 9;

// What an escape sequence does on a terminal.
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kClearScreen = "\x1b[2J";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kClearLineRest = "\x1b[K";
constexpr const char* kClearBelow = "\x1b[J";

std::string text_of(const ChannelInfo& info, std::string_view label) {
  for (const InfoLine& line : info.lines) {
    if (line.label == label) return line.text;
  }
  return "-";
}

std::string held_line(const ChannelCounts& counts) {
  const std::string held = std::to_string(counts.bytes_held);
  if (counts.bytes_bound == 0) return held + " bytes, no bound";
  const std::uint64_t bound = counts.bytes_bound;
  const std::uint64_t part = std::min(counts.bytes_held, bound);
  // A channel that holds anything shows at least one cell of it.
  std::size_t cells = static_cast<std::size_t>(
      (static_cast<double>(part) * kBarCells + static_cast<double>(bound) / 2) /
      static_cast<double>(bound));
  if (part != 0) cells = std::max<std::size_t>(cells, 1);
  // Filled in place: GCC 12 at -O3 takes the same built by concatenation
  // for an overlapping copy and warns.
  std::string bar(kBarCells + 2, '-');
  bar.front() = '[';
  bar.back() = ']';
  std::fill_n(bar.begin() + 1, std::min<std::size_t>(cells, kBarCells), '#');
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3u%%", static_cast<unsigned>(part * 100 / bound));
  return bar + " " + percent + ", " + held + " of " + std::to_string(bound) + " bytes";
}

// The growth of a count per second; a count that went down was begun
// afresh, so all of it is new.
std::optional<std::uint64_t> rate(std::uint64_t before, std::uint64_t now, double seconds) {
  if (seconds <= 0) return std::nullopt;
  const std::uint64_t grown = now >= before ? now - before : now;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(grown) / seconds));
}

std::string column(const std::optional<std::uint64_t>& number) {
  char cell[32];
  if (number) {
    std::snprintf(cell, sizeof cell, "%*llu", kNumberWidth,
                  static_cast<unsigned long long>(*number));
  } else {
    std::snprintf(cell, sizeof cell, "%*s", kNumberWidth, "-");
  }
  return cell;
}

std::string seconds_column(const std::optional<double>& seconds) {
  char cell[32];
  if (seconds) {
    std::snprintf(cell, sizeof cell, "%*.3f", kNumberWidth, *seconds);
  } else {
    std::snprintf(cell, sizeof cell, "%*s", kNumberWidth, "-");
  }
  return cell;
}

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// A reader's name in the table: no name holds parentheses, so the default
// reader's cannot be taken for one.
std::string row_name(const ReaderCounts& reader) {
  return reader.name.empty() ? "(default)" : reader.name;
}

}  // namespace

std::vector<std::string> picture(const Sight* before, const Sight& now) {
  const ChannelCounts& counts = now.info.counts;
  std::vector<std::string> lines = {
      "channel: " + text_of(now.info, "channel"),
      "sender:  " + text_of(now.info, "sender"),
      "held:    " + held_line(counts),
  };
  if (counts.readers.empty()) {
    lines.emplace_back("readers: none registered");
    return lines;
  }
  lines.push_back("readers: " + std::to_string(counts.readers.size()) + ", in and out in " +
                  counts.unit + " per second");
  std::size_t width = std::string_view{"reader"}.size();
  for (const ReaderCounts& reader : counts.readers) {
    width = std::max(width, row_name(reader).size());
  }
  const double seconds =
      before == nullptr ? 0.0 : std::chrono::duration<double>(now.at - before->at).count();
  char head[128];
  std::snprintf(head, sizeof head, "  %-*s %*s %*s %*s %*s  state", static_cast<int>(width),
                "reader", kNumberWidth, "in", kNumberWidth, "out", kNumberWidth, "behind",
                kNumberWidth, "lag s");
  lines.emplace_back(head);
  for (const ReaderCounts& reader : counts.readers) {
    std::optional<std::uint64_t> in;
    std::optional<std::uint64_t> out;
    if (before != nullptr) {
      for (const ReaderCounts& was : before->info.counts.readers) {
        if (was.name != reader.name) continue;
        in = rate(was.arrived, reader.arrived, seconds);
        out = rate(was.taken, reader.taken, seconds);
      }
    }
    lines.push_back("  " + padded(row_name(reader), width) + " " + column(in) + " " + column(out) +
                    " " + column(reader.behind) + " " + seconds_column(reader.lag_seconds) + "  " +
                    reader.state);
  }
  return lines;
}

namespace {

class Screen {
 public:
  explicit Screen(bool terminal) : terminal_(terminal) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() { restore(); }

  // Gives the terminal back as it was: the cursor shown again.
  void restore() {
    if (terminal_ && drawn_) std::fputs(kShowCursor, stdout);
    drawn_ = false;
    std::fflush(stdout);
  }

  void draw(const std::vector<std::string>& lines) {
    std::string frame;
    if (terminal_) {
      frame += drawn_ ? kHome : std::string{kHideCursor} + kHome + kClearScreen;
      for (const std::string& line : lines) frame += line + kClearLineRest + "\n";
      frame += kClearBelow;
    } else {
      for (const std::string& line : lines) frame += line + "\n";
      frame += "\n";
    }
    drawn_ = true;
    std::fputs(frame.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  bool terminal_;
  bool drawn_ = false;
};

}  // namespace

int run(const std::string& address) {
  // Blocked before the network client starts any thread, so that every
  // thread leaves them to the wait below.
  hold_stop_requests();
  Screen screen{::isatty(STDOUT_FILENO) == 1};
  try {
    const Transport& transport = transport_for(address);
    std::optional<Sight> before;
    for (auto next = Clock::now();;) {
      Sight now{transport.inspect(address), Clock::now()};
      screen.draw(picture(before ? &*before : nullptr, now));
      before = std::move(now);
      // Pictures keep their beat; after an inspection that took longer than
      // that, a whole period passes before the next.
      next += kPeriod;
      if (next < Clock::now()) next = Clock::now() + kPeriod;
      if (stop_requested_before(next)) return 0;
    }
  } catch (const std::exception& error) {
    screen.restore();
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace telvane::watch

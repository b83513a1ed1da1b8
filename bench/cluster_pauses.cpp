// The longest pause of a reader when the node that leads the channel's
// stream is lost, on a three-node cluster: three replicas, the sender and
// the reader on different nodes, the sender fed 2,500 streams a second;
// the leader killed with kill -9 at the reader's 2,500th stream and
// started again 2 s later, and with KILLS above 1 the leader of the time
// killed again every 8 s, each started again 2 s later. Per run: the
// reader's longest time without a stream after the first kill, and each
// election's own time (until another node says it leads). Then the
// medians. Usage: cluster_pauses [RUNS] [KILLS] (5 runs, 1 kill).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using telvane::testing::Environment;
using telvane::testing::NatsCluster;
using telvane::testing::Running;
using telvane::testing::ScratchDir;
using telvane::testing::StreamLeader;

constexpr long kKillAt = 2500;
constexpr long kPerSecond = 2500;
constexpr auto kKillsApart = 8s;
constexpr auto kBackAfter = 2s;
// Enough streams to run 10 s past the last kill.
long streams_for(int kills) { return kKillAt + (8L * (kills - 1) + 10) * kPerSecond; }

void feed(int fd, long streams) {
  for (long at = 0; at < streams; at += kPerSecond / 10) {
    std::string text;
    for (long id = at; id < at + kPerSecond / 10; ++id) {
      text += "Send Stream " + std::to_string(id) + "\n";
    }
    if (at + kPerSecond / 10 >= streams) text += "Exit\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
    std::this_thread::sleep_for(100ms);
  }
  ::close(fd);
}

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// What one kill came to, from the kill: until another node leads the
// stream (the election), and until the stream grows again (the sender's
// share); 0 when not seen in 30 s, or no leader was there to kill.
struct Kill {
  double election = 0;
  double stored = 0;
};

// Kills the stream's leader, starts it again kBackAfter later, and times
// the election as a node that stays up sees it.
Kill kill_leader(NatsCluster& cluster) {
  const int leader = cluster.leader_of("pauses");
  if (leader < 0) return {};
  const auto killed = Clock::now();
  cluster.node(leader).kill();
  Kill kill;
  bool back = false;
  std::uint64_t first = 0;
  const int asked = (leader + 1) % 3;
  for (const auto until = killed + 30s; Clock::now() < until && (kill.stored == 0 || !back);) {
    if (!back && Clock::now() >= killed + kBackAfter) {
      cluster.node(leader).start();
      back = true;
    }
    // Asked with a short wait, so that the election is timed closely.
    const StreamLeader seen =
        telvane::testing::stream_leader_seen_by(cluster.node(asked).port(), "pauses", 250ms);
    if (kill.election == 0 && seen.node >= 0 && seen.node != leader) {
      kill.election = seconds(Clock::now() - killed);
      first = seen.last_sequence;
    } else if (kill.election != 0 && kill.stored == 0 && seen.last_sequence > first) {
      kill.stored = seconds(Clock::now() - killed);
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!back) cluster.node(leader).start();
  return kill;
}

struct Run {
  double pause = 0;  // the reader's longest time without a stream after the first kill
  std::vector<Kill> kills;
  long read = 0;  // streams the reader returned
};

Run one_run(int kills) {
  const long streams = streams_for(kills);
  NatsCluster cluster;
  ScratchDir dir;
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Running reader{CHECKING_READER,
                 Environment{{"TELVANE_CHANNEL", cluster.address("pauses", 1)},
                             {"TELVANE_STATE_DIR", dir.file("reader")}},
                 {},
                 -1,
                 quiet};
  int commands[2];
  if (::pipe(commands) != 0) std::exit(2);
  Running sender{SENDER_PROGRAM,
                 Environment{{"TELVANE_CHANNEL", cluster.address("pauses", 0)},
                             {"TELVANE_STATE_DIR", dir.file("sender")}},
                 {},
                 commands[0],
                 quiet,
                 true};
  ::close(commands[0]);
  ::close(quiet);
  std::thread feeder{feed, commands[1], streams};
  Run run;
  while (run.read < kKillAt && reader.line(30s)) ++run.read;
  const auto first_kill = Clock::now();
  std::thread killer{[&] {
    for (int k = 0; k < kills; ++k) {
      std::this_thread::sleep_until(first_kill + k * kKillsApart);
      run.kills.push_back(kill_leader(cluster));
    }
  }};
  auto last = first_kill;
  while (run.read < streams && reader.line(60s)) {
    const auto now = Clock::now();
    run.pause = std::max(run.pause, seconds(now - last));
    last = now;
    ++run.read;
  }
  killer.join();
  feeder.join();
  (void)sender.wait(30s);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int kills = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 10) : 1;
  std::vector<double> pauses;
  std::vector<double> elections;  // the longest of each run
  std::vector<double> stored;     // the longest of each run
  for (int i = 0; i < runs; ++i) {
    const Run run = one_run(kills);
    std::printf(
        "run %d: longest pause %.2f s, %ld of %ld streams read; per kill, election and "
        "stored again:",
        i + 1, run.pause, run.read, streams_for(kills));
    double election = 0;
    double again = 0;
    for (const Kill& kill : run.kills) {
      std::printf(" %.2f/%.2f s", kill.election, kill.stored);
      election = std::max(election, kill.election);
      again = std::max(again, kill.stored);
    }
    std::printf("\n");
    std::fflush(stdout);
    pauses.push_back(run.pause);
    elections.push_back(election);
    stored.push_back(again);
  }
  std::printf(
      "median of %d runs, %d kill%s each: longest pause %.2f s, longest election %.2f s, "
      "longest stored again %.2f s\n",
      runs, kills, kills == 1 ? "" : "s", median(pauses), median(elections), median(stored));
  return 0;
}

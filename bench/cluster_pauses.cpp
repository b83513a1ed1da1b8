// The longest pause of a reader when the node that leads the channel's
// stream is lost, on a three-node cluster: three replicas, the sender and
// the reader on different nodes, the sender fed 2,500 streams a second;
// the leader killed with kill -9 at the reader's 2,500th stream and
// started again 2 s later. Per run: the reader's longest time without a
// stream after the kill, and the election's own share (until another node
// says it leads). Then the medians. Usage: cluster_pauses [RUNS] (5).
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

constexpr long kStreams = 20000;
constexpr long kKillAt = 2500;

void feed(int fd) {
  for (long at = 0; at < kStreams; at += 250) {
    std::string text;
    for (long id = at; id < at + 250; ++id) text += "Send Stream " + std::to_string(id) + "\n";
    if (at + 250 >= kStreams) text += "Exit\n";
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

struct Run {
  double pause = 0;     // the reader's longest time without a stream after the kill
  double election = 0;  // from the kill until another node leads the stream
  double stored = 0;    // from the kill until the stream grows again (the sender's share)
  long read = 0;        // streams the reader returned
};

Run one_run() {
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
  std::thread feeder{feed, commands[1]};
  Run run;
  while (run.read < kKillAt && reader.line(30s)) ++run.read;
  const int leader = cluster.leader_of("pauses");
  const auto killed = Clock::now();
  if (leader >= 0) cluster.node(leader).kill();
  std::thread restarter{[&] {
    std::this_thread::sleep_for(2s);
    if (leader >= 0) cluster.node(leader).start();
  }};
  std::thread election{[&] {
    const int asked = (std::max(leader, 0) + 1) % 3;  // a node that stays up
    std::uint64_t first = 0;
    for (const auto until = killed + 60s; Clock::now() < until;) {
      // Asked with a short wait, so that the election is timed closely.
      const StreamLeader seen =
          telvane::testing::stream_leader_seen_by(cluster.node(asked).port(), "pauses", 250ms);
      if (seen.node >= 0 && seen.node != leader && run.election == 0) {
        run.election = seconds(Clock::now() - killed);
        first = seen.last_sequence;
      }
      if (run.election != 0 && seen.last_sequence > first) break;
      std::this_thread::sleep_for(100ms);
    }
    run.stored = seconds(Clock::now() - killed);
  }};
  auto last = killed;
  while (run.read < kStreams && reader.line(60s)) {
    const auto now = Clock::now();
    run.pause = std::max(run.pause, seconds(now - last));
    last = now;
    ++run.read;
  }
  restarter.join();
  election.join();
  feeder.join();
  (void)sender.wait(30s);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> pauses;
  std::vector<double> elections;
  std::vector<double> stored;
  for (int i = 0; i < runs; ++i) {
    const Run run = one_run();
    std::printf(
        "run %d: longest pause %.2f s, election %.2f s, stored again %.2f s, %ld of %ld "
        "streams read\n",
        i + 1, run.pause, run.election, run.stored, run.read, kStreams);
    std::fflush(stdout);
    pauses.push_back(run.pause);
    elections.push_back(run.election);
    stored.push_back(run.stored);
  }
  std::printf("median of %d runs: longest pause %.2f s, election %.2f s, stored again %.2f s\n",
              runs, median(pauses), median(elections), median(stored));
  return 0;
}

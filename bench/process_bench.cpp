// Whole-process benchmarks of the channel against its peers, the idle cost of
// the programs, the end-to-end rate against the reader's own output limit,
// and the programs' memory. Every comparison runs its peers in one run,
// interleaved round by round, and reports medians and ratios.
//
//   process_bench [--quick] [--only SECTION] BUILD_DIR
//
// SECTION is one of throughput, latency, idle, end-to-end and memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(TELVANE_BENCH_ZMQ)
#include <zmq.h>
#endif

#include <telvane/telvane.hpp>

#include "harness.hpp"
#include "limit_peer.hpp"
#include "shm/ends.hpp"
#include "shm/inspect.hpp"
#include "shm/layout.hpp"

namespace {

using namespace std::chrono_literals;
using harness::child_result;
using harness::Clock;
using harness::Figures;
using harness::fork_child;
using harness::median;
using harness::percentile;
using harness::quick;
using harness::read_exactly;
using harness::seconds_since;
using harness::start_program;
using harness::stop;
using harness::write_exactly;

// --- one record in every transport: the same ten values, id, value, text --

constexpr std::int32_t kCount = 10;
// The same ten values the channel's programs send, so every transport carries an equal payload;
// kCount sets both this array's length and the record's count field.
const double kValues[kCount] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

// A fixed-size record with no pointers, so the peers can move it byte for byte through pipes,
// sockets and zeromq and read it back whole with one read of sizeof bytes.
struct PeerRecord {
  std::int32_t id;
  std::int32_t count;
  double value;
  double data[kCount];
  // Eight bytes hold "today" and its terminating zero, with two bytes to spare.
  char text[8];
};

// Value-initialisation zeroes every field first, so the two spare text bytes are defined before
// the record is sent.
PeerRecord peer_record_for(std::int32_t id) {
  PeerRecord record{};
  record.id = id;
  record.count = kCount;
  record.value = 0.1;
  std::memcpy(record.data, kValues, sizeof record.data);
  // Copies six bytes, the five letters and the terminating zero, so stream_from can read the text
  // as a C string.
  std::memcpy(record.text, "today", 6);
  return record;
}

// What getStream hands back, built from the bytes as a reader would.
Stream stream_from(const PeerRecord& record) {
  // Each peer builds a Stream on every receive, as getStream hands one back, so the comparison
  // includes the same allocation and copying work.
  Stream stream;
  stream.id = record.id;
  stream.value = record.value;
  // Copies count doubles; with count equal to kCount this is the whole array of ten.
  stream.data.assign(record.data, record.data + record.count);
  // Reads up to the first zero byte, giving "today".
  stream.text.assign(record.text);
  return stream;
}

// A producer child and a consumer child; returns the consumer's one figure.
double run_pair(const std::function<Figures()>& producer,
                const std::function<Figures()>& consumer) {
  // fork_child fills each descriptor with the end through which that child reports its figures.
  int consumer_fd = -1, producer_fd = -1;
  // The consumer is forked before the producer; the producer's empty result is collected first,
  // then only the consumer's first figure is returned.
  const pid_t consuming = fork_child(consumer, consumer_fd);
  const pid_t producing = fork_child(producer, producer_fd);
  child_result(producing, producer_fd);
  // at(0) throws if the consumer reported no figure.
  return child_result(consuming, consumer_fd).at(0);
}

// Unlinks whatever is left at that name inside harness::scratch, so each run starts from a path
// that does not exist.
std::string fresh_path(const std::string& name) {
  std::string path = harness::scratch + "/" + name;
  ::unlink(path.c_str());
  return path;
}

// --- 1. one-way throughput ---------------------------------------------------

// Streams per second, timed from the first stream to the last at the consumer.
double telvane_throughput(long n) {
  // Both children find the same channel through TELVANE_CHANNEL, set in each child after the fork.
  const std::string path = fresh_path("throughput");
  return run_pair(
      [&] {
        ::setenv("TELVANE_CHANNEL", path.c_str(), 1);
        // Its notice that the channel is full goes with the programs' errors.
        harness::stderr_to_errors();
        labviewInit();
        for (long i = 0; i < n; ++i)
          sendStream(static_cast<std::int32_t>(i), "today", 0.1, kValues, kCount);
        labviewDestroy();
        return Figures{};
      },
      [&] {
        ::setenv("TELVANE_CHANNEL", path.c_str(), 1);
        cppInit();
        // The first stream is taken before the clock starts, so start-up and waiting for the
        // producer are left out and the rate counts n - 1 streams; with n of 1000000 that is
        // 999999 streams.
        getStream();
        const auto start = Clock::now();
        for (long i = 1; i < n; ++i) {
          const Stream stream = getStream();
          // Any lost or reordered id ends the child with an exception instead of a rate.
          if (stream.id != i) throw std::runtime_error("out of order");
        }
        return Figures{static_cast<double>(n - 1) / seconds_since(start)};
      });
}

// The limit peer: a minimal ring in memory the two children share.
double limit_peer_throughput(long n) {
  using Ring = limit_peer::Ring<8192>;  // about the channel's 1 MiB
  // A shared anonymous mapping made before the fork is inherited by both children, so they see the
  // same ring; a private mapping would give each its own copy.
  void* memory =
      ::mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map the limit peer's ring");
  // Placement new builds the ring once in the mapping, before either child exists; afterwards the
  // memory is only unmapped, with no destructor run.
  auto& ring = *new (memory) Ring{};
  const double rate = run_pair(
      [&] {
        limit_peer::Producer producer{ring};
        for (long i = 0; i < n; ++i) {
          producer.push(static_cast<std::int32_t>(i), "today", 0.1, kValues);
        }
        return Figures{};
      },
      [&] {
        limit_peer::Consumer consumer{ring};
        // As with the channel, the first record is taken before timing starts.
        consumer.next();
        const auto start = Clock::now();
        for (long i = 1; i < n; ++i) {
          if (consumer.next().id != i) throw std::runtime_error("out of order");
        }
        return Figures{static_cast<double>(n - 1) / seconds_since(start)};
      });
  ::munmap(memory, sizeof(Ring));
  return rate;
}

double descriptor_throughput(long n, bool socket) {
  int fds[2];
  // In both cases fds[1] is the end written and fds[0] the end read; socket picks a SOCK_SEQPACKET
  // pair over a pipe.
  if (socket ? ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0 : ::pipe(fds) != 0) {
    throw std::runtime_error("cannot make the descriptors");
  }
  const double rate = run_pair(
      [&] {
        ::close(fds[0]);
        // Each child first closes the end it does not use; the parent closes both of its own
        // copies after run_pair returns.
        for (long i = 0; i < n; ++i) {
          const PeerRecord record = peer_record_for(static_cast<std::int32_t>(i));
          // Each stream is one write of sizeof(PeerRecord) bytes; on a seqpacket socket that is
          // one packet.
          write_exactly(fds[1], &record, sizeof record);
        }
        return Figures{};
      },
      [&] {
        ::close(fds[1]);
        PeerRecord record{};
        // The first record is read before the clock starts, as in the other consumers.
        read_exactly(fds[0], &record, sizeof record);
        const auto start = Clock::now();
        for (long i = 1; i < n; ++i) {
          read_exactly(fds[0], &record, sizeof record);
          // The Stream is built from every record so this peer pays the same per-stream cost as
          // getStream.
          const Stream stream = stream_from(record);
          if (stream.id != i) throw std::runtime_error("out of order");
        }
        return Figures{static_cast<double>(n - 1) / seconds_since(start)};
      });
  ::close(fds[0]);
  ::close(fds[1]);
  return rate;
}

#if defined(TELVANE_BENCH_ZMQ)
// The ipc endpoint is a fresh path under scratch, unlinked first so binding does not meet a file
// from an earlier run.
std::string zmq_endpoint(const std::string& name) { return "ipc://" + fresh_path(name); }

double zmq_throughput(long n) {
  const std::string endpoint = zmq_endpoint("zmq-throughput");
  return run_pair(
      [&] {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_PUSH);
        // A send high-water mark of 100000 messages lets the pusher queue that many records ahead
        // of the puller before zmq_send blocks.
        int hwm = 100000;
        zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
        // The pusher connects and the puller binds; zeromq lets the connect come before the bind,
        // so the order in which the children start does not matter.
        zmq_connect(socket, endpoint.c_str());
        for (long i = 0; i < n; ++i) {
          const PeerRecord record = peer_record_for(static_cast<std::int32_t>(i));
          zmq_send(socket, &record, sizeof record, 0);
        }
        zmq_close(socket);
        zmq_ctx_term(context);
        return Figures{};
      },
      [&] {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_PULL);
        zmq_bind(socket, endpoint.c_str());
        PeerRecord record{};
        zmq_recv(socket, &record, sizeof record, 0);
        const auto start = Clock::now();
        for (long i = 1; i < n; ++i) {
          zmq_recv(socket, &record, sizeof record, 0);
          const Stream stream = stream_from(record);
          if (stream.id != i) throw std::runtime_error("out of order");
        }
        // The rate is taken before the socket and context are closed, so teardown is not timed.
        const double rate = static_cast<double>(n - 1) / seconds_since(start);
        zmq_close(socket);
        zmq_ctx_term(context);
        return Figures{rate};
      });
}
#endif

// --- 2. round-trip latency ---------------------------------------------------

struct Latency {
  // Percentiles of the pinger's round-trip times, all in microseconds.
  double p50_us;
  double p90_us;
  double p99_us;
  double p999_us;
};

// The pinger sends, waits for the answer, and after `gap` sends again; a gap
// longer than the spin puts the answering side to sleep before each ping.
template <class Ping, class Answer>
Latency ping_pong(int rounds, std::chrono::microseconds gap, Ping ping, Answer answer) {
  int ping_fd = -1;
  int answer_fd = -1;
  // The answering child is forked before the pinging one; only the pinger returns figures, one per
  // trip.
  const pid_t answering = fork_child(
      [&] {
        answer(rounds);
        return Figures{};
      },
      answer_fd);
  const pid_t pinging = fork_child([&] { return ping(rounds, gap); }, ping_fd);
  const Figures times = child_result(pinging, ping_fd);
  child_result(answering, answer_fd);
  // The fourth figure, at 0.999, is the p99.9 of the trips.
  return {percentile(times, 0.50), percentile(times, 0.90), percentile(times, 0.99),
          percentile(times, 0.999)};
}

// Times n trips, each after `pause`: the pinger's side of every transport.
template <class Trip>
Figures timed_trips(int n, std::chrono::microseconds pause, Trip trip) {
  Figures times;
  for (int i = 0; i < n; ++i) {
    // With a zero pause the trips run back to back; otherwise the sleep comes before the clock
    // starts, so it never counts in a trip.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto start = Clock::now();
    trip(i);
    // Each trip becomes one figure in microseconds; a 12-microsecond trip pushes 12.0.
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

Latency telvane_latency(int rounds, std::chrono::microseconds gap) {
  // Two channels, one each way: pings travel on "ping" and answers on "pong".
  const std::string there = fresh_path("ping"), back = fresh_path("pong");
  return ping_pong(
      rounds, gap,
      [&](int n, std::chrono::microseconds pause) {
        // The pinger writes on there and reads back; the answerer opens the same two paths the
        // other way round.
        telvane::shm::Sink writer{there};
        telvane::shm::Source reader{back};
        return timed_trips(n, pause, [&](int i) {
          // One trip is a write followed by waiting in next for the answer.
          writer.write({i, "today", 0.1, kValues});
          reader.next();
        });
      },
      [&](int n) {
        telvane::shm::Source reader{there};
        telvane::shm::Sink writer{back};
        for (int i = 0; i < n; ++i) {
          const Stream stream = reader.next();
          // Echoes the stream with the same id, text, value and data, so answers are as large as
          // pings.
          writer.write({stream.id, stream.text, stream.value, stream.data});
        }
      });
}

Latency descriptor_latency(int rounds, std::chrono::microseconds gap, bool socket) {
  int there[2], back[2];
  if (socket) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, there) != 0)
      throw std::runtime_error("socketpair");
    // A socket pair is one two-way connection, so back reuses its ends crossed: the pinger writes
    // there[1] and reads answers on it, while the answerer reads there[0] and writes back on it.
    back[0] = there[1];  // a socket pair is both ways
    back[1] = there[0];
  } else if (::pipe(there) != 0 || ::pipe(back) != 0) {
    throw std::runtime_error("pipe");
  }
  const Latency latency = ping_pong(
      rounds, gap,
      [&](int n, std::chrono::microseconds pause) {
        return timed_trips(n, pause, [&](int i) {
          PeerRecord record = peer_record_for(i);
          write_exactly(there[1], &record, sizeof record);
          read_exactly(back[0], &record, sizeof record);
          const Stream stream = stream_from(record);
        });
      },
      [&](int n) {
        PeerRecord record{};
        for (int i = 0; i < n; ++i) {
          read_exactly(there[0], &record, sizeof record);
          const Stream stream = stream_from(record);
          write_exactly(back[1], &record, sizeof record);
        }
      });
  // With a socket pair, back holds the same two descriptors, so only there's are closed; with
  // pipes all four are closed.
  for (const int fd : {there[0], there[1]}) ::close(fd);
  if (!socket) {
    for (const int fd : {back[0], back[1]}) ::close(fd);
  }
  return latency;
}

#if defined(TELVANE_BENCH_ZMQ)
// One PAIR socket each side carries both directions; the answerer binds and the pinger connects.
Latency zmq_latency(int rounds, std::chrono::microseconds gap) {
  const std::string endpoint = zmq_endpoint("zmq-pair");
  return ping_pong(
      rounds, gap,
      [&](int n, std::chrono::microseconds pause) {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_PAIR);
        zmq_connect(socket, endpoint.c_str());
        Figures times = timed_trips(n, pause, [&](int i) {
          PeerRecord record = peer_record_for(i);
          zmq_send(socket, &record, sizeof record, 0);
          zmq_recv(socket, &record, sizeof record, 0);
          const Stream stream = stream_from(record);
        });
        zmq_close(socket);
        zmq_ctx_term(context);
        return times;
      },
      [&](int n) {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_PAIR);
        zmq_bind(socket, endpoint.c_str());
        PeerRecord record{};
        for (int i = 0; i < n; ++i) {
          zmq_recv(socket, &record, sizeof record, 0);
          const Stream stream = stream_from(record);
          zmq_send(socket, &record, sizeof record, 0);
        }
        zmq_close(socket);
        zmq_ctx_term(context);
      });
}
#endif

// --- programs ------------------------------------------------------------------

// CPU time a process has used, in seconds, from the scheduler's nanosecond
// count.
double cpu_seconds(pid_t pid) {
  // Reads the first field of /proc/<pid>/schedstat, the time spent on the CPU in nanoseconds; if
  // the file cannot be read the value stays 0.
  std::ifstream file{"/proc/" + std::to_string(pid) + "/schedstat"};
  double nanoseconds = 0;
  file >> nanoseconds;
  return nanoseconds / 1e9;
}

long peak_rss_kb_of(pid_t pid) {
  std::ifstream file{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(file, line);) {
    // VmHWM is the process's peak resident size in kB; strtol starts after the six-character label
    // and skips the spaces. Without such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Waits until the sender has ended and the reader holds the last stream.
// Only the cursors are read, from a mapping of the header, so that watching
// costs the two programs next to nothing.
void wait_drained(pid_t sender, const std::string& channel) {
  // The whole channel file is mapped read-only, so the cursors can be read without joining the
  // channel as a reader.
  const int fd = ::open(channel.c_str(), O_RDONLY);
  struct stat status {};
  ::fstat(fd, &status);
  const auto bytes = static_cast<std::size_t>(status.st_size);
  void* mapping = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  const auto& header = *static_cast<const telvane::shm::layout::ChannelHeader*>(mapping);
  // The one reader is the default reader, in the first place.
  const auto& reader = *reinterpret_cast<const telvane::shm::layout::ReaderPlace*>(
      static_cast<const std::byte*>(mapping) + telvane::shm::layout::table_offset(header.capacity));
  // The reader holds the last stream once at most one record separates the cursors; write cursor
  // 1280 and read cursor 1152 differ by 128, which ends the wait.
  constexpr std::uint64_t kOneRecord = 128;  // a ten-value stream, aligned
  bool sender_done = false;
  for (;;) {
    // waitpid with WNOHANG reaps the sender once it exits; sender_done then stays true so the loop
    // never waits on it again.
    if (!sender_done) sender_done = ::waitpid(sender, nullptr, WNOHANG) == sender;
    if (sender_done && header.ring.write_cursor.load() - reader.read_cursor.load() <= kOneRecord)
      break;
    // Polling every 200 microseconds keeps the watcher's own load on the machine small.
    std::this_thread::sleep_for(200us);
  }
  ::munmap(mapping, bytes);
  ::close(fd);
}

struct Idle {
  double reader_cpu_ms;
  double sender_cpu_ms;
};

Idle idle_cost(std::chrono::seconds window) {
  const std::string reader_channel = fresh_path("idle-reader");
  const pid_t reader = start_program("reader", reader_channel);
  // The sender fills the channel with no reader, then waits for one.
  const std::string sender_channel = fresh_path("idle-sender");
  const pid_t sender = start_program("sender", sender_channel, harness::commands_file(20000));
  // The one-second wait lets both programs settle into waiting before their CPU counters are first
  // read.
  std::this_thread::sleep_for(1s);
  const double reader_before = cpu_seconds(reader), sender_before = cpu_seconds(sender);
  std::this_thread::sleep_for(window);
  // Each difference is in seconds, so times 1e3 gives milliseconds; 0.0004 s over the window
  // becomes 0.400 ms.
  Idle idle{(cpu_seconds(reader) - reader_before) * 1e3,
            (cpu_seconds(sender) - sender_before) * 1e3};
  stop(reader);
  stop(sender);
  return idle;
}

// Streams per second from the first command to the reader's last line.
double end_to_end(const std::string& commands, long n) {
  const std::string channel = fresh_path("end-to-end");
  // The reader starts first; the loop below waits until it has made the channel file, and only
  // then is the clock started, so the reader's start-up is not timed.
  const pid_t reader = start_program("reader", channel);
  while (::access(channel.c_str(), F_OK) != 0) std::this_thread::sleep_for(100us);
  const auto start = Clock::now();
  // The sender's own start-up falls inside the timed span.
  const pid_t sender = start_program("sender", channel, commands);
  wait_drained(sender, channel);
  const double rate = static_cast<double>(n) / seconds_since(start);
  stop(reader);
  return rate;
}

struct Memory {
  long sender_kb;
  long reader_kb;
};

Memory memory_after(long n) {
  const std::string channel = fresh_path("memory");
  const pid_t reader = start_program("reader", channel);
  while (::access(channel.c_str(), F_OK) != 0) std::this_thread::sleep_for(100us);
  const pid_t sender = start_program("sender", channel, harness::commands_file(n));
  // The sender ends by itself: its high-water mark is read while it runs.
  long sender_kb = 0;
  // Sampling every millisecond keeps the largest reading; a -1 from a status file that is already
  // gone cannot lower the maximum.
  while (::waitpid(sender, nullptr, WNOHANG) != sender) {
    sender_kb = std::max(sender_kb, peak_rss_kb_of(sender));
    std::this_thread::sleep_for(1ms);
  }
  // The reader's peak is read only once at most one stream is still waiting in the channel.
  while (telvane::shm::inspect_channel(channel).streams_waiting > 1)
    std::this_thread::sleep_for(1ms);
  const long reader_kb = peak_rss_kb_of(reader);
  stop(reader);
  return {sender_kb, reader_kb};
}

// --- the sections -------------------------------------------------------------

void throughput() {
  const int rounds = harness::rounds();
  const long n = quick ? 20000 : 1000000;
  std::map<std::string, std::vector<double>> rates;
  // Every round runs each transport once in turn, so a change in the machine's load spreads over
  // all of them rather than one.
  for (int round = 0; round < rounds; ++round) {
    rates["telvane"].push_back(telvane_throughput(n));
    rates["limit peer"].push_back(limit_peer_throughput(n));
    rates["pipe"].push_back(descriptor_throughput(n, false));
    rates["unix seqpacket"].push_back(descriptor_throughput(n, true));
#if defined(TELVANE_BENCH_ZMQ)
    rates["zeromq ipc"].push_back(zmq_throughput(n));
#endif
  }
  const double telvane_rate = median(rates["telvane"]);
  std::printf("## One-way throughput, %ld ten-value streams, median of %d\n\n", n, rounds);
  std::printf(
      "| transport | streams/s | telvane's time, as a multiple of this one's |\n"
      "|---|---:|---:|\n");
  // std::map prints the rows sorted by name. The last column divides each median by telvane's: a
  // peer at 2000000 against telvane at 1000000 shows 2.00.
  for (const auto& [name, values] : rates) {
    std::printf("| %s | %.0f | %.2f |\n", name.c_str(), median(values),
                median(values) / telvane_rate);
  }
  // Prints each round's telvane figure beside the limit peer's, not only the medians.
  harness::print_rounds(rates["telvane"], "limit peer", rates["limit peer"]);
}

void latency() {
  const int pings = quick ? 2000 : 100000;
  const int sleepy_pings = quick ? 200 : 5000;
  struct Row {
    const char* name;
    Latency awake;
    Latency asleep;
  };
  // Each transport is run twice, awake with no gap and asleep with 1000 microseconds between
  // pings, in the order the rows are listed.
  std::vector<Row> rows = {
    {"telvane", telvane_latency(pings, 0us), telvane_latency(sleepy_pings, 1000us)},
    {"pipe", descriptor_latency(pings, 0us, false),
     descriptor_latency(sleepy_pings, 1000us, false)},
    {"unix seqpacket", descriptor_latency(pings, 0us, true),
     descriptor_latency(sleepy_pings, 1000us, true)},
#if defined(TELVANE_BENCH_ZMQ)
    {"zeromq ipc", zmq_latency(pings, 0us), zmq_latency(sleepy_pings, 1000us)},
#endif
  };
  std::printf("\n## Round trip, p50 / p99 in microseconds\n\n");
  std::printf("| transport | awake (%d trips) | asleep, 1 ms apart (%d trips) |\n|---|---:|---:|\n",
              pings, sleepy_pings);
  for (const Row& row : rows) {
    std::printf("| %s | %.2f / %.2f | %.2f / %.2f |\n", row.name, row.awake.p50_us,
                row.awake.p99_us, row.asleep.p50_us, row.asleep.p99_us);
  }
  std::printf("\n## Round-trip distribution, awake, %d trips, in microseconds\n\n", pings);
  std::printf("| transport | p50 | p90 | p99 | p99.9 |\n|---|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f |\n", row.name, row.awake.p50_us,
                row.awake.p90_us, row.awake.p99_us, row.awake.p999_us);
  }
}

void idle() {
  // The quick run watches idle programs for one second, the full run for ten.
  const auto window = quick ? 1s : 10s;
  const Idle idle = idle_cost(window);
  std::printf("\n## Idle cost over %lld s\n\n| program | CPU time |\n|---|---:|\n",
              static_cast<long long>(window.count()));
  std::printf("| reader waiting for a stream | %.3f ms |\n", idle.reader_cpu_ms);
  std::printf("| sender waiting on a full channel | %.3f ms |\n", idle.sender_cpu_ms);
}

void end_to_end_against_the_limit() {
  harness::end_to_end_against_limit("End to end", "sender -> channel -> reader", end_to_end);
}

void memory() {
  std::printf("\n## Peak resident size\n\n| streams | sender | reader |\n|---:|---:|---:|\n");
  // Two sizes: 1000 streams, then 20000 in quick runs or 1000000 otherwise.
  for (const long streams : {1000L, quick ? 20000L : 1000000L}) {
    const Memory memory = memory_after(streams);
    std::printf("| %ld | %ld KiB | %ld KiB |\n", streams, memory.sender_kb, memory.reader_kb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each section is registered by name, so --only can pick one of them.
  return harness::run("process_bench", argc, argv,
                      {{"throughput", throughput},
                       {"latency", latency},
                       {"idle", idle},
                       {"end-to-end", end_to_end_against_the_limit},
                       {"memory", memory}},
                      {.quick = 120, .full = 900});
}

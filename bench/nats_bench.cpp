// The network channel measured the way the engine's own maintainers would:
// every figure against a peer in the same run, round by round, all on one
// machine (its two cores shared by the programs and the servers).
//
//   nats_bench [--quick] [--only SECTION] BUILD_DIR
//
// SECTION is one of:
//   throughput  one way on loopback, sendStream to getStream over nats://
//               (one node, file storage), against a plain libnats JetStream
//               producer (asynchronous publish, a message id per record) and
//               pull consumer (batches, acknowledgements) moving the same
//               record bytes;
//   cluster     the same with ?replicas=3 on a three-node loopback cluster;
//   end-to-end  commands through sender, the network channel and reader to
//               /dev/null (or a file, --to-file), against the reader's own
//               output limit; with --against OTHER_BUILD_DIR, that build's
//               programs too, round by round on the same server;
//   latency     one stream every millisecond, sendStream to getStream,
//               against a core NATS request/reply round trip halved;
//   outbox      with the server unreachable, the time the sender takes to
//               hand over as many streams as its outbox holds, against the
//               same through the shared-memory channel;
//   compression the bytes the server stores a stream and the CPU a stream
//               of the sender, the reader and the server, with message
//               bodies compressed and not (the address's compress=off),
//               for the sender's signal and for random values;
//   closing     how long a sender's close takes with nothing pending, just
//               after the server stored its last stream.
#include <nats/nats.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <telvane/telvane.hpp>

#include "codec.hpp"
#include "harness.hpp"
#include "nats/address.hpp"
#include "nats/state.hpp"
#include "nats_server.hpp"
#include "seam.hpp"
#include "signal.hpp"

namespace {

using namespace std::chrono_literals;
using harness::Clock;
using harness::median;
using harness::percentile;
using harness::quick;
using harness::seconds_since;
using harness::stop;

const double kValues[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Signals between the bench and its children: one number through a pipe.
void tell(int fd, std::int64_t value) {
  if (::write(fd, &value, sizeof value) != sizeof value) ::_exit(1);
}
std::int64_t heard(int fd) {
  std::int64_t value = -1;
  if (::read(fd, &value, sizeof value) != sizeof value) return -1;
  return value;
}

// Runs the consumer in a child and, once it is attached, the producer in
// another; returns n streams over the time from the producer's first
// stream to the consumer's last (the monotonic clock is the machine's, the
// same in both), or throws when either side fails. The producer calls
// started() just before its first stream, the consumer attached() once it
// can take streams; the consumer returns whether all n came in order.
using Signal = std::function<void()>;
double run_pair(long n, const std::function<void(const Signal&)>& producer,
                const std::function<bool(const Signal&)>& consumer) {
  int attached[2], started[2], ended[2];
  if (::pipe(attached) != 0 || ::pipe(started) != 0 || ::pipe(ended) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t consuming = harness::fork_following();
  if (consuming == 0) {
    harness::stderr_to_errors();
    const bool whole = consumer([&] { tell(attached[1], 1); });
    tell(ended[1], whole ? now_ns() : -1);
    ::_exit(0);
  }
  // Only the children write: a child that ends early ends the bench's read.
  ::close(attached[1]);
  ::close(ended[1]);
  pid_t producing = -1;
  std::int64_t start = -1, end = -1;
  if (heard(attached[0]) == 1) {
    producing = harness::fork_following();
    if (producing == 0) {
      harness::stderr_to_errors();
      producer([&] { tell(started[1], now_ns()); });
      ::_exit(0);
    }
    ::close(started[1]);
    start = heard(started[0]);
    end = heard(ended[0]);
    ::waitpid(producing, nullptr, 0);
  }
  ::waitpid(consuming, nullptr, 0);
  if (producing < 0) ::close(started[1]);
  for (const int fd : {attached[0], started[0], ended[0]}) ::close(fd);
  if (start < 0 || end <= start) {
    throw std::runtime_error("a round failed: the streams did not all arrive in order");
  }
  return static_cast<double>(n) * 1e9 / static_cast<double>(end - start);
}

double telvane_rate(const std::string& address, long n) {
  ::setenv("TELVANE_CHANNEL", address.c_str(), 1);
  return run_pair(
      n,
      [&](const Signal& started) {
        labviewInit();
        started();
        for (long i = 0; i < n; ++i) {
          sendStream(static_cast<std::int32_t>(i), "today", 0.1, kValues, 10);
        }
        labviewDestroy();
      },
      [&](const Signal& attached) {
        cppInit();
        attached();
        for (long i = 0; i < n; ++i) {
          if (getStream().id != i) return false;
        }
        return true;
      });
}

// The bench forks its measuring processes, and the client library's
// threads do not survive a fork: the bench unloads the library after each
// use of its own, so that every child starts it afresh.
void unload_client() { nats_CloseAndWait(0); }

// A client connection to url that sends each request at once.
natsConnection* connect_at_once(const std::string& url) {
  natsOptions* options = nullptr;
  natsOptions_Create(&options);
  natsOptions_SetURL(options, url.c_str());
  natsOptions_SetSendAsap(options, true);
  natsConnection* connection = nullptr;
  natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);  // the connection keeps its own copy
  return connection;
}

// The plain peer: the same stream set-up and record bytes, nothing else.
double plain_rate(const std::string& url, int replicas, const std::string& name, long n) {
  const std::string stream = "PLAIN_" + name;
  const std::string subject = "plain." + name;
  {
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    natsConnection_ConnectTo(&connection, url.c_str());
    natsConnection_JetStream(&js, connection, nullptr);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {subject.c_str()};
    config.Name = stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Retention = js_WorkQueuePolicy;
    config.Storage = js_FileStorage;
    config.Replicas = replicas;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_AddStream(&info, js, &config, nullptr, &code) != NATS_OK) {
      throw std::runtime_error("the plain peer's stream: error " + std::to_string(code));
    }
    jsStreamInfo_Destroy(info);
    jsConsumerConfig consumer;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = "plain";
    consumer.AckPolicy = js_AckExplicit;
    consumer.MaxAckPending = 4096;
    jsConsumerInfo* created = nullptr;
    if (js_AddConsumer(&created, js, stream.c_str(), &consumer, nullptr, &code) != NATS_OK) {
      throw std::runtime_error("the plain peer's consumer: error " + std::to_string(code));
    }
    jsConsumerInfo_Destroy(created);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    unload_client();
  }
  return run_pair(
      n,
      [&](const Signal& started) {
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetURL(options, url.c_str());
        natsConnection* connection = nullptr;
        natsConnection_Connect(&connection, options);
        jsOptions js_options;
        jsOptions_Init(&js_options);
        js_options.PublishAsync.MaxPending = 4096;
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, connection, &js_options);
        std::vector<std::byte> body(telvane::nats::kBodyHeaderBytes +
                                    telvane::codec::record_length(10, 5));
        started();
        for (long i = 0; i < n; ++i) {
          telvane::nats::put_body_header(body.data());
          telvane::codec::encode({static_cast<std::int32_t>(i), "today", 0.1, kValues},
                                 body.data() + telvane::nats::kBodyHeaderBytes);
          const std::string id = "plain-" + std::to_string(i);
          jsPubOptions publish;
          jsPubOptions_Init(&publish);
          publish.MsgId = id.c_str();
          js_PublishAsync(js, subject.c_str(), body.data(), static_cast<int>(body.size()),
                          &publish);
        }
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
        wait.MaxWait = 60000;
        js_PublishAsyncComplete(js, &wait);
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
        natsOptions_Destroy(options);
      },
      [&](const Signal& attached) {
        natsConnection* connection = connect_at_once(url);
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, connection, nullptr);
        jsSubOptions bind;
        jsSubOptions_Init(&bind);
        bind.Stream = stream.c_str();
        bind.Consumer = "plain";
        natsSubscription* subscription = nullptr;
        // On a cluster the new consumer may still be electing its leader.
        for (int attempt = 0; js_PullSubscribe(&subscription, js, subject.c_str(), "plain", nullptr,
                                               &bind, nullptr) != NATS_OK;
             ++attempt) {
          if (attempt == 100) return false;
          std::this_thread::sleep_for(100ms);
        }
        attached();
        long taken = 0;
        while (taken < n) {
          natsMsgList list{};
          if (natsSubscription_Fetch(&list, subscription, 512, 5000, nullptr) != NATS_OK) break;
          for (int k = 0; k < list.Count; ++k) {
            const auto* data = reinterpret_cast<const std::byte*>(natsMsg_GetData(list.Msgs[k]));
            const Stream stream_read = telvane::codec::decode(
                {data + telvane::nats::kBodyHeaderBytes,
                 static_cast<std::size_t>(natsMsg_GetDataLength(list.Msgs[k])) -
                     telvane::nats::kBodyHeaderBytes});
            if (stream_read.id != taken) return false;
            natsMsg_Ack(list.Msgs[k], nullptr);
            ++taken;
          }
          natsMsgList_Destroy(&list);
        }
        natsSubscription_Destroy(subscription);
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
        return taken == n;
      });
}

int channels = 0;

std::string fresh_name(const char* what) { return what + std::to_string(channels++); }

void throughput_against_plain(const char* title,
                              const std::function<std::string(const std::string&)>& address_of,
                              const std::string& url, int replicas) {
  const long n = quick ? 5000 : 100000;
  const int rounds = harness::rounds();
  std::vector<double> ours, plain;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = fresh_name("bench");
    ours.push_back(telvane_rate(address_of(name), n));
    plain.push_back(plain_rate(url, replicas, name, n));
  }
  std::printf("\n## %s, one way, %ld streams, median of %d\n\n", title, n, rounds);
  std::printf("| path | streams/s |\n|---|---:|\n");
  std::printf("| sendStream -> nats:// channel -> getStream | %.0f |\n", median(ours));
  std::printf("| plain libnats: async publish with ids, pull 512 and ack | %.0f |\n",
              median(plain));
  std::printf("| telvane, as a multiple of the plain peer | %.2f |\n",
              median(ours) / median(plain));
  harness::print_rounds(ours, "peer", plain);
}

void throughput() {
  const telvane::testing::NatsServer server;
  throughput_against_plain(
      "Network channel on one node (R1, file storage)",
      [&](const std::string& name) { return server.address(name); },
      "nats://127.0.0.1:" + std::to_string(server.port()), 1);
}

void cluster() {
  telvane::testing::NatsCluster nodes;  // asks each node with the client library
  unload_client();
  // The peer's clients connect to the first node, as the channel's do.
  throughput_against_plain(
      "Network channel on a three-node loopback cluster (R3, file storage)",
      [&](const std::string& name) { return nodes.address(name); },
      "nats://127.0.0.1:" + std::to_string(nodes.node(0).port()), 3);
}

// --- end to end -----------------------------------------------------------------

// Waits until the channel's stream on the server is empty: once the
// sender has ended (it ends when the server has every stream), that is when
// the reader has returned the last stream and asked for the next, which
// frees the last message (a work queue deletes it at once; a reader purges
// what it took within about 100 ms of catching up, which this time counts). One small request a
// millisecond.
void wait_taken(const telvane::nats::Address& address) {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&connection, address.servers.front().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, connection, nullptr) != NATS_OK) {
    throw std::runtime_error("cannot ask the server about the channel");
  }
  for (std::uint64_t left = 1; left != 0;) {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js, address.stream().c_str(), nullptr, nullptr) != NATS_OK) {
      throw std::runtime_error("cannot ask the server about the channel");
    }
    left = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    if (left != 0) std::this_thread::sleep_for(1ms);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  unload_client();
}

// The CPU time a process has used so far, in microseconds (user and
// system, from /proc).
double cpu_us(pid_t pid) {
  std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
  std::string text{std::istreambuf_iterator<char>{stat}, std::istreambuf_iterator<char>{}};
  std::istringstream fields{text.substr(text.rfind(')') + 2)};
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU a stream of each of the three processes, in microseconds, one
// figure a round.
struct CpuPerStream {
  std::vector<double> sender, reader, server;
};

// The CPU time an ended child used, in microseconds (user and system);
// throws, naming `what`, when it did not end well.
double ended_cpu_us(pid_t pid, const char* what) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::string{what} + ": a child did not end well");
  }
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Streams per second through build's sender and reader (build_dir's when
// empty); each process's CPU per stream goes to `cpu` (the reader's from
// its start until every stream is taken, its opening included).
double network_end_to_end(const std::string& address_text, const std::string& commands, long n,
                          pid_t server, CpuPerStream& cpu, const std::string& build = "") {
  const telvane::nats::Address address = telvane::nats::parse_address(address_text);
  const pid_t reader = harness::start_program("reader", address_text, "/dev/null", build);
  const std::string state_file = harness::scratch + "/" + address.escaped_name() + ".reader";
  while (::access(state_file.c_str(), F_OK) != 0) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  const double server_before = cpu_us(server);
  const pid_t sender = harness::start_program("sender", address_text, commands, build);
  double sender_us = 0;
  try {
    sender_us = ended_cpu_us(sender, "the sender");
  } catch (const std::exception&) {
    stop(reader);
    throw;
  }
  wait_taken(address);
  const double rate = static_cast<double>(n) / seconds_since(start);
  const auto per_stream = [n](double us) { return us / static_cast<double>(n); };
  cpu.sender.push_back(per_stream(sender_us));
  cpu.reader.push_back(per_stream(cpu_us(reader)));
  cpu.server.push_back(per_stream(cpu_us(server) - server_before));
  stop(reader);
  return rate;
}

// Each process's median CPU a stream, and the rate that CPU allows on
// this machine's cores: no faster than its dearest process alone, nor
// than the three together on every core.
void print_cpu(const char* build, const CpuPerStream& cpu) {
  const double sender = harness::median(cpu.sender);
  const double reader = harness::median(cpu.reader);
  const double server = harness::median(cpu.server);
  const double cores = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const double dearest = std::max({sender, reader, server});
  const double limit = std::min(1e6 / dearest, cores * 1e6 / (sender + reader + server));
  std::printf("| %s | %.2f | %.2f | %.2f | %.0f |\n", build, sender, reader, server, limit);
}

void print_cpu_header() {
  std::printf(
      "\nCPU a stream, us (median; the sender's and reader's from wait4 and /proc, the "
      "server's from /proc), and the rate that CPU allows on %ld cores\n\n",
      ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "| build | sender | reader | server | streams/s the CPU allows |\n"
      "|---|---:|---:|---:|---:|\n");
}

// This build's programs and the other build's, round by round, each
// round also the reader's output limit, all on one server.
void end_to_end_against_build(const telvane::testing::NatsServer& server) {
  const long n = quick ? 20000 : 200000;
  const std::string commands = harness::commands_file(n);
  std::vector<double> ours, theirs, limit;
  CpuPerStream ours_cpu, theirs_cpu;
  for (int round = 0; round < harness::rounds(); ++round) {
    ours.push_back(
        network_end_to_end(server.address(fresh_name("e2e")), commands, n, server.pid(), ours_cpu));
    theirs.push_back(network_end_to_end(server.address(fresh_name("e2e")), commands, n,
                                        server.pid(), theirs_cpu, harness::against_dir));
    limit.push_back(harness::output_limit(n));
  }
  std::printf(
      "\n## End to end over the network channel against %s, %ld commands, output to %s, "
      "median of %d\n\n",
      harness::against_dir.c_str(), n, harness::output_named(), harness::rounds());
  std::printf("| run | streams/s | of the limit | server us a stream |\n|---|---:|---:|---:|\n");
  const double the_limit = median(limit);
  std::printf("| sender -> nats:// channel -> reader, this build | %.0f | %.0f%% | %.2f |\n",
              median(ours), 100 * median(ours) / the_limit, median(ours_cpu.server));
  std::printf("| sender -> nats:// channel -> reader, the other build | %.0f | %.0f%% | %.2f |\n",
              median(theirs), 100 * median(theirs) / the_limit, median(theirs_cpu.server));
  std::printf("| the reader's output alone (the limit) | %.0f | | |\n", the_limit);
  harness::print_rounds(ours, "other build", theirs);
  std::printf("Rounds, the limit:");
  for (const double rate : limit) std::printf(" %.0f", rate);
  std::printf("\n");
  print_cpu_header();
  print_cpu("this build", ours_cpu);
  print_cpu("the other build", theirs_cpu);
}

void end_to_end() {
  const telvane::testing::NatsServer server;
  if (!harness::against_dir.empty()) {
    end_to_end_against_build(server);
    return;
  }
  CpuPerStream cpu;
  const harness::AgainstLimit rates = harness::end_to_end_against_limit(
      "End to end over the network channel", "sender -> nats:// channel -> reader",
      [&](const std::string& commands, long n) {
        return network_end_to_end(server.address(fresh_name("e2e")), commands, n, server.pid(),
                                  cpu);
      });
  harness::print_rounds(rates.through, "peer", rates.limit);
  print_cpu_header();
  print_cpu("this build", cpu);
}

// --- latency ----------------------------------------------------------------------

// Microseconds from sendStream to getStream, one stream every millisecond:
// the stream's value carries its sending time (the monotonic clock is the
// same in both processes).
std::vector<double> channel_latencies(const std::string& address, long n) {
  ::setenv("TELVANE_CHANNEL", address.c_str(), 1);
  int consumer_fd = -1;
  const pid_t consuming = harness::fork_child(
      [&] {
        cppInit();
        harness::Figures micros;
        for (long i = 0; i < n; ++i) {
          const Stream stream = getStream();
          micros.push_back(static_cast<double>(now_ns() - static_cast<std::int64_t>(stream.value)) /
                           1e3);
        }
        return micros;
      },
      consumer_fd);
  const pid_t producing = harness::fork_following();
  if (producing == 0) {
    labviewInit();
    auto next = Clock::now() + 200ms;  // the reader attached meanwhile
    for (long i = 0; i < n; ++i) {
      std::this_thread::sleep_until(next);
      next += 1ms;
      sendStream(static_cast<std::int32_t>(i), "today", static_cast<double>(now_ns()), kValues, 10);
    }
    labviewDestroy();
    ::_exit(0);
  }
  std::vector<double> micros = harness::child_result(consuming, consumer_fd);
  ::waitpid(producing, nullptr, 0);
  return micros;
}

// Half of a core NATS request/reply round trip, in microseconds, one every
// millisecond, the responder in a process of its own.
std::vector<double> half_round_trips(const std::string& url, long n) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  const pid_t responder = harness::fork_following();
  if (responder == 0) {
    natsConnection* connection = nullptr;
    natsConnection_ConnectTo(&connection, url.c_str());
    natsSubscription* subscription = nullptr;
    natsConnection_SubscribeSync(&subscription, connection, "bench.echo");
    natsConnection_Flush(connection);
    const char go = 1;
    if (::write(ready[1], &go, 1) != 1) ::_exit(1);
    for (;;) {
      natsMsg* message = nullptr;
      if (natsSubscription_NextMsg(&message, subscription, 10000) != NATS_OK) ::_exit(0);
      natsConnection_Publish(connection, natsMsg_GetReply(message), natsMsg_GetData(message),
                             natsMsg_GetDataLength(message));
      natsConnection_Flush(connection);
      natsMsg_Destroy(message);
    }
  }
  char go = 0;
  if (::read(ready[0], &go, 1) != 1) return {};
  ::close(ready[0]);
  ::close(ready[1]);
  natsConnection* connection = connect_at_once(url);
  std::vector<std::byte> body(telvane::nats::kBodyHeaderBytes +
                              telvane::codec::record_length(10, 5));
  std::vector<double> micros;
  auto next = Clock::now();
  for (long i = 0; i < n; ++i) {
    std::this_thread::sleep_until(next);
    next += 1ms;
    natsMsg* reply = nullptr;
    const auto sent = Clock::now();
    if (natsConnection_Request(&reply, connection, "bench.echo", body.data(),
                               static_cast<int>(body.size()), 1000) == NATS_OK) {
      micros.push_back(seconds_since(sent) * 1e6 / 2);
      natsMsg_Destroy(reply);
    }
  }
  natsConnection_Destroy(connection);
  stop(responder);
  return micros;
}

void latency() {
  const telvane::testing::NatsServer server;
  const long n = quick ? 200 : 5000;
  const std::vector<double> ours = channel_latencies(server.address(fresh_name("latency")), n);
  const std::vector<double> half =
      half_round_trips("nats://127.0.0.1:" + std::to_string(server.port()), n);
  if (ours.empty() || half.empty()) throw std::runtime_error("a latency run measured nothing");
  std::printf("\n## Latency, one stream every millisecond, %ld streams, in microseconds\n\n", n);
  std::printf("| path | p50 | p99 |\n|---|---:|---:|\n");
  std::printf("| sendStream -> nats:// channel -> getStream | %.1f | %.1f |\n",
              percentile(ours, 0.5), percentile(ours, 0.99));
  std::printf("| core NATS request/reply, half the round trip | %.1f | %.1f |\n",
              percentile(half, 0.5), percentile(half, 0.99));
  std::printf("| p50, telvane as a multiple of the half round trip | %.2f | |\n",
              percentile(ours, 0.5) / percentile(half, 0.5));
}

// --- the cost of the guarantees ------------------------------------------------------

// Streams a default outbox (or 1 MiB shared-memory channel) surely holds:
// 1 MiB of the sender's stamped records (133 bytes, framed), less a margin.
constexpr long kOutboxStreams = 7000;

// Seconds the sender takes to hand over kOutboxStreams streams into a
// channel nobody takes from; for a network channel, after `cut` has made
// the server unreachable.
double hand_over_seconds(const std::string& address, const std::function<void()>& cut) {
  int go[2];    // the bench to the sender: the server is away now
  int told[2];  // the sender to the bench: attached, then its time
  if (::pipe(go) != 0 || ::pipe(told) != 0) return 0;
  const pid_t pid = harness::fork_following();
  if (pid == 0) {
    ::setenv("TELVANE_CHANNEL", address.c_str(), 1);
    harness::stderr_to_errors();
    labviewInit();
    char signal = 1;
    if (::write(told[1], &signal, 1) != 1 || ::read(go[0], &signal, 1) != 1) ::_exit(1);
    const auto start = Clock::now();
    for (long i = 0; i < kOutboxStreams; ++i) {
      sendStream(static_cast<std::int32_t>(i), "today", 0.1, kValues, 10);
    }
    const double seconds = seconds_since(start);
    if (::write(told[1], &seconds, sizeof seconds) != sizeof seconds) ::_exit(1);
    ::_exit(0);  // without labviewDestroy: the streams stay where they are
  }
  char signal = 0;
  double seconds = 0;
  if (::read(told[0], &signal, 1) == 1) {
    cut();
    if (::write(go[1], &signal, 1) != 1 ||
        ::read(told[0], &seconds, sizeof seconds) != sizeof seconds) {
      seconds = 0;
    }
  }
  ::waitpid(pid, nullptr, 0);
  for (const int fd : {go[0], go[1], told[0], told[1]}) ::close(fd);
  if (seconds <= 0) throw std::runtime_error("a sender ended without its time");
  return seconds;
}

void outbox() {
  const int rounds = harness::rounds();
  std::vector<double> network, shared;
  for (int round = 0; round < rounds; ++round) {
    telvane::testing::NatsServer server;
    network.push_back(
        hand_over_seconds(server.address(fresh_name("away")), [&] { server.kill(); }));
    shared.push_back(hand_over_seconds(harness::scratch + "/" + fresh_name("channel"), [] {}));
  }
  std::printf(
      "\n## The guarantees' cost: %ld streams handed over, nobody taking them, median of "
      "%d\n\n",
      kOutboxStreams, rounds);
  std::printf("| channel | milliseconds | streams/s |\n|---|---:|---:|\n");
  std::printf("| nats:// with the server unreachable (into the outbox) | %.2f | %.0f |\n",
              median(network) * 1e3, kOutboxStreams / median(network));
  std::printf("| shared memory | %.2f | %.0f |\n", median(shared) * 1e3,
              kOutboxStreams / median(shared));
  std::printf("| network, as a multiple of shared memory | %.2f | |\n",
              median(network) / median(shared));
}

// --- compression -------------------------------------------------------------------

// What one compression round measured, a stream at a time.
struct Costs {
  double bytes = 0;    // stored on the server
  double streams = 0;  // a message
  double sender_us = 0;
  double reader_us = 0;
  double server_us = 0;
};

// The stream's bytes and messages as the server holds them.
std::pair<std::uint64_t, std::uint64_t> stored(const telvane::nats::Address& address) {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  if (natsConnection_ConnectTo(&connection, address.servers.front().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, connection, nullptr) != NATS_OK ||
      js_GetStreamInfo(&info, js, address.stream().c_str(), nullptr, nullptr) != NATS_OK) {
    throw std::runtime_error("cannot ask the server about the channel");
  }
  const std::pair<std::uint64_t, std::uint64_t> held{info->State.Bytes, info->State.Msgs};
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  unload_client();
  return held;
}

// n streams of the sender's shape, its signal or random values, sent with
// compression on or off, then read: the reader attaches first and waits
// until the sender has ended, so that the server's stream holds them all
// when its size is read. The server's CPU is counted over both.
Costs compression_round(const std::string& address_text, pid_t server, long n, bool random,
                        bool compress) {
  const telvane::nats::Address address = telvane::nats::parse_address(address_text);
  ::setenv("TELVANE_CHANNEL", address_text.c_str(), 1);
  int attached[2], go[2];
  if (::pipe(attached) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe failed");
  const pid_t reader = harness::fork_following();
  if (reader == 0) {
    harness::stderr_to_errors();
    cppInit();
    tell(attached[1], 1);
    if (heard(go[0]) != 1) ::_exit(1);
    for (long i = 0; i < n; ++i) {
      if (getStream().id != i) ::_exit(1);
    }
    ::_exit(0);
  }
  if (heard(attached[0]) != 1) throw std::runtime_error("the reader did not attach");
  const double server_before = cpu_us(server);
  const pid_t sender = harness::fork_following();
  if (sender == 0) {
    harness::stderr_to_errors();
    if (!compress) {
      const char joint = address_text.find('?') == std::string::npos ? '?' : '&';
      ::setenv("TELVANE_CHANNEL", (address_text + joint + "compress=off").c_str(), 1);
    }
    std::mt19937_64 draws{static_cast<std::uint64_t>(n)};
    std::uniform_real_distribution<double> any{-1e3, 1e3};
    double values[kSignalLength];
    labviewInit();
    for (long i = 0; i < n; ++i) {
      if (random) {
        for (double& value : values) value = any(draws);
      } else {
        fill_signal(values, static_cast<std::int32_t>(i));
      }
      sendStream(static_cast<std::int32_t>(i), "today", 0.1, values, kSignalLength);
    }
    labviewDestroy();  // returns once the server stored every stream
    ::_exit(0);
  }
  Costs costs;
  costs.sender_us = ended_cpu_us(sender, "a compression round") / static_cast<double>(n);
  const auto [bytes, messages] = stored(address);
  costs.bytes = static_cast<double>(bytes) / static_cast<double>(n);
  costs.streams = messages == 0 ? 0 : static_cast<double>(n) / static_cast<double>(messages);
  tell(go[1], 1);
  costs.reader_us = ended_cpu_us(reader, "a compression round") / static_cast<double>(n);
  costs.server_us = (cpu_us(server) - server_before) / static_cast<double>(n);
  for (const int fd : {attached[0], attached[1], go[0], go[1]}) ::close(fd);
  return costs;
}

void compression() {
  const telvane::testing::NatsServer server;
  const long n = quick ? 5000 : 200000;
  const int rounds = harness::rounds();
  struct Kind {
    const char* data;
    bool random;
    bool compress;
    std::vector<Costs> rounds;
  };
  std::vector<Kind> kinds = {{"the sender's signal", false, false, {}},
                             {"the sender's signal", false, true, {}},
                             {"random values", true, false, {}},
                             {"random values", true, true, {}}};
  // Interleaved, so that the machine's other load falls on each alike.
  for (int round = 0; round < rounds; ++round) {
    for (Kind& kind : kinds) {
      kind.rounds.push_back(compression_round(server.address(fresh_name("packed")), server.pid(), n,
                                              kind.random, kind.compress));
    }
  }
  std::printf("\n## Compressed message bodies, %ld streams of the sender's shape, median of %d\n\n",
              n, rounds);
  std::printf(
      "| values | bodies | bytes stored a stream | streams a message | sender us a stream | "
      "reader us a stream | server us a stream |\n|---|---|---:|---:|---:|---:|---:|\n");
  for (const Kind& kind : kinds) {
    const auto of = [&](double Costs::*field) {
      std::vector<double> figures;
      for (const Costs& costs : kind.rounds) figures.push_back(costs.*field);
      return median(figures);
    };
    std::printf("| %s | %s | %.1f | %.0f | %.3f | %.3f | %.3f |\n", kind.data,
                kind.compress ? "LZ4 when it pays" : "plain (compression off)", of(&Costs::bytes),
                of(&Costs::streams), of(&Costs::sender_us), of(&Costs::reader_us),
                of(&Costs::server_us));
  }
}

// --- closing -----------------------------------------------------------------------

// The stream's last sequence on the server, asked on `js`; 0 when unknown.
std::uint64_t last_stored(jsCtx* js, const telvane::nats::Address& address) {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js, address.stream().c_str(), nullptr, nullptr) != NATS_OK) return 0;
  const std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  return last;
}

// Milliseconds a sink's close takes with nothing pending: one stream
// written, closed as soon as the server has stored it (when the forwarder
// has just taken its answer), one fresh channel a round, in a child.
std::vector<double> close_times(const telvane::testing::NatsServer& server, long rounds) {
  int fd = -1;
  const pid_t child = harness::fork_child(
      [&] {
        harness::Figures millis;
        natsConnection* connection = nullptr;
        jsCtx* js = nullptr;
        if (natsConnection_ConnectTo(
                &connection, ("nats://127.0.0.1:" + std::to_string(server.port())).c_str()) !=
                NATS_OK ||
            natsConnection_JetStream(&js, connection, nullptr) != NATS_OK) {
          throw std::runtime_error("cannot ask the server about the channel");
        }
        const double ten[10] = {};
        for (long round = 0; round < rounds; ++round) {
          const std::string text = server.address(fresh_name("close"));
          const telvane::nats::Address address = telvane::nats::parse_address(text);
          auto sink = telvane::transport_for(text).open_sink(text);
          sink->write({1, "today", 0.1, ten});
          const auto given_up = Clock::now() + 10s;
          while (last_stored(js, address) == 0 && Clock::now() < given_up) {
            std::this_thread::sleep_for(100us);
          }
          const auto start = Clock::now();
          sink->close(Clock::now() + 10s);
          millis.push_back(seconds_since(start) * 1e3);
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
        return millis;
      },
      fd);
  return harness::child_result(child, fd);
}

void closing() {
  const telvane::testing::NatsServer server;
  const long rounds = quick ? 5 : 50;
  const std::vector<double> millis = close_times(server, rounds);
  if (millis.size() != static_cast<std::size_t>(rounds))
    throw std::runtime_error("a close round failed");
  std::printf(
      "\n## Closing a sender with nothing pending, just after its last stream was stored, %ld "
      "rounds, milliseconds\n\n",
      rounds);
  std::printf("| p50 | p90 | most | rounds over 50 ms |\n|---:|---:|---:|---:|\n");
  const long slow = std::count_if(millis.begin(), millis.end(), [](double ms) { return ms > 50; });
  std::printf("| %.2f | %.2f | %.2f | %ld |\n", percentile(millis, 0.5), percentile(millis, 0.9),
              *std::max_element(millis.begin(), millis.end()), slow);
}

}  // namespace

int main(int argc, char** argv) {
  return harness::run("nats_bench", argc, argv,
                      {{"throughput", throughput},
                       {"cluster", cluster},
                       {"end-to-end", end_to_end},
                       {"latency", latency},
                       {"outbox", outbox},
                       {"compression", compression},
                       {"closing", closing}},
                      {.quick = 180, .full = 1200});
}

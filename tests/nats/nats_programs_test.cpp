// The two programs over a network channel, against real nats-server
// processes: late readers, killed programs, a server that goes away, and
// the errors that must stop a program.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "nats_server.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"

namespace telvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes the commands for streams from..to-1, then Exit, to fd, `chunk`
// at a time and `gap` apart, and closes it: a paced sender, so that a fault
// lands while it still sends.
void feed_paced(int fd, long from, long to, long chunk, std::chrono::milliseconds gap,
                Clock::time_point until) {
  // Never blocked on a sender that stopped reading: past `until` the feed
  // ends, and the test fails on what it checks instead of hanging.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (long at = from; at < to && Clock::now() < until; at += chunk) {
    std::string text;
    for (long id = at; id < std::min(at + chunk, to); ++id)
      text += "Send Stream " + std::to_string(id) + "\n";
    if (at + chunk >= to) text += "Exit\n";
    for (std::size_t put = 0; put < text.size() && Clock::now() < until;) {
      const ssize_t wrote = ::write(fd, text.data() + put, text.size() - put);
      if (wrote < 0 && errno != EAGAIN) break;
      if (wrote > 0) put += static_cast<std::size_t>(wrote);
      pollfd room{fd, POLLOUT, 0};
      if (wrote <= 0) ::poll(&room, 1, 100);
    }
    std::this_thread::sleep_for(gap);
  }
  ::close(fd);
}

// Reads the checking reader's "ok ID" lines and checks that the ids follow
// each other, allowing one repeat right after the reader was restarted.
class Checker {
 public:
  // Takes lines until `last` has been seen or nothing comes for `quiet`.
  void take(Running& reader, long last, std::chrono::milliseconds quiet) {
    while (last_ < last) {
      const auto line = reader.line(quiet);
      if (!line) return;
      std::istringstream words{*line};
      std::string verdict;
      long id = -1;
      words >> verdict >> id;
      EXPECT_EQ(verdict, "ok") << *line;
      if (id == last_ && may_repeat_) {
        ++repeats_;
      } else if (id != last_ + 1) {
        if (!counts_only_) ADD_FAILURE() << "stream " << id << " after " << last_;
        ++faults_;
        if (id <= last_) ++went_back_;
        if (id > last_ + 1) highest_skipped_ = std::max(highest_skipped_, id - 1);
      }
      may_repeat_ = false;
      last_ = id;
    }
  }
  void restarted() { may_repeat_ = true; }
  // Where the server itself may lose what it acknowledged, streams out of
  // order are counted for the caller to judge against what the programs
  // told, not failed at once.
  void count_only() { counts_only_ = true; }
  long last() const { return last_; }
  long faults() const { return faults_; }
  long went_back() const { return went_back_; }
  long highest_skipped() const { return highest_skipped_; }
  long repeats() const { return repeats_; }

 private:
  long last_ = -1;
  bool may_repeat_ = false;
  bool counts_only_ = false;
  long faults_ = 0;
  long went_back_ = 0;
  long highest_skipped_ = -1;
  long repeats_ = 0;
};

// The highest channel sequence among the streams a sender said the server
// lost ("... (among them the channel's streams up to N)"); -1 for none.
long told_lost_up_to(const std::string& said) {
  const std::string marker = "among them the channel's streams up to ";
  long highest = -1;
  for (std::size_t at = said.find(marker); at != std::string::npos;
       at = said.find(marker, at + 1)) {
    highest = std::max(highest, std::atol(said.c_str() + at + marker.size()));
  }
  return highest;
}

class NetworkPrograms : public ::testing::Test {
 protected:
  NetworkPrograms() {
    static int counter = 0;
    channel_ = {{"TELVANE_CHANNEL", server_.address("p" + std::to_string(++counter))},
                {"TELVANE_STATE_DIR", dir_.path()}};
  }

  std::unique_ptr<Running> start_reader(int error_fd = -1) {
    return std::make_unique<Running>(CHECKING_READER, channel_, std::vector<int>{}, -1, error_fd);
  }

  Outcome send(long from, long to) {
    return run({SENDER_PROGRAM}, channel_, send_then_exit(from, to), 60s);
  }

  ScratchDir dir_;
  NatsServer server_;
  Environment channel_;
};

TEST_F(NetworkPrograms, AReaderStartedLongAfterTheSenderEndedGetsEveryStreamInOrder) {
  const Outcome sent = send(0, 2000);
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  auto reader = start_reader();
  Checker checker;
  checker.take(*reader, 1999, 10s);
  EXPECT_EQ(checker.last(), 1999);
  EXPECT_EQ(reader->line(300ms), std::nullopt) << "nothing more than was sent";
}

// Senders and readers killed with SIGKILL at random moments: no stream is
// lost, none comes twice but the one a killed reader had in hand.
TEST_F(NetworkPrograms, KilledSendersAndReadersLoseNothing) {
  std::mt19937 random{std::random_device{}()};
  auto reader = start_reader();
  Checker checker;
  long next = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int input = ::memfd_create("commands", MFD_CLOEXEC);
    const std::string text = send_then_exit(next, next + 50000);
    ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(input, 0, SEEK_SET);
    {
      Running sender{SENDER_PROGRAM, channel_, {}, input, -1, true};
      std::this_thread::sleep_for(std::chrono::milliseconds{50 + random() % 200});
      sender.kill();
    }
    ::close(input);
    if (random() % 2 == 0) {
      reader->kill();
      checker.take(*reader, 1L << 40, 500ms);  // what it printed before it died
      reader = start_reader();
      checker.restarted();
    }
    // A sender that starts forwards what the killed one left in the outbox.
    const Outcome flushed = send(0, 0);
    EXPECT_EQ(flushed.exit_status, 0) << flushed.err;
    checker.take(*reader, 1L << 40, 1s);
    next = checker.last() + 1;
  }
  std::printf("%ld streams, %ld repeats of the stream in hand\n", checker.last() + 1,
              checker.repeats());
  EXPECT_GT(checker.last(), 0);
  EXPECT_EQ(checker.faults(), 0);
}

// The server killed in the middle of a run and started again: both programs
// say once that they wait and once that they go on, and nothing is lost.
TEST_F(NetworkPrograms, AServerThatGoesAwayAndComesBackLosesNothing) {
  const int reader_err =
      ::open(dir_.file("reader.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto reader = start_reader(reader_err);
  ::close(reader_err);
  Checker checker;
  // Paced, 10,000 commands a second, so that the server goes away while the
  // sender still sends, whatever the machine's speed.
  int commands_pipe[2];
  ASSERT_EQ(::pipe(commands_pipe), 0);
  const int sender_err =
      ::open(dir_.file("sender.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running sender_program{SENDER_PROGRAM, channel_, {}, commands_pipe[0], sender_err, true};
  ::close(commands_pipe[0]);
  ::close(sender_err);
  std::thread sender([&] {
    feed_paced(commands_pipe[1], 0, 30000, 1000, 100ms, Clock::now() + 60s);
    EXPECT_EQ(sender_program.wait(60s), std::optional<int>{0});
  });
  checker.take(*reader, 3000, 10s);
  ASSERT_GE(checker.last(), 3000);
  server_.kill();
  std::this_thread::sleep_for(2s);
  server_.start();
  checker.take(*reader, 29999, 30s);
  sender.join();
  EXPECT_EQ(checker.last(), 29999) << file_text(dir_.file("reader.err"));
  EXPECT_EQ(checker.faults(), 0) << "reader said: " << file_text(dir_.file("reader.err"))
                                 << "sender said: " << file_text(dir_.file("sender.err"));
  // Once each: the sender's publishes that were in flight when the server
  // went fail after the client reconnects, which is still the same wait.
  const auto count = [](const std::string& text, const std::string& part) {
    long n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++n;
    }
    return n;
  };
  for (const char* who : {"sender.err", "reader.err"}) {
    const std::string err = file_text(dir_.file(who));
    EXPECT_EQ(count(err, ": waiting: "), 1) << who << ": " << err;
    EXPECT_EQ(count(err, ": going on"), 1) << who << ": " << err;
  }
}

// On a three-node cluster with three replicas, one node killed with kill -9
// and started again, then the node that leads the stream, each in the
// middle of a run, with the sender and the reader on different nodes: every
// stream reaches the reader once, in order.
TEST(NetworkCluster, ANodeAndThenTheStreamsLeaderKilledMidRunLoseNothing) {
  NatsCluster cluster;
  ScratchDir dir;
  const Environment sender_side = {{"TELVANE_CHANNEL", cluster.address("ha", 0)},
                                   {"TELVANE_STATE_DIR", dir.file("sender")}};
  const Environment reader_side = {{"TELVANE_CHANNEL", cluster.address("ha", 1)},
                                   {"TELVANE_STATE_DIR", dir.file("reader")}};
  const int reader_err =
      ::open(dir.file("reader.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running reader{CHECKING_READER, reader_side, {}, -1, reader_err};
  ::close(reader_err);
  // The commands come at about 10,000 a second, so that both faults land
  // while the sender is still sending, not only while the reader catches up.
  constexpr long kStreams = 50000;
  int commands_pipe[2];
  ASSERT_EQ(::pipe(commands_pipe), 0);
  const int sender_err =
      ::open(dir.file("sender.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running sender_program{SENDER_PROGRAM, sender_side, {}, commands_pipe[0], sender_err, true};
  ::close(commands_pipe[0]);
  ::close(sender_err);
  std::thread feeder(
      [&] { feed_paced(commands_pipe[1], 0, kStreams, 1000, 100ms, Clock::now() + 120s); });
  Checker checker;
  checker.take(reader, 10000, 30s);
  EXPECT_GE(checker.last(), 10000);
  const int leader = cluster.leader_of("ha");
  const int follower = (std::max(leader, 0) + 1) % 3;
  cluster.node(follower).kill();
  std::this_thread::sleep_for(1s);
  cluster.node(follower).start();
  checker.take(reader, 25000, 30s);
  EXPECT_GE(checker.last(), 25000);
  const int second_leader = cluster.leader_of("ha");
  EXPECT_GE(second_leader, 0);
  if (second_leader >= 0) {
    cluster.node(second_leader).kill();
    std::this_thread::sleep_for(2s);
    cluster.node(second_leader).start();
  }
  checker.take(reader, kStreams - 1, 30s);
  feeder.join();
  EXPECT_EQ(sender_program.wait(30s), std::optional<int>{0}) << file_text(dir.file("sender.err"));
  EXPECT_EQ(checker.last(), kStreams - 1) << file_text(dir.file("reader.err"));
  EXPECT_EQ(checker.faults(), 0);
  EXPECT_EQ(checker.repeats(), 0);
}

// Rounds of cluster faults under a paced sender (2,500 commands a second,
// three replicas, the sender and the reader on different nodes): a
// follower killed and started again, then the stream's leader, then
// another node. Every round ends with every stream read once and in order,
// and the reader never goes longer without a stream than an election and a
// few seconds. TELVANE_CLUSTER_ROUNDS sets the rounds (2 by default).
// Now and then this server release, its nodes killed in turn, gives the
// sequences of messages it acknowledged to new ones (seen once, on a
// loaded machine): no program can keep those streams then, but both must
// say so, and the reader must go on to the last stream sent, returning
// again only what it said it might.
TEST(NetworkCluster, RoundsOfNodeLeaderNodeFaultsNeverStallOrLose) {
  const char* setting = std::getenv("TELVANE_CLUSTER_ROUNDS");
  const int rounds = setting != nullptr ? std::max(1, std::atoi(setting)) : 2;
  constexpr long kStreams = 15000;
  // An election takes 5 to 7 s, a node started again may cause another,
  // and the sanitizer builds run several times slower.
  constexpr auto kLongestQuiet = 30s;
  NatsCluster cluster;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "rounds" + std::to_string(round);
    ScratchDir dir;
    const int reader_err =
        ::open(dir.file("reader.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Running reader{
        CHECKING_READER,
        {{"TELVANE_CHANNEL", cluster.address(name, 1)}, {"TELVANE_STATE_DIR", dir.file("reader")}},
        {},
        -1,
        reader_err};
    ::close(reader_err);
    int commands_pipe[2];
    ASSERT_EQ(::pipe(commands_pipe), 0);
    const int sender_err =
        ::open(dir.file("sender.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Running sender{
        SENDER_PROGRAM,
        {{"TELVANE_CHANNEL", cluster.address(name, 0)}, {"TELVANE_STATE_DIR", dir.file("sender")}},
        {},
        commands_pipe[0],
        sender_err,
        true};
    ::close(commands_pipe[0]);
    ::close(sender_err);
    std::thread feeder(
        [&] { feed_paced(commands_pipe[1], 0, kStreams, 250, 100ms, Clock::now() + 60s); });
    Checker checker;
    checker.count_only();
    // Both programs' lines and the stream as each node gives it.
    const auto account = [&] {
      return "reader: " + file_text(dir.file("reader.err")) +
             "sender: " + file_text(dir.file("sender.err")) + cluster.stream_states(name);
    };
    const auto fault = [&](long at, int node) {
      checker.take(reader, at, kLongestQuiet);
      EXPECT_GE(checker.last(), at) << "stalled; " << account();
      if (node < 0) return;
      cluster.node(node).kill();
      std::this_thread::sleep_for(1500ms);
      cluster.node(node).start();
    };
    const int leader = cluster.leader_of(name);
    fault(2500, (std::max(leader, 0) + 1) % 3);
    const int second_leader = cluster.leader_of(name);
    EXPECT_GE(second_leader, 0);
    fault(6000, second_leader);
    fault(10000, (std::max(cluster.leader_of(name), 0) + 2) % 3);
    fault(kStreams - 1, -1);
    feeder.join();
    EXPECT_EQ(sender.wait(60s), std::optional<int>{0}) << account();
    EXPECT_EQ(checker.repeats(), 0);
    const std::string sender_said = file_text(dir.file("sender.err"));
    const std::string reader_said = file_text(dir.file("reader.err"));
    if (sender_said.find("the server lost the messages") == std::string::npos) {
      EXPECT_EQ(checker.faults(), 0) << account();
    } else {
      EXPECT_NE(reader_said.find("the server lost messages it had stored"), std::string::npos)
          << "a loss the reader never told; " << account();
      // Stream id N has channel sequence N + 1: none skipped past what the
      // sender said was lost.
      if (checker.highest_skipped() >= 0) {
        EXPECT_LE(checker.highest_skipped() + 1, told_lost_up_to(sender_said))
            << "streams skipped that no one said were lost; " << account();
      }
      if (checker.went_back() > 0) {
        EXPECT_NE(reader_said.find("may be ones it returned before"), std::string::npos)
            << "streams returned again untold; " << account();
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// A throwaway certificate authority and a server certificate it signed for
// subject_alt_name, made with openssl in dir.
struct Certificates {
  std::string authority;
  std::string certificate;
  std::string key;
};

Certificates make_certificates(const ScratchDir& dir, const std::string& name,
                               const std::string& subject_alt_name = "IP:127.0.0.1") {
  const auto openssl = [](Command arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    const Outcome outcome = run(arguments, {}, "", 60s);
    if (outcome.exit_status != 0) throw std::runtime_error("openssl failed: " + outcome.err);
  };
  const auto file = [&](const std::string& what) { return dir.file(name + "-" + what); };
  const Command ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  Command authority = {
      "req",     "-x509",        "-days", "2",           "-subj", "/CN=" + name + " test authority",
      "-keyout", file("ca.key"), "-out",  file("ca.pem")};
  authority.insert(authority.begin() + 2, ec_key.begin(), ec_key.end());
  openssl(authority);
  Command request = {"req",  "-subj",           "/CN=127.0.0.1", "-keyout", file("server.key"),
                     "-out", file("server.csr")};
  request.insert(request.begin() + 1, ec_key.begin(), ec_key.end());
  openssl(request);
  std::ofstream{file("ext.cnf")} << "subjectAltName=" << subject_alt_name << "\n";
  openssl({"x509", "-req", "-days", "2", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
           file("ca.key"), "-CAcreateserial", "-extfile", file("ext.cnf"), "-out",
           file("server.pem")});
  return {file("ca.pem"), file("server.pem"), file("server.key")};
}

std::string tls_arguments(const Certificates& certificates) {
  return "--tls --tlscert " + certificates.certificate + " --tlskey " + certificates.key;
}

// What cannot pass by itself stops a program with one telvane: line that
// names the address without its secret, at once: a refused password, a
// malformed address, a server without JetStream, a certificate from an
// authority not trusted, one made out for another name, and a clear address
// for a server that requires TLS (the client then insists on verifying it).
TEST(NetworkErrors, RefusedAtOnceWithOneLineAndNoSecret) {
  ScratchDir dir;
  const Certificates ours = make_certificates(dir, "ours");
  const Certificates theirs = make_certificates(dir, "theirs");
  const Certificates misnamed = make_certificates(dir, "misnamed", "DNS:elsewhere.example");
  NatsServer guarded{"--user alice --pass right"};
  NatsServer with_token{"--auth t0ken"};
  NatsServer without_jetstream{"", JetStream::disabled};
  NatsServer secure{tls_arguments(ours)};
  NatsServer impostor{tls_arguments(misnamed)};
  const std::string port = std::to_string(guarded.port());
  const std::string plain_port = std::to_string(without_jetstream.port());
  const std::string token_port = std::to_string(with_token.port());
  const std::string secure_port = std::to_string(secure.port());
  const std::string impostor_port = std::to_string(impostor.port());
  struct Case {
    std::string address;
    std::string authority;  // TELVANE_TLS_CA, when not empty
    std::string expected;
  };
  const Case cases[] = {
      {"nats://alice:s3cret@127.0.0.1:" + port + "/ch", "", "nats://alice:***@127.0.0.1:" + port},
      {"nats://127.0.0.1:" + port + "/bad name", "", "is not valid"},
      {"nats://127.0.0.1:" + port + "/ch?replicas=9", "", "replicas=1..5"},
      {"nats:///ch", "", "names no server"},
      {"nats://127.0.0.1:" + plain_port + "/ch", "", "JetStream is not available"},
      {"nats://wr0ng@127.0.0.1:" + token_port + "/ch", "", "nats://***@127.0.0.1:" + token_port},
      {"tls://alice:s3cret@127.0.0.1:" + secure_port + "/ch", "",
       "tls://alice:***@127.0.0.1:" + secure_port},
      {"tls://127.0.0.1:" + secure_port + "/ch", theirs.authority, "cannot connect"},
      {"tls://127.0.0.1:" + impostor_port + "/ch", misnamed.authority, "mismatch"},
      {"nats://alice:s3cret@127.0.0.1:" + secure_port + "/ch", "", "cannot connect"},
  };
  for (const auto& [address, authority, expected] : cases) {
    for (const char* program : {SENDER_PROGRAM, READER_PROGRAM}) {
      Environment environment = {{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
      if (!authority.empty()) environment["TELVANE_TLS_CA"] = authority;
      const auto start = Clock::now();
      const Outcome outcome = run({program}, environment, "Exit\n", 20s);
      EXPECT_LT(Clock::now() - start, 10s) << address;
      EXPECT_EQ(outcome.exit_status, 1) << address;
      EXPECT_EQ(outcome.err.rfind("telvane: channel ", 0), 0u) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      EXPECT_NE(outcome.err.find(expected), std::string::npos) << outcome.err;
      EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos) << outcome.err;
      EXPECT_EQ(outcome.err.find("wr0ng"), std::string::npos) << outcome.err;
    }
  }
}

// Over TLS, with the server's authority named in TELVANE_TLS_CA, the
// programs meet as over a clear connection.
TEST(NetworkTls, StreamsGoThroughAVerifiedConnection) {
  ScratchDir dir;
  const Certificates ours = make_certificates(dir, "ours");
  NatsServer secure{tls_arguments(ours)};
  const Environment channel = {
      {"TELVANE_CHANNEL", "tls://127.0.0.1:" + std::to_string(secure.port()) + "/secure"},
      {"TELVANE_STATE_DIR", dir.path()},
      {"TELVANE_TLS_CA", ours.authority}};
  const Outcome sent = run({SENDER_PROGRAM}, channel, send_then_exit(0, 200), 60s);
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  Running reader{CHECKING_READER, channel};
  Checker checker;
  checker.take(reader, 199, 20s);
  EXPECT_EQ(checker.last(), 199);
  EXPECT_EQ(checker.faults(), 0);
}

// The right password and the right token let both programs meet; the wrong
// ones are in the refusal table above.
TEST(NetworkAuthentication, TheRightCredentialsWork) {
  NatsServer with_password{"--user alice --pass right"};
  NatsServer with_token{"--auth t0ken"};
  const std::string addresses[] = {
      "nats://alice:right@127.0.0.1:" + std::to_string(with_password.port()) + "/auth",
      "nats://t0ken@127.0.0.1:" + std::to_string(with_token.port()) + "/auth",
  };
  for (const std::string& address : addresses) {
    ScratchDir dir;
    const Environment channel = {{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}};
    const Outcome sent = run({SENDER_PROGRAM}, channel, send_then_exit(0, 20), 60s);
    EXPECT_EQ(sent.exit_status, 0) << sent.err;
    Running reader{CHECKING_READER, channel};
    Checker checker;
    checker.take(reader, 19, 20s);
    EXPECT_EQ(checker.last(), 19) << address;
  }
}

// A user whose permissions leave out what a program needs is told so and
// stopped, not kept waiting for answers the server will never send: the
// server says so only asynchronously, while the request just times out.
TEST(NetworkErrors, AUserWithoutThePermissionsTheChannelNeedsIsRefused) {
  ScratchDir dir;
  std::ofstream{dir.file("server.conf")} << R"(
accounts {
  lab {
    jetstream: enabled
    users: [
      { user: nopublish, password: pw, permissions: { publish: { deny: ["telvane.>"] } } }
      { user: noreplies, password: pw, permissions: { subscribe: { deny: ["_INBOX.>"] } } }
    ]
  }
}
)";
  NatsServer server{"-c " + dir.file("server.conf")};
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* program;
    std::string user;
    std::string expected;
  };
  const Case cases[] = {
      {SENDER_PROGRAM, "nopublish", "Permissions Violation for Publish to \"telvane.ch\""},
      {SENDER_PROGRAM, "noreplies", "Permissions Violation for Subscription"},
      {READER_PROGRAM, "noreplies", "Permissions Violation for Subscription"},
  };
  for (const auto& [program, user, expected] : cases) {
    const std::string address = "nats://" + user + ":pw@127.0.0.1:" + port + "/ch";
    const auto start = Clock::now();
    const Outcome outcome =
        run({program}, {{"TELVANE_CHANNEL", address}, {"TELVANE_STATE_DIR", dir.path()}},
            "Send Stream 1\nExit\n", 60s);
    EXPECT_LT(Clock::now() - start, 20s) << user;
    EXPECT_EQ(outcome.exit_status, 1) << user << ": " << outcome.err;
    const std::size_t last_line = outcome.err.rfind("telvane: ");
    ASSERT_NE(last_line, std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("the server does not permit this user", last_line),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(expected, last_line), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find(":pw@"), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace telvane::testing

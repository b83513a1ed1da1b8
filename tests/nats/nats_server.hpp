// A real nats-server with JetStream for one test or suite: loopback only, a
// free port, a store folder of its own; stopped by process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nats/address.hpp"

namespace telvane::testing {

// address parsed, with the state folder and certificates the environment
// names, as the transport opens it for the programs.
nats::Address environment_address(std::string_view address);

enum class JetStream { enabled, disabled };

class NatsServer {
 public:
  // Starts the server and waits until it accepts connections. extra_arguments
  // go to nats-server as they are (e.g. "--user u --pass p").
  explicit NatsServer(std::string extra_arguments = "", JetStream jetstream = JetStream::enabled);
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "nats://127.0.0.1:PORT/NAME".
  std::string address(const std::string& name) const;

  // Deletes the sender's and the reader's places of the channel `name` (a
  // plain name, as the tests use), as their expiry would after a holder
  // died, without the wait.
  void expire_places(const std::string& name) const;

  // Kills it (SIGKILL) and waits for it; start() brings it back on the same
  // port with the same store.
  void kill();
  void start();
  // Stops it (SIGSTOP, returning once every thread of it has stopped) and
  // lets it go on (SIGCONT): a server that hangs.
  void pause() const;
  void resume() const;
  // Kills it, empties its store (as a disk replaced would) and starts it
  // again on the same port.
  void wipe();
  // Kills it, copies its store to the folder `copy` and starts it again;
  // restore_store() kills it, puts that copy in place of its store and
  // starts it: a server that lost what it stored after the copy (synced to
  // disk only now and then, and cut off from its power).
  void copy_store(const std::string& copy);
  void restore_store(const std::string& copy);
  // The same on a server killed before, leaving it so.
  void save_store(const std::string& copy) const;
  void load_store(const std::string& copy) const;

 private:
  std::string store_;
  std::string extra_;
  JetStream jetstream_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on loopback, for a server to listen on.
int free_port();

// The node of a cluster that leads the channel `name`'s stream (-1 while
// none does) and the stream's last sequence, as the node on `port` says
// them; each request waits at most `wait` (zero: the client's own 5 s).
struct StreamLeader {
  int node = -1;
  std::uint64_t last_sequence = 0;
};
StreamLeader stream_leader_seen_by(int port, const std::string& name,
                                   std::chrono::milliseconds wait = {});

// The stream of the channel `name` as the node on `port` gives it, on
// one line: first and last sequence, messages, leader and each replica's
// lag; or why it did not answer within a second.
std::string stream_state_seen_by(int port, const std::string& name);

// Three nats-server processes with JetStream, clustered over routes on
// loopback (names n0, n1, n2, stores of their own), ready once JetStream
// answers on each.
class NatsCluster {
 public:
  NatsCluster();

  NatsServer& node(int index) { return *nodes_.at(static_cast<std::size_t>(index)); }
  // "nats://127.0.0.1:P0,127.0.0.1:P1,127.0.0.1:P2/NAME?replicas=3", the
  // nodes listed from `first` on, so that programs may start on different
  // nodes.
  std::string address(const std::string& name, int first = 0) const;
  // The index of the node that leads the channel `name`'s stream, or -1.
  int leader_of(const std::string& name) const;
  // The channel `name`'s stream as each node gives it, a line a node.
  std::string stream_states(const std::string& name) const;
  // Kills every node at once, copies each one's store into `folder`, and
  // starts them again; restore_stores() kills them all, puts those copies
  // in place and starts them: a cluster cut from its power whose nodes had
  // synced to disk only up to the copy. Both return once JetStream answers.
  void copy_stores(const std::string& folder);
  void restore_stores(const std::string& folder);

 private:
  void start_nodes();
  void await_jetstream() const;

  std::vector<std::unique_ptr<NatsServer>> nodes_;
};

}  // namespace telvane::testing

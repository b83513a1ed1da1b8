#include "nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "seam.hpp"

namespace telvane::testing {

nats::Address environment_address(std::string_view address) {
  nats::Address parsed = nats::parse_address(address);
  const OpenOptions options = options_from_environment();
  parsed.state_dir = options.state_dir;
  parsed.tls_ca = options.tls_ca;
  return parsed;
}

namespace {

// The stream's leader as the node on port tells it, or -1.
int leader_seen_by(int port, const std::string& name) {
  return stream_leader_seen_by(port, name).node;
}

}  // namespace

StreamLeader stream_leader_seen_by(int port, const std::string& name,
                                   std::chrono::milliseconds wait) {
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return {};
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = wait.count();
  StreamLeader seen;
  if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, ("TELVANE_" + name).c_str(),
                       wait.count() > 0 ? &options : nullptr, nullptr) == NATS_OK &&
      info->Cluster != nullptr && info->Cluster->Leader != nullptr) {
    seen.node = info->Cluster->Leader[1] - '0';  // "nK"
    seen.last_sequence = info->State.LastSeq;
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return seen;
}

std::string stream_state_seen_by(int port, const std::string& name) {
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return "no connection";
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 1000;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = natsConnection_JetStream(&js, connection, nullptr);
  if (status == NATS_OK) {
    status = js_GetStreamInfo(&info, js, ("TELVANE_" + name).c_str(), &options, &code);
  }
  std::ostringstream text;
  if (status != NATS_OK) {
    text << "no answer (" << natsStatus_GetText(status) << ", " << code << ")";
  } else {
    text << "first " << info->State.FirstSeq << ", last " << info->State.LastSeq << ", messages "
         << info->State.Msgs;
    if (info->Cluster != nullptr) {
      text << ", leader " << (info->Cluster->Leader != nullptr ? info->Cluster->Leader : "none");
      for (int i = 0; i < info->Cluster->ReplicasLen; ++i) {
        const jsPeerInfo* peer = info->Cluster->Replicas[i];
        text << ", " << peer->Name << (peer->Current ? " current" : " behind") << " lag "
             << peer->Lag << (peer->Offline ? " offline" : "");
      }
    }
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return text.str();
}

namespace {

// The lowest port the kernel hands out for a socket bound to port 0 or an
// outgoing connection.
int first_ephemeral_port() {
  std::ifstream range{"/proc/sys/net/ipv4/ip_local_port_range"};
  int low = 0;
  if (!(range >> low) || low < 2048) return 32768;
  return low;
}

bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// Below the ephemeral range: a node killed and started again binds its ports
// again, and a port from that range may meanwhile be the local end of any
// connection on the machine (the cluster then lost a node for good and,
// with its leader killed next, its quorum).
int free_port() {
  thread_local std::mt19937 pick{std::random_device{}()};
  const int high = first_ephemeral_port() - 1;
  std::uniform_int_distribution<int> ports{1024, high};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = ports(pick);
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

namespace {

constexpr int kStartAttempts = 5;

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

NatsServer::NatsServer(std::string extra_arguments, JetStream jetstream)
    : extra_(std::move(extra_arguments)), jetstream_(jetstream) {
  std::string pattern = (std::filesystem::temp_directory_path() / "telvane-nats-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  store_ = pattern;
  // A free port may be taken by a test running alongside before the server
  // binds it: the server then ends at once, and another port is tried.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      if (attempt == kStartAttempts) throw;
    }
  }
}

NatsServer::~NatsServer() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(store_, ignored);
}

std::string NatsServer::address(const std::string& name) const {
  return "nats://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void NatsServer::start() {
  std::vector<std::string> words = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
  if (jetstream_ == JetStream::enabled) words.insert(words.end(), {"-js", "-sd", store_});
  std::istringstream extra{extra_};
  for (std::string word; extra >> word;) words.push_back(word);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // TELVANE_NATS_LOG_DIR keeps each server's log, for a fault that needs
  // the cluster's own account (elections, catch-ups, stalls).
  const char* log_dir = std::getenv("TELVANE_NATS_LOG_DIR");
  const std::string log = log_dir != nullptr
                              ? std::string{log_dir} + "/nats-" + std::to_string(port_) + ".log"
                              : "/dev/null";
  const pid_t owner = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server ends with the process that started it, even one that
    // crashed, so that none is left running or holding the caller's output.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != owner) ::_exit(1);
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::execvp("nats-server", argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  while (!accepts(port_)) {
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nats-server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
}

void NatsServer::expire_places(const std::string& name) const {
  const std::string url = "nats://127.0.0.1:" + std::to_string(port_);
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
    throw std::runtime_error("cannot connect to expire the places");
  }
  jsCtx* js = nullptr;
  kvStore* bucket = nullptr;
  natsStatus status = natsConnection_JetStream(&js, connection, nullptr);
  if (status == NATS_OK) status = js_KeyValue(&bucket, js, ("TELVANE_" + name).c_str());
  for (const char* key : {"sender", "reader"}) {
    if (status == NATS_OK) status = kvStore_Delete(bucket, key);
  }
  kvStore_Destroy(bucket);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  if (status != NATS_OK) throw std::runtime_error("cannot expire the places");
}

namespace {

// Whether every thread of process pid has stopped: a stop signal reaches
// the threads of a running server one by one, and a test that goes on at
// once may still be answered.
bool all_threads_stopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator{tasks, error}) {
    std::ifstream stat{task.path() / "stat"};
    std::string line;
    std::getline(stat, line);
    // "PID (COMMAND) STATE ...": the state follows the last ')'.
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return false;
    const char state = line[paren + 2];
    if (state != 'T' && state != 't') return false;
  }
  return !error;
}

}  // namespace

void NatsServer::pause() const {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  for (int i = 0; i < 2000 && !all_threads_stopped(pid_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

void NatsServer::resume() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void NatsServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void NatsServer::wipe() {
  kill();
  for (const auto& entry : std::filesystem::directory_iterator{store_}) {
    std::filesystem::remove_all(entry.path());
  }
  start();
}

void NatsServer::copy_store(const std::string& copy) {
  kill();
  save_store(copy);
  start();
}

void NatsServer::restore_store(const std::string& copy) {
  kill();
  load_store(copy);
  start();
}

void NatsServer::save_store(const std::string& copy) const {
  std::filesystem::remove_all(copy);
  std::filesystem::copy(store_, copy, std::filesystem::copy_options::recursive);
}

void NatsServer::load_store(const std::string& copy) const {
  for (const auto& entry : std::filesystem::directory_iterator{store_}) {
    std::filesystem::remove_all(entry.path());
  }
  std::filesystem::copy(copy, store_, std::filesystem::copy_options::recursive);
}

namespace {

// Whether JetStream answers on port: a clustered node answers only once the
// cluster has a leader.
bool jetstream_answers(int port) {
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return false;
  jsCtx* js = nullptr;
  jsAccountInfo* info = nullptr;
  bool answers = natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
                 js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
  jsAccountInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return answers;
}

}  // namespace

NatsCluster::NatsCluster() {
  // Its route ports, too, may be taken meanwhile: the cluster is started
  // again on other ports.
  for (int attempt = 1;; ++attempt) {
    try {
      start_nodes();
      break;
    } catch (const std::runtime_error&) {
      nodes_.clear();
      if (attempt == kStartAttempts) throw;
    }
  }
  await_jetstream();
}

void NatsCluster::await_jetstream() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
  for (const auto& node : nodes_) {
    while (!jetstream_answers(node->port())) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the cluster's JetStream did not come up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{200});
    }
  }
}

void NatsCluster::copy_stores(const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const auto& node : nodes_) node->kill();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i]->save_store(folder + "/n" + std::to_string(i));
  }
  for (const auto& node : nodes_) node->start();
  await_jetstream();
}

void NatsCluster::restore_stores(const std::string& folder) {
  for (const auto& node : nodes_) node->kill();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i]->load_store(folder + "/n" + std::to_string(i));
  }
  for (const auto& node : nodes_) node->start();
  await_jetstream();
}

std::string NatsCluster::stream_states(const std::string& name) const {
  std::string text;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely on "n" + std::to_string(i).
    text += 'n';
    text += std::to_string(i);
    text += " says: ";
    text += stream_state_seen_by(nodes_[i]->port(), name);
    text += '\n';
  }
  return text;
}

void NatsCluster::start_nodes() {
  std::vector<int> routes;
  std::string route_list;
  for (int i = 0; i < 3; ++i) {
    routes.push_back(free_port());
    if (i != 0) route_list += ',';
    route_list += "nats://127.0.0.1:";
    route_list += std::to_string(routes.back());
  }
  for (int i = 0; i < 3; ++i) {
    nodes_.push_back(std::make_unique<NatsServer>(
        "--server_name n" + std::to_string(i) +
        " --cluster_name telvane-test --cluster nats://127.0.0.1:" +
        std::to_string(routes[static_cast<std::size_t>(i)]) + " --routes " + route_list));
  }
}

std::string NatsCluster::address(const std::string& name, int first) const {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a
  // literal added to a temporary string.
  std::string text = "nats://";
  for (int k = 0; k < 3; ++k) {
    if (k != 0) text += ',';
    text += "127.0.0.1:";
    text += std::to_string(nodes_[static_cast<std::size_t>((first + k) % 3)]->port());
  }
  text += '/';
  text += name;
  text += "?replicas=3";
  return text;
}

int NatsCluster::leader_of(const std::string& name) const {
  // Right after a node came back the stream may be electing its leader:
  // asked again for a while, boundedly.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  for (;;) {
    for (const auto& node : nodes_) {
      const int leader = leader_seen_by(node->port(), name);
      if (leader >= 0) return leader;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
  }
}

}  // namespace telvane::testing

/*
 * Starts test programs as children with pipes for their standard streams. run feeds a whole input
 * while gathering stdout and stderr with poll until both close or the deadline passes, then reaps
 * the child and reports its exit, signal and peak memory. Running keeps a child alive with its
 * output readable line by line, and FedProgram wraps a Running whose input is a pipe the test
 * writes to. Descriptors are opened close-on-exec; spawn clears that only for those it is asked to
 * keep.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace telvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A program that exits before reading all its input must not kill the test
// with SIGPIPE; the children get the default action back before exec.
const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // Runs during static initialisation, so a write to a closed pipe fails with an error instead of
  // ending the test run.
  return true;
}();

void make_pipe(int fds[2]) {
  // Close-on-exec on both ends stops one child from holding another's pipe open, which would keep
  // end-of-file from arriving.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Forks and execs program with the pipes as its standard streams; in the
// child, the descriptors in keep survive the exec.
pid_t spawn(const Command& command, const Environment& environment, int in_fd, int out_fd,
            int err_fd, const std::vector<int>& keep) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  // Only the child's environment changes; these entries override or add to what it inherits.
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  ::dup2(in_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // Clearing every descriptor flag lets these survive exec; the dup2 targets already do, since
  // dup2 does not copy close-on-exec.
  for (const int fd : keep) ::fcntl(fd, F_SETFD, 0);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// A status is either an exit or a signal, so one field keeps its default.
void fill_outcome(Outcome& outcome, int status) {
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

}  // namespace

Outcome run(const Command& command, const Environment& environment, const std::string& input,
            std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  const pid_t pid = spawn(command, environment, in[0], out[1], err[1], {});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);

  Outcome outcome;
  std::size_t written = 0;
  // The child sees end of input at once; a negative descriptor makes poll skip that slot.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  const auto deadline = Clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once killed, the child is still reaped by wait4 below.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << command.front() << " ran past its time limit";
      break;
    }
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    // A poll interrupted by a signal is retried; any other failure ends the gathering.
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too: buffered data comes first, then a read of 0 marks that stream
      // closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? outcome.out : outcome.err).append(chunk, static_cast<std::size_t>(got));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    // Each pass writes what the pipe takes and resumes from written: if 65536 of 100000 bytes go
    // in, the next pass starts at 65536. A failed write, as when the child has gone, stops the
    // feeding.
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put = ::write(in[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  fill_outcome(outcome, status);
  outcome.peak_rss_kb = usage.ru_maxrss;
  return outcome;
}

void Running::start(const Command& command, const Environment& environment,
                    const std::vector<int>& inherited_fds, int input_fd, int error_fd,
                    bool discard_output) {
  int out[2];
  make_pipe(out);
  // /dev/null stands in for a missing input and for discarded output; with output discarded,
  // line() meets end-of-file on its first read.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = spawn(command, environment, input_fd >= 0 ? input_fd : null_fd,
               discard_output ? null_fd : out[1], error_fd >= 0 ? error_fd : STDERR_FILENO,
               inherited_fds);
  ::close(null_fd);
  ::close(out[1]);
  // Only the read end stays in the parent, so end-of-file comes when the child exits.
  out_fd_ = out[0];
}

Running::~Running() {
  kill();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads collect in pending_ until take_pending_line finds a whole line; after end-of-file the
// buffered lines are still returned, then nothing.
std::optional<std::string> Running::line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto text = take_pending_line()) return text;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
    if (got <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Checks every 2 ms without blocking; gives the exit code, -1 for a signal, and nothing on timeout
// or when the child was already reaped.
std::optional<int> Running::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage usage{};
    if (pid_ <= 0) return std::nullopt;
    if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      pid_ = -1;
      peak_rss_kb_ = usage.ru_maxrss;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
}

// The blocking waitpid reaps the killed child, and pid_ = -1 makes later calls and the destructor
// do nothing.
void Running::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Output is discarded and errors go to errors_path, truncated, or to the test's own stderr when
// the path is empty.
FedProgram::FedProgram(const std::string& program, const Environment& environment,
                       const std::string& errors_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int errors = errors_path.empty() ? -1
                                         : ::open(errors_path.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  program_ =
      std::make_unique<Running>(program, environment, std::vector<int>{}, fds[0], errors, true);
  ::close(fds[0]);
  if (errors >= 0) ::close(errors);
  input_ = fds[1];
}

FedProgram::~FedProgram() { close_input(); }

// Loops over partial writes; false once a write fails, as when the child has exited and the pipe
// has no reader.
bool FedProgram::feed(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(input_, text.data() + at, text.size() - at);
    if (wrote <= 0) return false;
    at += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Gives the child end of input; repeated calls do nothing.
void FedProgram::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

}  // namespace telvane::testing

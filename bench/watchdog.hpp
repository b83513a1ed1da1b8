// A benchmark that stalls must not hold up whoever runs it. Each stage runs
// under a time budget (an alarm); every child follows the benchmark to its
// end (PR_SET_PDEATHSIG), so that none is left behind holding the caller's
// output. When a budget runs out, the benchmark names the stage, shows what
// its programs wrote on stderr, and ends with status 1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace watchdog {

namespace detail {

inline const char* program = "bench";
inline const char* stage = "start";
inline const char* errors_path = nullptr;

inline void say(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t put = ::write(2, text, left);
    if (put <= 0) return;
    text += put;
    left -= static_cast<std::size_t>(put);
  }
}

inline void on_overrun(int) {
  say(program);
  say(": ");
  say(stage);
  say(" did not finish within its time budget\n");
  const int fd = errors_path == nullptr ? -1 : ::open(errors_path, O_RDONLY);
  if (fd >= 0) {
    char bytes[4096];
    for (ssize_t got; (got = ::read(fd, bytes, sizeof bytes)) > 0;) {
      if (::write(2, bytes, static_cast<std::size_t>(got)) != got) break;
    }
    ::close(fd);
  }
  ::_exit(1);
}

}  // namespace detail

// Names the benchmark, and the file its programs' stderr goes to, if any;
// both strings must outlive the benchmark.
inline void install(const char* program, const char* errors_path = nullptr) {
  detail::program = program;
  detail::errors_path = errors_path;
  ::signal(SIGALRM, detail::on_overrun);
}

// Starts a stage that must end within `seconds`; `stage` must be a literal.
inline void begin(const char* stage, unsigned seconds) {
  detail::stage = stage;
  ::alarm(seconds);
}

inline void done() { ::alarm(0); }

// Called first in every child, with the benchmark's pid taken before fork:
// the child ends when the benchmark does, also if that happened before this
// call.
inline void follow(pid_t bench) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != bench) ::_exit(1);
}

}  // namespace watchdog

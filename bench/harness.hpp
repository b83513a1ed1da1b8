// What the whole-process benchmarks share: their command line and the run
// of their sections, each within a time budget; a scratch folder, which
// also takes the programs' stderr; children that end with the benchmark,
// the programs of a build started and stopped, and the figures a child
// hands back; timing, rounds and medians; and the programs end to end
// against the reader's own output limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "watchdog.hpp"

namespace harness {

using Clock = std::chrono::steady_clock;

// Set by run() before the first section.
inline bool quick = false;
inline std::string build_dir;
// Another build whose programs run beside build_dir's, round by round
// (--against DIR); empty for none.
inline std::string against_dir;
// Where the reader program and its output limit write their lines:
// /dev/null, or a file in scratch (--to-file), written afresh each time.
inline std::string output_path = "/dev/null";
// Removed when the benchmark ends.
inline std::string scratch;
// The programs' stderr, in scratch; shown when a section fails or stalls.
inline std::string errors_path;

// --- timing, rounds and medians ---------------------------------------------

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds of a comparison: its peers run once each, in turn, every round.
inline int rounds() { return quick ? 1 : 5; }

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// "Rounds, streams/s: telvane A B ...; PEER C D ...", every round's figure.
inline void print_rounds(const std::vector<double>& ours, const char* peer,
                         const std::vector<double>& theirs) {
  std::printf("\nRounds, streams/s: telvane");
  for (const double rate : ours) std::printf(" %.0f", rate);
  std::printf("; %s", peer);
  for (const double rate : theirs) std::printf(" %.0f", rate);
  std::printf("\n");
}

// --- children -----------------------------------------------------------------

// fork(), with the child set to end when the benchmark does.
inline pid_t fork_following() {
  const pid_t bench = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) watchdog::follow(bench);
  return pid;
}

// In a child: its stderr (the library's notices) goes with the programs'.
inline void stderr_to_errors() {
  const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (errors >= 0) ::dup2(errors, 2);
}

inline void read_exactly(int fd, void* bytes, std::size_t size) {
  auto* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) throw std::runtime_error("read failed");
    at += got;
    size -= static_cast<std::size_t>(got);
  }
}

inline void write_exactly(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put <= 0) throw std::runtime_error("write failed");
    at += put;
    size -= static_cast<std::size_t>(put);
  }
}

using Figures = std::vector<double>;

// Runs body in a child process; its figures come back through a pipe, read
// by child_result().
inline pid_t fork_child(const std::function<Figures()>& body, int& result_fd) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork_following();
  if (pid == 0) {
    ::close(fds[0]);
    Figures figures;
    try {
      figures = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench child: %s\n", error.what());
      ::_exit(1);
    }
    const std::size_t count = figures.size();
    write_exactly(fds[1], &count, sizeof count);
    write_exactly(fds[1], figures.data(), count * sizeof(double));
    ::_exit(0);
  }
  ::close(fds[1]);
  result_fd = fds[0];
  return pid;
}

inline Figures child_result(pid_t pid, int fd) {
  std::size_t count = 0;
  try {
    read_exactly(fd, &count, sizeof count);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("a measuring process ended without its figures");
  }
  Figures figures(count);
  read_exactly(fd, figures.data(), count * sizeof(double));
  ::close(fd);
  ::waitpid(pid, nullptr, 0);
  return figures;
}

// --- the programs ---------------------------------------------------------------

// The programs' stdout: the reader's to output_path, the sender's (which
// prints nothing) to /dev/null.
inline int open_output(const char* program) {
  if (std::strcmp(program, "reader") != 0) return ::open("/dev/null", O_WRONLY);
  return ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

// Starts the program ("sender" or "reader") of build `build` (build_dir
// when empty) on channel, with stdin from input_path.
inline pid_t start_program(const char* program, const std::string& channel,
                           const std::string& input_path = "/dev/null",
                           const std::string& build = "") {
  const pid_t pid = fork_following();
  if (pid == 0) {
    ::setenv("TELVANE_CHANNEL", channel.c_str(), 1);
    const int in = ::open(input_path.c_str(), O_RDONLY);
    const int out = open_output(program);
    ::dup2(in, 0);
    ::dup2(out, 1);
    stderr_to_errors();
    const std::string path = (build.empty() ? build_dir : build) + "/" + program + "/" + program;
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

inline void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A file in scratch of n commands "Send Stream I", then "Exit".
inline std::string commands_file(long n) {
  std::string path = scratch + "/commands-" + std::to_string(n);
  std::ofstream file{path};
  for (long i = 0; i < n; ++i) file << "Send Stream " << i << '\n';
  file << "Exit\n";
  return path;
}

// Streams per second of the reader's own output, two flushed lines per
// stream to output_path with no channel (build_dir/bench/output_limit).
inline double output_limit(long n) {
  const auto start = Clock::now();
  const pid_t pid = fork_following();
  if (pid == 0) {
    const int out = open_output("reader");
    ::dup2(out, 1);
    const std::string program = build_dir + "/bench/output_limit";
    const std::string count = std::to_string(n);
    ::execl(program.c_str(), program.c_str(), count.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(n) / seconds_since(start);
}

inline const char* output_named() { return output_path == "/dev/null" ? "/dev/null" : "a file"; }

struct AgainstLimit {
  std::vector<double> through;
  std::vector<double> limit;
};

// Round by round, commands through the programs, run(commands, n) streams
// per second, and the reader's output alone; prints their medians under
// title, the programs' row named path, and returns every round's figures.
inline AgainstLimit end_to_end_against_limit(
    const char* title, const char* path,
    const std::function<double(const std::string& commands, long n)>& run) {
  const long n = quick ? 20000 : 200000;
  const std::string commands = commands_file(n);
  AgainstLimit rates;
  for (int round = 0; round < rounds(); ++round) {
    rates.through.push_back(run(commands, n));
    rates.limit.push_back(output_limit(n));
  }
  std::printf("\n## %s, %ld commands, output to %s, median of %d\n\n", title, n, output_named(),
              rounds());
  std::printf("| run | streams/s |\n|---|---:|\n");
  std::printf("| %s | %.0f |\n", path, median(rates.through));
  std::printf("| the reader's output alone (the limit) | %.0f |\n", median(rates.limit));
  std::printf("| ratio | %.0f%% |\n", 100 * median(rates.through) / median(rates.limit));
  return rates;
}

// --- the run ----------------------------------------------------------------------

struct Section {
  const char* name;
  void (*run)();
};

// Seconds a section may take before the watchdog ends the benchmark.
struct Budget {
  unsigned quick;
  unsigned full;
};

// The benchmark's main: "program [--quick] [--only SECTION] [--to-file]
// [--against OTHER_BUILD_DIR] BUILD_DIR" runs every section, or the one
// named, in a fresh scratch folder, and stops at the first that fails.
// Returns the exit status.
inline int run(const char* program, int argc, char** argv, std::initializer_list<Section> sections,
               Budget budget) {
  std::string only;  // every section when empty
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc) {
      against_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--to-file") == 0) {
      output_path.clear();
    } else {
      build_dir = argv[i];
    }
  }
  if (build_dir.empty()) {
    std::string names;
    for (const Section& section : sections) {
      if (!names.empty()) names += '|';
      names += section.name;
    }
    std::fprintf(stderr,
                 "usage: %s [--quick] [--only %s] [--to-file] [--against OTHER_BUILD_DIR] "
                 "BUILD_DIR\n",
                 program, names.c_str());
    return 2;
  }
  // Each table appears as soon as it is measured, also when the output is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string pattern = (std::filesystem::temp_directory_path() / "telvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s: cannot make a scratch folder: %s\n", program, std::strerror(errno));
    return 1;
  }
  scratch = pattern;
  errors_path = scratch + "/stderr";
  if (output_path.empty()) output_path = scratch + "/output";
  // A network channel keeps its state on this machine there too.
  ::setenv("TELVANE_STATE_DIR", scratch.c_str(), 1);
  watchdog::install(program, errors_path.c_str());

  int status = 0;
  for (const Section& section : sections) {
    if (!only.empty() && only != section.name) continue;
    watchdog::begin(section.name, quick ? budget.quick : budget.full);
    try {
      section.run();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s failed: %s\n", program, section.name, error.what());
      std::ifstream errors{errors_path};
      for (std::string line; std::getline(errors, line);) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
      status = 1;
      break;
    }
  }
  watchdog::done();
  std::filesystem::remove_all(scratch);
  return status;
}

}  // namespace harness

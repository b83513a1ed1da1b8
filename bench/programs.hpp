// What the whole-process benchmarks share: the sender's input and the
// reader's own output limit, each run against the programs of a build.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "watchdog.hpp"

namespace programs {

// A file in folder of n commands "Send Stream I", then "Exit".
inline std::string commands_file(const std::string& folder, long n) {
  std::string path = folder + "/commands-" + std::to_string(n);
  std::ofstream file{path};
  for (long i = 0; i < n; ++i) file << "Send Stream " << i << '\n';
  file << "Exit\n";
  return path;
}

// Streams per second of the reader's own output, two flushed lines per
// stream to /dev/null with no channel (build_dir/bench/output_limit).
inline double output_limit(const std::string& build_dir, long n) {
  const pid_t bench = ::getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    watchdog::follow(bench);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    const std::string program = build_dir + "/bench/output_limit";
    const std::string count = std::to_string(n);
    ::execl(program.c_str(), program.c_str(), count.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(n) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A whole-process benchmark's command line: [--quick] [--only SECTION]
// BUILD_DIR. False, with the build folder left empty, when it names none.
struct CommandLine {
  bool quick = false;
  std::string only;  // every section when empty
  std::string build_dir;
};

inline bool parse_command_line(int argc, char** argv, CommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      line.quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      line.only = argv[++i];
    } else {
      line.build_dir = argv[i];
    }
  }
  return !line.build_dir.empty();
}

}  // namespace programs

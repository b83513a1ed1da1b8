// A checking reader program and what it printed: every stream sound and
// right after the one before, but for one repeat of the stream in hand
// after the reader was killed and started again.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace telvane::testing {

struct Checked {
  std::unique_ptr<Running> program;
  long last = -1;
  bool may_repeat = false;  // set when the program was started again
  long repeats = 0;

  // Takes one line, within timeout; false when none came.
  bool consume(std::chrono::milliseconds timeout);
};

// A file of commands for streams 0..count-1, then "Exit", in dir; its
// descriptor, for a sender's standard input.
int commands_file(const ScratchDir& dir, long count);

// Reads every reader's lines in turn until each has stream streams-1, or
// timeout: a reader whose output is not read would stop taking, and hold
// the others back.
void drain(std::vector<Checked>& readers, long streams, std::chrono::milliseconds timeout);

}  // namespace telvane::testing

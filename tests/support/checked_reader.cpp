/*
 * Writes the commands a sender reads and checks the lines each reader program prints, read through
 * Running::line. consume splits a line into a verdict and an id and holds the reader to ids one
 * after another, with one repeat allowed after a restart. drain rounds over the readers with short
 * waits until each reaches the last stream or the time runs out.
 */
#include "support/checked_reader.hpp"

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace telvane::testing {

int commands_file(const ScratchDir& dir, long count) {
  const std::string path = dir.file("commands");
  {
    // The stream is closed at the end of this block, so every command is on disk before the file
    // is opened again for reading.
    std::ofstream file{path};
    for (long id = 0; id < count; ++id) file << "Send Stream " << id << '\n';
    file << "Exit\n";
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool Checked::consume(std::chrono::milliseconds timeout) {
  const auto line = program->line(timeout);
  if (!line) return false;
  std::istringstream words{*line};
  std::string verdict;
  long id = -1;
  words >> verdict >> id;
  EXPECT_EQ(verdict, "ok") << *line;
  // may_repeat is cleared after any line, so only the first line after a restart may repeat; a
  // second repeat fails the check below.
  if (id == last && may_repeat) {
    ++repeats;
  } else {
    EXPECT_EQ(id, last + 1) << "stream " << id << " after " << last;
  }
  may_repeat = false;
  last = id;
  return true;
}

void drain(std::vector<Checked>& readers, long streams, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Each reader gets at most 10 ms a round and finished readers are skipped, so one silent reader
  // cannot starve the rest.
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    bool done = true;
    for (Checked& reader : readers) {
      if (reader.last < streams - 1) {
        done = false;
        reader.consume(std::chrono::milliseconds{10});
      }
    }
    if (done) break;
  }
  // Checked after the loop even on timeout, so each reader that fell short is named with the
  // stream it reached.
  for (const Checked& reader : readers) EXPECT_EQ(reader.last, streams - 1);
}

}  // namespace telvane::testing

// The channel against a pipe between the same two Windows processes (run
// under Wine here; Wine is not Windows): one-way streams per second and the
// round trip of one stream. The parent starts a copy of itself as the peer.
//
//   wine_bench.exe [STREAMS] [ROUND_TRIPS]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shm/ends.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A stream of ten values, as the sender program sends them.
struct Record {
  // Sent through the pipe as its raw bytes; both ends are copies of one program, so they share its
  // layout and need no encoding.
  std::int32_t id;
  double value;
  double data[10];
};

const double kTen[10] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34};

// Every channel stream carries the same text, value and ten values, and only the id changes from
// one stream to the next.
void send(telvane::shm::Sink& sink, std::int32_t id) { sink.write({id, "today", 0.1, kTen}); }

// One WriteFile of the whole record. A short write counts as a failure and is not retried.
bool put(HANDLE to, const Record& record) {
  DWORD done = 0;
  return WriteFile(to, &record, sizeof record, &done, nullptr) && done == sizeof record;
}

// Loops because one pipe read may return only part of a record. A failed read, or zero bytes once
// the writer has closed its end, returns false and leaves the record partly filled.
bool get(HANDLE from, Record& record) {
  auto* at = reinterpret_cast<char*>(&record);
  for (DWORD left = sizeof record; left > 0;) {
    DWORD got = 0;
    if (!ReadFile(from, at, left, &got, nullptr) || got == 0) return false;
    at += got;
    left -= got;
  }
  return true;
}

// The peer: takes `count` streams (or records) and, for a round trip,
// answers each on the way back.
int peer(const std::string& how, const std::string& forth, const std::string& back, long count) {
  // In pipe mode, records come in on standard input. When back is not empty, as in a round trip,
  // each one is echoed on standard output.
  if (how == "pipe") {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    Record record{};
    for (long i = 0; i < count; ++i) {
      if (!get(in, record) || (!back.empty() && !put(out, record))) return 1;
    }
    return 0;
  }
  // In channel mode, the peer reads from forth. When back is named, it opens a sink of its own
  // there and answers each stream with the same id.
  telvane::shm::Source source{forth};
  std::unique_ptr<telvane::shm::Sink> answer;
  if (!back.empty()) answer = std::make_unique<telvane::shm::Sink>(back);
  for (long i = 0; i < count; ++i) {
    const auto stream = source.next();
    if (answer) send(*answer, stream.id);
  }
  return 0;
}

struct Child {
  HANDLE process = nullptr;
  HANDLE to = nullptr;    // its standard input
  HANDLE from = nullptr;  // its standard output
};

// Starts this same executable with arguments and two 64 KiB anonymous pipes as its standard input
// and output. The parent's ends are made non-inheritable, and the child's ends are closed here
// after the child starts. This leaves the child as their only holder, so it sees end of file once
// the parent closes its end.
Child start(const std::string& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  Child child;
  CreatePipe(&child_in, &child.to, &inherit, 1 << 16);
  CreatePipe(&child.from, &child_out, &inherit, 1 << 16);
  SetHandleInformation(child.to, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(child.from, HANDLE_FLAG_INHERIT, 0);
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  // The quotes keep a path containing spaces as a single argument.
  std::string line = std::string{"\""} + self + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION information{};
  CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                 &information);
  CloseHandle(information.hThread);
  CloseHandle(child_in);
  CloseHandle(child_out);
  child.process = information.hProcess;
  return child;
}

void finish(Child& child) {
  WaitForSingleObject(child.process, INFINITE);
  for (HANDLE h : {child.process, child.to, child.from}) CloseHandle(h);
}

// Removes any file left at this path by an earlier run, so each measurement starts on a new
// channel.
std::string fresh_channel(const std::string& folder, const char* name) {
  const std::string path = folder + "\\" + name;
  DeleteFileA(path.c_str());
  return path;
}

// One-way: seconds from the first stream sent to the peer's last taken.
double one_way(const std::string& how, const std::string& folder, long count) {
  const std::string path = fresh_channel(folder, "one-way");
  std::unique_ptr<telvane::shm::Sink> sink;
  // The sink is made before the peer starts and before the clock starts, so opening it is not part
  // of the time.
  if (how == "channel") sink = std::make_unique<telvane::shm::Sink>(path);
  // For example, "channel "…\one-way" "" 200000" reaches the peer as exactly four arguments, and
  // the empty back tells it not to answer.
  Child child = start(how + " \"" + path + "\" \"\" " + std::to_string(count));
  const auto begun = Clock::now();
  Record record{0, 0.1, {}};
  for (long i = 0; i < count; ++i) {
    if (sink) {
      send(*sink, static_cast<std::int32_t>(i));
    } else {
      record.id = static_cast<std::int32_t>(i);
      put(child.to, record);
    }
  }
  // The peer exits only after taking count streams, so its exit marks the last stream taken.
  WaitForSingleObject(child.process, INFINITE);
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  finish(child);
  return seconds;
}

// The median round trip of one stream, in microseconds.
double round_trip(const std::string& how, const std::string& folder, long count) {
  const std::string forth = fresh_channel(folder, "forth");
  const std::string back = fresh_channel(folder, "back");
  std::unique_ptr<telvane::shm::Sink> sink;
  std::unique_ptr<telvane::shm::Source> source;
  if (how == "channel") {
    sink = std::make_unique<telvane::shm::Sink>(forth);
    source = std::make_unique<telvane::shm::Source>(back);
  }
  Child child = start(how + " \"" + forth + "\" \"" + back + "\" " + std::to_string(count));
  std::vector<double> micros;
  // The pipe peer echoes the record back into this same variable, so the next put sends whatever
  // came back.
  Record record{0, 0.1, {}};
  for (long i = 0; i < count; ++i) {
    const auto sent = Clock::now();
    if (sink) {
      send(*sink, static_cast<std::int32_t>(i));
      source->next();
    } else {
      put(child.to, record);
      get(child.from, record);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  finish(child);
  // For an even count such as 2000, this takes the element at position 1000, the upper of the two
  // middle values.
  std::nth_element(micros.begin(), micros.begin() + count / 2, micros.end());
  return micros[static_cast<std::size_t>(count / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments only come from start(), so this branch runs when the process is the peer.
  if (argc == 5) return peer(argv[1], argv[2], argv[3], std::stol(argv[4]));
  const long streams = argc > 1 ? std::stol(argv[1]) : 200000;
  const long trips = argc > 2 ? std::stol(argv[2]) : 2000;
  char temporary[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temporary);
  const std::string folder = std::string{temporary} + "telvane-wine-bench";
  CreateDirectoryA(folder.c_str(), nullptr);
  // Each transport is timed one way and then round trip. The round trip runs while printf's
  // arguments are evaluated, after one_way has returned.
  for (const char* how : {"channel", "pipe"}) {
    const double seconds = one_way(how, folder, streams);
    std::printf("%-8s one-way %ld streams: %.0f streams/s; round trip: median %.1f us\n", how,
                streams, static_cast<double>(streams) / seconds, round_trip(how, folder, trips));
  }
  for (const char* name : {"one-way", "forth", "back"}) DeleteFileA((folder + "\\" + name).c_str());
  RemoveDirectoryA(folder.c_str());
  return 0;
}

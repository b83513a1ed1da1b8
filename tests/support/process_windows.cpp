// The Windows side of the process helpers: CreateProcess with pipes, and
// TerminateProcess where Linux sends SIGKILL.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "process.hpp"

namespace telvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One argument as the C runtime splits a command line back into argv.
std::string quoted(const std::string& argument) {
  // Backslashes are held back until the next character: before a quote they double and gain one
  // more so the quote stays literal, before any other character they pass unchanged, and at the
  // end they double so they do not escape the closing quote. For a\"b the quote meets one held
  // backslash and gets 2 * 1 + 1 = 3, giving "a\\\"b".
  std::string text = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, '\\');
  return text + "\"";
}

// This process's environment with `extra` laid over it, as CreateProcess
// takes it: NAME=value strings, each ended by a NUL, then one more NUL.
std::string environment_block(const Environment& extra) {
  Environment merged;
  char* inherited = GetEnvironmentStringsA();
  for (const char* entry = inherited; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string text{entry};
    // Searching from index 1 lets a name that itself begins with '=' keep that '=' as part of the
    // name; entries without a later '=' are dropped.
    const std::size_t equals = text.find('=', 1);
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsA(inherited);
  // merged is a std::map, so a name in extra replaces the inherited value and the block comes out
  // ordered by name.
  for (const auto& [name, value] : extra) merged[name] = value;
  std::string block;
  for (const auto& [name, value] : merged) block += name + "=" + value + '\0';
  return block + '\0';
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose `child_end` the child inherits and whose other end it does not.
Pipe pipe_for_child(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) throw std::runtime_error("no pipe");
  // Clears inheritance on the end this process keeps: the write end when the child reads, the read
  // end when it writes.
  SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Every CreateProcess that inherits handles is serialised, so that one
// child's pipe ends never leak into another started at the same moment.
std::mutex starting;

Started start_process(const Command& command, const Environment& environment, HANDLE input,
                      HANDLE output, HANDLE error) {
  std::string line;
  // Arguments are quoted one by one and joined with single spaces.
  for (const std::string& argument : command) line += (line.empty() ? "" : " ") + quoted(argument);
  std::string block = environment_block(environment);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION information{};
  // Handles are inherited (TRUE) so the three standard handles in startup reach the child; the
  // command line is passed as a writable buffer.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr,
                      &startup, &information)) {
    throw std::runtime_error("cannot start " + command.front());
  }
  // Only the process handle is kept; the thread handle is not needed.
  CloseHandle(information.hThread);
  return {information.hProcess, information.dwProcessId};
}

std::string drain(HANDLE from) {
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

}  // namespace

Outcome run(const Command& command, const Environment& environment, const std::string& input,
            std::chrono::milliseconds timeout) {
  Pipe in;
  Pipe out;
  Pipe err;
  Started child;
  {
    // The lock covers only the time the inheritable child ends exist in this process; they are
    // closed before it is released.
    const std::lock_guard lock{starting};
    in = pipe_for_child(true);
    out = pipe_for_child(false);
    err = pipe_for_child(false);
    child = start_process(command, environment, in.read, out.write, err.write);
    // Without closing these copies the drains would never see the pipes end, since this process
    // would still hold a write end.
    for (HANDLE end : {in.read, out.write, err.write}) CloseHandle(end);
  }
  // Input is written on its own thread, so a child that fills its output before reading all its
  // input cannot stall against this one.
  std::thread writer([&] {
    DWORD put = 0;
    WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &put, nullptr);
    CloseHandle(in.write);
  });
  // Ending a child that overruns closes its ends of the pipes, which ends
  // the drains and any write it was not reading.
  bool overran = false;
  // The timeout's milliseconds go to WaitForSingleObject as a DWORD; only a wait that does not see
  // the process end marks it overran and terminates it.
  std::thread watchdog([&] {
    if (WaitForSingleObject(child.process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      overran = true;
      TerminateProcess(child.process, 1);
    }
  });
  Outcome outcome;
  // Standard error is drained on another thread while standard output is drained here, so neither
  // pipe can fill and block the child.
  std::thread error_reader([&] { outcome.err = drain(err.read); });
  outcome.out = drain(out.read);
  error_reader.join();
  writer.join();
  watchdog.join();
  // TerminateProcess does not wait for the end, so this wait makes sure the exit code read below
  // is final.
  WaitForSingleObject(child.process, INFINITE);
  // The failure is added without stopping the test; the outcome is still returned.
  if (overran) ADD_FAILURE() << command.front() << " ran past its time limit";
  DWORD status = 0;
  GetExitCodeProcess(child.process, &status);
  // A terminated child reads as exit code 1; signal and peak_rss_kb keep their defaults.
  outcome.exit_status = static_cast<int>(status);
  for (HANDLE end : {out.read, err.read, child.process}) CloseHandle(end);
  return outcome;
}

void Running::start(const Command& command, const Environment& environment,
                    const std::vector<int>& inherited_fds, int input_fd, int error_fd,
                    bool discard_output) {
  // Any descriptor option throws, so only the plain forms of the constructors work here.
  if (!inherited_fds.empty() || input_fd != -1 || error_fd != -1 || discard_output) {
    throw std::logic_error("passing descriptors to a program is Linux only");
  }
  // Held for the whole start, so no other child started meanwhile inherits this pipe's write end
  // or the NUL handle.
  const std::lock_guard lock{starting};
  const Pipe out = pipe_for_child(false);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // NUL is opened inheritable so the child gets it as an empty standard input; standard error is
  // this process's own.
  HANDLE null_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
  const Started child =
      start_process(command, environment, null_input, out.write, GetStdHandle(STD_ERROR_HANDLE));
  CloseHandle(null_input);
  // Closing the parent's copies lets line() see the pipe break once the program ends.
  CloseHandle(out.write);
  process_ = child.process;
  pid_ = static_cast<pid_t>(child.pid);
  out_pipe_ = out.read;
}

// kill() is a no-op once wait() or kill() has already ended the program; the output pipe is closed
// afterwards.
Running::~Running() {
  kill();
  if (out_pipe_ != nullptr) CloseHandle(out_pipe_);
}

std::optional<std::string> Running::line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Whole lines already buffered are returned first, even past the deadline or after the pipe
    // has closed.
    if (auto text = take_pending_line()) return text;
    if (Clock::now() >= deadline || out_pipe_ == nullptr) return std::nullopt;
    DWORD ready = 0;
    // A failed peek is taken as the program having closed its end; the loop goes on to hand out
    // the lines still buffered.
    if (!PeekNamedPipe(out_pipe_, nullptr, 0, nullptr, &ready, nullptr)) {
      CloseHandle(out_pipe_);  // the program closed its end
      out_pipe_ = nullptr;
      continue;
    }
    // Polling every 2 ms instead of a blocking ReadFile keeps the deadline.
    if (ready == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds{2});
      continue;
    }
    char chunk[4096];
    DWORD got = 0;
    // Reading no more than the bytes already waiting means ReadFile does not block.
    if (ReadFile(out_pipe_, chunk, std::min<DWORD>(ready, sizeof chunk), &got, nullptr)) {
      pending_.append(chunk, got);
    }
  }
}

std::optional<int> Running::wait(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return std::nullopt;
  // The timeout's milliseconds are passed as a DWORD.
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD status = 0;
  GetExitCodeProcess(process_, &status);
  // With the handle closed and pid_ at -1, later wait() calls give nothing and kill() does
  // nothing.
  CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  return static_cast<int>(status);
}

void Running::kill() {
  if (process_ == nullptr) return;
  TerminateProcess(process_, 1);
  // Waits for the end before closing the handle, so the program is gone when kill() returns.
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
}

}  // namespace telvane::testing

/*
 * Routes the library's lines for people to one process-wide target, stderr until set_log() picks a
 * callback or nowhere, under one mutex; a thread-local pointer lets a LineCapture also keep the
 * latest line its thread told.
 */
#include "log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace telvane {

namespace {

enum class Target { standard_error, callback, nowhere };

std::mutex mutex;
Target target = Target::standard_error;
LogFunction callback = nullptr;
void* callback_context = nullptr;
// Null while no LineCapture lives on this thread.
thread_local std::string* captured = nullptr;

}  // namespace

void tell(std::string_view line) {
  // Needs no lock: only this thread sees its own capture.
  if (captured != nullptr) captured->assign(line);
  const std::lock_guard lock{mutex};
  switch (target) {
    case Target::standard_error:
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      break;
    case Target::callback:
      callback(callback_context, std::string{line}.c_str());
      break;
    case Target::nowhere:
      break;
  }
}

void set_log(LogFunction log, void* context) {
  const std::lock_guard lock{mutex};
  target = log == nullptr ? Target::nowhere : Target::callback;
  callback = log;
  callback_context = context;
}

LineCapture::LineCapture(std::string& into) : before_(captured) { captured = &into; }

// Restores the capture that was active before, so nested captures unwind in order.
LineCapture::~LineCapture() { captured = before_; }

void silence_unless_logged() {
  const std::lock_guard lock{mutex};
  // A callback or nowhere chosen earlier by set_log() is left as it is.
  if (target == Target::standard_error) target = Target::nowhere;
}

}  // namespace telvane

// Where the library's lines for people go (waits, notices): stderr for the
// programs, the tool and Python; for the C face, its host's log callback or
// nowhere.
#pragma once

#include <string>
#include <string_view>

namespace telvane {

// Called with the host's context and one line (telvane_log_fn).
using LogFunction = void (*)(void* context, const char* line);

// Passes one line, without its line feed, to the current log.
void tell(std::string_view line);

// Sends the lines to log with context from now on; null drops them.
void set_log(LogFunction log, void* context);

// The C face prints nothing unless its host asked: from its first opening
// on, the lines are dropped unless set_log() gave a callback.
void silence_unless_logged();

// While one lives, the lines its thread tells are also kept, the last one
// in `into`: so that an opening that gives up can say what it waited for.
class LineCapture {
 public:
  explicit LineCapture(std::string& into);
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  ~LineCapture();

 private:
  std::string* before_;
};

}  // namespace telvane

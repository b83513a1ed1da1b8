// Where the library's lines for people go (waits, notices): stderr for the
// programs, the tool and Python; for the C face, its host's log callback or
// nowhere.
#pragma once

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

}  // namespace telvane

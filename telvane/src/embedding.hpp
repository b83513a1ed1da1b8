// The one core under the library's faces: the C face (face.cpp) and the six
// functions (api.cpp) both open, send, take and close through these calls,
// which return a status and leave the failure's line for the thread
// (last_error()), and never throw.
#pragma once

#include <cstdint>
#include <string_view>

#include <telvane/telvane.h>

#include "handles.hpp"
#include "seam.hpp"

namespace telvane::face {

// Opens a sender or a reader at address. handle is written (atomically)
// before any wait begins, so that another thread may interrupt the
// opening, and set to 0 again when it fails.
telvane_status open(Kind kind, std::string_view address, const OpenOptions& options,
                    std::int32_t timeout_ms, std::uint64_t& handle);

// Sends stream on a slot its caller holds (a Use, or alone: see slot_of()).
telvane_status send(Slot& slot, const StreamView& stream, std::int32_t timeout_ms);

// Takes the next stream into the handle's current stream, unless one taken
// before is still pending (not handed out); use.slot().current holds it.
telvane_status take_current(Use& use, std::int32_t timeout_ms);

// Takes the next stream into `into`, an empty Stream, on a slot its caller
// holds alone (see slot_of()).
telvane_status take(Slot& slot, std::int32_t timeout_ms, Stream& into);

// Takes up to most streams into the handle's batch (slot.batch), the
// stream a take left pending alone first; views of them are the C face's.
telvane_status take_batch(Use& use, std::int32_t most, std::int32_t timeout_ms);
// As take_batch(), into slot.batch only, on a slot its caller holds; the
// caller may move the batch away.
telvane_status take_batch(Slot& slot, std::int32_t most, std::int32_t timeout_ms);

// Makes json the channel's description (StreamSink::set_description).
telvane_status describe(Slot& slot, std::string_view json);

// Closes a sender, passing on what it holds for at most timeout_ms; left
// (may be null) receives what stays for a later sender.
telvane_status close_sender(std::uint64_t handle, std::int32_t timeout_ms, std::int64_t* left);
telvane_status close_reader(std::uint64_t handle);

// Fails with the line for a handle that Use refused (closed or busy).
telvane_status refused_use(telvane_status status);

// Sets this thread's last error to line and then more, and returns status;
// throws nothing (out of memory, the line is left empty).
telvane_status fail(telvane_status status, std::string_view line, std::string_view more = {});

// This thread's last error line, "" when none.
const char* last_error();

// The status and line of the exception being handled; call in a catch.
telvane_status failure_in_flight();

// Runs body, whose exceptions become a status and this thread's line.
template <class Body>
telvane_status guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure_in_flight();
  }
}

}  // namespace telvane::face

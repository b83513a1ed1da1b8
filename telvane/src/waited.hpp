// How a wait of a sink or a source ended: what the seam's waits and the
// ring's return, so that no caller keeps a wait loop of its own.
#pragma once

namespace telvane {

enum class Waited {
  ready,      // done (or, from await_room/await_stream: look again)
  timed_out,  // its moment passed first
  given_up,   // its give-up flag was set first
};

}  // namespace telvane

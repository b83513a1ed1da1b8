// Making every running thread of this process pass a full memory barrier,
// paid by the one thread that asks for it instead of by every thread on
// every step: a thread that publishes with a plain store and then loads
// may leave the ordering of the two to whoever calls barrier_all_threads()
// before it looks at what that thread published.
#pragma once

namespace telvane {

// Whether barrier_all_threads() is available in this process (membarrier(2),
// private expedited, registered on the first call); where it is not, no
// thread may rely on it.
bool threads_barrier_available();

// Every thread of this process that runs now passes a full barrier before
// this returns; a thread that does not run passed one when it stopped.
// False when the system refused: no thread may be taken to have passed one.
[[nodiscard]] bool barrier_all_threads();

}  // namespace telvane

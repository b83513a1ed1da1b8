#include "../threads_barrier.hpp"

namespace telvane {

// Not yet relied on here: every call on a handle takes the locked path.
bool threads_barrier_available() { return false; }

bool barrier_all_threads() { return false; }

}  // namespace telvane

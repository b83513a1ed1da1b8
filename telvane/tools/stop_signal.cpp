/*
 * Turns SIGINT and SIGTERM into one process-wide atomic flag, set by a handler that only stores
 * into it.
 */
#include "stop_signal.hpp"

#include <csignal>

namespace telvane::tools {

namespace {

std::atomic<bool> stopping{false};

extern "C" void on_stop(int /*signal*/) { stopping.store(true); }

}  // namespace

std::atomic<bool>& stop_on_signals() {
  struct sigaction action {};
  // Zeroed flags and mask: no SA_RESTART.
  action.sa_handler = on_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return stopping;
}

}  // namespace telvane::tools

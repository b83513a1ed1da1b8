/*
 * A console control event sets a manual-reset event that stays set, which stop_requested_before()
 * waits on; without hold_stop_requests() first, no stop is seen.
 */
#include "../stop_request.hpp"

#include <windows.h>

namespace telvane {

namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  SetEvent(stop_event);
  // TRUE keeps the default handler from ending the process.
  return TRUE;
}

}  // namespace

void hold_stop_requests() {
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested_before(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0 || stop_event == nullptr) return false;
  return WaitForSingleObject(stop_event, static_cast<DWORD>(left.count())) == WAIT_OBJECT_0;
}

}  // namespace telvane

#include "../wait.hpp"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "../../log.hpp"
#include "../file.hpp"
#include "owner_only.hpp"

namespace telvane::shm {

namespace {

struct Region {
  std::size_t bytes;
  std::string channel;
};

// Regions by their first byte, and each word's event once made. A word
// outside every region gets an unnamed event, for threads of one process.
// A word without an event (none could be made, or its name is held by
// another user's event) is tried again on its next wait or wake; meanwhile
// its sleepers sleep briefly and look again, which is correct, only slower.
std::mutex mutex;
std::map<const void*, Region> regions;
std::map<const void*, HANDLE> events;

constexpr std::chrono::milliseconds kWithoutEvent{2};

// Tells once per channel why its words wait without events; the mutex held.
std::set<std::string> told;
void tell_once(const std::string& channel, const std::string& cause) {
  if (!told.insert(channel).second) return;
  tell("telvane: channel " + channel + ": " + cause +
       "; waiting by short sleeps instead of wake-ups");
}

// An event by that name that is not ours could be set or held by its
// owner: never used.
HANDLE make_shared_event(const std::string& channel, std::ptrdiff_t offset) {
  SECURITY_ATTRIBUTES* const attributes = owner_only();
  if (attributes == nullptr) {
    tell_once(channel, "cannot make its wake-up events private to this user");
    return nullptr;
  }
  const std::string name = "Local\\telvane-" + channel + "-" + std::to_string(offset);
  const HANDLE event = CreateEventA(attributes, FALSE, FALSE, name.c_str());
  if (event == nullptr) {
    tell_once(channel, "cannot make a wake-up event: " + last_error());
    return nullptr;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS && !owned_by_current_user(event, SE_KERNEL_OBJECT)) {
    CloseHandle(event);
    tell_once(channel, "a wake-up event of its name belongs to another user");
    return nullptr;
  }
  return event;
}

HANDLE make_event(const void* word) {
  const auto* at = static_cast<const char*>(word);
  auto region = regions.upper_bound(word);
  if (region != regions.begin()) {
    --region;
    const auto* begin = static_cast<const char*>(region->first);
    if (at < begin + region->second.bytes) {
      return make_shared_event(region->second.channel, at - begin);
    }
  }
  return CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

HANDLE event_for(const void* word) {
  const std::lock_guard lock{mutex};
  const auto found = events.find(word);
  if (found != events.end()) return found->second;
  const HANDLE event = make_event(word);
  if (event != nullptr) events.emplace(word, event);
  return event;
}

}  // namespace

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::milliseconds timeout) {
  if (word.load(std::memory_order_seq_cst) != expected) return;
  const HANDLE event = event_for(&word);
  if (event == nullptr) {
    Sleep(static_cast<DWORD>(std::min(timeout, kWithoutEvent).count()));
    return;
  }
  WaitForSingleObject(event, static_cast<DWORD>(timeout.count()));
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  // One sleeper per word, so an auto-reset event wakes all there are.
  const HANDLE event = event_for(&word);
  if (event != nullptr) SetEvent(event);
}

void share_wait_words(const void* begin, std::size_t bytes, std::string_view channel) {
  const std::lock_guard lock{mutex};
  regions[begin] = {bytes, std::string{channel}};
}

void unshare_wait_words(const void* begin) {
  const std::lock_guard lock{mutex};
  const auto region = regions.find(begin);
  if (region == regions.end()) return;
  const auto* end = static_cast<const char*>(begin) + region->second.bytes;
  for (auto event = events.lower_bound(begin);
       event != events.end() && static_cast<const char*>(event->first) < end;) {
    CloseHandle(event->second);
    event = events.erase(event);
  }
  regions.erase(region);
}

// Every process stores its cursors in sequentially consistent order here,
// so no side needs a system-wide barrier.
// A wait given up looks at its flag often instead.
bool can_clear_and_wake() { return false; }

void clear_and_wake(std::atomic<std::uint32_t>&) noexcept {}

bool light_publication() { return false; }

void barrier_all_processes() {}

}  // namespace telvane::shm

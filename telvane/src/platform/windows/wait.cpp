#include "../wait.hpp"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "owner_only.hpp"

namespace telvane::shm {

namespace {

struct Region {
  std::size_t bytes;
  std::string channel;
};

// Regions by their first byte, and each word's event once made. A word
// outside every region gets an unnamed event, for threads of one process.
std::mutex mutex;
std::map<const void*, Region> regions;
std::map<const void*, HANDLE> events;

HANDLE make_event(const void* word) {
  const auto* at = static_cast<const char*>(word);
  auto region = regions.upper_bound(word);
  if (region != regions.begin()) {
    --region;
    const auto* begin = static_cast<const char*>(region->first);
    if (at < begin + region->second.bytes) {
      const std::string name =
          "Local\\telvane-" + region->second.channel + "-" + std::to_string(at - begin);
      return CreateEventA(owner_only(), FALSE, FALSE, name.c_str());
    }
  }
  return CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

HANDLE event_for(const void* word) {
  const std::lock_guard lock{mutex};
  auto found = events.find(word);
  if (found == events.end()) found = events.emplace(word, make_event(word)).first;
  return found->second;
}

}  // namespace

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::milliseconds timeout) {
  if (word.load(std::memory_order_seq_cst) != expected) return;
  const HANDLE event = event_for(&word);
  if (event != nullptr) WaitForSingleObject(event, static_cast<DWORD>(timeout.count()));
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
bool light_publication() { return false; }

void barrier_all_processes() {}

}  // namespace telvane::shm

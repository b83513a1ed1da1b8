// The owner of a region of a file mapped into memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace telvane {

// Unmaps the region unless released; keeps the error paths of the code
// that maps a file free of leaks. Takes what mmap(2) returned: MAP_FAILED,
// like nullptr, is no region.
class MappingGuard {
 public:
  MappingGuard(void* address, std::size_t bytes)
      : address_(address == MAP_FAILED ? nullptr : address), bytes_(bytes) {}
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;
  ~MappingGuard() {
    if (address_ != nullptr) ::munmap(address_, bytes_);
  }
  void* get() const { return address_; }
  std::size_t size() const { return bytes_; }
  void* release() { return std::exchange(address_, nullptr); }

 private:
  void* address_;
  std::size_t bytes_;
};

}  // namespace telvane

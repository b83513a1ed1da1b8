// Regions of a file mapped into memory, shared with every process that maps
// the same file.
#pragma once

#include <cstddef>
#include <utility>

#include "file.hpp"

namespace telvane {

// Maps the first `bytes` bytes of file; nullptr when that fails
// (last_error() says why).
void* map_file(NativeFile file, std::size_t bytes, Access access);

void unmap_file(void* address, std::size_t bytes);

// Unmaps the region unless released; keeps the error paths of the code
// that maps a file free of leaks. nullptr is no region; code that calls
// mmap(2) itself checks for MAP_FAILED before handing a region over.
class MappingGuard {
 public:
  MappingGuard(void* address, std::size_t bytes) : address_(address), bytes_(bytes) {}
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;
  ~MappingGuard() {
    if (address_ != nullptr) unmap_file(address_, bytes_);
  }
  void* get() const { return address_; }
  std::size_t size() const { return bytes_; }
  void* release() { return std::exchange(address_, nullptr); }

 private:
  void* address_;
  std::size_t bytes_;
};

}  // namespace telvane

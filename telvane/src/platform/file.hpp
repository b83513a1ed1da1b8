// Files as the system hands them out: a descriptor on Linux, a handle on
// Windows. What a channel needs of its file (size, identity, a name given
// only once it is complete, an owner check) is asked through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace telvane {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
inline NativeFile const kNoFile = reinterpret_cast<NativeFile>(static_cast<std::intptr_t>(-1));
#else
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
#endif

void close_file(NativeFile file);

// Closes the file unless released; keeps error paths free of leaks.
class OwnedFile {
 public:
  explicit OwnedFile(NativeFile file) : file_(file) {}
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() {
    if (file_ != kNoFile) close_file(file_);
  }
  NativeFile get() const { return file_; }
  NativeFile release() { return std::exchange(file_, kNoFile); }

 private:
  NativeFile file_;
};

// The system's text for why the last call here failed.
std::string last_error();

// The file's size in bytes; false when it cannot be told.
bool file_size(NativeFile file, std::uint64_t& bytes);

enum class Sizing { done, not_sized, not_reserved };

// Gives the file `bytes` bytes, their storage reserved now, so that a full
// disk fails here and not on some later write into a mapping.
Sizing size_file(NativeFile file, std::uint64_t bytes);

// What tells two opens of one file apart from opens of two files.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// False when the identity cannot be told; identity_at does not follow a
// symbolic link at path.
bool identity_of(NativeFile file, FileIdentity& identity);
bool identity_at(const std::string& path, FileIdentity& identity);

bool remove_file(const std::string& path);

// A file opened (file set) or refused (cause set); neither: nothing at path.
struct OpenedFile {
  NativeFile file = kNoFile;
  std::string cause;
};

enum class Access { read_only, read_write };

// Opens the regular file at path, never through a symbolic link, and
// refuses it unless this user owns it and no one else may write it.
OpenedFile open_own_file(const std::string& path, Access access);

// Makes a file that only this user may open, lets `fill` complete it while
// no other process can find it, and only then gives it the name path.
// Neither file nor cause set: another process gave path a file first.
// Whatever `fill` throws passes through, the file gone.
OpenedFile create_complete_file(const std::string& path,
                                const std::function<void(NativeFile)>& fill);

}  // namespace telvane

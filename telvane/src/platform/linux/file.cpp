/*
 * Carries out the file operations with POSIX calls, holding each new descriptor in a FileGuard
 * until it is handed to the caller. Ownership and type checks run through fstat on the opened
 * descriptor, so they judge the very file that will be used. A complete file is made nameless with
 * O_TMPFILE, or under a temporary name where that is unsupported, filled, and only then linked to
 * path. A link refused with EEXIST becomes an empty OpenedFile.
 */
#include "../file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../descriptors.hpp"
#include "../mapping.hpp"

namespace telvane {

namespace {

// Reads errno here, so it must be called straight after the failing call.
std::string cause_of(std::string_view what) {
  std::string cause{what};
  cause += ": ";
  cause += std::strerror(errno);
  return cause;
}

// For example "/dev/shm/x" gives "/dev/shm", "/x" gives "/", and "x" gives ".".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum class Linked { linked, taken, failed };

// Gives the nameless file fd the name path. Linking through /proc needs no
// privilege, unlike AT_EMPTY_PATH.
Linked link_into_place(const std::string& path, int fd) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Linked::linked;
  }
  // An ENOENT from the /proc link gets one more try through AT_EMPTY_PATH; the errno of whichever
  // call failed last decides between taken and failed.
  if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
    return Linked::linked;
  }
  return errno == EEXIST ? Linked::taken : Linked::failed;
}

// Makes the file under a temporary name beside path, for file systems that
// cannot make nameless files, and links it into place. A creator killed
// midway leaves the temporary file, never a half-made file at path.
OpenedFile create_by_temporary_name(const std::string& path,
                                    const std::function<void(NativeFile)>& fill) {
  std::string temporary = path + ".making-XXXXXX";
  // mkostemp replaces the six X with a unique suffix and creates the file with mode 0600; a -1
  // passes through above_standard_descriptors unchanged.
  FileGuard file{above_standard_descriptors(::mkostemp(temporary.data(), O_CLOEXEC))};
  if (file.get() < 0) return {kNoFile, cause_of("cannot create it")};
  // Removes the temporary name on every return and when fill throws; after a successful link the
  // file lives on under path.
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } remove_temporary{temporary};
  fill(file.get());
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return {};
    return {kNoFile, cause_of("cannot give the new channel its name")};
  }
  return {file.release(), {}};
}

}  // namespace

void close_file(NativeFile file) { ::close(file); }

std::string last_error() { return std::strerror(errno); }

bool file_size(NativeFile file, std::uint64_t& bytes) {
  struct stat status {};
  if (::fstat(file, &status) != 0) return false;
  bytes = static_cast<std::uint64_t>(status.st_size);
  return true;
}

Sizing size_file(NativeFile file, std::uint64_t bytes) {
  if (::ftruncate(file, static_cast<off_t>(bytes)) != 0) return Sizing::not_sized;
  // Reserve the pages now: a full /dev/shm must fail here, not as a SIGBUS
  // on some later write into the mapping.
  if (const int error = ::posix_fallocate(file, 0, static_cast<off_t>(bytes)); error != 0) {
    errno = error;
    return Sizing::not_reserved;
  }
  return Sizing::done;
}

bool identity_of(NativeFile file, FileIdentity& identity) {
  struct stat status {};
  if (::fstat(file, &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

bool identity_at(const std::string& path, FileIdentity& identity) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

OpenedFile open_own_file(const std::string& path, Access access) {
  const int flags = access == Access::read_only ? O_RDONLY : O_RDWR;
  // O_NOFOLLOW makes open fail with ELOOP when the last component of path is a symbolic link,
  // which gets its own cause below.
  FileGuard file{above_standard_descriptors(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC))};
  if (file.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return {kNoFile, "is a symbolic link; refusing to follow it"};
    return {kNoFile, cause_of("cannot open it")};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return {kNoFile, cause_of("cannot inspect it")};
  if (!S_ISREG(status.st_mode)) return {kNoFile, "is not a regular file"};
  if (status.st_uid != ::geteuid()) {
    return {kNoFile, "belongs to user " + std::to_string(status.st_uid) + ", not to this user (" +
                         std::to_string(::geteuid()) + ")"};
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {kNoFile, "is writable by group or others; refusing it"};
  }
  return {file.release(), {}};
}

OpenedFile create_complete_file(const std::string& path,
                                const std::function<void(NativeFile)>& fill) {
  const std::string directory = directory_of(path);
  FileGuard file{
      above_standard_descriptors(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600))};
  if (file.get() < 0) {
    // These errors mean the kernel or file system does not offer O_TMPFILE, so the temporary-name
    // route is taken.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return create_by_temporary_name(path, fill);
    }
    return {kNoFile, cause_of("cannot open it")};
  }
  // fill runs before the link, so no other process can open path while the file is incomplete; if
  // fill throws, FileGuard closes the nameless file and it disappears.
  fill(file.get());
  switch (link_into_place(path, file.get())) {
    case Linked::linked:
      return {file.release(), {}};
    case Linked::taken:
      return {};
    case Linked::failed:
      break;
  }
  return {kNoFile, cause_of("cannot give the new channel its name")};
}

void* map_file(NativeFile file, std::size_t bytes, Access access) {
  const int protection = access == Access::read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  // MAP_SHARED makes writes reach the file, where every other process mapping it sees them.
  void* address = ::mmap(nullptr, bytes, protection, MAP_SHARED, file, 0);
  return address == MAP_FAILED ? nullptr : address;
}

void unmap_file(void* address, std::size_t bytes) { ::munmap(address, bytes); }

}  // namespace telvane

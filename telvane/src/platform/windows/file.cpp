#include "../file.hpp"

#include <windows.h>

#include <aclapi.h>

#include <utility>

#include "../mapping.hpp"
#include "../process.hpp"
#include "owner_only.hpp"

namespace telvane {

namespace {

// Every open shares deletion, so that a new channel can be renamed into
// place while its maker holds it; Windows still refuses to delete or
// shorten a file while a view of it is mapped.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string cause_of(const std::string& what) { return what + ": " + last_error(); }

// Rights that let their holder change the channel or its name.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_WRITE | GENERIC_ALL;

// Whether an entry lets someone other than the user (or the system's own
// accounts) write the file. Deny
// entries only narrow; an allow entry of a kind not read here counts as
// letting others write.
bool lets_others_write(const ACE_HEADER* entry) {
  if ((entry->AceFlags & INHERIT_ONLY_ACE) != 0) return false;
  switch (entry->AceType) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      return false;
    case ACCESS_ALLOWED_ACE_TYPE: {
      const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry);
      auto* sid = const_cast<DWORD*>(&allowed->SidStart);
      return (allowed->Mask & kWriteRights) != 0 && !is_current_user(sid) &&
             !IsWellKnownSid(sid, WinLocalSystemSid) &&
             !IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }
    default:
      return true;
  }
}

// The cause to refuse the file for, or empty when the user owns it and no
// one else may write it, as the mode check on Linux. SYSTEM and
// Administrators may: like root on Linux they can take any file anyway, and
// Wine shows SYSTEM on every file.
std::string foreign_cause(NativeFile file) {
  PSID owner = nullptr;
  PACL entries = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &entries, nullptr, &descriptor) != ERROR_SUCCESS) {
    return cause_of("cannot read who may use it");
  }
  std::string cause;
  if (!is_current_user(owner)) {
    cause = "does not belong to this user";
  } else if (entries == nullptr) {
    cause = "may be written by every user";
  } else {
    for (WORD index = 0; index < entries->AceCount && cause.empty(); ++index) {
      void* entry = nullptr;
      if (!GetAce(entries, index, &entry) || lets_others_write(static_cast<ACE_HEADER*>(entry))) {
        cause = "may be written by other users";
      }
    }
  }
  LocalFree(descriptor);
  return cause;
}

std::string temporary_beside(const std::string& path) {
  std::uint64_t suffix = 0;
  fill_random(&suffix, sizeof suffix);
  return path + ".making-" + std::to_string(suffix);
}

}  // namespace

void close_file(NativeFile file) { CloseHandle(file); }

std::string last_error() {
  const DWORD error = GetLastError();
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string shown{text, length};
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == '.')) {
    shown.pop_back();
  }
  return shown.empty() ? "error " + std::to_string(error) : shown;
}

bool file_size(NativeFile file, std::uint64_t& bytes) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return false;
  bytes = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

Sizing size_file(NativeFile file, std::uint64_t bytes) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(bytes);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    return Sizing::not_sized;
  }
  return Sizing::done;
}

bool identity_of(NativeFile file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return false;
  identity = {
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
  return true;
}

bool identity_at(const std::string& path, FileIdentity& identity) {
  const OwnedFile file{
      CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  return file.get() != kNoFile && identity_of(file.get(), identity);
}

bool remove_file(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

OpenedFile open_own_file(const std::string& path, Access access) {
  const DWORD rights = access == Access::read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  OwnedFile file{CreateFileA(path.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.get() == kNoFile) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return {kNoFile, cause_of("cannot open it")};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) {
    return {kNoFile, cause_of("cannot inspect it")};
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return {kNoFile, "is a symbolic link; refusing to follow it"};
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {kNoFile, "is not a regular file"};
  }
  std::string cause = foreign_cause(file.get());
  if (!cause.empty()) return {kNoFile, std::move(cause)};
  return {file.release(), {}};
}

OpenedFile create_complete_file(const std::string& path,
                                const std::function<void(NativeFile)>& fill) {
  SECURITY_ATTRIBUTES* const attributes = owner_only();
  if (attributes == nullptr) return {kNoFile, cause_of("cannot make it private to this user")};
  const std::string temporary = temporary_beside(path);
  OwnedFile file{CreateFileA(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                             attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.get() == kNoFile) return {kNoFile, cause_of("cannot create it")};
  struct Remove {
    const std::string& name;
    bool armed = true;
    ~Remove() {
      if (armed) DeleteFileA(name.c_str());
    }
  } remove_temporary{temporary};
  fill(file.get());
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when path exists.
  if (!MoveFileExA(temporary.c_str(), path.c_str(), 0)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return {};
    return {kNoFile, cause_of("cannot give the new channel its name")};
  }
  remove_temporary.armed = false;
  // The file is opened again by its name: under Wine a handle opened before
  // the rename tells another identity than the name does afterwards.
  close_file(file.release());
  return open_own_file(path, Access::read_write);
}

void* map_file(NativeFile file, std::size_t bytes, Access access) {
  const bool writable = access == Access::read_write;
  const auto size = static_cast<std::uint64_t>(bytes);
  HANDLE section =
      CreateFileMappingA(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                         static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (section == nullptr) return nullptr;
  void* view = MapViewOfFile(section, writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0,
                             0, bytes);
  // The view keeps the section alive.
  CloseHandle(section);
  return view;
}

void unmap_file(void* address, std::size_t) { UnmapViewOfFile(address); }

}  // namespace telvane

/*
 * Builds, once per process, security attributes that give only the current user access, and tells
 * whether a SID or an object's owner is that user. current_user() reads the SID from the process
 * token into a static buffer on first use; make_owner_only() turns it into a descriptor, and
 * owner_only() keeps that result, nullptr included, for every later call.
 */
#include "owner_only.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace telvane {

namespace {

// The current user's SID, in a buffer that lives as long as the process.
PSID current_user() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD bytes = 0;
    // The first call, with no buffer, only reports the size; an empty buffer stands for an unknown
    // user, and every later call then gets nullptr.
    GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
    buffer.resize(bytes);
    if (bytes == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), bytes, &bytes)) {
      buffer.clear();
    }
    CloseHandle(token);
    return buffer;
  }();
  if (user.empty()) return nullptr;
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

SECURITY_ATTRIBUTES* make_owner_only() {
  char* sid_text = nullptr;
  const PSID user = current_user();
  if (user == nullptr || !ConvertSidToStringSidA(user, &sid_text)) return nullptr;
  // The user as owner (O:), or an elevated user's token would make
  // Administrators the owner; protected (P): nothing inherited widens it.
  const std::string sid{sid_text};
  // For a SID S this reads "O:SD:P(A;;GA;;;S)": owner S, and a protected list whose one entry
  // allows S every right.
  const std::string sddl = "O:" + sid + "D:P(A;;GA;;;" + sid + ")";
  LocalFree(sid_text);
  // Static, as owner_only() hands the same pointer out for the rest of the process.
  static SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
    return nullptr;
  }
  return &attributes;
}

}  // namespace

SECURITY_ATTRIBUTES* owner_only() {
  static SECURITY_ATTRIBUTES* const attributes = make_owner_only();
  return attributes;
}

bool is_current_user(PSID sid) {
  const PSID user = current_user();
  return user != nullptr && sid != nullptr && EqualSid(sid, user);
}

bool owned_by_current_user(HANDLE object, SE_OBJECT_TYPE type) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // The owner SID points into descriptor, so it is compared before LocalFree.
  const bool ours = is_current_user(owner);
  LocalFree(descriptor);
  return ours;
}

}  // namespace telvane

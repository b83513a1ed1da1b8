// Security attributes that let only the current user open what they are
// given to: the channel's file and its wake-up events.
#pragma once

#include <windows.h>

#include <accctrl.h>

namespace telvane {

// Attributes whose descriptor grants every right to the current user and
// none to anyone else; nullptr when the user cannot be told, which callers
// turn into a refusal rather than an object others may open.
SECURITY_ATTRIBUTES* owner_only();

// Whether `sid` is the current user.
bool is_current_user(PSID sid);

// Whether the object's owner is the current user; false when it cannot be
// read.
bool owned_by_current_user(HANDLE object, SE_OBJECT_TYPE type);

}  // namespace telvane

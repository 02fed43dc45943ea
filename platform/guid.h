#pragma once
// Random GUIDs for identifiers and secrets.

#include <string>

namespace vesmer::platform {

// A new random (version 4) GUID in upper-case registry form without braces:
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" (Y one of 8, 9, A, B). The 122 random
// bits come from the kernel's cryptographic source (getrandom); throws
// std::system_error when that source cannot be read, never falling back to a
// weaker one.
std::string NewGuidText();

}  // namespace vesmer::platform

#pragma once

#include <string>

namespace vesmer::test {

// Where and as whom tests reach the local Firebird server: the VESMER_FB_*
// environment variables, else the settings file that scripts/setup.sh writes.
struct FbTestEnv {
  std::string Host;
  std::string User;
  std::string Password;
  std::string Dir;  // folder the server can create databases in
};
// Throws std::runtime_error when the settings are missing.
FbTestEnv GetFbTestEnv();

// A database path in Dir that no other test run uses.
std::string UniqueDatabasePath(const FbTestEnv& env, const std::string& stem);

}  // namespace vesmer::test

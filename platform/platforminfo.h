#pragma once
// What an uploaded executable must be to replace the running one: built for
// this platform ("linux-x86_64"), an ELF64 x86-64 file, and able to answer
// "--version".

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesmer::platform {

// "linux-x86_64": the operating system and architecture joined by "-".
std::string GetPlatformString();
// {"os":"linux","arch":"x86_64"}
nlohmann::ordered_json GetPlatformJSON();

// True when the bytes begin like a 64-bit little-endian x86-64 ELF executable
// or shared object.
bool IsELF64(std::string_view bytes);

struct TTestRunResult {
  bool Passed = false;
  std::string Output;  // at most the first 256 bytes of standard output
  std::string Reason;  // why it did not pass
};

// Runs the file with "--version" and reads its output while it runs. It
// passes when it ends by itself within the time limit with exit code 0 after
// printing something; a program that hangs or prints more than `maxOutput`
// bytes is killed and fails.
TTestRunResult TestExecutable(const std::string& path,
                              std::chrono::milliseconds timeLimit = std::chrono::seconds(10),
                              size_t maxOutput = 64 * 1024);

}  // namespace vesmer::platform

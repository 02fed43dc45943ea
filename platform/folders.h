#pragma once
// Known folders, the executable's own location and the console check: the
// small set of operating-system facts the services need.

#include <optional>
#include <string>
#include <string_view>

namespace vesmer::platform {

// Environment variables that name the application-data folders.
inline constexpr const char* kLocalAppData = "LOCALAPPDATA";
inline constexpr const char* kAppData = "APPDATA";
inline constexpr const char* kProgramData = "ProgramData";

// The folder an environment variable names, or nothing when the variable is
// unset or empty (such a candidate is skipped by every folder search).
std::optional<std::string> KnownFolder(const char* variable);

// Full path of the running executable (resolved through /proc/self/exe).
std::string ExecutablePath();
// Folder of the running executable, ending in "/".
std::string ExecutableDir();

// Joins two path pieces with exactly one "/" between them.
std::string JoinPath(std::string_view folder, std::string_view name);

// Creates a folder with all missing parents; true when it exists afterwards.
bool MakeDirs(const std::string& path);

// True when the path names an existing file (symbolic links followed).
bool FileExists(const std::string& path);

// True when standard output is a terminal.
bool IsStdOutConsole();

}  // namespace vesmer::platform

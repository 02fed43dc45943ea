/*
 * Makes scratch folders and removes them again, changes environment variables for a scope, and
 * moves whole files to and from strings without newline translation. EnvGuard notes the old value
 * before its first change of a name, and its destructor puts the noted values back.
 */
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesmer::test {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/vesmer-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TempDir::~TempDir() {
  // Errors go to ec because an exception leaving a destructor would end the program. remove_all
  // runs even when the walk stopped early.
  std::error_code ec;
  // Folders made read-only by a test must be removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(FPath, ec);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : FSaved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::Set(const std::string& name, const std::optional<std::string>& value) {
  // After Set("X", "1") and Set("X", "2") the value from before the first call is still the one
  // kept.
  if (FSaved.find(name) == FSaved.end()) {
    const char* old = std::getenv(name.c_str());
    FSaved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

}  // namespace vesmer::test

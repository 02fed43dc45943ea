/*
 * Tests how the memory limit is worked out from control groups, and that the usable memory fits
 * the real machine. Each limit case supplies the text of the process's group list and a small
 * folder tree in place of the mount, so its result does not depend on where the tests run.
 */
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/sysinfo.h"
#include "tests/support/tempdir.h"

namespace vesmer::platform {
namespace {

// A control group file system laid out in a temporary folder: each file
// (relative to the mount) with its text.
struct TCgroupCase {
  const char* Name;
  const char* SelfCgroup;
  std::map<std::string, std::string> Files;
  // Zero stands for no limit found, be it that the files say max, do not parse or belong to
  // another controller.
  size_t Expected;
};

TEST(CgroupMemoryLimit, TheLowestLimitOnTheWayFromTheProcesssGroupToTheRoot) {
  // In the unlimited leaf case the leaf's huge number is no real limit, its parent p gives 2000,
  // and the 10 under pids is passed over because that is not the memory controller.
  const TCgroupCase cases[] = {
      {"v2, the group's own", "0::/system.slice/vesrest.service\n",
       {{"system.slice/vesrest.service/memory.max", "1000\n"}, {"system.slice/memory.max", "max\n"}}, 1000},
      {"v2, a parent's lower", "0::/a/b\n", {{"a/b/memory.max", "5000\n"}, {"a/memory.max", "3000\n"}}, 3000},
      {"v2, none set", "0::/a/b\n", {{"a/b/memory.max", "max\n"}, {"a/memory.max", "max\n"}}, 0},
      {"v2, the group not visible, the root's", "0::/gone/away\n", {{"memory.max", "4000\n"}}, 4000},
      {"v1, unlimited leaf, limited parent", "9:pids:/x\n4:memory:/p/q\n0::/\n",
       {{"memory/p/q/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/p/memory.limit_in_bytes", "2000\n"},
        {"pids/x/memory.limit_in_bytes", "10\n"}},
       2000},
      {"v1, memory among other controllers", "5:cpu,memory:/x\n", {{"memory/x/memory.limit_in_bytes", "6000\n"}},
       6000},
      {"v1 and v2 both, the lower", "4:memory:/p\n0::/u\n",
       {{"memory/p/memory.limit_in_bytes", "7000\n"}, {"u/memory.max", "6500\n"}}, 6500},
      {"a line of another controller only", "3:cpuset:/c\n", {{"cpuset/c/memory.limit_in_bytes", "1\n"}}, 0},
      {"unreadable text", "0::/a\n", {{"a/memory.max", "12abc\n"}}, 0},
      {"no lines", "", {{"memory.max", "100\n"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new folder for each case keeps the files of one from limiting the next.
    test::TempDir mount;
    for (const auto& [file, text] : c.Files) {
      std::filesystem::create_directories(std::filesystem::path(mount / file).parent_path());
      test::WriteFile(mount / file, text);
    }
    EXPECT_EQ(CgroupMemoryLimit(c.SelfCgroup, mount.Path()), c.Expected);
  }
}

TEST(UsableMemory, NoMoreThanTheMachineHas) {
  const size_t machine = static_cast<size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t usable = UsableMemory();
  // Zero means no limit in CgroupMemoryLimit, but as usable memory it would mean none at all.
  EXPECT_GT(usable, 0u);
  EXPECT_LE(usable, machine);
}

}  // namespace
}  // namespace vesmer::platform

/*
 * Checks the helpers that find folders, join paths, create directories, test for files and read
 * the version. Environment changes go through a guard object and files through a temporary folder,
 * both local to one test. The version test depends on process state, since the application version
 * changes once it is initialised.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "framework/appversion.h"
#include "platform/folders.h"
#include "platform/version.h"
#include "tests/support/tempdir.h"

namespace vesmer::platform {
namespace {

TEST(KnownFolder, SetEmptyAndUnsetVariables) {
  test::EnvGuard env;
  env.Set("LOCALAPPDATA", "/data/local");
  EXPECT_EQ(KnownFolder(kLocalAppData), "/data/local");
  // An empty value counts as unset: the caller gets no value instead of an empty path.
  env.Set("LOCALAPPDATA", "");
  EXPECT_FALSE(KnownFolder(kLocalAppData).has_value());
  env.Set("LOCALAPPDATA", std::nullopt);
  EXPECT_FALSE(KnownFolder(kLocalAppData).has_value());
  // Names are the Windows spellings; Linux environment names have letter case.
  env.Set("ProgramData", "/pd");
  env.Set("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(KnownFolder(kProgramData), "/pd");
}

TEST(ExecutablePath, NamesThisTestProgram) {
  std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  // The binary must be built under this name, or this check and the last one fail.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_tests");
  std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir + "platform_tests", path);
}

TEST(JoinPath, OneSlashBetweenPieces) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(MakeDirs, CreatesParentsAndFailsOnAFile) {
  test::TempDir tmp;
  EXPECT_TRUE(MakeDirs(tmp / "x/y/z"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MakeDirs(tmp / "x/y/z"));  // already there
  test::WriteFile(tmp / "file", "x");
  EXPECT_FALSE(MakeDirs(tmp / "file"));
  // A regular file in the middle of a path cannot hold a folder, just as one at its end does not
  // count as already there.
  EXPECT_FALSE(MakeDirs(tmp / "file/sub"));
}

TEST(FileExists, FollowsLinksAndRefusesFolders) {
  test::TempDir tmp;
  test::WriteFile(tmp / "a.ini", "");
  ASSERT_EQ(::symlink((tmp / "a.ini").c_str(), (tmp / "link.ini").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "missing").c_str(), (tmp / "dangling.ini").c_str()), 0);
  EXPECT_TRUE(FileExists(tmp / "a.ini"));
  EXPECT_TRUE(FileExists(tmp / "link.ini"));
  EXPECT_FALSE(FileExists(tmp / "dangling.ini"));
  EXPECT_FALSE(FileExists(tmp.Path()));
  EXPECT_FALSE(FileExists(""));
}

TEST(Version, CompiledInAndRules) {
  auto v = ReadVersionResource();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, VESMER_TEST_VERSION);
  EXPECT_EQ(framework::VersionFromResource(std::string("3.2.1.29")), "3.2.1.29");
  EXPECT_EQ(framework::VersionFromResource(std::string()), "0.0.0.0");
  EXPECT_EQ(framework::VersionFromResource(std::nullopt), "Error reading version");
  // This has to come before InitAppVersion in the process; once that has been called, the N/A of
  // the uninitialised state is gone.
  EXPECT_EQ(framework::AppVersion(), "N/A");
  framework::InitAppVersion();
  EXPECT_EQ(framework::AppVersion(), VESMER_TEST_VERSION);
}

}  // namespace
}  // namespace vesmer::platform

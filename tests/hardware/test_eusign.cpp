// The signature library binding, against the test double built beside this
// test ("libEUSignCP.so" in VESTEST_EUSIGN_DOUBLE_DIR, and a copy lacking one
// function in VESTEST_EUSIGN_INCOMPLETE_DIR).

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/eusign.h"
#include "tests/support/tempdir.h"

using namespace vesmer::hardware;
using vesmer::test::EnvGuard;
using vesmer::test::ReadFile;
using vesmer::test::TempDir;
using vesmer::test::WriteFile;

namespace {

// Ends with "/": the loader joins folder and file name without adding a separator.
const std::string kDoubleDir = VESTEST_EUSIGN_DOUBLE_DIR;
const std::string kIncompleteDir = VESTEST_EUSIGN_INCOMPLETE_DIR;

// Cuts the last character without looking at it, so it fits only a path known to end with the
// separator.
std::string WithoutTrailingSlash(const std::string& folder) { return folder.substr(0, folder.size() - 1); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline does not add an empty line: "a\nb\n" gives two entries, and empty text gives
  // none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends standard output to a file for a scope and gives back what was written.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : FPath(path) {
    // Text still in the stdio buffer belongs to the old output and would otherwise land in the
    // file.
    std::fflush(stdout);
    // Keeps a second descriptor for the real output, as the dup2 below replaces the standard one.
    FSaved = ::dup(STDOUT_FILENO);
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
  }
  ~StdoutCapture() { Restore(); }
  std::string Finish() {
    // Restoring comes first because it flushes what is still buffered into the file; read earlier,
    // the text could be incomplete. The destructor then finds nothing to do.
    Restore();
    return ReadFile(FPath);
  }

 private:
  void Restore() {
    if (FSaved < 0) return;
    // Flushed while the descriptor still points to the file, before the old output is put back.
    std::fflush(stdout);
    ::dup2(FSaved, STDOUT_FILENO);
    ::close(FSaved);
    // Marks the output as restored, so a second call does not close a descriptor number that may
    // by then belong to something else.
    FSaved = -1;
  }
  std::string FPath;
  int FSaved = -1;
};

// True only if each listed pointer is set. A function added to the table has to be added here too,
// or a missing one would go unnoticed.
bool TableComplete(const TEUSignInterface& eu) {
  return eu.EUInitialize && eu.EUIsInitialized && eu.EUFinalize && eu.EUGetFileStoreSettings &&
         eu.EUSetFileStoreSettings && eu.EUReadPrivateKeyFile && eu.EUFreeCertOwnerInfo && eu.EUEnumOwnCertificates &&
         eu.EUFreeCertificateInfoEx && eu.EUSignDataInternal && eu.EUFreeMemory && eu.EUGetErrorDesc &&
         eu.EUResetPrivateKey && eu.EUGetJKSPrivateKeyFile;
}

class EUSignLoaderTest : public ::testing::Test {
 protected:
  // The loaded library is shared by the whole process, so it is unloaded after each test;
  // otherwise the next one would get the earlier library whatever folder it names.
  void TearDown() override { UnloadEUSignLibrary(); }
  TempDir FTemp;
};

}  // namespace

TEST_F(EUSignLoaderTest, LoadsFromFolderEndingWithSeparator) {
  EXPECT_EQ(GetEUSignInterface(), nullptr);
  StdoutCapture capture(FTemp / "stdout");
  ASSERT_TRUE(LoadEUSignLibrary(kDoubleDir));
  // Loaded: true at once, whatever the folder.
  EXPECT_TRUE(LoadEUSignLibrary("/no/such/folder/"));
  // A successful load prints nothing, and neither does the repeated call with a folder that does
  // not exist, since no second attempt is made.
  EXPECT_EQ(capture.Finish(), "");

  TEUSignInterface* eu = GetEUSignInterface();
  ASSERT_NE(eu, nullptr);
  EXPECT_TRUE(TableComplete(*eu));
  // Calls through the table, which shows that the pointer leads to the double and is not merely
  // set.
  EXPECT_STREQ(eu->EUGetErrorDesc(5), "error 5");

  UnloadEUSignLibrary();
  // The table goes away with the library, so callers have to ask for it again after an unload.
  EXPECT_EQ(GetEUSignInterface(), nullptr);
  UnloadEUSignLibrary();  // not loaded: nothing to do
  ASSERT_TRUE(LoadEUSignLibrary(kDoubleDir));
  EXPECT_NE(GetEUSignInterface(), nullptr);
}

TEST_F(EUSignLoaderTest, NeitherAttemptFindsTheLibrary) {
  StdoutCapture capture(FTemp / "stdout");
  EXPECT_FALSE(LoadEUSignLibrary(FTemp.Path() + "/"));
  std::vector<std::string> lines = Lines(capture.Finish());
  // Two attempts with two lines each: the full path first, then the bare name. An assertion,
  // because the indexes below need all four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "LoadLibrary failed for: " + FTemp.Path() + "/libEUSignCP.so");
  // rfind with position 0 is a test for the beginning; what follows is the dynamic loader's own
  // wording, which differs between systems.
  EXPECT_EQ(lines[1].rfind("Error: " + FTemp.Path() + "/libEUSignCP.so: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "LoadLibrary failed fallback for: libEUSignCP.so");
  EXPECT_EQ(lines[3].rfind("Error: libEUSignCP.so: ", 0), 0u) << lines[3];
  EXPECT_EQ(GetEUSignInterface(), nullptr);
}

// The bare name goes through the dynamic loader's search, which reads
// LD_LIBRARY_PATH only when a process starts: the load runs in a child that
// re-executes this test program with the variable set, and sends its
// standard output to its standard error, where the parent reads it.
TEST(EUSignLoaderDeathTest, FolderWithoutSeparatorFallsBackToBareName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = WithoutTrailingSlash(kDoubleDir);
  EnvGuard env;
  // Set before the child is started, so that the child inherits it.
  env.Set("LD_LIBRARY_PATH", folder);
  // Without the separator the names run together, so for a folder "/x/dir" the first attempt looks
  // for "/x/dirlibEUSignCP.so" and fails.
  const std::string firstPath = folder + "libEUSignCP.so";
  // The child exits with 0 only if the load succeeded and the table answers like the double. The
  // output must show the failed first path but no "fallback" line, as that is printed only when
  // the second attempt fails too.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        bool loaded = LoadEUSignLibrary(folder);
        TEUSignInterface* eu = GetEUSignInterface();
        bool fromDouble = eu && TableComplete(*eu) && std::string(eu->EUGetErrorDesc(24)) == "error 24";
        std::fflush(stdout);
        std::exit(loaded && fromDouble ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::StartsWith("LoadLibrary failed for: " + firstPath + "\nError: " + firstPath + ": "),
                       ::testing::Not(::testing::HasSubstr("fallback"))));
}

// A library is taken whole or not at all: one absent function leaves no table behind.
TEST_F(EUSignLoaderTest, LibraryMissingAFunctionIsRefusedAndALaterCallRetries) {
  StdoutCapture capture(FTemp / "stdout");
  EXPECT_FALSE(LoadEUSignLibrary(kIncompleteDir));
  EXPECT_EQ(GetEUSignInterface(), nullptr);
  EXPECT_FALSE(LoadEUSignLibrary(kIncompleteDir));  // tried again, refused again
  EXPECT_EQ(capture.Finish(), "");  // the file loaded; only a function was missing

  // A refusal is not remembered, so a complete library loads afterwards in the same process.
  ASSERT_TRUE(LoadEUSignLibrary(kDoubleDir));
  TEUSignInterface* eu = GetEUSignInterface();
  ASSERT_NE(eu, nullptr);
  EXPECT_TRUE(TableComplete(*eu));
}

namespace {

// One key file and what each call is expected to return with it. Fields that describe a success
// are left empty where the matching code is not 0.
struct TKeyCase {
  const char* Name;
  std::optional<std::string> KeyFile;  // nothing: no such file
  const char* Password;
  uint32_t ReadCode;
  const char* OwnerCN;  // after a successful read
  uint32_t EnumCode;
  TEUSystemTime KeyEnd;  // year, month, day-of-week, day, hour, minute; when EnumCode is 0
  uint32_t SignCode;
  const char* Signature;  // Base64, when SignCode is 0
};

// Data with a zero byte inside: the length counts, not the terminator.
const std::string kData("receipt\0\1", 9);

// Together the rows show that the calls fail independently: a key without an expiry still signs
// though enumeration gives 51, and a key with an expiry may refuse to sign. "Secret" against
// "secret" shows that the password is case-sensitive; with no key read, signing gives 19. The
// impossible date comes back number for number, unchecked.
const TKeyCase kKeyCases[] = {
    {"full key", "password=secret\ncn=Test Register\nexpires=2031-05-06 07:08\n", "secret", 0, "Test Register", 0,
     {2031, 5, 0, 6, 7, 8, 0, 0}, 0, "U0lHTkVEOlRlc3QgUmVnaXN0ZXIKcmVjZWlwdAAB"},
    {"no such date, passed on", "cn=Кас 1\r\npassword=p\r\nexpires=2030-02-30 25:61\r\n", "p", 0, "Кас 1", 0,
     {2030, 2, 0, 30, 25, 61, 0, 0}, 0, "U0lHTkVEOtCa0LDRgSAxCnJlY2VpcHQAAQ=="},
    {"no expiry", "password=x\ncn=Plain\n", "x", 0, "Plain", 51, {}, 0, "U0lZEiMZAfJcLRynMpDqQ1VijPYWST=="},
    {"signing refused", "password=x\ncn=Plain\nexpires=2031-01-01 00:00\nsign_error=35\n", "x", 0, "Plain", 0,
     {2031, 1, 0, 1, 0, 0, 0, 0}, 35, nullptr},
    {"wrong password", "password=secret\ncn=Test Register\n", "Secret", 24, nullptr, 51, {}, 19, nullptr},
    {"no key file", std::nullopt, "secret", 19, nullptr, 51, {}, 19, nullptr},
};

}  // namespace

TEST_F(EUSignLoaderTest, DoubleFollowsItsContract) {
  EnvGuard env;
  const std::string logFile = FTemp / "eu.log";
  env.Set("VESTEST_EU_LOG", logFile);
  ASSERT_TRUE(LoadEUSignLibrary(kDoubleDir));
  // Valid until TearDown unloads the library.
  TEUSignInterface& eu = *GetEUSignInterface();

  EXPECT_EQ(eu.EUInitialize(), 0u);
  EXPECT_EQ(eu.EUIsInitialized(), 1);
  EXPECT_STREQ(eu.EUGetErrorDesc(0xFFFE), "error 65534");

  for (const TKeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.Name);
    // The case name makes the path unique, so the row without a key file cannot find one left by
    // an earlier row.
    const std::string keyPath = FTemp / (std::string("key-") + c.Name + ".dat");
    if (c.KeyFile) WriteFile(keyPath, *c.KeyFile);
    // Emptied for each case, so the comparison at the end sees this case's calls alone.
    WriteFile(logFile, "");
    // The owner data is freed and the certificates are enumerated after a failed read too, so
    // these four entries are expected in each case; the rest depends on the results.
    std::vector<std::string> expectedLog = {"EUResetPrivateKey", "EUReadPrivateKeyFile " + keyPath,
                                            "EUFreeCertOwnerInfo", "EUEnumOwnCertificates"};
    // Drops the key of the previous case. Otherwise a case whose read fails would go on to sign
    // with that key.
    eu.EUResetPrivateKey();

    TEUCertOwnerInfo owner{};
    EXPECT_EQ(eu.EUReadPrivateKeyFile(keyPath.c_str(), c.Password, &owner), c.ReadCode);
    if (c.ReadCode == 0) {
      EXPECT_EQ(owner.IsFilled, 1);
      ASSERT_NE(owner.SubjectCN, nullptr);
      EXPECT_STREQ(owner.SubjectCN, c.OwnerCN);
    } else {
      EXPECT_EQ(owner.IsFilled, 0);
    }
    // Called whether or not the read filled the structure, and it clears the name pointer, so no
    // dangling pointer is left.
    eu.EUFreeCertOwnerInfo(&owner);
    EXPECT_EQ(owner.SubjectCN, nullptr);

    TEUCertificateInfoEx* info = nullptr;
    EXPECT_EQ(eu.EUEnumOwnCertificates(0, &info), c.EnumCode);
    if (c.EnumCode == 0) {
      ASSERT_NE(info, nullptr);
      // A reference into the library's structure, so the comparisons have to come before
      // EUFreeCertificateInfoEx.
      const TEUSystemTime& end = info->PrivateKeyEndTime;
      EXPECT_EQ(info->PrivateKeyTimesAvailable, 1);
      EXPECT_EQ(end.Year, c.KeyEnd.Year);
      EXPECT_EQ(end.Month, c.KeyEnd.Month);
      EXPECT_EQ(end.Day, c.KeyEnd.Day);
      EXPECT_EQ(end.Hour, c.KeyEnd.Hour);
      EXPECT_EQ(end.Minute, c.KeyEnd.Minute);
      eu.EUFreeCertificateInfoEx(info);
      expectedLog.push_back("EUFreeCertificateInfoEx");
    } else {
      EXPECT_EQ(info, nullptr);
    }

    char* base64 = nullptr;
    // Asks for Base64 text only; the two null arguments are the raw form, which is tried further
    // down.
    EXPECT_EQ(eu.EUSignDataInternal(1, reinterpret_cast<const uint8_t*>(kData.data()), uint32_t(kData.size()),
                                    &base64, nullptr, nullptr),
              c.SignCode);
    // The log names the key's owner only when a key is held, which shows which key a signature was
    // made with.
    expectedLog.push_back(c.ReadCode == 0 ? std::string("EUSignDataInternal ") + c.OwnerCN : "EUSignDataInternal");
    if (c.SignCode == 0) {
      ASSERT_NE(base64, nullptr);
      EXPECT_STREQ(base64, c.Signature);
      eu.EUFreeMemory(base64);
      expectedLog.push_back("EUFreeMemory");
    } else {
      EXPECT_EQ(base64, nullptr);
    }
    // The whole log is compared, so a missing, extra or reordered call fails the case.
    EXPECT_EQ(Lines(ReadFile(logFile)), expectedLog);
  }

  // A failed read keeps the key read before it.
  const std::string goodKey = FTemp / "good.dat";
  WriteFile(goodKey, "password=secret\ncn=Kept\n");
  TEUCertOwnerInfo owner{};
  ASSERT_EQ(eu.EUReadPrivateKeyFile(goodKey.c_str(), "secret", &owner), 0u);
  eu.EUFreeCertOwnerInfo(&owner);
  // Two kinds of failure follow the good read, a wrong password and an absent file. The signature
  // below still carries the name "Kept", so neither replaced the key.
  EXPECT_EQ(eu.EUReadPrivateKeyFile(goodKey.c_str(), "wrong", &owner), 24u);
  EXPECT_EQ(eu.EUReadPrivateKeyFile((FTemp / "absent.dat").c_str(), "secret", &owner), 19u);
  eu.EUFreeCertOwnerInfo(&owner);
  WriteFile(logFile, "");
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  // The opposite request to the one in the loop: no Base64, but raw bytes with their length.
  ASSERT_EQ(eu.EUSignDataInternal(1, reinterpret_cast<const uint8_t*>("x"), 1, nullptr, &bytes, &length), 0u);
  // Built from the length, since raw signature bytes need not end with a zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), "SIGNED:Kept\nx");
  eu.EUFreeMemory(bytes);
  EXPECT_EQ(Lines(ReadFile(logFile)), (std::vector<std::string>{"EUSignDataInternal Kept", "EUFreeMemory"}));

  // The certificate file store: an existing folder or none; the settings
  // come back as they were set.
  int32_t s[7] = {};
  std::vector<char> folder(kEUFileStorePathSize, '\0');
  ASSERT_EQ(eu.EUGetFileStoreSettings(folder.data(), &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]), 0u);
  // A folder that does not exist is refused with 49.
  EXPECT_EQ(eu.EUSetFileStoreSettings((FTemp / "no-such-folder").c_str(), 1, 2, 3, 4, 5, 6, 7), 49u);
  EXPECT_EQ(eu.EUSetFileStoreSettings("", s[0], s[1], s[2], s[3], s[4], s[5], s[6]), 0u);
  EXPECT_EQ(eu.EUSetFileStoreSettings(FTemp.Path().c_str(), 1, 2, 3, 4, 5, 6, 7), 0u);
  // Cleared so that the path compared below can only come from the second read.
  std::fill(folder.begin(), folder.end(), '\0');
  ASSERT_EQ(eu.EUGetFileStoreSettings(folder.data(), &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]), 0u);
  EXPECT_EQ(std::string(folder.data()), FTemp.Path());
  // Seven different values, so two settings swapped on the way in or out would show.
  EXPECT_EQ(std::vector<int32_t>(s, s + 7), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(eu.EUSetFileStoreSettings("", 1, 2, 3, 4, 5, 6, 7), 0u);

  // The key container hands out its key file.
  uint8_t* keyFile = nullptr;
  uint32_t keyFileLength = 0;
  // The returned buffer belongs to the library and goes back through EUFreeMemory, like a
  // signature.
  ASSERT_EQ(eu.EUGetJKSPrivateKeyFile(reinterpret_cast<const uint8_t*>("jks"), 3, 0, &keyFile, &keyFileLength), 0u);
  EXPECT_EQ(keyFileLength, 3u);
  eu.EUFreeMemory(keyFile);

  eu.EUResetPrivateKey();
  char* base64 = nullptr;
  // After a reset, signing gives 19, the same code as in the cases where no key was ever read.
  EXPECT_EQ(eu.EUSignDataInternal(1, reinterpret_cast<const uint8_t*>("x"), 1, &base64, nullptr, nullptr), 19u);
  eu.EUFinalize();
  EXPECT_EQ(eu.EUIsInitialized(), 0);
}

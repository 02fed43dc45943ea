/*
 * Follows an upgrade of the running service through its stages: the header and digest checks, the
 * trial run of the new program, the shell script that swaps the files once the old process has
 * ended, and the refusals over HTTP. Trial runs use small helper programs that lie beside this
 * test executable, each with its own way of answering. The HTTP tests run the API server inside
 * this process, so an upload would be stored next to the test executable itself. Their uploads are
 * all refused, and each refusal has to leave no file behind.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/baseconfig.h"
#include "framework/upgrade.h"
#include "platform/folders.h"
#include "platform/platforminfo.h"
#include "tests/support/httpclient.h"
#include "tests/support/keyapi.h"
#include "tests/support/tempdir.h"

namespace vesmer::framework {
namespace {

using json = nlohmann::ordered_json;

std::string Helper(int mode) { return platform::ExecutableDir() + "upgrade_helper_" + std::to_string(mode); }

// ---- header check ---------------------------------------------------------------

std::string ElfHeader(unsigned char cls, unsigned char data, unsigned type, unsigned machine) {
  // 64 bytes is the whole ELF64 header; fields not set below stay zero.
  std::string h(64, '\0');
  h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = static_cast<char>(cls), h[5] = static_cast<char>(data);
  // Type and machine are two-byte fields, low byte first: machine 183 becomes B7 00.
  h[16] = static_cast<char>(type & 0xFF), h[17] = static_cast<char>(type >> 8);
  h[18] = static_cast<char>(machine & 0xFF), h[19] = static_cast<char>(machine >> 8);
  return h;
}

// The "short" case is one byte less than a full header. The "windows" and "script" texts are
// padded past 64 bytes, so they are refused for their first bytes and not for their length.
TEST(UpgradeHeader, OnlyElf64X8664Passes) {
  struct Case {
    const char* Name;
    std::string Bytes;
    bool Ok;
  } cases[] = {
      {"thisProgram", test::ReadFile(platform::ExecutablePath()).substr(0, 4096), true},
      {"executable", ElfHeader(2, 1, 2, 62), true},
      {"pie", ElfHeader(2, 1, 3, 62), true},
      {"elf32", ElfHeader(1, 1, 2, 3), false},
      {"bigEndian", ElfHeader(2, 2, 2, 62), false},
      {"aarch64", ElfHeader(2, 1, 3, 183), false},
      {"objectFile", ElfHeader(2, 1, 1, 62), false},
      {"short", ElfHeader(2, 1, 2, 62).substr(0, 63), false},
      {"windows", std::string("MZ") + std::string(200, '\0'), false},
      {"empty", "", false},
      {"script", "#!/bin/sh\necho 1.0\n" + std::string(64, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsELF64(c.Bytes), c.Ok) << c.Name;
}

TEST(UpgradeDigest, Md5Vectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  std::string big(20000, 'a');  // several 8192-byte reads
  EXPECT_EQ(Md5Hex(big), Md5Hex(std::string(big)));
  EXPECT_EQ(Md5Hex(big).size(), 32u);
}

// ---- test run -------------------------------------------------------------------

TEST(UpgradeTestRun, OnlyAProgramThatAnswersPasses) {
  // To pass, a program must exit with 0 and print something, within the limits of time and output.
  // The output comes back untrimmed, its newline included.
  auto good = platform::TestExecutable(Helper(1));
  EXPECT_TRUE(good.Passed) << good.Reason;
  EXPECT_EQ(good.Output, "9.9.9.9\n");
  EXPECT_FALSE(platform::TestExecutable(Helper(2)).Passed) << "exit code 1";
  EXPECT_FALSE(platform::TestExecutable(Helper(3)).Passed) << "prints nothing";
  EXPECT_FALSE(platform::TestExecutable("/nonexistent/program").Passed);
  // One clock covers the hanging and the flooding program. The flood is allowed 10 s, so ending
  // within 8 s shows that the output limit stopped it and not the time limit.
  auto t0 = std::chrono::steady_clock::now();
  auto hang = platform::TestExecutable(Helper(4), std::chrono::milliseconds(500));
  EXPECT_FALSE(hang.Passed);
  EXPECT_EQ(hang.Reason, "no answer within the time limit");
  auto flood = platform::TestExecutable(Helper(5), std::chrono::seconds(10), 64 * 1024);
  EXPECT_FALSE(flood.Passed);
  EXPECT_EQ(flood.Reason, "too much output");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

// ---- the swap script ---------------------------------------------------------------

class UpgradeScript : public testing::Test {
 protected:
  // Runs the script to its end in the temp folder.
  int Run(const TUpgradeScript& s) {
    test::WriteFile(tmp / "upgrade.sh", UpgradeScriptText(s));
    std::string cmd = "/bin/sh " + (tmp / "upgrade.sh");
    // This is the wait status, not the exit code: exit code 1 comes back as 256 on Linux. The
    // tests therefore compare it only with zero.
    return std::system(cmd.c_str());
  }
  // With one-second pauses, 20 tries give the old process about 20 s to end. The restart command
  // appends a line, so a second start would show as a second line.
  TUpgradeScript Script(int pid) {
    TUpgradeScript s;
    s.ExecutableName = "svc";
    s.NewName = "svc_new";
    s.ServicePid = pid;
    s.RestartCommand = "echo started >> restarted.txt";
    s.InitialWait = 0;
    s.StopTries = 20;
    s.SwapTries = 2;
    s.PauseSeconds = 1;
    return s;
  }
  test::TempDir tmp;
};

TEST_F(UpgradeScript, SwapsOnceTheServiceHasEnded) {
  test::WriteFile(tmp / "svc", "old");
  test::WriteFile(tmp / "svc_new", "new");
  pid_t service = ::fork();
  // The child leaves through _exit, so it neither goes on with the tests nor runs the exit
  // handlers it inherited.
  if (service == 0) {
    ::sleep(2);
    ::_exit(0);
  }
  // An ended child stays a zombie until it is waited for, and kill -0 still succeeds on a zombie.
  // Run blocks this thread, so another one has to reap the child, or the script would use up its
  // tries.
  std::thread reaper([service] { ::waitpid(service, nullptr, 0); });
  EXPECT_EQ(Run(Script(service)), 0);
  reaper.join();
  EXPECT_EQ(test::ReadFile(tmp / "svc"), "new");
  EXPECT_FALSE(platform::FileExists(tmp / "svc_new"));
  EXPECT_EQ(test::ReadFile(tmp / "restarted.txt"), "started\n");
  EXPECT_FALSE(platform::FileExists(tmp / "upgrade.sh")) << "the script deletes itself";
}

TEST_F(UpgradeScript, WithoutTheNewFileTheOldOneStaysAndStarts) {
  test::WriteFile(tmp / "svc", "old");
  // The process number stands for a service that has already ended. Even with nothing to swap in,
  // the script must start the old program again, or a failed upgrade would leave the service down.
  EXPECT_EQ(Run(Script(999999)), 0);
  EXPECT_EQ(test::ReadFile(tmp / "svc"), "old");
  EXPECT_EQ(test::ReadFile(tmp / "restarted.txt"), "started\n");
}

TEST_F(UpgradeScript, GivesUpWhenTheServiceNeverEnds) {
  test::WriteFile(tmp / "svc", "old");
  test::WriteFile(tmp / "svc_new", "new");
  TUpgradeScript s = Script(static_cast<int>(::getpid()));  // this test never ends while it runs
  // Two tries end the wait after about two seconds instead of 20.
  s.StopTries = 2;
  EXPECT_NE(Run(s), 0);
  EXPECT_EQ(test::ReadFile(tmp / "svc"), "old") << "the running executable is left alone";
  // The old process still runs here, so a restart would put a second instance beside it.
  EXPECT_FALSE(platform::FileExists(tmp / "restarted.txt"));
}

TEST(UpgradeScriptText, QuotesNames) {
  TUpgradeScript s;
  s.ExecutableName = "my svc's";
  s.NewName = "my svc's_new";
  s.ServicePid = 42;
  s.RestartCommand = "true";
  std::string text = UpgradeScriptText(s);
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds \'
  // and opens it again: svc's becomes 'svc'\''s'.
  EXPECT_NE(text.find("mv -f 'my svc'\\''s_new' 'my svc'\\''s'"), std::string::npos) << text;
  // The space after 42 keeps a longer number such as 420 from matching.
  EXPECT_NE(text.find("kill -0 42 "), std::string::npos);
  // The last match must reach exactly to the end of the text: the restart comes first, then the
  // script's removal of itself, with nothing after.
  EXPECT_EQ(text.rfind("true\nrm -f \"$0\"\n"), text.size() - std::string("true\nrm -f \"$0\"\n").size());
}

// ---- the refusals over HTTP --------------------------------------------------------

class UpgradeRefusals : public testing::Test {
 protected:
  // The configuration is set before the server starts, and the port is used only once the server
  // listens. A failed ASSERT here skips the test body.
  void SetUp() override {
    test::UseTestConfig();
    api = std::make_unique<test::TKeyAuthApi>(nullptr);
    api->Start();
    ASSERT_TRUE(api->WaitUntilListening(std::chrono::seconds(5)));
  }
  // The server is stopped and waited for before its configuration is taken away. The removal
  // clears what a failed test left; its result is ignored, as the file is normally absent.
  void TearDown() override {
    api->StopServer();
    api->WaitFor();
    SetGConfig(nullptr);
    std::remove(NewFile().c_str());
  }
  static std::string NewFile() { return platform::ExecutablePath() + "_new"; }
  test::HttpReply Upload(const std::vector<test::MultipartPart>& parts, const std::string& key = "good") {
    std::string type;
    // MultipartBody also fills in the content type with the boundary it chose, so it has to run
    // before the headers are built.
    std::string body = test::MultipartBody(parts, type);
    return test::HttpRequest(api->ListeningPort(), "POST", "/api/admin/upgrade",
                             {{"X-API-KEY", key}, {"Content-Type", type}}, body);
  }
  std::unique_ptr<test::TKeyAuthApi> api;
};

// Each case breaks one requirement. The executable they share would also fail its trial run, so
// the earlier messages show that the trial comes after the other checks. In "notElf" the digest
// matches the bytes, which leaves the header as the reason.
TEST_F(UpgradeRefusals, EachCheckAnswersAndLeavesNothing) {
  std::string elf = test::ReadFile(Helper(2));  // a real executable that fails its test run
  std::string md5 = Md5Hex(elf);
  // Neither the digest nor the platform name depends on letter case: the last case sends both with
  // changed case and still gets as far as the trial run.
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::MultipartPart file{"file", "vesrest", "application/octet-stream", elf};
  struct Case {
    const char* Name;
    std::vector<test::MultipartPart> Parts;
    int Status;
    const char* Body;
  } cases[] = {
      {"noFile", {{"platform", "", "", "linux-x86_64"}, {"md5", "", "", md5}}, 422, R"({"error":"No file uploaded"})"},
      {"noPlatform", {file, {"md5", "", "", md5}}, 422, R"({"error":"Platform not specified"})"},
      {"otherPlatform", {file, {"platform", "", "", "windows-x86_64"}, {"md5", "", "", md5}}, 422,
       R"({"error":"Platform mismatch","expected":"linux-x86_64"})"},
      {"noMd5", {file, {"platform", "", "", "Linux-X86_64"}}, 422, R"({"error":"MD5 hash missing"})"},
      {"wrongMd5", {file, {"platform", "", "", "linux-x86_64"}, {"md5", "", "", Md5Hex("x")}}, 422,
       R"({"error":"MD5 mismatch"})"},
      {"notElf",
       {{"file", "x", "", "MZ not an executable"}, {"platform", "", "", "linux-x86_64"},
        {"md5", "", "", Md5Hex("MZ not an executable")}},
       422, R"({"error":"Binary is not for platform linux-x86_64"})"},
      {"failsTestRun", {file, {"platform", "", "", "LINUX-x86_64"}, {"md5", "", "", upper}}, 422,
       R"({"error":"Binary failed version check"})"},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.Parts);
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    EXPECT_EQ(r.Body, c.Body) << c.Name;
    EXPECT_FALSE(platform::FileExists(NewFile())) << c.Name;
  }
  EXPECT_FALSE(platform::FileExists(platform::ExecutableDir() + "upgrade.sh"));
}

TEST_F(UpgradeRefusals, OnlyAdministrators) {
  // This helper passes its trial run and the digest is right, so the key's role is left as the
  // reason to refuse.
  std::string elf = test::ReadFile(Helper(1));
  auto r = Upload({{"file", "x", "", elf}, {"platform", "", "", "linux-x86_64"}, {"md5", "", "", Md5Hex(elf)}},
                  "user");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body, R"({"error":"Forbidden"})");
  EXPECT_FALSE(platform::FileExists(NewFile()));
}

TEST_F(UpgradeRefusals, OneUpgradeAtATime) {
  std::string slow = test::ReadFile(Helper(6));
  std::vector<test::MultipartPart> parts{
      {"file", "x", "", slow}, {"platform", "", "", "linux-x86_64"}, {"md5", "", "", Md5Hex(slow)}};
  auto first = std::async(std::launch::async, [&] { return Upload(parts); });
  // The helper sleeps 2 s before it fails, so a second upload after 700 ms falls within the first
  // one's trial run.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the first is in its test run now
  auto second = Upload(parts);
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Body, R"({"error":"Upgrade already in progress"})");
  // get() waits until the first upload has been answered, so the third no longer overlaps it and
  // is refused for its own failed trial run, not with 409.
  EXPECT_EQ(first.get().Status, 422);
  EXPECT_EQ(Upload(parts).Status, 422) << "a refused upgrade lets the next one through";
}

}  // namespace
}  // namespace vesmer::framework

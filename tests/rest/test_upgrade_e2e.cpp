// A running vesrest replaces itself with a newer build and comes back.
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/upgrade.h"
#include "platform/folders.h"
#include "tests/support/httpclient.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::json;

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed before returning so that the service can bind the same number.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// An answer other than 200 gives an empty string, which the polling loops take as "not ready yet".
// The key must match the apikey written to the ini file.
std::string StatusVersion(uint16_t port) {
  auto r = test::HttpRequest(port, "GET", "/api/status", {{"X-API-KEY", "upgrade-key"}});
  if (r.Status != 200) return {};
  return json::parse(r.Body, nullptr, false).value("version", "");
}

TEST(VesrestUpgrade, ComesBackWithTheNewVersion) {
  test::TestDatabase db({"schema.sql"}, "upgrade");
  test::TempDir tmp;
  platform::MakeDirs(tmp / "bin");
  platform::MakeDirs(tmp / "Vesmer");
  std::string exe = tmp / "bin/vesrest";
  // The service runs from a copy because the upgrade overwrites its own executable.
  test::WriteFile(exe, test::ReadFile(VESREST_PATH));
  ::chmod(exe.c_str(), 0755);
  uint16_t port = FreePort();
  test::WriteFile(tmp / "Vesmer/vesrest.ini", "[main]\nport=" + std::to_string(port) +
                                                  "\napikey=upgrade-key\nwhitelist=127.0.0.1\nlogfile=" +
                                                  (tmp / "vesrest.log") + "\n[database]\ndsn=" + db.Dsn() +
                                                  "\nuser=" + db.Env().User + "\npassword=" + db.Env().Password +
                                                  "\n");
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("LOCALAPPDATA", tmp.Path().c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("ProgramData");
    // A signal mask survives both fork and exec, so a SIGTERM blocked in the test runner would
    // stay blocked in the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(exe.c_str(), exe.c_str(), "--run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string version;
  // Allows about 10 s of waiting (100 tries, 100 ms apart) and ends at the first non-empty
  // version.
  for (int i = 0; i < 100 && version.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    version = StatusVersion(port);
  }
  ASSERT_EQ(version, VESREST_VERSION);

  std::string next = test::ReadFile(VESREST_NEXT_PATH);
  std::string type;
  // MultipartBody fills type, which has to go out as the Content-Type of this same body. The md5
  // is taken over the exact bytes sent as binary.
  std::string body = test::MultipartBody({{"binary", "vesrest", "application/octet-stream", next},
                                          {"platform", "", "", "linux-x86_64"},
                                          {"md5", "", "", framework::Md5Hex(next)}},
                                         type);
  auto r = test::HttpRequest(port, "POST", "/api/admin/upgrade",
                             {{"X-API-KEY", "upgrade-key"}, {"Content-Type", type}}, body);
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, R"({"status":"ok", "message":"Upgrade initiated"})");

  // The old process stops in order...
  int status = -1;
  // waitpid returns 0 while the child runs, so this waits up to 15 s. On a timeout status keeps
  // -1, whose low seven bits are all set, so WIFEXITED is false and the assertion fails.
  for (int i = 0; i < 300 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WIFEXITED(status)) << "the service did not stop after the upgrade";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // ...and the script starts the new build in its place.
  for (int i = 0; i < 300 && version != "99.0.0.1"; ++i) {
    // version still holds the old number at first and turns empty while nothing answers with 200,
    // so the loop compares with the exact new version.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    version = StatusVersion(port);
  }
  EXPECT_EQ(version, "99.0.0.1");
  EXPECT_EQ(test::ReadFile(exe), next);
  EXPECT_FALSE(platform::FileExists(exe + "_new"));
  // The new build can answer before the script is gone, so its removal gets another 5 s.
  for (int i = 0; i < 50 && platform::FileExists(tmp / "bin/upgrade.sh"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(platform::FileExists(tmp / "bin/upgrade.sh"));

  std::string log = test::ReadFile(tmp / "vesrest.log");
  EXPECT_NE(log.find("[INFO ] Upgrade binary prepared. Batch file: " + (tmp / "bin/upgrade.sh")), std::string::npos);
  EXPECT_NE(log.find("[INFO ] Upgrade request successful, application will shut down shortly."), std::string::npos);
  // The new process is not our child: stop it by the PID it logged.
  std::regex started(R"(Daemon started, PID=(\d+))");
  int newPid = 0;
  // Both processes log to this file, so the last match wins.
  for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) newPid = std::stoi((*it)[1]);
  // These two checks must precede the kill: PID 0 would signal the test's own process group, and a
  // PID equal to child means only the old start was logged.
  ASSERT_GT(newPid, 0);
  ASSERT_NE(newPid, child);
  ::kill(newPid, SIGTERM);
  // Signal 0 delivers nothing and only tests whether the process exists, since waitpid works only
  // for children.
  for (int i = 0; i < 100 && ::kill(newPid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(::kill(newPid, 0), 0) << "the new process stops on SIGTERM";
}

}  // namespace
}  // namespace vesmer::rest

// The vesrest program as a whole: its switches, its log, how it stops, how
// it serves while its database is away, and its systemd unit.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/rest/e2e/vesrest_harness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Names of everything below a folder (empty when the folder is empty).
std::vector<std::string> FolderContents(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing: a missing folder gives an empty list,
  // and an error on the way ends the walk with what was gathered so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

// The index of the first message at or after `from` that starts with `prefix`; -1 when none.
int FindMessage(const std::vector<std::string>& messages, const std::string& prefix, int from = 0) {
  // A `from` at or past the end finds nothing and gives -1.
  for (size_t i = static_cast<size_t>(from); i < messages.size(); ++i) {
    // rfind with position 0 can match only at the start, so this tests the prefix without
    // searching the whole message.
    if (messages[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Checks that the messages hold the prefixes in this order.
void ExpectInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& prefixes,
                   const std::string& log) {
  // Each search begins one past the previous match, so one message cannot satisfy two prefixes:
  // after a match at 4 the next search starts at 5. Other messages may stand in between. The
  // ASSERT below leaves only this helper; the calling test goes on.
  int at = 0;
  for (const auto& p : prefixes) {
    int found = FindMessage(messages, p, at);
    ASSERT_GE(found, 0) << "\"" << p << "\" missing or out of order in\n" << log;
    at = found + 1;
  }
}

// The messages of a full stop, in the order they must appear. They are compared as prefixes, and
// the first one also marks where the stop begins in a log.
const std::vector<std::string> kStopLines = {
    "Stopping HTTP server from worker thread", "StopServer: sending dummy connection", "HTTP server thread shutting down",
    "Stopping DB worker thread",               "Worker thread terminated",             "Daemon worker thread destroyed",
    "Vesrest daemon stopped"};

// ---- the version switch ------------------------------------------------------------------

class VesrestVersion : public testing::Test {
 protected:
  // Runs the program with every folder it could write to pointing into an
  // empty temporary folder.
  ProgramResult Run(const std::vector<std::string>& args) {
    // The argument list carries the program's own path as its first element, so the switches under
    // test begin at the second.
    std::vector<std::string> argv{VesrestBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges env = {{"LOCALAPPDATA", dir / "local"},
                      {"APPDATA", dir / "appdata"},
                      {"ProgramData", dir / "programdata"},
                      {"VESMER_UNIT_DIR", dir / "units"}};
    return RunProgram(VesrestBinary(), argv, env, 10s);
  }
  // googletest builds a new fixture for each test, so a test starts with an empty folder, while
  // several runs within one test share it.
  TempDir dir;
};

// The version switch must win wherever it stands, also beside install, uninstall or run, and must
// end the program before any of them takes effect.
TEST_F(VesrestVersion, SwitchPrintsTheVersionAndWritesNothing) {
  // The last entry pairs an unknown spelling with the real switch: the unknown one must not get in
  // the way.
  const std::vector<std::vector<std::string>> switches = {
      {"--version"}, {"-v"}, {"--install", "--version"}, {"-i", "-v"}, {"--uninstall", "-v"},
      {"--run", "--version"}, {"-r", "x", "-v"}, {"--VERSION", "-v"}};
  std::string first;
  for (const auto& args : switches) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    ProgramResult r = Run(args);
    ASSERT_FALSE(r.TimedOut) << shown;
    EXPECT_TRUE(r.Exit.Exited) << shown << r.Exit.Describe();
    EXPECT_EQ(r.Exit.ExitCode, 0) << shown;
    EXPECT_TRUE(std::regex_match(r.Out, std::regex(R"(\d+\.\d+\.\d+\.\d+\n)"))) << shown << "printed \"" << r.Out << "\"";
    EXPECT_EQ(r.Err, "") << shown;
    // The first output becomes the reference that each later combination must repeat exactly.
    if (first.empty()) first = r.Out;
    EXPECT_EQ(r.Out, first) << shown;
    // Checked after each run because the folder is shared: a file left by one combination would
    // also fail those that follow, so the first failure reported is the one to look at.
    EXPECT_TRUE(FolderContents(dir.Path()).empty())
        << shown << "no configuration, log or unit file may appear: " << testing::PrintToString(FolderContents(dir.Path()));
  }
}

TEST_F(VesrestVersion, VersionMatchesTheStatusDocument) {
  ProgramResult r = Run({"-v"});
  ASSERT_EQ(r.Exit.ExitCode, 0);
  // The status document needs no database.
  VesrestSettings settings;
  // No database file is expected at this path, so the status reply has to come without a
  // connection.
  settings.Dsn = "127.0.0.1:/nonexistent/vesrest-version.fdb";
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(settings));
  HttpReply status = service.Get("/api/status");
  ASSERT_EQ(status.Status, 200);
  // The program ends its output with a newline and the JSON value has none, hence the one appended
  // here.
  EXPECT_EQ(json::parse(status.Body)["version"].get<std::string>() + "\n", r.Out);
  auto exit = service.Stop(SIGTERM);
  ASSERT_TRUE(exit.has_value());
}

TEST_F(VesrestVersion, CapitalSwitchIsNotTheSwitch) {
  // "--VERSION" is no switch at all: the install switch beside it installs,
  // which needs the configuration (written by default) and the log.
  ProgramResult r = Run({"--install", "--VERSION"});
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Exit.ExitCode, 0) << r.Out << r.Err;
  EXPECT_FALSE(std::regex_match(r.Out, std::regex(R"(\d+\.\d+\.\d+\.\d+\n)")));
  EXPECT_TRUE(std::filesystem::exists(dir / "local/Vesmer/vesrest.ini")) << r.Out;
  EXPECT_TRUE(std::filesystem::exists(dir / "units/vesrest.service")) << r.Out;
  // Near misses of the switch, each beside the uninstall switch. Uninstalling must go ahead with
  // exit code 0 although no unit was installed, and writing the default configuration shows that
  // the run went past the version check.
  for (const char* s : {"-V", "--Version", "version", "-version", "--version=1"}) {
    // A new folder for each spelling, so that the configuration found below was written by this
    // very run.
    TempDir other;
    EnvChanges env = {{"LOCALAPPDATA", other / "local"},
                      {"APPDATA", std::nullopt},
                      {"ProgramData", other / "programdata"},
                      {"VESMER_UNIT_DIR", other / "units"}};
    ProgramResult x = RunProgram(VesrestBinary(), {VesrestBinary(), "-u", s}, env, 10s);
    EXPECT_EQ(x.Exit.ExitCode, 0) << s;
    EXPECT_FALSE(std::regex_match(x.Out, std::regex(R"(\d+\.\d+\.\d+\.\d+\n)"))) << s << ": " << x.Out;
    EXPECT_TRUE(std::filesystem::exists(other / "local/Vesmer/vesrest.ini")) << s;
  }
}

// ---- start, stop, shutdown ---------------------------------------------------------------

class VesrestLifecycle : public testing::Test {
 protected:
  // One database serves the whole suite, because creating it for each test would be costly. Rows a
  // test inserts therefore stay for the tests after it.
  static void SetUpTestSuite() { db = new TestDatabase({"schema.sql"}, "e2e-life"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  static TestDatabase* db;
};
// Null outside the suite's run: SetUpTestSuite fills it before the first test and
// TearDownTestSuite clears it after the last.
TestDatabase* VesrestLifecycle::db = nullptr;

// Follows one run from start to stop and then reads the log: its line format, the order of the
// messages, their levels, and what must not be in it.
TEST_F(VesrestLifecycle, StartLinesThenOrderlyStopOnSigterm) {
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
  // Waits until the database worker is done with its start. A signal sent sooner could cut it
  // short, and the messages about the connection and the schemas checked below would be missing.
  ASSERT_TRUE(service.WaitForLog("Table schemas loaded")) << service.Diagnostics();
  ASSERT_EQ(service.Get("/api/references/goods").Status, 200);
  // Taken while the process lives, to be compared with the number it logged at its start.
  const pid_t pid = service.Child().Pid();

  auto started = std::chrono::steady_clock::now();
  auto exit = service.Stop(SIGTERM);
  ASSERT_TRUE(exit.has_value()) << "no stop within 20 s\n" << service.Diagnostics();
  EXPECT_TRUE(exit->Exited) << exit->Describe();
  EXPECT_EQ(exit->ExitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a stop takes about a second at most";

  // Read only after the process has ended, so the last stop lines are in it.
  const std::string log = service.LogText();
  bool wellFormed = false;
  auto lines = SplitLogLines(log, &wellFormed);
  EXPECT_TRUE(wellFormed) << "every line ends with CR LF";
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(ParseLogLine(line).has_value()) << "line \"" << line << "\"";

  auto messages = service.LogMessages();
  ExpectInOrder(messages,
                {"Daemon started, PID=" + std::to_string(pid)}, log);
  EXPECT_GE(FindMessage(messages, "HTTP server active on port " + std::to_string(service.Port())), 0) << log;
  int connected = FindMessage(messages, "Connected to database: " + db->Dsn());
  EXPECT_GE(connected, 0) << log;
  // Index comparison: the schemas can be loaded only over a connection, so their message has to
  // come later than the one about connecting.
  EXPECT_GT(FindMessage(messages, "Table schemas loaded"), connected) << log;
  // The stop sequence is searched from its own first line on, so that nothing logged during the
  // start can stand in for a stop message.
  int stopAt = FindMessage(messages, kStopLines.front());
  ASSERT_GE(stopAt, 0) << log;
  ExpectInOrder(std::vector<std::string>(messages.begin() + stopAt, messages.end()), kStopLines, log);
  EXPECT_EQ(messages.back(), "Vesrest daemon stopped") << log;
  // This line belongs to a shutdown on SIGPWR and must not appear after a plain stop.
  EXPECT_EQ(FindMessage(messages, "Vesrest daemon shut down"), -1) << log;
  // Levels of the start and stop lines.
  for (const auto& line : lines) {
    auto parsed = ParseLogLine(line);
    if (!parsed) continue;
    if (parsed->Message.rfind("Daemon started", 0) == 0 || parsed->Message == "Vesrest daemon stopped") {
      // The level is compared with its padding: "INFO" is filled up with a space to five
      // characters.
      EXPECT_EQ(parsed->Level, "INFO ") << line;
    }
  }
  // Secrets stay out of the log.
  EXPECT_EQ(log.find(db->Env().Password), std::string::npos);
  EXPECT_EQ(log.find("e2e-Key-5mQ2"), std::string::npos);
}

// Unlike the test above, this one does not wait for the schemas, so the signal may arrive while
// the database worker is still starting; the full stop sequence is expected all the same.
TEST_F(VesrestLifecycle, SigintStopsLikeSigterm) {
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
  auto exit = service.Stop(SIGINT);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
  auto messages = service.LogMessages();
  ExpectInOrder(messages, kStopLines, service.LogText());
  EXPECT_EQ(messages.back(), "Vesrest daemon stopped");
}

// SIGPWR runs the same stop as SIGTERM and adds one line of its own after it, which must be the
// last in the log.
TEST_F(VesrestLifecycle, SigpwrShutsDownAfterTheStop) {
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
  auto exit = service.Stop(SIGPWR);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
  auto messages = service.LogMessages();
  // A copy, since the shared list is constant and used by the other tests.
  std::vector<std::string> expected = kStopLines;
  expected.push_back("Vesrest daemon shut down");
  ExpectInOrder(messages, expected, service.LogText());
  EXPECT_EQ(messages.back(), "Vesrest daemon shut down") << service.LogText();
}

TEST_F(VesrestLifecycle, SignalsThatDoNotStopTheService) {
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
  // A closed terminal, and pause or continue (which vesrest does not accept).
  for (int s : {SIGHUP, SIGUSR1, SIGUSR2}) {
    ASSERT_TRUE(service.Child().SendSignal(s));
    // Signals act asynchronously. Without the pause the process could still count as running just
    // before the signal ends it.
    SleepFor(200ms);
    EXPECT_TRUE(service.Child().Running()) << "signal " << s;
    EXPECT_EQ(service.Get("/api/status").Status, 200) << "signal " << s;
  }
  // The ignored signals must not have spoilt the handling of SIGTERM.
  auto exit = service.Stop(SIGTERM);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->ExitCode, 0);
}

TEST_F(VesrestLifecycle, StopRightAfterStart) {
  // The outcome depends on timing, so the race is run three times, each with a process of its own.
  for (int round = 0; round < 3; ++round) {
    VesrestProcess service;
    // Launch is used here instead of Start because the only thing to wait for is the log line
    // below, not an API that answers.
    service.Launch(VesrestSettings::For(*db));
    // The signal comes as soon as the daemon reports its start, while its
    // worker may still be creating the database worker and the API thread.
    ASSERT_TRUE(service.WaitForLog("Daemon started", 10s)) << service.Diagnostics();
    auto exit = service.Stop(SIGTERM);
    ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
    EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe() << "\n" << service.Diagnostics();
    auto messages = service.LogMessages();
    // Shorter than kStopLines: the dummy connection and the end of the HTTP thread are left out,
    // because the API thread may not exist yet when the stop begins.
    ExpectInOrder(messages, {"Stopping HTTP server from worker thread", "Stopping DB worker thread",
                             "Worker thread terminated", "Daemon worker thread destroyed", "Vesrest daemon stopped"},
                  service.LogText());
  }
}

TEST_F(VesrestLifecycle, StopWhileRequestsAreServed) {
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
  // Gives the single-row request below something to find; without the row /units/1 could not
  // answer 200 and would count as broken.
  db->Exec("INSERT INTO R_MEASURES (ID, NAME) VALUES (1, 'busy');");
  std::atomic<bool> stop{false};
  // Counts good replies. The stop is sent only after 40 of them, so it falls into running traffic
  // and not before the clients have got going.
  std::atomic<int> served{0};
  std::atomic<int> broken{0};  // answered with anything but 200
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // The clients capture by reference, so the counters, the flag and the service must outlive
    // them; the join further down ensures that before the checks.
    clients.emplace_back([&] {
      // The cap of 2000 requests for each client bounds the loop even if the flag is never set.
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        // Even rounds ask for the list, odd ones for the single row, so both kinds of handler are
        // in use when the stop comes.
        HttpReply r = service.Get(i % 2 == 0 ? "/api/references/units" : "/api/references/units/1");
        if (r.Status == 200) {
          ++served;
        } else if (r.Status != 0 && !(r.Status == 503 && r.Body.find("stopping") != std::string::npos)) {
          ++broken;  // 0: the connection was refused or closed by the stop; 503: refused by it
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return served.load() >= 40; }, 10s));
  auto exit = service.Stop(SIGTERM);
  // Set only after the wait for the exit, so that the clients keep sending during the entire stop.
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_EQ(exit->ExitCode, 0);
  EXPECT_EQ(broken.load(), 0) << "requests caught by the stop are refused, never answered with an error";
  auto messages = service.LogMessages();
  ExpectInOrder(messages, kStopLines, service.LogText());
  // Connections already accepted may still be answered while the API thread
  // shuts down, but no request reaches a handler once the database worker is
  // being stopped.
  int dbStop = FindMessage(messages, "Stopping DB worker thread");
  ASSERT_GE(dbStop, 0);
  EXPECT_EQ(FindMessage(messages, "Incoming ", dbStop), -1) << service.LogText();
  // A request caught by the stop is refused; anything else a handler throws is a fault.
  for (const std::string& m : messages) {
    // Handler errors are tolerated only when their text says that something is stopping.
    if (m.find("Handler error") != std::string::npos) {
      EXPECT_NE(m.find("is stopping"), std::string::npos) << service.LogText();
    }
  }
}

TEST_F(VesrestLifecycle, TakenPortLeavesTheServiceRunningWithoutItsApi) {
  // Another vesrest holds the port: the second one logs that it cannot
  // listen, keeps running, and still stops in order.
  VesrestProcess first;
  ASSERT_NO_THROW(first.Start(VesrestSettings::For(*db)));
  VesrestProcess second;
  // The first one's configuration, with a log of its own.
  std::string ini = ReadFile(first.IniPath());
  // The pattern ends before CR or LF, so the line ending survives. Everything else stays as the
  // first one has it, above all the port, which is what makes the two collide.
  ini = std::regex_replace(ini, std::regex("logfile=[^\r\n]*"), "logfile=" + second.LogPath());
  WriteFile(second.IniPath(), ini);
  ChildProcess& child = second.Child();
  // Started by hand on the copied configuration, with the second one's own folders for settings,
  // unit and output, so the two share nothing but the port and the database.
  child.Start(VesrestBinary(), {VesrestBinary(), "--run"}, VesrestEnvironment(second.LocalAppData(), second.Dir() / "units"),
              second.StdOutPath(), second.StdErrPath());
  ASSERT_TRUE(second.WaitForLog("HTTP server could not listen", 15s)) << second.Diagnostics();
  // Leaves time for a process that would give up after the failed listen to end, so that the next
  // check means something.
  SleepFor(300ms);
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(first.Get("/api/status").Status, 200) << "the first keeps its port";
  child.SendSignal(SIGTERM);
  auto exit = child.Wait(20s);
  ASSERT_TRUE(exit.has_value()) << second.Diagnostics();
  EXPECT_EQ(exit->ExitCode, 0);
  // The API thread ended on its own, before the stop; the stop runs in full.
  auto messages = second.LogMessages();
  // Checked apart from the stop lines: here the HTTP thread ends by itself before the stop begins,
  // so its message comes earlier than kStopLines would have it.
  ExpectInOrder(messages, {"HTTP server could not listen", "HTTP server thread shutting down"}, second.LogText());
  ExpectInOrder(messages,
                {"Stopping HTTP server from worker thread", "Stopping DB worker thread", "Worker thread terminated",
                 "Daemon worker thread destroyed", "Vesrest daemon stopped"},
                second.LogText());
  EXPECT_EQ(messages.back(), "Vesrest daemon stopped");
  // Stopping the second one must not disturb the first, which listens on the very port the second
  // was configured for.
  EXPECT_EQ(first.Get("/api/status").Status, 200);
}

// ---- an unreachable database ---------------------------------------------------------------

TEST(VesrestWithoutDatabase, KeepsAnsweringAndReportsTheError) {
  FbTestEnv env = GetFbTestEnv();
  VesrestSettings settings;
  // A real server but a file that is not there. The process ID keeps the name apart from those of
  // other test runs.
  settings.Dsn = env.Host + ":" + env.Dir + "/missing-" + std::to_string(::getpid()) + ".fdb";
  settings.User = env.User;
  settings.Password = env.Password;
  // In seconds; the count of connection errors further down relies on it.
  settings.RetryInterval = 2;
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(settings));
  // The error state is there only after the first failed attempt, so the status is not asked for
  // earlier.
  ASSERT_TRUE(service.WaitForLog("DB Connection error: ")) << service.Diagnostics();

  HttpReply r = service.Get("/api/status");
  ASSERT_EQ(r.Status, 200) << r.Body;
  json status = json::parse(r.Body);
  // Without this flag the test would pass even if the worker were absent from the list, as the
  // loop would then check nothing.
  bool found = false;
  for (const auto& w : status["workers"]) {
    if (w["workerName"] == "DBWorker") {
      found = true;
      EXPECT_EQ(w["status"], "Error");
      EXPECT_FALSE(w["statusMessage"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(found) << r.Body;
  EXPECT_EQ(status["status"], "Error");

  r = service.Get("/api/list");
  EXPECT_EQ(r.Status, 200);
  // The list does not depend on the database, so it has to be complete even now.
  EXPECT_EQ(json::parse(r.Body).size(), 43u);
  r = service.Get("/api/admin/config");
  EXPECT_EQ(r.Status, 200);

  // What needs the database answers 503 with the server's reason; the service lives on.
  for (const char* target : {"/api/references/goods", "/api/references/units/1"}) {
    r = service.Get(target);
    EXPECT_EQ(r.Status, 503) << target << ": " << r.Body;
    // With exceptions switched off, a body that is no JSON gives a discarded value; the assertion
    // then fails and shows the body instead of an exception.
    json answer = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.Body;
    EXPECT_EQ(answer["error"], "Database not available");
    // "missing" is part of the file name in the DSN above, so finding it shows that the reply
    // carries the reason for this very connection failure.
    EXPECT_NE(answer["message"].get<std::string>().find("missing"), std::string::npos) << r.Body;
  }
  // The body is acceptable, so the request gets as far as needing the database. The empty object
  // further down is turned away with 400 before that.
  r = service.Request("POST", "/api/references/units", R"({"NAME":"x"})");
  EXPECT_EQ(r.Status, 503) << r.Body;
  r = service.Request("DELETE", "/api/references/units/1");
  EXPECT_EQ(r.Status, 503) << r.Body;
  // Checks that need no database still answer as usual.
  r = service.Get("/api/references/goods?page=0");
  EXPECT_EQ(r.Status, 400);
  r = service.Request("POST", "/api/references/units", "{}");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(service.Get("/api/status").Status, 200);

  // The worker retries after its pause, not every second.
  SleepFor(3s);
  auto messages = service.LogMessages();
  // The first attempt fails at about 0 s and the next about 2 s later, so at least two errors are
  // logged after the 3 s sleep. The upper limit of four leaves room for the time the requests
  // above took.
  int errors = 0;
  for (const auto& m : messages) errors += m.rfind("DB Connection error: ", 0) == 0 ? 1 : 0;
  EXPECT_GE(errors, 2) << service.LogText();
  EXPECT_LE(errors, 4) << service.LogText();
  EXPECT_EQ(FindMessage(messages, "Connected to database"), -1);

  auto exit = service.Stop(SIGTERM);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_EQ(exit->ExitCode, 0);
  ExpectInOrder(service.LogMessages(), kStopLines, service.LogText());
}

// The signal is sent right after the first failed attempt, when the worker has begun to wait for
// its next one. The stop may last as long as that pause but no longer.
TEST(VesrestWithoutDatabase, StopDuringTheRetryPause) {
  FbTestEnv env = GetFbTestEnv();
  VesrestSettings settings;
  settings.Dsn = env.Host + ":" + env.Dir + "/missing-pause-" + std::to_string(::getpid()) + ".fdb";
  settings.User = env.User;
  settings.Password = env.Password;
  settings.RetryInterval = 3;
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(settings));
  ASSERT_TRUE(service.WaitForLog("DB Connection error: ")) << service.Diagnostics();
  auto started = std::chrono::steady_clock::now();
  // The 15 s only keep the test from hanging; the real limit is the 5 s below, which covers the 3
  // s pause and some time for the stop itself.
  auto exit = service.Stop(SIGTERM, 15s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_EQ(exit->ExitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "at most the pause under way";
  ExpectInOrder(service.LogMessages(), kStopLines, service.LogText());
}

// ---- the systemd unit -------------------------------------------------------------------

TEST(VesrestUnit, InstallAndUninstall) {
  TempDir dir;
  EnvChanges env = VesrestEnvironment(dir / "local", dir / "units");
  const std::string unit = dir / "units/vesrest.service";
  // The unit names the program by its resolved path, so links and relative parts must be removed
  // before comparing.
  const std::string binary = std::filesystem::canonical(VesrestBinary()).string();

  // Both spellings run against the same folder, so the second one installs over an existing unit
  // and must succeed as well.
  for (const char* install : {"--install", "-i"}) {
    ProgramResult r = RunProgram(VesrestBinary(), {VesrestBinary(), install}, env, 10s);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Exit.ExitCode, 0) << r.Out << r.Err;
    ASSERT_TRUE(std::filesystem::exists(unit)) << r.Out << r.Err;
    std::string text = ReadFile(unit);
    // The newlines on both sides pin the whole line. The quotes keep a path with spaces together
    // as one word for systemd.
    EXPECT_NE(text.find("\nExecStart=\"" + binary + "\" --run\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRestart=always\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Vesrest Daemon"), std::string::npos) << text;
    EXPECT_NE(text.find("[Install]"), std::string::npos) << text;
    EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos) << text;
  }
  // The program wrote its default configuration beside it.
  EXPECT_TRUE(std::filesystem::exists(dir / "local/Vesmer/vesrest.ini"));

  // The second pass finds no unit any more: uninstalling what is not installed must also end with
  // exit code 0.
  for (const char* uninstall : {"--uninstall", "-u"}) {
    ProgramResult r = RunProgram(VesrestBinary(), {VesrestBinary(), uninstall}, env, 10s);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Exit.ExitCode, 0) << r.Out << r.Err;
    EXPECT_FALSE(std::filesystem::exists(unit));
  }
}

TEST(VesrestUnit, FirstStartWritesTheDefaultConfiguration) {
  TempDir dir;
  EnvChanges env = VesrestEnvironment(dir / "local", dir / "units");
  // Sends the log below the temporary folder, where the last check looks for it.
  env["ProgramData"] = dir / "programdata";
  ProgramResult r = RunProgram(VesrestBinary(), {VesrestBinary(), "-i"}, env, 10s);
  ASSERT_EQ(r.Exit.ExitCode, 0) << r.Out << r.Err;
  const std::string ini = ReadFile(dir / "local/Vesmer/vesrest.ini");
  std::vector<std::string> keys;
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the LF, so the CR of a CR LF ending has to be taken off here, or it
    // would stick to the section names.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    // "port=7003" gives "port". A section line has no '=', so find returns npos and substr keeps
    // all of it, such as "[main]".
    keys.push_back(line.substr(0, line.find('=')));
  }
  // Compares names and order at once: an added, lost or moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"[main]", "port", "apikey", "whitelist", "logfile", "[database]", "dsn",
                                            "user", "password", "retryinterval"}))
      << ini;
  EXPECT_NE(ini.find("port=7003"), std::string::npos) << ini;
  EXPECT_NE(ini.find("logfile=vesrest.log"), std::string::npos) << ini;
  EXPECT_NE(ini.find("retryinterval=10"), std::string::npos) << ini;
  // The mask keeps only the bits of group and others, and none may be set: mode 0600 passes, 0640
  // leaves 0040 and fails.
  EXPECT_EQ(std::filesystem::status(dir / "local/Vesmer/vesrest.ini").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none)
      << "the file holds the database password";
  // The log goes to ProgramData/Vesmer/Logs.
  EXPECT_TRUE(std::filesystem::exists(dir / "programdata/Vesmer/Logs/vesrest.log"));
}

}  // namespace
}  // namespace vesmer::test

// The vessyn program as a whole, run as a child process against a sending
// database and two receiving ones on the local server.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/serviceharness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* VessynBinary() { return VESSYN_BINARY; }

// The base class gives each object its own folder, INI and log, so two of them in one test have
// only the databases in common.
class VessynProcess : public ServiceProcess {
 public:
  VessynProcess() : ServiceProcess("vessyn", VessynBinary()) {}
};

// The service applies changes in a process of its own, so a test can't wait on it directly and has
// to ask again, here with 100 ms as the interval.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return WaitUntil(done, timeout, 100ms);
}

// The text goes to the server as a single statement, so the semicolon inside an EXECUTE BLOCK
// stays part of it. The commit comes before the return: other attachments then see the change, and
// Firebird delivers a POST_EVENT only at commit.
void Exec(const TestDatabase& db, const std::string& sql) {
  fb::TFbAttachment att = db.Connect();
  fb::TFbTransaction tr = att.StartTransaction();
  att.ExecuteImmediate(tr, sql);
  tr.Commit();
}

// A missing row gives -1, which no expected count or ID equals, so a polling condition just stays
// false. Text that does not begin with a number makes stoll throw.
int64_t Number(const TestDatabase& db, const std::string& sql) {
  return std::stoll(QueryValue(db, sql).value_or("-1"));
}

// gfix against a test database: "-shut full -force 0" or "-online".
void Gfix(const TestDatabase& db, const std::vector<std::string>& args) {
  // The first element is the program's own name, as argv[0]; the options start after it.
  std::vector<std::string> argv{"gfix"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* a : {"-user", db.Env().User.c_str(), "-password", db.Env().Password.c_str(), db.Dsn().c_str()})
    argv.emplace_back(a);
  ProgramResult r = RunProgram("/usr/bin/gfix", argv, {}, 30s);
  // A failed ASSERT returns from this function only. The test is marked as failed, but the caller
  // goes on with its next line.
  ASSERT_EQ(r.Exit.ExitCode, 0) << r.Out << r.Err;
}

// QTY counts how many increments arrived. A statement applied twice or left out changes the sum,
// which an assignment of a fixed value would not show.
const char* const kTarget =
    "CREATE TABLE T_TARGET (ID INTEGER NOT NULL PRIMARY KEY, QTY INTEGER DEFAULT 0 NOT NULL)";

// A sender and two receivers, A and B, registered on the sender.
class VessynE2E : public testing::Test {
 protected:
  VessynE2E()
      : Sender({"schema.sql", "replication.sql"}, "e2e-syn-sender"),
        A({"schema.sql", "replication.sql"}, "e2e-syn-a"),
        B({"schema.sql", "replication.sql"}, "e2e-syn-b") {
    // Commits without a disk flush each: long backlogs in test time.
    for (const TestDatabase* db : {&Sender, &A, &B}) Gfix(*db, {"-write", "async"});
    // Only the receivers get T_TARGET. On the sender the increments exist just as text in RPL_LOG,
    // so its own data plays no part in the result.
    for (const TestDatabase* db : {&A, &B}) {
      Exec(*db, kTarget);
      Exec(*db, "INSERT INTO T_TARGET (ID, QTY) VALUES (1, 0)");
    }
    // A is registered before B, and the tests rely on that order: in the service's answers they
    // read index 0 as A and index 1 as B. LAST_ID starts at 0, below the first log ID.
    for (auto [alias, db] : {std::pair<const char*, const TestDatabase*>{"A", &A}, {"B", &B}}) {
      fb::TFbAttachment att = Sender.Connect();
      fb::TFbTransaction tr = att.StartTransaction();
      fb::TFbStatement st = att.Prepare(
          tr, "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES (:A, :N, :U, :P, 0)");
      st.Set("A", alias);
      st.Set("N", db->Dsn());
      st.Set("U", db->Env().User);
      st.Set("P", db->Env().Password);
      st.Execute(tr);
      tr.Commit();
    }
    Settings = ServiceSettings::For(Sender);
    // RoutesAnswerAsListed reads this 60 back through /api/admin/config, so the two must change
    // together.
    Settings.ExtraIni = "[remote]\r\nidletimeout=60\r\n";
  }

  // Relative statements written straight into the log, without an alert.
  void LogIncrements(int count) {
    // One transaction holds all the rows, so the service sees either the whole backlog or none of
    // it. On a fresh sender the log IDs are expected to run from 1, which is why tests compare
    // LAST_ID with the number of rows, such as 50 or 30000.
    fb::TFbAttachment att = Sender.Connect();
    fb::TFbTransaction tr = att.StartTransaction();
    fb::TFbStatement st = att.Prepare(tr, "INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1')");
    for (int i = 0; i < count; ++i) st.Execute(tr);
    tr.Commit();
  }
  int64_t Qty(const TestDatabase& db) { return Number(db, "SELECT QTY FROM T_TARGET WHERE ID = 1"); }
  // Progress is read from the sender's own table, so this works while the receiver itself is shut
  // down.
  int64_t LastId(const char* alias) {
    return Number(Sender, std::string("SELECT LAST_ID FROM RPL_DATABASES WHERE ALIAS = '") + alias + "'");
  }
  // GEN_ID with a step of 0 reads the generator without moving it. Generators stand outside
  // transactions, so the value is the last ID handed out, committed or not.
  int64_t MaxLogId() { return Number(Sender, "SELECT GEN_ID(GEN_RPL_LOG_ID, 0) FROM RDB$DATABASE"); }
  // ASSERT can't be used in a function that returns a value, so a wrong status is recorded and the
  // body is parsed all the same; a body that is not JSON then throws.
  json Receivers(VessynProcess& service) {
    HttpReply r = service.Get("/api/repl/receivers");
    EXPECT_EQ(r.Status, 200) << r.Body;
    return json::parse(r.Body);
  }

  // googletest builds the fixture anew for each test, so each starts with three fresh databases. A
  // service declared in the test body is destroyed before these members, hence stopped before its
  // databases are dropped.
  TestDatabase Sender;
  TestDatabase A;
  TestDatabase B;
  ServiceSettings Settings;
};

TEST(VessynProgram, VersionWritesNothingAndTheFirstStartWritesItsConfiguration) {
  TempDir dir;
  // All folders point into the temporary one, so a run leaves the user's own configuration and
  // unit files alone.
  EnvChanges env = {{"LOCALAPPDATA", dir / "local"},
                    {"APPDATA", std::nullopt},
                    {"ProgramData", dir / "programdata"},
                    {"VESMER_UNIT_DIR", dir / "units"}};
  for (const char* s : {"--version", "-v"}) {
    ProgramResult r = RunProgram(VessynBinary(), {VessynBinary(), "-r", s}, env, 10s);
    EXPECT_EQ(r.Exit.ExitCode, 0) << s;
    EXPECT_TRUE(std::regex_match(r.Out, std::regex(R"(\d+\.\d+\.\d+\.\d+\n)"))) << r.Out;
    // The folder did not exist before the run, so finding it would mean the program had written
    // something.
    EXPECT_FALSE(std::filesystem::exists(dir / "local")) << "nothing written for " << s;
  }
  ProgramResult r = RunProgram(VessynBinary(), {VessynBinary(), "-u"}, env, 10s);
  ASSERT_EQ(r.Exit.ExitCode, 0) << r.Out << r.Err;
  const std::string ini = dir / "local/Vesmer/vessyn.ini";
  std::string text = ReadFile(ini);
  const std::vector<std::string> order = {"[main]",   "port=4602",       "logfile=vessyn.log",   "[database]",
                                          "dsn=localhost:vesmer", "user=SYSDBA", "password=",   "retryinterval=10",
                                          "[remote]", "idletimeout=60"};
  // Each search starts behind the previous hit, which checks the order too: idletimeout=60 counts
  // only when it stands after [remote], not when it turns up in an earlier section.
  size_t at = 0;
  for (const auto& item : order) {
    size_t found = text.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << " missing or out of order in\n" << text;
    at = found + item.size();
  }
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports with the mode. What is left must be 0600,
  // read and write for the owner alone, as the file has a place for the database password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VessynProgram, WithoutAConfiguredKeyEveryRequestIsRefused) {
  ServiceSettings settings;
  settings.ApiKey = "";
  settings.Dsn = "127.0.0.1:/nonexistent/vessyn-nokey.fdb";
  VessynProcess service;
  service.Start(settings);
  // With withKey false the harness adds no key, so the header given here is the only one sent.
  // Even a request that brings a key must get 401 while none is configured.
  HttpReply r = service.Request("GET", "/api/repl/status", "", false, {{"X-API-KEY", "anything"}});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, R"({"error":"API key is not set"})");
  // The sender cannot be reached: the API answers all the same.
  EXPECT_EQ(service.Request("GET", "/api/status", "", false).Status, 401);
}

TEST_F(VessynE2E, RoutesAnswerAsListed) {
  VessynProcess service;
  service.Start(Settings);
  // The connected status and the worker's "Listening for events" checked below hold only once the
  // service has subscribed, and Start returns as soon as HTTP answers.
  ASSERT_TRUE(service.WaitForLog("Subscribed to database events.")) << service.Diagnostics();
  struct TCase {
    const char* Method;
    const char* Target;
    int Status;
    const char* Body;  // exact, or nullptr
  };
  // The IDs probe the edge of a signed 32-bit number: 2147483647 is the largest accepted and
  // 2147483648 gets 400. Leading zeros are dropped, so 007 comes back as 7. Text that is not
  // digits does not match the route at all and gets 404 instead of 400.
  const TCase cases[] = {
      {"GET", "/api/repl/receiver/007", 200, R"({"id":7,"receiver":null})"},
      {"GET", "/api/repl/receiver/2147483647", 200, R"({"id":2147483647,"receiver":null})"},
      {"GET", "/api/repl/receiver/2147483648", 400, R"({"error":"Invalid ID parameter"})"},
      {"GET", "/api/repl/check/12345678901", 400, R"({"error":"Invalid ID parameter"})"},
      {"GET", "/api/repl/check/abc", 404, R"({"error":"Unknown endpoint"})"},
      {"GET", "/api/repl/check_all", 200, R"({"status":"to be implemented"})"},
      {"GET", "/api/repl/status/", 200, nullptr},
      {"POST", "/api/repl/status", 404, R"({"error":"Unknown endpoint"})"},
      {"GET", "/api/repl/initialize", 404, R"({"error":"Unknown endpoint"})"},
      {"GET", "/api/repl/receivers", 200, nullptr},
      // Routes match methods without letter case.
      {"get", "/api/repl/receivers", 200, nullptr},
      {"Post", "/api/repl/status", 404, R"({"error":"Unknown endpoint"})"},
  };
  for (const auto& c : cases) {
    HttpReply r = service.Request(c.Method, c.Target);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target << ": " << r.Body;
    if (c.Body != nullptr) {
      EXPECT_EQ(r.Body, c.Body) << c.Method << " " << c.Target;
    }
  }
  json status = json::parse(service.Get("/api/repl/status").Body);
  EXPECT_EQ(status["status"], "connected");
  EXPECT_TRUE(status.contains("currentTimestamp") && status.contains("startupTimestamp"));

  json list = json::parse(service.Get("/api/list").Body);
  std::vector<std::string> paths;
  for (const auto& e : list) paths.push_back(e.value("method", "") + " " + e.value("endpoint", ""));
  // This has to be an ASSERT: begin() + 5 below is valid only with enough entries. Of the 11, the
  // first five are skipped and the last six must be the replication routes in this order.
  ASSERT_EQ(paths.size(), 11u) << list.dump();
  const std::vector<std::string> repl = {"GET /api/repl/check/{id}",   "GET /api/repl/check_all",
                                         "GET /api/repl/status",       "POST /api/repl/initialize",
                                         "GET /api/repl/receivers",    "GET /api/repl/receiver/{id}"};
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 5, paths.end()), repl);

  json st = json::parse(service.Get("/api/status").Body);
  bool sawWorker = false;
  for (const auto& w : st["workers"]) {
    EXPECT_FALSE(w.contains("device") || w.contains("deviceType") || w.contains("deviceSubtype")) << w.dump();
    if (w.value("workerName", "") == "DBWorker") {
      sawWorker = true;
      EXPECT_EQ(w.dump().find("Listening for events") != std::string::npos, true) << w.dump();
    }
  }
  EXPECT_TRUE(sawWorker) << st.dump();

  HttpReply config = service.Get("/api/admin/config");
  ASSERT_EQ(config.Status, 200) << config.Body;
  json c = json::parse(config.Body);
  EXPECT_EQ(c["database"]["dsn"], Sender.Dsn());
  EXPECT_EQ(c["remote"]["idletimeout"], 60);
  // The search covers the raw body rather than one field, so the password would be found under
  // whatever name it appeared.
  EXPECT_EQ(config.Body.find(Sender.Env().Password), std::string::npos) << "no password";
  EXPECT_EQ(config.Body.find(service.ApiKey()), std::string::npos) << "no key";

  EXPECT_EQ(service.Request("GET", "/api/repl/status", "", false).Body, R"({"error":"API token required"})");
  EXPECT_EQ(service.Request("GET", "/api/repl/status", "", false, {{"X-API-KEY", "wrong"}}).Body,
            R"({"error":"API key does not match"})");
}

TEST_F(VessynE2E, SetUpThenChangesArriveOnBothReceiversAsWritten) {
  VessynProcess service;
  service.Start(Settings);
  ASSERT_TRUE(service.WaitForLog("Subscribed to database events.")) << service.Diagnostics();
  HttpReply setup = service.Request("POST", "/api/repl/initialize");
  ASSERT_EQ(setup.Status, 201) << setup.Body;
  EXPECT_EQ(setup.Body, R"({"status":"ok", "message":"Replication initialised"})");
  // A second call is no error: it answers 201 again, and only the body tells that nothing was set
  // up anew.
  HttpReply again = service.Request("POST", "/api/repl/initialize");
  EXPECT_EQ(again.Status, 201);
  EXPECT_EQ(again.Body, R"({"status": "warning", "message": "Replication is already initialized"})");

  // The name carries apostrophes and non-ASCII letters, so it arrives intact only if quoting and
  // character set both survive the way through the log. In the SQL below each apostrophe is
  // doubled.
  const std::string name = "Склад №7 'Центр'";
  Exec(Sender, "INSERT INTO R_STORAGES (ID, NAME) VALUES (9001, 'Склад №7 ''Центр''')");
  const std::string read = "SELECT NAME FROM R_STORAGES WHERE ID = 9001";
  ASSERT_TRUE(Eventually([&] { return QueryValue(A, read) == name && QueryValue(B, read) == name; }, 20s))
      << service.Diagnostics();
  // The cast to OCTETS turns off character set conversion, so the comparison is of the stored
  // bytes and not of text already converted for the client.
  const std::string octets = "SELECT CAST(NAME AS VARCHAR(100) CHARACTER SET OCTETS) FROM R_STORAGES WHERE ID = 9001";
  EXPECT_EQ(QueryValue(A, octets), QueryValue(Sender, octets)) << "the same bytes";
  EXPECT_EQ(QueryValue(B, octets), QueryValue(Sender, octets));

  ASSERT_TRUE(Eventually([&] { return LastId("A") == MaxLogId() && LastId("B") == MaxLogId(); }, 10s));
  // The service's counters follow the progress record.
  ASSERT_TRUE(Eventually(
      [&] {
        // The size is tested first, so the entries are read only when both receivers are listed.
        // The counters are polled separately because the record in the database can be ahead of
        // what the service reports.
        json r = Receivers(service);
        return r.size() == 2 && r[0]["lastID"] == MaxLogId() && r[1]["lastID"] == MaxLogId() &&
               r[0]["sqlExecuted"].get<int>() >= 1 && r[1]["sqlExecuted"].get<int>() >= 1;
      },
      10s))
      << Receivers(service).dump();
  json receivers = Receivers(service);
  ASSERT_EQ(receivers.size(), 2u);
  for (const auto& r : receivers) {
    EXPECT_EQ(r["lastID"], MaxLogId()) << r.dump();
    EXPECT_GE(r["sqlExecuted"].get<int>(), 1);
    EXPECT_GE(r["execCalls"].get<int>(), 1);
    EXPECT_FALSE(r.contains("lastError")) << r.dump();
  }

  // A statement B cannot apply: its error shows, A goes on.
  Exec(A, "CREATE TABLE T_ONLY_A (ID INTEGER)");
  // B has no T_ONLY_A, so this statement fails there and works on A. Row 9002 comes after it in
  // the log; its arrival on A shows that A was not held up by B's error.
  Exec(Sender, "INSERT INTO RPL_LOG (RPL_SQL) VALUES ('INSERT INTO T_ONLY_A (ID) VALUES (1)')");
  Exec(Sender, "INSERT INTO R_STORAGES (ID, NAME) VALUES (9002, 'Другий')");
  ASSERT_TRUE(Eventually([&] { return Number(A, "SELECT COUNT(*) FROM R_STORAGES WHERE ID = 9002") == 1; }, 20s));
  ASSERT_TRUE(Eventually([&] { return Receivers(service)[1].contains("lastError"); }, 20s)) << Receivers(service);
  EXPECT_FALSE(Receivers(service)[0].contains("lastError"));
}

// kill -9 in the middle of a backlog, then a restart: every statement once.
// The backlog goes in transactions of a thousand statements, so the kill
// lands inside one of them.
TEST_F(VessynE2E, AKilledServiceAppliesNothingTwiceAfterItsRestart) {
  const int rows = 30000;
  // The backlog is written before the service starts, so it has to be found at startup, with no
  // event to announce it.
  LogIncrements(rows);
  {
    VessynProcess service;
    service.Start(Settings);
    // At a thousand statements a transaction, 2000 means that at least two are committed on each
    // receiver, with up to 28 of the 30 still to come when the kill lands.
    ASSERT_TRUE(Eventually([&] { return Qty(A) >= 2000 && Qty(B) >= 2000; }, 60s)) << service.Diagnostics();
    service.Child().Kill();
    service.Child().Wait(10s);
  }
  // Guards the test itself: had A already received everything, the restart would prove nothing.
  EXPECT_LT(Qty(A), rows);
  // This object has new folders and a new log, so the point to resume from can come only from the
  // databases.
  VessynProcess service;
  service.Start(Settings);
  ASSERT_TRUE(Eventually([&] { return LastId("A") == rows && LastId("B") == rows; }, 200s)) << service.Diagnostics();
  // A repeated statement would push the sum above 30000 and a lost one would leave it below, so
  // equality covers both.
  EXPECT_EQ(Qty(A), rows);
  EXPECT_EQ(Qty(B), rows);
}

// A receiver shut down meanwhile gets its rows once it is back, with no new change.
TEST_F(VessynE2E, AReceiverBackOnlineCatchesUpWithoutANewChange) {
  VessynProcess service;
  service.Start(Settings);
  ASSERT_TRUE(service.WaitForLog("Subscribed to database events.")) << service.Diagnostics();
  // A full shutdown with force 0 throws out existing attachments at once, so the service loses B
  // even if it was already connected.
  Gfix(B, {"-shut", "full", "-force", "0"});
  LogIncrements(50);
  Exec(Sender, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  ASSERT_TRUE(Eventually([&] { return Qty(A) == 50; }, 20s)) << service.Diagnostics();
  // A reaching 50 says nothing about B. The pause leaves the service time to run into the closed
  // database before it comes back.
  std::this_thread::sleep_for(2s);
  Gfix(B, {"-online"});
  // No event is posted after B returns, so the service has to come back to it by itself.
  ASSERT_TRUE(Eventually([&] { return LastId("B") == 50; }, 60s)) << service.Diagnostics();
  EXPECT_EQ(Qty(B), 50);
  EXPECT_EQ(Qty(A), 50);
}

TEST_F(VessynE2E, SigtermDuringABacklogStopsInOrderAndPauseChangesNothing) {
  VessynProcess service;
  service.Start(Settings);
  ASSERT_TRUE(service.WaitForLog("Subscribed to database events.")) << service.Diagnostics();
  // The two signals pause and continue the service. The three increments that follow must still
  // arrive, which shows that it did not stay paused.
  service.Child().SendSignal(SIGUSR1);
  service.Child().SendSignal(SIGUSR2);
  LogIncrements(3);
  Exec(Sender, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  ASSERT_TRUE(Eventually([&] { return Qty(A) == 3 && Qty(B) == 3; }, 20s)) << "paused and continued, still working\n"
                                                                           << service.Diagnostics();
  EXPECT_EQ(service.Get("/api/repl/status").Status, 200);

  LogIncrements(20000);
  Exec(Sender, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  // 500 out of 20003 shows that the backlog is under way while most of it is still waiting when
  // the signal is sent.
  ASSERT_TRUE(Eventually([&] { return Qty(A) >= 500; }, 30s)) << service.Diagnostics();
  const auto stopAt = std::chrono::steady_clock::now();
  auto exit = service.Stop(SIGTERM, 15s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  // The limit is tighter than the 15 s given to Stop, so a slow but orderly end fails here with
  // its time, apart from the case of no end at all.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  std::vector<std::string> messages = service.LogMessages();
  int at = 0;
  for (const char* line : {"Stopping HTTP server from worker thread", "Stopping DB worker thread",
                           "Worker thread terminated", "Daemon worker thread destroyed", "Vessyn daemon stopped"}) {
    // rfind with position 0 matches only at the start of a message. Each search begins after the
    // previous hit, so the lines must come in this order, while others may stand between them.
    auto it = std::find_if(messages.begin() + at, messages.end(),
                           [&](const std::string& m) { return m.rfind(line, 0) == 0; });
    ASSERT_NE(it, messages.end()) << line << " missing or out of order\n" << service.LogText();
    at = static_cast<int>(it - messages.begin()) + 1;
  }
  EXPECT_LT(Qty(A), 20003) << "stopped mid-way";
  // Each log row adds 1 and the IDs run from 1, so the sum equals the last applied ID: a QTY of
  // 7003 must go with a LAST_ID of 7003. A difference would mean that data and progress were not
  // committed together.
  EXPECT_EQ(Qty(A), Number(A, "SELECT LAST_ID FROM RPL_APPLIED")) << "what was applied is recorded";
}

TEST_F(VessynE2E, CommodityCheckShowsADifferenceAndFailsForAReceiverThatIsDown) {
  const char* row =
      "INSERT INTO M_TOVAR (ID, TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, POS_ID, DOC_ID, DOC_TYPE, SND_STORAGE, "
      "RCV_STORAGE) VALUES (%d, 77, 'C-77', '2026-12-01', %s, 1, 10, 'IN', NULL, 1)";
  // The amount is passed as text and placed unquoted, so it reaches the SQL as a numeric literal
  // exactly as written.
  auto insert = [&](const TestDatabase& db, int id, const char* amount) {
    char sql[512];
    std::snprintf(sql, sizeof sql, row, id, amount);
    Exec(db, sql);
  };
  for (const TestDatabase* db : {&Sender, &A, &B}) {
    Exec(*db, "INSERT INTO R_TOVAR (ID, NAME) VALUES (77, 'Товар 77')");
    insert(*db, 1, "2.5");
  }
  // Row 1 is the same everywhere, and row 2 is 3 on the sender and on A but 4 on B. The expected
  // answer follows: length 2, distance 0 for A, and distance 1 for B, made up of one replace.
  insert(Sender, 2, "3");
  insert(A, 2, "3");
  insert(B, 2, "4");
  VessynProcess service;
  service.Start(Settings);
  ASSERT_TRUE(service.WaitForLog("Subscribed to database events.")) << service.Diagnostics();
  HttpReply r = service.Get("/api/repl/check/77");
  ASSERT_EQ(r.Status, 200) << r.Body << service.Diagnostics();
  json check = json::parse(r.Body);
  EXPECT_EQ(check["sender_length"], "2");
  ASSERT_EQ(check["receivers"].size(), 2u);
  EXPECT_EQ(check["receivers"][0]["distance"], "0");
  EXPECT_EQ(check["receivers"][1]["distance"], "1");
  EXPECT_EQ(check["receivers"][1]["operations"].get<std::string>().rfind("replace ", 0), 0u) << r.Body;

  Gfix(B, {"-shut", "full", "-force", "0"});
  HttpReply down = service.Get("/api/repl/check/77");
  // One unreachable receiver fails the whole check, although A could still be compared. As an
  // EXPECT, it lets the next line run even when the status is wrong.
  EXPECT_EQ(down.Status, 500) << down.Body;
  // The fixture must be able to attach to B to drop it; while it is shut down, the destructor
  // would swallow the error and leave the file behind.
  Gfix(B, {"-online"});
}

}  // namespace
}  // namespace vesmer::test

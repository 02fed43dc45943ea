#pragma once
// A service program (vesrest, vessyn, veshard) run as a child process, as a service
// manager would run it: its own folders (LOCALAPPDATA with <name>.ini, the log
// file given by an absolute path), a free loopback port, started with --run,
// reached over HTTP and stopped by a signal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace vesmer::test {

struct ServiceSettings {
  std::string ApiKey = "e2e-Key-5mQ2";
  std::string Whitelist = "127.0.0.1";
  std::string Dsn;
  std::string User;
  std::string Password;
  int RetryInterval = 1;
  // Lines added to "main" (each ending in CR LF).
  std::string MainExtra;
  // Sections written after "database" (each line ending in CR LF).
  std::string ExtraIni;
  // More changes to the program's environment.
  EnvChanges Env;

  // The database section of a test database.
  static ServiceSettings For(const TestDatabase& db);
};

class ServiceProcess {
 public:
  // `name`: "vesrest" or "vessyn" (the INI and log file names); `binary`: the program.
  ServiceProcess(std::string name, std::string binary);
  ~ServiceProcess();  // a program still running is stopped (SIGTERM, then SIGKILL)

  // Writes <name>.ini, starts the program and waits until it answers HTTP
  // on its port. Throws std::runtime_error with the log when it does not.
  void Start(const ServiceSettings& settings, const std::vector<std::string>& args = {"--run"});
  // Starts without waiting for anything.
  void Launch(const ServiceSettings& settings, const std::vector<std::string>& args = {"--run"});

  // Sends the signal and waits for the end; nothing when it did not end in time.
  std::optional<ChildExit> Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A request with the configured key (unless `withKey` is false).
  HttpReply Request(const std::string& method, const std::string& target, const std::string& body = {},
                    bool withKey = true,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  HttpReply Get(const std::string& target) const { return Request("GET", target); }

  uint16_t Port() const { return FPort; }
  const std::string& ApiKey() const { return FSettings.ApiKey; }
  ChildProcess& Child() { return FChild; }
  const TempDir& Dir() const { return FDir; }
  std::string LocalAppData() const { return FDir / "local"; }
  std::string IniPath() const { return FDir / ("local/Vesmer/" + FName + ".ini"); }
  std::string LogPath() const { return FDir / ("log/" + FName + ".log"); }
  std::string StdOutPath() const { return FDir / "stdout.txt"; }
  std::string StdErrPath() const { return FDir / "stderr.txt"; }

  // The program's memory from /proc, in MiB: resident now (VmRSS) and its
  // peak so far (VmHWM); -1 when it cannot be read.
  struct Memory {
    long Resident = -1;
    long Peak = -1;
  };
  Memory ReadMemory() const;

  // The log file as it stands ("" when there is none yet).
  std::string LogText() const;
  // The message part of each log line, in order.
  std::vector<std::string> LogMessages() const;
  // Waits until a log line's message starts with `prefix`.
  bool WaitForLog(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Text for failure messages: the log and the program's output.
  std::string Diagnostics() const;

 private:
  void WriteIni(const ServiceSettings& settings) const;

  std::string FName;
  std::string FBinary;
  TempDir FDir;
  ChildProcess FChild;
  ServiceSettings FSettings;
  uint16_t FPort = 0;
};

// Clients that post large bodies to a service all at once, as clients that
// read while they send, while another asks for /api/status over and over.
struct ConcurrentPosts {
  std::vector<HttpReply> Replies;              // one a client, in order
  std::chrono::milliseconds SlowestStatus{0};  // the slowest status answer meanwhile
  int StatusFailures = 0;                      // status asks that got no 200
  long ResidentBefore = -1;                    // MiB, before the clients began
  long PeakGrowth = -1;                        // MiB, the peak meanwhile above ResidentBefore
};
// `body` gives each client's body (0, 1, ...).
ConcurrentPosts PostAtOnce(ServiceProcess& service, int clients, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::function<StreamedBody(int client)>& body);

// Waits up to `limit` until the program's resident memory is below `mib`;
// the last reading.
long WaitForResidentBelow(const ServiceProcess& service, long mib, std::chrono::seconds limit);

// The environment a test program runs a service in: LOCALAPPDATA set to
// `localAppData`, APPDATA and ProgramData unset, unit files into `unitDir`.
EnvChanges ServiceEnvironment(const std::string& localAppData, const std::string& unitDir);

// One log line split into its parts; nothing when the line is not of the form
// "yyyy-mm-dd hh:nn:ss.zzz [LEVEL] message".
struct LogLine {
  std::string Timestamp;
  std::string Level;  // five characters, "INFO " and "WARN " with their blank
  std::string Message;
};
std::optional<LogLine> ParseLogLine(const std::string& line);
// The log's lines without their CR LF ends; `wellFormed` is false when a line
// does not end with CR LF.
std::vector<std::string> SplitLogLines(const std::string& text, bool* wellFormed = nullptr);

// The spaced one-line form of documents built from JSON objects.
std::string SpacedForm(const nlohmann::ordered_json& value);

// Direct reads of a test database, past the service.
int64_t CountRows(const TestDatabase& db, const std::string& table);
// The first column of every row of the query, as text (NULL as "<null>").
std::vector<std::string> QueryColumn(const TestDatabase& db, const std::string& sql);
// The first column of the first row, as text; nothing when there is no row.
std::optional<std::string> QueryValue(const TestDatabase& db, const std::string& sql);

}  // namespace vesmer::test

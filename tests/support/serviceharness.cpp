/*
 * Runs the service program as a child process in a folder of its own and lets tests watch it
 * through HTTP, its log and the database. Launch writes the ini file and starts the child; Start
 * wraps it with a fresh port and waits until the log reports listening and HTTP answers. LogText
 * feeds both the waiting and the diagnostics, with SplitLogLines and ParseLogLine taking the log
 * apart. PostAtOnce loads a running service and samples its memory meanwhile, and the Query
 * functions read the database directly.
 */
#include "tests/support/serviceharness.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "framework/inifile.h"

namespace vesmer::test {

ServiceSettings ServiceSettings::For(const TestDatabase& db) {
  ServiceSettings s;
  s.Dsn = db.Dsn();
  s.User = db.Env().User;
  s.Password = db.Env().Password;
  return s;
}

// Posts from one thread per client while the calling thread polls the status page, so the result
// shows memory growth and how responsive the service stays under the load. The service must be
// running already.
ConcurrentPosts PostAtOnce(ServiceProcess& service, int clients, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::function<StreamedBody(int client)>& body) {
  ConcurrentPosts out;
  out.ResidentBefore = service.ReadMemory().Resident;
  std::atomic<int> done{0};
  std::vector<std::future<HttpReply>> posts;
  for (int i = 0; i < clients; ++i) {
    // `i` is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives them, as the futures are joined before the return.
    posts.push_back(std::async(std::launch::async, [&, i] {
      HttpReply r = PostStreamed(service.Port(), target, headers, body(i), 120000);
      ++done;
      return r;
    }));
  }
  std::vector<std::pair<std::string, std::string>> statusHeaders;
  for (const auto& h : headers) {
    // Only the key goes along with the status requests; headers meant for the upload, such as its
    // content type, would not fit a GET.
    if (framework::SameText(h.first, "X-API-KEY")) statusHeaders.push_back(h);
  }
  long peak = service.ReadMemory().Peak;
  while (done.load() < clients) {
    const auto asked = std::chrono::steady_clock::now();
    HttpReply status = HttpRequest(service.Port(), "GET", "/api/status", statusHeaders);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    out.SlowestStatus = std::max(out.SlowestStatus, took);
    if (status.Status != 200) ++out.StatusFailures;
    peak = std::max(peak, service.ReadMemory().Peak);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& p : posts) out.Replies.push_back(p.get());
  peak = std::max(peak, service.ReadMemory().Peak);
  // Peak is the high-water mark of the whole process life, so a higher peak from before the posts
  // counts too: 80 MiB resident before and a peak of 130 give 50.
  out.PeakGrowth = peak - out.ResidentBefore;
  return out;
}

long WaitForResidentBelow(const ServiceProcess& service, long mib, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  long resident = service.ReadMemory().Resident;
  while (resident >= mib && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    resident = service.ReadMemory().Resident;
  }
  return resident;
}

EnvChanges ServiceEnvironment(const std::string& localAppData, const std::string& unitDir) {
  return {{"LOCALAPPDATA", localAppData},
          {"APPDATA", std::nullopt},
          {"ProgramData", std::nullopt},
          {"VESMER_UNIT_DIR", unitDir}};
}

ServiceProcess::ServiceProcess(std::string name, std::string binary)
    : FName(std::move(name)), FBinary(std::move(binary)) {
  std::filesystem::create_directories(FDir / "local/Vesmer");
  std::filesystem::create_directories(FDir / "log");
  std::filesystem::create_directories(FDir / "units");
}

ServiceProcess::~ServiceProcess() {
  if (FChild.Running()) {
    FChild.SendSignal(SIGTERM);
    // SIGTERM gives the program 15 seconds to end by itself before it is killed.
    if (!FChild.Wait(std::chrono::seconds(15))) FChild.Kill();
  }
}

void ServiceProcess::WriteIni(const ServiceSettings& s) const {
  // MainExtra has to come before the [database] line to land in [main], and must bring its own
  // line end. ExtraIni comes last and so belongs to [database] unless it opens a section itself.
  std::ostringstream ini;
  ini << "[main]\r\n"
      << "port=" << FPort << "\r\n"
      << "apikey=" << s.ApiKey << "\r\n"
      << "whitelist=" << s.Whitelist << "\r\n"
      << "logfile=" << LogPath() << "\r\n"
      << s.MainExtra << "[database]\r\n"
      << "dsn=" << s.Dsn << "\r\n"
      << "user=" << s.User << "\r\n"
      << "password=" << s.Password << "\r\n"
      << "retryinterval=" << s.RetryInterval << "\r\n"
      << s.ExtraIni;
  WriteFile(IniPath(), ini.str());
  ::chmod(IniPath().c_str(), 0600);
}

ServiceProcess::Memory ServiceProcess::ReadMemory() const {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(FChild.Pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives kB: "VmRSS: 51200 kB" becomes 50 MiB, with fractions dropped.
    if (line.rfind("VmRSS:", 0) == 0) m.Resident = std::stol(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) m.Peak = std::stol(line.substr(6)) / 1024;
  }
  return m;
}

void ServiceProcess::Launch(const ServiceSettings& settings, const std::vector<std::string>& args) {
  FSettings = settings;
  // A port from an earlier launch is kept, so a relaunch comes back on the same address; Start
  // picks a new one beforehand.
  if (FPort == 0) FPort = FreeLoopbackPort();
  WriteIni(settings);
  std::vector<std::string> argv{FBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges env = ServiceEnvironment(LocalAppData(), FDir / "units");
  // Applied last, so a test's own variables win over the defaults.
  for (const auto& [name, value] : settings.Env) env[name] = value;
  FChild.Start(FBinary, argv, env, StdOutPath(), StdErrPath(), FDir.Path());
}

void ServiceProcess::Start(const ServiceSettings& settings, const std::vector<std::string>& args) {
  // A port found free may be taken by someone else before the program binds
  // it; then the program logs that it cannot listen and is started again on
  // another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FPort = FreeLoopbackPort();
    std::error_code ec;
    // An old log could still hold the line waited for below and pass for a successful start.
    std::filesystem::remove(LogPath(), ec);
    Launch(settings, args);
    std::string active = "HTTP server active on port " + std::to_string(FPort);
    bool listening = WaitUntil(
        [&] {
          // A child that has ended will log nothing more, so the wait stops early; the checks
          // below tell the outcomes apart.
          if (!FChild.Running()) return true;
          std::string log = LogText();
          return log.find(active) != std::string::npos || log.find("could not listen") != std::string::npos;
        },
        std::chrono::seconds(15));
    if (!FChild.Running()) throw std::runtime_error(FName + " ended at start-up\n" + Diagnostics());
    if (!listening) throw std::runtime_error(FName + " does not listen\n" + Diagnostics());
    // No active line here means the program logged that it could not listen, so the next attempt
    // takes another port.
    if (LogText().find(active) == std::string::npos) {
      Stop(SIGTERM);
      continue;
    }
    // Any status will do, a refusal for the missing key included.
    bool answers = WaitUntil([&] { return HttpRequest(FPort, "GET", "/api/status").Status != 0; },
                             std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (!answers) throw std::runtime_error(FName + " does not answer HTTP\n" + Diagnostics());
    return;
  }
  throw std::runtime_error(FName + " found no free port in three attempts");
}

std::optional<ChildExit> ServiceProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  FChild.SendSignal(signal);
  return FChild.Wait(timeout);
}

HttpReply ServiceProcess::Request(const std::string& method, const std::string& target, const std::string& body,
                                  bool withKey,
                                  const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::vector<std::pair<std::string, std::string>> all;
  if (withKey) all.emplace_back("X-API-KEY", FSettings.ApiKey);
  all.insert(all.end(), headers.begin(), headers.end());
  if (!body.empty()) all.emplace_back("Content-Type", "application/json");
  return HttpRequest(FPort, method, target, all, body);
}

std::string ServiceProcess::LogText() const {
  try {
    return ReadFile(LogPath());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> ServiceProcess::LogMessages() const {
  std::vector<std::string> out;
  for (const auto& line : SplitLogLines(LogText())) {
    auto parsed = ParseLogLine(line);
    out.push_back(parsed ? parsed->Message : line);
  }
  return out;
}

bool ServiceProcess::WaitForLog(const std::string& prefix, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        // Reads the whole log again on each try, so a message from before the call counts as well.
        for (const auto& m : LogMessages()) {
          if (m.rfind(prefix, 0) == 0) return true;
        }
        return false;
      },
      timeout);
}

std::string ServiceProcess::Diagnostics() const {
  auto read = [](const std::string& path) {
    try {
      return ReadFile(path);
    } catch (const std::exception&) {
      return std::string("<none>");
    }
  };
  return "--- log ---\n" + LogText() + "--- stdout ---\n" + read(StdOutPath()) + "--- stderr ---\n" +
         read(StdErrPath());
}

std::vector<std::string> SplitLogLines(const std::string& text, bool* wellFormed) {
  std::vector<std::string> lines;
  bool ok = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) {
      // A line being written; not counted.
      ok = false;
      break;
    }
    std::string line = text.substr(pos, eol - pos);
    // A line without CR is still returned but marks the text as not well formed; an empty line
    // must be a lone CR LF.
    if (line.empty() || line.back() != '\r') {
      ok = false;
    } else {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    pos = eol + 1;
  }
  if (wellFormed != nullptr) *wellFormed = ok;
  return lines;
}

std::optional<LogLine> ParseLogLine(const std::string& line) {
  // The level keeps its padding: "[INFO ]" gives "INFO " with the space, and callers must compare
  // it that way.
  static const std::regex kLine(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) \[(DEBUG|INFO |WARN |ERROR)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  return LogLine{m[1].str(), m[2].str(), m[3].str()};
}

// Writes JSON with spaces inside braces and around colons, by recursion: {"a":[1,2]} gives { "a" :
// [1, 2] }. An empty object stays {} and scalars use the library's own dump.
std::string SpacedForm(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    if (value.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::ordered_json(it.key()).dump() + " : " + SpacedForm(it.value());
    }
    return out + " }";
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += SpacedForm(item);
    }
    return out + "]";
  }
  return value.dump();
}

std::vector<std::string> QueryColumn(const TestDatabase& db, const std::string& sql) {
  fb::TFbAttachment att = db.Connect();
  fb::TFbTransaction tr = att.StartTransaction();
  fb::TFbStatement st = att.Prepare(tr, sql);
  fb::TFbResultSet rs = st.Open(tr);
  std::vector<std::string> out;
  while (rs.Next()) {
    fb::TFbField f = rs.Row()[0];
    // A NULL becomes the text <null>, so it can be told from an empty string.
    out.push_back(f.IsNull() ? std::string("<null>") : f.AsText());
  }
  rs.Close();
  tr.Commit();
  return out;
}

// No row gives nothing, whereas a NULL in the first row gives "<null>".
std::optional<std::string> QueryValue(const TestDatabase& db, const std::string& sql) {
  auto column = QueryColumn(db, sql);
  if (column.empty()) return std::nullopt;
  return column.front();
}

int64_t CountRows(const TestDatabase& db, const std::string& table) {
  return std::stoll(QueryValue(db, "SELECT COUNT(*) FROM " + table).value_or("-1"));
}

}  // namespace vesmer::test

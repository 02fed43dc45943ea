// The client and database side of the import benchmark
// (scripts/bench_import.sh runs it):
//
//   import_bench prepare --ini FILE --port N --key K --log FILE [--async-writes]
//       creates a database from db/schema.sql with the two import
//       configurations in S_BLOCKYAML and writes a vesrest.ini for it (mode
//       0600); prints "CSV_BLOCK n", "XLSX_BLOCK n" (the configurations' ids)
//       and "FORCED_WRITES 0|1". With --async-writes the database's forced
//       writes are switched off first.
//   import_bench upload --url BASE --key K --kind csv|xlsx --file PATH
//                       --block-id N --rows N [--timeout S]
//       one import through vesrest's HTTP routes: the file as multipart form
//       data (file, block_id, DOC_NUM) to POST /api/documents/invoices/import
//       (csv) or /api/documents/pricelists/import (xlsx), then
//       GET .../import/{job_id} every 10 ms until the job is "completed".
//       The time runs from the start of the upload to the answer that says
//       "completed"; the job must have taken every row without errors.
//   import_bench limit --ini FILE --kind csv|xlsx --file PATH --rows N
//                      [--block-rows N] [--via plain|layer]
//       the limit: the same lines into the same database objects the best
//       direct way on an attachment of its own: the document header, then
//       the statement vesrest runs for every line, prepared once, with the
//       values bound as vesrest binds them (the id as an integer, the cells
//       as text), committed every --block-rows lines (1000, as vesrest
//       commits its import blocks). With --via plain (the default) through
//       libfbclient's object API alone (bench/plain_client.h: the values
//       bound by position into a message laid out once); with --via layer
//       through the project's access layer (fb/fbdatabase.h), to show what
//       that layer costs. An insert of one row either succeeds or fails: no
//       count of affected rows is asked. The file is read beforehand (not
//       timed) by the service's own reader, so all insert the same texts.
//   import_bench stored --ini FILE --kind csv|xlsx --rows N
//       the count and sums of the stored lines, so that vesrest and the limit
//       can be seen to store the same values; fails when the count is not N
//   import_bench drop --ini FILE
//       drops the database named by the file
//
// The configurations map columns only (no processing rules, so no goods
// look-ups in the import worker):
//
//   csv   import_type invoice, an invoice into VW_INC_DELIVERYBODY:
//           NAME <- Назва, QUANT <- Кількість, PRICE <- Ціна
//         vesrest and the limit run for every line
//           INSERT INTO VW_INC_DELIVERYBODY (DELIVERY_ID, NAME, QUANT, PRICE)
//           VALUES (:P_DELIVERY_ID, :P_NAME, :P_QUANT, :P_PRICE)
//         (the view's trigger looks the goods up by name inside the server,
//         the same for both)
//   xlsx  import_type pricelist, a price list into INC_PRICEBODY:
//           NAME <- Назва, PRICE <- Ціна
//           INSERT INTO INC_PRICEBODY (PRICE_ID, NAME, PRICE)
//           VALUES (:P_PRICE_ID, :P_NAME, :P_PRICE)
//
// What vesrest does on top of these statements counts against it: the upload,
// the configuration, reading the file twice (it counts the rows first), the
// mapping, a savepoint per row and the job's progress.
//
// Each mode prints "name=value" lines. Where the Firebird server is and as
// whom to create databases: see bench/db_server.h.

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/db_server.h"
#include "bench/plain_client.h"
#include "fb/fbdatabase.h"
#include "bench/serviceini.h"
#include "fb/fbscript.h"
#include "framework/inifile.h"
#include "rest/import/filereader.h"
#include "rest/import/importconfig.h"

namespace {

using namespace vesmer;
using json = nlohmann::ordered_json;

// ---- the two imports ----

struct TKind {
  std::string Name;          // csv or xlsx
  std::string Config;        // the stored import configuration
  const char* Route;         // POST <Route>, GET <Route>/{job_id}
  const char* FileName;      // the uploaded file's name and type
  const char* ContentType;
  const char* HeaderTable;   // the document header
  const char* LineTable;     // where vesrest inserts the lines
  const char* StoredTable;   // where the lines end up
  const char* IdColumn;      // the line's reference to its header
  std::vector<std::string> TextColumns;  // columns of LineTable that are text
};

const TKind& KindOf(const std::string& name) {
  static const TKind csv{"csv",
                         "import_type: invoice\n"
                         "file_type: csv\n"
                         "mapping_rules:\n"
                         "  NAME: Назва\n"
                         "  QUANT: Кількість\n"
                         "  PRICE: Ціна\n",
                         "/api/documents/invoices/import",
                         "invoice.csv",
                         "text/csv",
                         "INC_DELIVERY",
                         "VW_INC_DELIVERYBODY",
                         "INC_DELIVERYBODY",
                         "DELIVERY_ID",
                         {}};  // the view takes every value as text
  static const TKind xlsx{"xlsx",
                          "import_type: pricelist\n"
                          "file_type: xlsx\n"
                          "mapping_rules:\n"
                          "  NAME: Назва\n"
                          "  PRICE: Ціна\n",
                          "/api/documents/pricelists/import",
                          "pricelist.xlsx",
                          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                          "INC_PRICE",
                          "INC_PRICEBODY",
                          "INC_PRICEBODY",
                          "PRICE_ID",
                          {"NAME", "ARTICLE", "EAN13", "UNIT", "NOTE"}};
  if (name == "csv") return csv;
  if (name == "xlsx") return xlsx;
  throw std::runtime_error("--kind must be csv or xlsx");
}

const char* const kDocNum = "BENCH-1";

// ---- arguments ----

struct TArgs {
  std::string Mode;
  std::map<std::string, std::string> Options;
  bool AsyncWrites = false;
  std::string Get(const std::string& name) const {
    auto it = Options.find(name);
    if (it == Options.end() || it->second.empty()) throw std::runtime_error("--" + name + " is required");
    return it->second;
  }
  int GetInt(const std::string& name, int low, int high, std::optional<int> fallback = std::nullopt) const {
    if (fallback && Options.find(name) == Options.end()) return *fallback;
    std::string text = Get(name);
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v < low || v > high)
      throw std::runtime_error("--" + name + " must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high));
    return static_cast<int>(v);
  }
};

TArgs ParseArgs(int argc, char** argv) {
  TArgs a;
  if (argc < 2) throw std::runtime_error("usage: import_bench prepare|upload|limit|stored|drop [options]");
  a.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--async-writes") {
      a.AsyncWrites = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + arg);
    a.Options[arg.substr(2)] = argv[++i];
  }
  return a;
}

// ---- the database ----

using bench::ParamsFromIni;

const fb::TFbTransactionOptions kWriteOptions{fb::TFbIsolation::ReadCommitted, false, true, 15};  // as vesrest's

int Prepare(const TArgs& args) {
  const int port = args.GetInt("port", 1, 65535);
  const std::string iniPath = args.Get("ini");
  const std::string key = args.Get("key");
  const std::string log = args.Get("log");

  bench::TServer server = bench::ServerSettings();
  fb::TFbConnectParams p;
  p.Database = server.Host + ":" + server.Dir + "/import-bench-" + std::to_string(::getpid()) + "-" +
               std::to_string(bench::Clock::now().time_since_epoch().count()) + ".fdb";
  p.User = server.User;
  p.Password = server.Password;
  // The ini names the database before anything can fail, so that the
  // script's clean-up can drop what was made.
  std::ostringstream ini;
  ini << "[main]\r\nport=" << port << "\r\napikey=" << key << "\r\nwhitelist=127.0.0.1\r\nlogfile=" << log
      << "\r\n[database]\r\ndsn=" << p.Database << "\r\nuser=" << p.User << "\r\npassword=" << p.Password
      << "\r\nretryinterval=1\r\n";
  {
    // Created with mode 0600 at once: it holds the database password.
    ::umask(077);
    std::ofstream out(iniPath, std::ios::binary | std::ios::trunc);
    out << ini.str();
    if (!out) throw std::runtime_error("cannot write " + iniPath);
  }
  ::chmod(iniPath.c_str(), 0600);

  fb::TFbAttachment att = fb::TFbAttachment::Create(p, {"WIN1251", 0});
  if (args.AsyncWrites) bench::SetAsyncWrites(p);
  fb::RunSqlScript(att, bench::ReadFileBytes(std::string(VESMER_SOURCE_DIR) + "/db/schema.sql"));
  fb::TFbTransaction tr = att.StartTransaction(kWriteOptions);
  fb::TFbStatement st =
      att.Prepare(tr, "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES (:NAME, :CONTENT) RETURNING ID");
  for (const char* kind : {"csv", "xlsx"}) {
    st.ClearParams();
    st.Set("NAME", std::string("bench ") + kind);
    st.Set("CONTENT", KindOf(kind).Config);
    int64_t id = st.ExecuteReturning(tr)[0].AsInt64();
    std::printf("%s_BLOCK %lld\n", kind[0] == 'c' ? "CSV" : "XLSX", static_cast<long long>(id));
  }
  fb::TFbStatement fw = att.Prepare(tr, "SELECT MON$FORCED_WRITES FROM MON$DATABASE");
  fb::TFbResultSet rs = fw.Open(tr);
  if (rs.Next()) std::printf("FORCED_WRITES %lld\n", static_cast<long long>(rs.Row()[0].AsInt64()));
  rs.Close();
  tr.Commit();
  att.Detach();
  return 0;
}

int Drop(const TArgs& args) {
  const fb::TFbConnectParams p = ParamsFromIni(args.Get("ini"));
  // The attachments of a process that just ended may take the server a
  // moment to let go of.
  for (int attempt = 1;; ++attempt) {
    try {
      fb::TFbAttachment att = fb::TFbAttachment::Connect(p);
      att.DropDatabase();
      return 0;
    } catch (const std::exception&) {
      if (attempt >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
}

// Count and sums of the stored lines; fails when the count is not `expected`.
void PrintStored(fb::TFbAttachment& att, const TKind& kind, int expected) {
  fb::TFbTransaction tr = att.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, 15});
  const bool invoice = std::string(kind.StoredTable) == "INC_DELIVERYBODY";
  fb::TFbStatement st = att.Prepare(
      tr, std::string("SELECT COUNT(*), SUM(PRICE), ") + (invoice ? "SUM(QUANT), SUM(SUMMA), MAX(PAPER_POS)" : "0, 0, 0") +
              ", COUNT(DISTINCT NAME), COUNT(DISTINCT " + kind.IdColumn + ") FROM " + kind.StoredTable);
  fb::TFbResultSet rs = st.Open(tr);
  if (!rs.Next()) throw std::runtime_error("no count of the lines");
  const fb::TFbRow& row = rs.Row();
  const int64_t count = row[0].AsInt64();
  std::printf("stored_lines=%lld\nprice_sum=%s\nquant_sum=%s\nsumma_sum=%s\nmax_pos=%s\ndistinct_names=%lld\n"
              "documents=%lld\n",
              static_cast<long long>(count), row[1].AsText().c_str(), row[2].AsText().c_str(),
              row[3].AsText().c_str(), row[4].AsText().c_str(), static_cast<long long>(row[5].AsInt64()),
              static_cast<long long>(row[6].AsInt64()));
  rs.Close();
  if (invoice) {
    // The header's total, kept by the lines' trigger.
    fb::TFbStatement total = att.Prepare(tr, "SELECT SUM(SUMMA) FROM INC_DELIVERY");
    fb::TFbResultSet t = total.Open(tr);
    if (t.Next()) std::printf("header_summa=%s\n", t.Row()[0].AsText().c_str());
    t.Close();
  }
  tr.Commit();
  if (count != expected)
    throw std::runtime_error(std::to_string(count) + " lines stored, " + std::to_string(expected) + " expected");
}

int Stored(const TArgs& args) {
  const TKind& kind = KindOf(args.Get("kind"));
  const int rows = args.GetInt("rows", 1, 10000000);
  fb::TFbAttachment att = fb::TFbAttachment::Connect(ParamsFromIni(args.Get("ini")));
  PrintStored(att, kind, rows);
  att.Detach();
  return 0;
}

// ---- the limit ----

// The lines as the import makes them: the reference to the header (bound
// later), then each mapped cell's text under its column, in the file's column
// order; a blank cell of a column that is not text as NULL where the import
// sends NULL (price-list lines).
std::vector<std::vector<fb::TFbValue>> ReadLines(const std::string& path, const TKind& kind,
                                                 std::vector<std::string>& columns) {
  const std::string file = bench::ReadFileBytes(path);
  rest::TImportConfig config;
  if (!config.Parse(kind.Config)) throw std::runtime_error("the configuration does not parse");
  auto reader = rest::CreateDocumentReader(config.FileType, file, config.Sheet);
  if (!reader) throw std::runtime_error("no reader for " + config.FileType);
  // The header row: the first row that holds every mapped source.
  std::vector<std::string> sources;
  config.GetMappedSources(sources);
  rest::TCSVRow row;
  bool found = false;
  while (!found && reader->ReadRow(row)) {
    found = std::all_of(sources.begin(), sources.end(),
                        [&](const std::string& s) { return std::find(row.begin(), row.end(), s) != row.end(); });
  }
  if (!found) throw std::runtime_error("no header row in " + path);
  std::vector<size_t> mapped;
  columns.assign(1, kind.IdColumn);
  for (size_t c = 0; c < row.size(); ++c) {
    std::string target = config.GetTargetForSource(row[c]);
    if (target.empty()) continue;
    mapped.push_back(c);
    for (char& ch : target) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    columns.push_back(target);
  }
  const bool blankIsNull = std::string(kind.LineTable) == "INC_PRICEBODY";
  std::vector<std::vector<fb::TFbValue>> lines;
  while (reader->ReadRow(row)) {
    std::vector<fb::TFbValue> values(1, nullptr);
    for (size_t k = 0; k < mapped.size(); ++k) {
      std::string text = mapped[k] < row.size() ? row[mapped[k]] : std::string();
      const std::string& column = columns[k + 1];
      if (text.empty() && blankIsNull &&
          std::find(kind.TextColumns.begin(), kind.TextColumns.end(), column) == kind.TextColumns.end()) {
        values.emplace_back(nullptr);
      } else {
        values.emplace_back(std::move(text));
      }
    }
    lines.push_back(std::move(values));
  }
  return lines;
}

// The header's insert: the document number, its id returned.
std::string HeaderSql(const TKind& kind, const char* parameter) {
  return std::string("INSERT INTO ") + kind.HeaderTable + " (DOC_NUM) VALUES (" + parameter + ") RETURNING ID";
}

// The inserts through the access layer; the seconds they took.
double LayerInserts(const fb::TFbConnectParams& params, const TKind& kind, const std::string& insert,
                    const std::vector<std::string>& paramNames, std::vector<std::vector<fb::TFbValue>>& lines,
                    int blockRows) {
  fb::TFbAttachment att = fb::TFbAttachment::Connect(params);
  const auto start = bench::Clock::now();
  int32_t documentId = 0;
  {
    fb::TFbTransaction tr = att.StartTransaction(kWriteOptions);
    fb::TFbStatement st = att.Prepare(tr, HeaderSql(kind, ":P_DOC_NUM"));
    st.Set("P_DOC_NUM", std::string(kDocNum));
    documentId = static_cast<int32_t>(st.ExecuteReturning(tr)[0].AsInt64());
    tr.Commit();
  }
  fb::TFbTransaction tr = att.StartTransaction(kWriteOptions);
  fb::TFbStatement st = att.Prepare(tr, insert);
  int inBlock = 0;
  for (auto& line : lines) {
    line[0] = documentId;
    st.ClearParams();
    for (size_t k = 0; k < paramNames.size(); ++k) st.Set(paramNames[k], line[k]);
    st.ExecuteUncounted(tr);
    if (++inBlock == blockRows) {
      tr.Commit();
      tr = att.StartTransaction(kWriteOptions);
      inBlock = 0;
    }
  }
  tr.Commit();
  const double seconds = bench::SecondsSince(start);
  st = fb::TFbStatement();
  att.Detach();
  return seconds;
}

// The same inserts through libfbclient's object API alone.
double PlainInserts(const fb::TFbConnectParams& params, const TKind& kind, const std::string& insert,
                    const std::vector<std::vector<fb::TFbValue>>& lines, int blockRows) {
  using bench::plain::TClient;
  using bench::plain::TInput;
  std::vector<TInput::TSlot> slots(1, {TInput::TKind::Int32});
  for (size_t k = 1; k < lines.front().size(); ++k) slots.push_back({TInput::TKind::Text, 4000});
  TInput in(slots);
  TInput headerIn({{TInput::TKind::Text, 100}});

  TClient client(params.Database, params.User, params.Password);
  const auto start = bench::Clock::now();
  Firebird::ITransaction* tr = client.Start(false);
  try {
    Firebird::IStatement* header = client.Prepare(tr, HeaderSql(kind, "?"));
    bench::plain::TOutput headerOut(header);
    headerIn.SetText(0, kDocNum);
    TClient::Execute(header, tr, headerIn, &headerOut);
    int32_t documentId = 0;
    std::memcpy(&documentId, headerOut.Buffer() + headerOut.Columns()[0].Offset, sizeof documentId);
    TClient::Commit(std::exchange(tr, client.Start(false)));
    Firebird::IStatement* st = client.Prepare(tr, bench::plain::Positional(insert));
    int inBlock = 0;
    for (const auto& line : lines) {
      in.SetInt32(0, documentId);
      for (unsigned k = 1; k < line.size(); ++k) {
        if (const auto* text = std::get_if<std::string>(&line[k])) {
          in.SetText(k, *text);
        } else {
          in.SetNull(k);
        }
      }
      TClient::Execute(st, tr, in);
      if (++inBlock == blockRows) {
        TClient::Commit(std::exchange(tr, client.Start(false)));
        inBlock = 0;
      }
    }
    TClient::Commit(std::exchange(tr, nullptr));
  } catch (...) {
    if (tr != nullptr) TClient::Rollback(tr);
    throw;
  }
  return bench::SecondsSince(start);
}

int Limit(const TArgs& args) {
  const TKind& kind = KindOf(args.Get("kind"));
  const std::string path = args.Get("file");
  const int rows = args.GetInt("rows", 1, 10000000);
  const int blockRows = args.GetInt("block-rows", 1, 1000000, 1000);
  const fb::TFbConnectParams params = ParamsFromIni(args.Get("ini"));

  std::vector<std::string> columns;
  std::vector<std::vector<fb::TFbValue>> lines = ReadLines(path, kind, columns);
  if (static_cast<int>(lines.size()) != rows)
    throw std::runtime_error("the file has " + std::to_string(lines.size()) + " lines, " + std::to_string(rows) +
                             " expected");
  std::string names, values;
  for (const auto& c : columns) {
    names += (names.empty() ? "" : ", ") + c;
    values += (values.empty() ? ":P_" : ", :P_") + c;
  }
  // The statement TDBWorkerThread::InsertStatement builds for a line.
  const std::string insert = std::string("INSERT INTO ") + kind.LineTable + " (" + names + ") VALUES (" + values + ")";
  std::vector<std::string> paramNames;
  for (const auto& c : columns) paramNames.push_back("P_" + c);

  const std::string via = args.Options.count("via") != 0 ? args.Get("via") : "plain";
  if (via != "plain" && via != "layer") throw std::runtime_error("--via must be plain or layer");
  double seconds = 0;
  if (via == "plain") {
    seconds = PlainInserts(params, kind, insert, lines, blockRows);
  } else {
    seconds = LayerInserts(params, kind, insert, paramNames, lines, blockRows);
  }
  std::printf("rows=%d\nseconds=%.3f\nrows_per_s=%.1f\nblock_rows=%d\nstatement=%s\nvia=%s\n", rows, seconds,
              rows / seconds, blockRows, insert.c_str(), via.c_str());
  fb::TFbAttachment att = fb::TFbAttachment::Connect(params);
  PrintStored(att, kind, rows);
  att.Detach();
  return 0;
}

// ---- the upload ----

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class TClient {
 public:
  explicit TClient(const std::string& key) : FHandle(curl_easy_init()) {
    if (FHandle == nullptr) throw std::runtime_error("curl_easy_init failed");
    FHeaders = curl_slist_append(FHeaders, ("X-API-KEY: " + key).c_str());
    // No "Expect: 100-continue" round before the body: the time is the import's.
    FHeaders = curl_slist_append(FHeaders, "Expect:");
    curl_easy_setopt(FHandle, CURLOPT_HTTPHEADER, FHeaders);
    curl_easy_setopt(FHandle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, &FBody);
    curl_easy_setopt(FHandle, CURLOPT_TIMEOUT, 60L);
  }
  ~TClient() {
    if (FMime != nullptr) curl_mime_free(FMime);
    curl_slist_free_all(FHeaders);
    curl_easy_cleanup(FHandle);
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // POST of a form: (name, value) fields and one file part "file".
  long PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::string& path, const char* fileName, const char* contentType) {
    FMime = curl_mime_init(FHandle);
    curl_mimepart* part = curl_mime_addpart(FMime);
    curl_mime_name(part, "file");
    if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) throw std::runtime_error("cannot read " + path);
    curl_mime_filename(part, fileName);
    curl_mime_type(part, contentType);
    for (const auto& [name, value] : fields) {
      part = curl_mime_addpart(FMime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.c_str(), value.size());
    }
    curl_easy_setopt(FHandle, CURLOPT_MIMEPOST, FMime);
    return Perform(url);
  }
  long Get(const std::string& url) {
    curl_easy_setopt(FHandle, CURLOPT_HTTPGET, 1L);
    return Perform(url);
  }
  const std::string& Body() const { return FBody; }

 private:
  long Perform(const std::string& url) {
    FBody.clear();
    curl_easy_setopt(FHandle, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(FHandle);
    if (rc != CURLE_OK) throw std::runtime_error(url + ": " + curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  CURL* FHandle;
  curl_slist* FHeaders = nullptr;
  curl_mime* FMime = nullptr;
  std::string FBody;
};

int Upload(const TArgs& args) {
  const TKind& kind = KindOf(args.Get("kind"));
  const std::string base = args.Get("url");
  const std::string path = args.Get("file");
  const std::string block = std::to_string(args.GetInt("block-id", 1, INT32_MAX));
  const int rows = args.GetInt("rows", 1, 10000000);
  const int timeout = args.GetInt("timeout", 1, 3600, 600);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  int result = 0;
  {
    TClient client(args.Get("key"));
    TClient poller(args.Get("key"));
    const auto start = bench::Clock::now();
    long code = client.PostForm(base + kind.Route, {{"block_id", block}, {"DOC_NUM", kDocNum}}, path, kind.FileName,
                                kind.ContentType);
    const double accepted = bench::SecondsSince(start);
    if (code != 202) throw std::runtime_error("the upload answered " + std::to_string(code) + ": " + client.Body());
    const std::string jobId = json::parse(client.Body()).at("job_id").get<std::string>();
    const std::string jobUrl = base + kind.Route + "/" + jobId;
    json job;
    long polls = 0;
    while (true) {
      code = poller.Get(jobUrl);
      ++polls;
      if (code != 200) throw std::runtime_error("the job look-up answered " + std::to_string(code) + ": " + poller.Body());
      job = json::parse(poller.Body());
      const std::string status = job.value("status", "");
      if (status == "completed") break;
      if (status == "failed") throw std::runtime_error("the import failed: " + poller.Body());
      if (bench::SecondsSince(start) > timeout)
        throw std::runtime_error("the import did not complete within " + std::to_string(timeout) + " s: " +
                                 poller.Body());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = bench::SecondsSince(start);
    std::printf("rows=%d\nseconds=%.3f\nrows_per_s=%.1f\naccepted_seconds=%.3f\npolls=%ld\n", rows, seconds,
                rows / seconds, accepted, polls);
    if (job.value("imported", -1) != rows || job.value("total", -1) != rows || job.value("skipped", -1) != 0 ||
        (job.contains("errors") && !job["errors"].empty())) {
      std::fprintf(stderr, "import_bench: the import did not take every row: %s\n", poller.Body().c_str());
      result = 1;
    }
  }
  curl_global_cleanup();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    TArgs args = ParseArgs(argc, argv);
    if (args.Mode == "prepare") return Prepare(args);
    if (args.Mode == "upload") return Upload(args);
    if (args.Mode == "limit") return Limit(args);
    if (args.Mode == "stored") return Stored(args);
    if (args.Mode == "drop") return Drop(args);
    throw std::runtime_error("the mode is prepare, upload, limit, stored or drop, not " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    return 1;
  }
}

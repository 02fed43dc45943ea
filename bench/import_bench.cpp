// Import rate of TImportWorkerThread against a plain loop of the same INSERT
// statements through the access layer (scripts/bench_import.sh runs it):
//
//   import_bench import --kind csv|xlsx --file PATH --rows N [--async-writes]
//       a fresh database (db/schema.sql), the configuration in S_BLOCKYAML,
//       then the whole import by TImportWorkerThread::Run on this thread with
//       the database worker: a CSV invoice into VW_INC_DELIVERYBODY (NAME,
//       QUANT, PRICE), an xlsx price list into INC_PRICEBODY (NAME, PRICE). The
//       mapping only: no processing rules, no goods look-ups.
//   import_bench plain --kind csv|xlsx --file PATH --rows N [--async-writes]
//                [--prepare-each-row | --one-transaction]
//       a fresh database; the file's rows are read beforehand (not timed) by
//       the import's own reader, then the document header and every line are
//       inserted with the statements the import makes, one transaction and
//       commit per line on one connection of its own. The statement is
//       prepared once, or for every line with --prepare-each-row (as the
//       database worker does); with --one-transaction all lines go in one
//       transaction, committed at the end (to show what the commits cost).
//       read_seconds is the time of the reading pass (the import reads the
//       file twice: it counts the rows first).
//
// --async-writes switches the fresh database's forced writes off.
//
// Each prints "name=value" lines: the rows and seconds, the rate in rows per
// second, the sums of the stored lines (so that both ways can be seen to store
// the same values) and, for the import, the process's memory in KiB: resident
// before the file is read (rss_start_kib), the peak once the file is in memory
// (hwm_file_kib) and the peak after the import (hwm_kib). The database is
// dropped at the end.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/db_server.h"
#include "rest/import/filereader.h"
#include "rest/import/importconfig.h"
#include "rest/import/importjobs.h"
#include "rest/importworker.h"
#include "rest/threadsync.h"

namespace {

using namespace vesmer;
using json = nlohmann::ordered_json;

struct TKind {
  std::string Config;
  const char* HeaderTable;  // the document header
  const char* LineTable;    // where the import inserts lines
  const char* StoredTable;  // where the lines end up
  const char* IdColumn;     // the line's reference to its header
};

TKind KindOf(const std::string& kind) {
  if (kind == "csv") {
    return {"import_type: invoice\n"
            "file_type: csv\n"
            "mapping_rules:\n"
            "  NAME: Назва\n"
            "  QUANT: Кількість\n"
            "  PRICE: Ціна\n",
            "INC_DELIVERY", "VW_INC_DELIVERYBODY", "INC_DELIVERYBODY", "DELIVERY_ID"};
  }
  if (kind == "xlsx") {
    return {"import_type: pricelist\n"
            "file_type: xlsx\n"
            "mapping_rules:\n"
            "  NAME: Назва\n"
            "  PRICE: Ціна\n",
            "INC_PRICE", "INC_PRICEBODY", "INC_PRICEBODY", "PRICE_ID"};
  }
  throw std::runtime_error("--kind must be csv or xlsx");
}

struct TArgs {
  std::string Mode;
  std::map<std::string, std::string> Options;
  bool PrepareEachRow = false;
  bool AsyncWrites = false;
  bool OneTransaction = false;
  std::string Get(const std::string& name) const {
    auto it = Options.find(name);
    if (it == Options.end() || it->second.empty()) throw std::runtime_error("--" + name + " is required");
    return it->second;
  }
  int GetInt(const std::string& name, int low, int high) const {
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
  if (argc < 2) throw std::runtime_error("usage: import_bench import|plain --kind csv|xlsx --file PATH --rows N");
  a.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--prepare-each-row") {
      a.PrepareEachRow = true;
      continue;
    }
    if (arg == "--one-transaction") {
      a.OneTransaction = true;
      continue;
    }
    if (arg == "--async-writes") {
      a.AsyncWrites = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + arg);
    a.Options[arg.substr(2)] = argv[++i];
  }
  return a;
}

const json kHeader = json{{"DOC_NUM", "BENCH-1"}};

// Count and sums of the stored lines, printed for comparison.
void PrintStored(fb::TFbAttachment& att, const TKind& kind, int expected) {
  fb::TFbTransaction tr = att.StartTransaction();
  std::string quant = std::string(kind.StoredTable) == "INC_DELIVERYBODY" ? "SUM(QUANT)" : "0";
  fb::TFbStatement st = att.Prepare(tr, "SELECT COUNT(*), SUM(PRICE), " + quant +
                                            ", COUNT(DISTINCT NAME) FROM " + kind.StoredTable);
  fb::TFbResultSet rs = st.Open(tr);
  if (!rs.Next()) throw std::runtime_error("no count of the lines");
  int64_t count = rs.Row()[0].AsInt64();
  std::printf("stored_lines=%lld\nprice_sum=%s\nquant_sum=%s\ndistinct_names=%lld\n", static_cast<long long>(count),
              rs.Row()[1].AsText().c_str(), rs.Row()[2].AsText().c_str(),
              static_cast<long long>(rs.Row()[3].AsInt64()));
  rs.Close();
  tr.Commit();
  if (count != expected)
    throw std::runtime_error(std::to_string(count) + " lines stored, " + std::to_string(expected) + " expected");
}

rest::TDBWorkerThread::TSettings WorkerSettings(const bench::TBenchDatabase& db) {
  rest::TDBWorkerThread::TSettings s;
  s.Dsn = db.Params().Database;
  s.User = db.Params().User;
  s.Password = db.Params().Password;
  return s;
}

int RunImport(const TArgs& args) {
  const TKind kind = KindOf(args.Get("kind"));
  const std::string path = args.Get("file");
  const int rows = args.GetInt("rows", 1, 10000000);

  bench::TBenchDatabase db("import-bench", {}, args.AsyncWrites);
  {
    rest::TDBWorkerThread worker(nullptr, WorkerSettings(db));
    int32_t block = worker.ExecReturningID(
        "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES ('bench', :C) RETURNING ID", json{{"C", kind.Config}});
    rest::TImportJobStore store;
    auto job = store.CreateJob();

    const int64_t rssStart = bench::ProcStatusKiB("VmRSS");
    std::string file = bench::ReadFileBytes(path);
    const size_t fileBytes = file.size();
    const int64_t hwmFile = bench::ProcStatusKiB("VmHWM");

    double seconds = 0;
    {
      rest::TImportWorkerThread import(job, std::move(file), std::to_string(block), kHeader, &worker, &store);
      auto start = bench::Clock::now();
      import.Run();
      seconds = bench::SecondsSince(start);
    }
    const int64_t hwm = bench::ProcStatusKiB("VmHWM");

    json result = json::parse(store.GetJobJSON(job->Id));
    if (result.value("status", "") != "completed" || result.value("imported", 0) != rows ||
        result.value("total", 0) != rows) {
      throw std::runtime_error("the import did not take every row: " + result.dump());
    }
    std::printf("rows=%d\nfile_bytes=%zu\nseconds=%.3f\nrows_per_s=%.1f\n", rows, fileBytes, seconds, rows / seconds);
    std::printf("rss_start_kib=%lld\nhwm_file_kib=%lld\nhwm_kib=%lld\n", static_cast<long long>(rssStart),
                static_cast<long long>(hwmFile), static_cast<long long>(hwm));
  }
  fb::TFbAttachment att = db.Connect();
  PrintStored(att, kind, rows);
  att.Detach();
  return 0;
}

// The lines as the import would make them: each mapped cell's text under its
// column, in the file's column order, after the reference to the header.
std::vector<std::vector<fb::TFbValue>> ReadLines(const std::string& path, const TKind& kind,
                                                 std::vector<std::string>& columns) {
  std::string file = bench::ReadFileBytes(path);
  rest::TImportConfig config;
  config.Parse(kind.Config);
  auto reader = rest::CreateDocumentReader(config.FileType, file, config.Sheet);
  if (!reader) throw std::runtime_error("no reader for " + config.FileType);
  rest::TImportJobStore store;
  rest::TImportWorkerThread finder(store.CreateJob(), {}, {}, std::nullopt, nullptr, &store);
  rest::TCSVRow header;
  if (!finder.FindHeaderRow(*reader, config, header)) throw std::runtime_error("no header row in " + path);
  std::vector<int> mapped;
  columns.assign(1, kind.IdColumn);
  for (size_t c = 0; c < header.size(); ++c) {
    std::string target = config.GetTargetForSource(header[c]);
    if (target.empty()) continue;
    mapped.push_back(static_cast<int>(c));
    columns.push_back(target);
  }
  std::vector<std::vector<fb::TFbValue>> lines;
  rest::TCSVRow row;
  while (reader->ReadRow(row)) {
    std::vector<fb::TFbValue> values(1, nullptr);  // the header's id, set later
    for (size_t k = 0; k < mapped.size(); ++k) {
      size_t c = static_cast<size_t>(mapped[k]);
      std::string text = c < row.size() ? row[c] : std::string();
      // A price-list line sends a blank non-text cell as NULL.
      if (text.empty() && std::string(kind.LineTable) == "INC_PRICEBODY" && columns[k + 1] != "NAME") {
        values.emplace_back(nullptr);
      } else {
        values.emplace_back(std::move(text));
      }
    }
    lines.push_back(std::move(values));
  }
  return lines;
}

int RunPlain(const TArgs& args) {
  const TKind kind = KindOf(args.Get("kind"));
  const std::string path = args.Get("file");
  const int rows = args.GetInt("rows", 1, 10000000);

  std::vector<std::string> columns;
  auto reading = bench::Clock::now();
  std::vector<std::vector<fb::TFbValue>> lines = ReadLines(path, kind, columns);
  const double readSeconds = bench::SecondsSince(reading);
  if (static_cast<int>(lines.size()) != rows)
    throw std::runtime_error("the file has " + std::to_string(lines.size()) + " lines, " + std::to_string(rows) +
                             " expected");
  std::string names, params;
  for (const auto& c : columns) {
    names += (names.empty() ? "" : ", ") + c;
    params += (params.empty() ? ":P_" : ", :P_") + c;
  }
  const std::string insert = std::string("INSERT INTO ") + kind.LineTable + " (" + names + ") VALUES (" + params + ")";

  bench::TBenchDatabase db("import-bench", {}, args.AsyncWrites);
  fb::TFbAttachment att = db.Connect();
  const fb::TFbTransactionOptions options{fb::TFbIsolation::ReadCommitted, false, true, 15};

  auto start = bench::Clock::now();
  int32_t documentId = 0;
  {
    fb::TFbTransaction tr = att.StartTransaction(options);
    fb::TFbStatement st = att.Prepare(
        tr, std::string("INSERT INTO ") + kind.HeaderTable + " (DOC_NUM) VALUES (:P_DOC_NUM) RETURNING ID");
    st.Set("P_DOC_NUM", kHeader["DOC_NUM"].get<std::string>());
    documentId = static_cast<int32_t>(st.ExecuteReturning(tr)[0].AsInt64());
    tr.Commit();
  }
  auto bind = [&](fb::TFbStatement& st, std::vector<fb::TFbValue>& values) {
    values[0] = documentId;
    for (size_t k = 0; k < columns.size(); ++k) st.Set("P_" + columns[k], values[k]);
  };
  if (args.PrepareEachRow) {
    for (auto& values : lines) {
      fb::TFbTransaction tr = att.StartTransaction(options);
      fb::TFbStatement st = att.Prepare(tr, insert);
      bind(st, values);
      if (st.Execute(tr) != 1) throw std::runtime_error("a line was not inserted");
      tr.Commit();
    }
  } else if (args.OneTransaction) {
    fb::TFbTransaction tr = att.StartTransaction(options);
    fb::TFbStatement st = att.Prepare(tr, insert);
    for (auto& values : lines) {
      bind(st, values);
      if (st.Execute(tr) != 1) throw std::runtime_error("a line was not inserted");
    }
    tr.Commit();
  } else {
    fb::TFbStatement st;
    {
      fb::TFbTransaction tr = att.StartTransaction(options);
      st = att.Prepare(tr, insert);
      tr.Commit();
    }
    for (auto& values : lines) {
      fb::TFbTransaction tr = att.StartTransaction(options);
      bind(st, values);
      if (st.Execute(tr) != 1) throw std::runtime_error("a line was not inserted");
      tr.Commit();
    }
  }
  double seconds = bench::SecondsSince(start);
  std::printf("rows=%d\nseconds=%.3f\nrows_per_s=%.1f\nread_seconds=%.3f\nstatement=%s\n", rows, seconds,
              rows / seconds, readSeconds, insert.c_str());
  PrintStored(att, kind, rows);
  att.Detach();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    TArgs args = ParseArgs(argc, argv);
    if (args.Mode == "import") return RunImport(args);
    if (args.Mode == "plain") return RunPlain(args);
    throw std::runtime_error("the mode is import or plain, not " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    return 1;
  }
}

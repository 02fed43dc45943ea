// Reading rate of TDBWorkerThread::QueryToJSON against a plain fetch loop of
// the same query through the access layer (scripts/bench_db.sh runs it):
//
//   db_bench [--rows N] [--rounds R]
//
// A fresh database (db/schema.sql) gets a table BENCH_ROWS of N rows (default
// 100000) with columns of every common kind: INTEGER, SMALLINT, VARCHAR
// (Cyrillic and ASCII, some NULL), NUMERIC(15,2), NUMERIC(15,3), DOUBLE
// PRECISION, DATE, BIGINT and TIMESTAMP. One query reads all of them:
//
//   json   TDBWorkerThread::QueryToJSON(query): the worker's one connection,
//          a transaction, prepare, fetch, one JSON object per row
//   plain  the same steps through fb/fbdatabase.h on a connection of its own
//          (transaction, prepare, open, Next, every field read with the typed
//          accessor of its kind: AsInt64, AsDouble, AsBool, AsText for text,
//          dates and BIGINT), no JSON
//   text   as plain, every field read with AsText
//
// One untimed run of each warms the server's page cache, then R rounds
// (default 5) alternate the three; the fastest run of each counts. Prints
// "name=value" lines (rates in rows per second); the script makes the
// report. The database is dropped at the end.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/db_server.h"
#include "rest/threadsync.h"

namespace {

using namespace vesmer;
using json = nlohmann::ordered_json;

constexpr const char* kQuery =
    "SELECT ID, GROUP_NO, NAME, ARTICLE, PRICE, QUANT, WEIGHT, DOC_DATE, EAN13, CREATED_AT FROM BENCH_ROWS";

// The table and its rows, made on the server (one statement, no round trip
// per row). Every tenth article is NULL.
std::string BenchTableSql(int rows) {
  return "CREATE TABLE BENCH_ROWS (\n"
         "  ID         INTEGER NOT NULL PRIMARY KEY,\n"
         "  GROUP_NO   SMALLINT,\n"
         "  NAME       VARCHAR(100),\n"
         "  ARTICLE    VARCHAR(20),\n"
         "  PRICE      NUMERIC(15,2),\n"
         "  QUANT      NUMERIC(15,3),\n"
         "  WEIGHT     DOUBLE PRECISION,\n"
         "  DOC_DATE   DATE,\n"
         "  EAN13      BIGINT,\n"
         "  CREATED_AT TIMESTAMP\n"
         ");\n"
         "SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "  DECLARE I INTEGER = 0;\n"
         "BEGIN\n"
         "  WHILE (I < " + std::to_string(rows) + ") DO\n"
         "  BEGIN\n"
         "    I = I + 1;\n"
         "    INSERT INTO BENCH_ROWS (ID, GROUP_NO, NAME, ARTICLE, PRICE, QUANT, WEIGHT, DOC_DATE, EAN13, CREATED_AT)\n"
         "    VALUES (:I, MOD(:I, 40),\n"
         "            'Товар тестовий №' || :I || ' (упаковка ' || (MOD(:I, 24) + 1) || ' шт.)',\n"
         "            IIF(MOD(:I, 10) = 0, NULL, 'ART-' || (100000 + :I)),\n"
         "            MOD(:I * 37, 100000) / 100.00, MOD(:I * 13, 1000000) / 1000.000,\n"
         "            MOD(:I, 997) * 0.125 + 0.001,\n"
         "            DATEADD(MOD(:I, 700) DAY TO DATE '2024-01-01'), 4820000000000 + :I,\n"
         "            DATEADD(:I SECOND TO TIMESTAMP '2024-01-01 08:00:00'));\n"
         "  END\n"
         "END^\n"
         "SET TERM ; ^\n";
}

int IntOption(int argc, char** argv, const char* name, int fallback, int low, int high) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != name) continue;
    char* end = nullptr;
    long v = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v < low || v > high)
      throw std::runtime_error(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high));
    return static_cast<int>(v);
  }
  return fallback;
}

enum class TRead { Integer, Number, Boolean, Text };

TRead ReadKind(const fb::TFbColumn& c) {
  switch (c.SqlType) {
    case fb::kSqlShort:
    case fb::kSqlLong:
    case fb::kSqlInt64:
      return c.Scale < 0 ? TRead::Number : (c.SqlType == fb::kSqlInt64 ? TRead::Text : TRead::Integer);
    case fb::kSqlFloat:
    case fb::kSqlDouble:
    case fb::kSqlDFloat:
      return TRead::Number;
    case fb::kSqlBoolean:
      return TRead::Boolean;
    default:
      return TRead::Text;
  }
}

// Opens the query as the worker does (read committed, read-write, waiting)
// and reads every field of every row; returns the row count. The checksum
// keeps the reads from being left out.
int64_t PlainFetch(fb::TFbAttachment& att, bool allAsText, double& checksum) {
  fb::TFbTransaction tr = att.StartTransaction({fb::TFbIsolation::ReadCommitted, false, true, 15});
  fb::TFbStatement st = att.Prepare(tr, kQuery);
  fb::TFbResultSet rs = st.Open(tr);
  std::vector<TRead> kinds;
  for (const auto& c : rs.Columns()) kinds.push_back(allAsText ? TRead::Text : ReadKind(c));
  int64_t rows = 0;
  double sum = 0;
  while (rs.Next()) {
    const fb::TFbRow& row = rs.Row();
    for (size_t i = 0; i < kinds.size(); ++i) {
      fb::TFbField f = row[i];
      switch (kinds[i]) {
        case TRead::Integer: sum += static_cast<double>(f.AsInt64()); break;
        case TRead::Number: sum += f.AsDouble(); break;
        case TRead::Boolean: sum += f.AsBool() ? 1 : 0; break;
        case TRead::Text: sum += static_cast<double>(f.AsText().size()); break;
      }
    }
    ++rows;
  }
  tr.Commit();
  checksum += sum;
  return rows;
}

struct TRuns {
  std::vector<double> Seconds;
  std::vector<double> Cpu;
  double Best() const { return *std::min_element(Seconds.begin(), Seconds.end()); }
  double Median() const {
    std::vector<double> s = Seconds;
    std::sort(s.begin(), s.end());
    return s.size() % 2 == 1 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

int Run(int argc, char** argv) {
  const int rows = IntOption(argc, argv, "--rows", 100000, 1, 10000000);
  const int rounds = IntOption(argc, argv, "--rounds", 5, 1, 50);

  auto made = bench::Clock::now();
  bench::TBenchDatabase db("db-bench", BenchTableSql(rows));
  std::printf("fill_seconds=%.2f\n", bench::SecondsSince(made));

  double checksum = 0;
  double freeSeconds = 0;
  TRuns jsonRuns, plainRuns, textRuns;
  {
    rest::TDBWorkerThread::TSettings settings;
    settings.Dsn = db.Params().Database;
    settings.User = db.Params().User;
    settings.Password = db.Params().Password;
    rest::TDBWorkerThread worker(nullptr, settings);
    fb::TFbAttachment plain = db.Connect();

    auto check = [&](const char* name, int64_t got) {
      if (got != rows)
        throw std::runtime_error(std::string(name) + " read " + std::to_string(got) + " rows of " +
                                 std::to_string(rows));
    };
    auto viaJson = [&](bool timed) {
      double cpu = bench::CpuSeconds();
      auto start = bench::Clock::now();
      json result = worker.QueryToJSON(kQuery);
      double seconds = bench::SecondsSince(start);
      cpu = bench::CpuSeconds() - cpu;
      check("QueryToJSON", static_cast<int64_t>(result.size()));
      if (timed) {
        jsonRuns.Seconds.push_back(seconds);
        jsonRuns.Cpu.push_back(cpu);
      }
      auto freeing = bench::Clock::now();
      result = json();
      if (timed) freeSeconds = std::max(freeSeconds, bench::SecondsSince(freeing));
    };
    auto viaPlain = [&](bool timed, bool allAsText, TRuns& runs) {
      double cpu = bench::CpuSeconds();
      auto start = bench::Clock::now();
      int64_t got = PlainFetch(plain, allAsText, checksum);
      double seconds = bench::SecondsSince(start);
      cpu = bench::CpuSeconds() - cpu;
      check(allAsText ? "the text loop" : "the plain loop", got);
      if (timed) {
        runs.Seconds.push_back(seconds);
        runs.Cpu.push_back(cpu);
      }
    };

    // Warm-up: connects the worker, loads its column lists, fills the cache.
    viaJson(false);
    viaPlain(false, false, plainRuns);
    viaPlain(false, true, textRuns);
    for (int r = 0; r < rounds; ++r) {
      viaJson(true);
      viaPlain(true, false, plainRuns);
      viaPlain(true, true, textRuns);
    }
    json sample = worker.QueryToJSON("SELECT FIRST 1 * FROM BENCH_ROWS ORDER BY ID");
    std::printf("sample_row=%s\n", sample.at(0).dump().c_str());
  }

  auto line = [&](const char* name, const TRuns& runs) {
    std::printf("%s_best_seconds=%.4f\n%s_median_seconds=%.4f\n%s_rows_per_s=%.0f\n%s_cpu_seconds=%.4f\n", name,
                runs.Best(), name, runs.Median(), name, rows / runs.Best(), name,
                *std::min_element(runs.Cpu.begin(), runs.Cpu.end()));
  };
  std::printf("rows=%d\nrounds=%d\ncolumns=10\n", rows, rounds);
  line("json", jsonRuns);
  line("plain", plainRuns);
  line("text", textRuns);
  std::printf("json_free_seconds=%.4f\n", freeSeconds);
  std::printf("checksum=%.0f\n", checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_bench: %s\n", e.what());
    return 1;
  }
}

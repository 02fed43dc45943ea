// The database side of the benchmark of an import into a logged sender
// (scripts/bench_repl_import.sh runs it, beside import_bench, vesrest and
// vessyn):
//
//   repl_import_bench prepare --sender-ini FILE --ini FILE --port N --key K --log FILE
//                             --record FILE --receivers N [--async-writes]
//       adds the replication objects (db/replication.sql) to the sending
//       database that the vesrest.ini --sender-ini names (made by import_bench
//       prepare), creates N receivers from db/schema.sql and
//       db/replication.sql (each named in the record file before it is
//       made), registers them in the sender's RPL_DATABASES (LAST_ID 0) and
//       writes a vessyn.ini for the sender (mode 0600). The logging itself is
//       installed by vessyn's own set-up (POST /api/repl/initialize).
//   repl_import_bench follow --sender-ini FILE --rows N --since EPOCH --timeout S
//       waits until every receiver of the sender's RPL_DATABASES holds N
//       invoice lines (each asked every 100 ms on an attachment of its own),
//       then prints, per receiver, the seconds from EPOCH (the end of the
//       import, seconds since 1970 with a fraction) to the answer that showed
//       them all; then compares the receivers' lines and invoice totals with
//       the sender's (count, sums, positions, names) and fails when any
//       differs or a receiver lacks lines after S seconds.
//   repl_import_bench drop --record FILE
//       drops every database of the record file that is still there
//
// Where the Firebird server is and as whom to create databases: see
// bench/db_server.h.

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchargs.h"
#include "bench/db_server.h"
#include "bench/serviceini.h"
#include "fb/fbdatabase.h"
#include "fb/fbscript.h"

namespace {

using namespace vesmer;
using bench::TArgs;

int Prepare(const TArgs& args) {
  const std::string senderIni = args.Get("sender-ini"), ini = args.Get("ini"), key = args.Get("key"),
                    log = args.Get("log"), record = args.Get("record");
  const int port = args.GetInt("port", 0, 1, 65535);
  const int receivers = args.GetInt("receivers", 2, 0, 8);
  if (senderIni.empty() || ini.empty() || key.empty() || log.empty() || record.empty() || port == 0)
    throw std::runtime_error("prepare needs --sender-ini, --ini, --port, --key, --log and --record");
  const fb::TFbConnectParams sender = bench::ParamsFromIni(senderIni);
  {
    fb::TFbAttachment att = fb::TFbAttachment::Connect(sender);
    fb::RunSqlScript(att, bench::DbScript("replication.sql"));
    for (int i = 0; i < receivers; ++i) {
      bench::TBenchDatabase db("repl-import-bench-receiver-" + std::to_string(i + 1),
                               bench::DbScript("replication.sql"), args.Has("async-writes"), record);
      bench::RegisterReceiver(att, std::string(1, static_cast<char>('A' + i)), db.Keep());
    }
    att.Detach();
  }
  bench::WriteServiceIni(ini, port, key, log, sender, "[remote]\r\nidletimeout=60\r\n");
  std::printf("RECEIVERS %d\n", receivers);
  return 0;
}

double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t Scalar(fb::TFbAttachment& att, const std::string& sql) {
  fb::TFbTransaction tr = att.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, 15});
  fb::TFbRow row = att.Prepare(tr, sql).ExecuteReturning(tr);
  const int64_t v = row[0].IsNull() ? 0 : row[0].AsInt64();
  tr.Commit();
  return v;
}

// The invoice lines and totals of a database, as one comparable text.
std::string Figures(fb::TFbAttachment& att) {
  fb::TFbTransaction tr = att.StartTransaction({fb::TFbIsolation::Snapshot, true, true, 15});
  std::string out;
  for (const char* sql :
       {"SELECT COUNT(*), SUM(PRICE), SUM(QUANT), SUM(SUMMA), MAX(PAPER_POS), COUNT(DISTINCT NAME), "
        "COUNT(DISTINCT DELIVERY_ID), MIN(ID), MAX(ID) FROM INC_DELIVERYBODY",
        "SELECT COUNT(*), SUM(SUMMA), MAX(ID) FROM INC_DELIVERY"}) {
    fb::TFbRow row = att.Prepare(tr, sql).ExecuteReturning(tr);
    for (size_t i = 0; i < row.Size(); ++i) out += (row[i].IsNull() ? std::string("NULL") : row[i].AsText()) + " ";
    out += "| ";
  }
  tr.Commit();
  return out;
}

struct TReceiver {
  std::string Alias;
  fb::TFbConnectParams Params;
  fb::TFbAttachment Att;
  double Delay = -1;  // seconds from the end of the import; -1 while lines are missing
  int64_t Lines = 0;
};

int Follow(const TArgs& args) {
  const std::string senderIni = args.Get("sender-ini");
  const int rows = args.GetInt("rows", 0, 1, 10000000);
  const int timeout = args.GetInt("timeout", 600, 1, 3600);
  const double since = std::stod(args.Get("since", "0"));
  if (senderIni.empty() || rows == 0 || since <= 0) throw std::runtime_error("follow needs --sender-ini, --rows and --since");
  fb::TFbAttachment sender = fb::TFbAttachment::Connect(bench::ParamsFromIni(senderIni));
  std::vector<TReceiver> receivers;
  {
    fb::TFbTransaction tr = sender.StartTransaction();
    fb::TFbStatement st = sender.Prepare(tr, "SELECT ALIAS, DBNAME, DBUSER, DBPASS FROM RPL_DATABASES ORDER BY ID");
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) {
      TReceiver r;
      r.Alias = rs.Row()[0].AsText();
      r.Params.Database = rs.Row()[1].AsText();
      r.Params.User = rs.Row()[2].AsText();
      r.Params.Password = rs.Row()[3].AsText();
      receivers.push_back(std::move(r));
    }
    rs.Close();
    tr.Commit();
  }
  if (receivers.empty()) throw std::runtime_error("the sender has no receivers");
  for (TReceiver& r : receivers) r.Att = fb::TFbAttachment::Connect(r.Params);
  const int64_t senderLines = Scalar(sender, "SELECT COUNT(*) FROM INC_DELIVERYBODY");
  if (senderLines != rows)
    throw std::runtime_error("the sender holds " + std::to_string(senderLines) + " lines, " + std::to_string(rows) +
                             " expected");
  size_t missing = receivers.size();
  while (missing > 0 && EpochSeconds() - since <= timeout) {
    for (TReceiver& r : receivers) {
      if (r.Delay >= 0) continue;
      r.Lines = Scalar(r.Att, "SELECT COUNT(*) FROM INC_DELIVERYBODY");
      if (r.Lines >= rows) {
        r.Delay = EpochSeconds() - since;
        --missing;
      }
    }
    if (missing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("log_rows=%lld\n", static_cast<long long>(Scalar(sender, "SELECT GEN_ID(GEN_RPL_LOG_ID, 0) FROM RDB$DATABASE")));
  int result = 0;
  const std::string expected = Figures(sender);
  for (TReceiver& r : receivers) {
    if (r.Delay < 0) {
      std::fprintf(stderr, "repl_import_bench: receiver %s holds %lld of %d lines after %d s\n", r.Alias.c_str(),
                   static_cast<long long>(r.Lines), rows, timeout);
      result = 1;
      continue;
    }
    std::printf("delay_%s=%.2f\n", r.Alias.c_str(), r.Delay);
    const std::string got = Figures(r.Att);
    if (got != expected) {
      std::fprintf(stderr, "repl_import_bench: receiver %s differs from the sender:\n  sender   %s\n  receiver %s\n",
                   r.Alias.c_str(), expected.c_str(), got.c_str());
      result = 1;
    }
    r.Att.Detach();
  }
  sender.Detach();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TArgs args = bench::ParseModeArgs(argc, argv, "usage: repl_import_bench prepare|follow|drop [options]",
                                            {"async-writes"});
    if (args.Mode == "prepare") return Prepare(args);
    if (args.Mode == "follow") return Follow(args);
    if (args.Mode == "drop") return bench::DropRecorded(args.Get("record"), "repl_import_bench", false);
    throw std::runtime_error("the mode is prepare, follow or drop, not " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repl_import_bench: %s\n", e.what());
    return 1;
  }
}

// The database side of the benchmark of vessyn's read routes
// (scripts/bench_sync_http.sh):
//
//   sync_http_bench prepare --ini FILE --port N --key K --log FILE --record FILE
//       creates a sending database and two receivers from db/schema.sql and
//       db/replication.sql, registers the receivers in the sender's
//       RPL_DATABASES (their "host:path", the server's test user, LAST_ID 0)
//       and writes a vessyn.ini for the sender (mode 0600); every database is
//       named in the record file before it is created
//   sync_http_bench drop --record FILE
//       drops every database of the record file that is still there
//
// Where the Firebird server is and as whom to create databases: see
// bench/db_server.h.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/benchargs.h"
#include "bench/db_server.h"
#include "bench/serviceini.h"
#include "fb/fbdatabase.h"

namespace {

using namespace vesmer;
using bench::TArgs;

constexpr int kReceivers = 2;

// A new WIN1251 database with the service's schema and the replication
// objects, left on the server (the record file names it for the drop).
fb::TFbConnectParams MakeDatabase(const std::string& stem, const std::string& record) {
  bench::TBenchDatabase db("sync-http-bench-" + stem, bench::DbScript("replication.sql"), false, record);
  return db.Keep();
}

int Prepare(const TArgs& args) {
  const int port = args.GetInt("port", 0, 1, 65535);
  const std::string ini = args.Get("ini"), key = args.Get("key"), log = args.Get("log"), record = args.Get("record");
  if (port == 0 || ini.empty() || key.empty() || log.empty() || record.empty())
    throw std::runtime_error("prepare needs --ini, --port, --key, --log and --record");
  const fb::TFbConnectParams sender = MakeDatabase("sender", record);
  std::vector<fb::TFbConnectParams> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(MakeDatabase("receiver-" + std::to_string(i + 1), record));

  fb::TFbAttachment att = fb::TFbAttachment::Connect(sender);
  for (size_t i = 0; i < receivers.size(); ++i)
    bench::RegisterReceiver(att, std::string(1, static_cast<char>('A' + i)), receivers[i]);
  att.Detach();

  bench::WriteServiceIni(ini, port, key, log, sender, "[remote]\r\nidletimeout=60\r\n");
  std::printf("RECEIVERS %zu\n", receivers.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TArgs args = bench::ParseModeArgs(argc, argv, "usage: sync_http_bench prepare|drop [options]");
    if (args.Mode == "prepare") return Prepare(args);
    if (args.Mode == "drop") return bench::DropRecorded(args.Get("record"), "sync_http_bench", false);
    throw std::runtime_error("the mode is prepare or drop, not " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_http_bench: %s\n", e.what());
    return 1;
  }
}

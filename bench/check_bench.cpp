// The goods history check (TDBWorkerThread::CheckCommodity) against the
// direct way of the same comparison through the access layer;
// scripts/bench_check.sh runs it:
//
//   check_bench run [--rows N] [--rounds R] [--record FILE]
//   check_bench drop --record FILE
//
// run: three fresh databases, a sender and two receivers, each with N rows
// (default 2000) of M_TOVAR for goods item 1 (and a few of another item);
// each receiver differs from the sender in one row's amount. The receivers
// are registered in the sender's RPL_DATABASES and the sender worker is
// started and connected before any clock runs.
//
//   check   worker.CheckCommodity(1): the sender's history on the worker's
//           attachment, a new attachment per receiver, edit distances, the
//           answer's JSON text.
//   direct  the same three histories read with the same query through
//           fb/fbdatabase.h: the sender on an attachment of its own (opened
//           before the clock, as the worker's is), a new attachment per
//           receiver (as the check makes); the rows compared pairwise, field
//           by field.
//
// Each is run R times (default 5, alternating, after one warm-up run of each)
// and the best time counts. Both must find one differing row per receiver.
// Every database is named in FILE before it is created and is dropped at the
// end, also when the run fails; drop removes what a stopped or killed run
// left behind. The last line is the verdict on check/direct (direct time over
// check time, target >= 0.5).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/benchargs.h"
#include "bench/db_server.h"
#include "sync/threadsync.h"

namespace {

using namespace vesmer;
using bench::TArgs;

constexpr double kRatioTarget = 0.5;

const char* const kHistorySql =
    "select tovar_id, tovar_code, cast(date_op as char(10)) as date_op, amount, pos_id, doc_id, doc_type, "
    "snd_storage, rcv_storage from m_tovar where tovar_id = :ID order by date_op, id";

// One row of a history, read with the typed accessors.
struct TMove {
  int64_t TovarId = 0;
  std::string Code;
  std::string Date;
  double Amount = 0;
  int64_t PosId = 0;
  int64_t DocId = 0;
  std::string DocType;
  std::string Snd;
  std::string Rcv;

  bool operator==(const TMove&) const = default;
};

std::vector<TMove> ReadHistory(fb::TFbAttachment& db, int32_t id) {
  std::vector<TMove> out;
  fb::TFbTransaction tr = db.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, 0});
  fb::TFbStatement st = db.Prepare(tr, kHistorySql);
  st.Set("ID", id);
  fb::TFbResultSet rs = st.Open(tr);
  while (rs.Next()) {
    const fb::TFbRow& r = rs.Row();
    out.push_back({r[0].AsInt64(), r[1].AsText(), r[2].AsText(), r[3].AsDouble(), r[4].AsInt64(), r[5].AsInt64(),
                   r[6].AsText(), r[7].AsText(), r[8].AsText()});
  }
  rs.Close();
  tr.Commit();
  return out;
}

// Rows that differ position by position, and those one side has beyond the other.
size_t PairwiseDifferences(const std::vector<TMove>& a, const std::vector<TMove>& b) {
  const size_t common = std::min(a.size(), b.size());
  size_t n = std::max(a.size(), b.size()) - common;
  for (size_t i = 0; i < common; ++i)
    if (!(a[i] == b[i])) ++n;
  return n;
}

// "yyyy-mm-dd" of the day `days` after 2023-01-01.
std::string DateText(int days) {
  using namespace std::chrono;
  const year_month_day d{sys_days{year{2023} / January / 1} + std::chrono::days{days}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

// N moves of item 1, a few of item 2; the row at `changed` (if any) has
// another amount.
void Fill(fb::TFbAttachment& db, int rows, int changed) {
  fb::TFbTransaction tr = db.StartTransaction();
  db.ExecuteImmediate(tr, "INSERT INTO R_TOVAR (ID, NAME) VALUES (1, 'Checked item')");
  db.ExecuteImmediate(tr, "INSERT INTO R_TOVAR (ID, NAME) VALUES (2, 'Other item')");
  fb::TFbStatement st = db.Prepare(
      tr, "INSERT INTO M_TOVAR (ID, TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, PRICE, POS_ID, DOC_ID, DOC_TYPE, "
          "SND_STORAGE, RCV_STORAGE) VALUES (:ID, :TOVAR, :CODE, :DATE_OP, :AMOUNT, :PRICE, :POS, :DOC, :DOC_TYPE, "
          ":SND, :RCV)");
  static const char* const kTypes[] = {"INC_DELIVERY", "OUT_CHECK", "INT_MOVE", "OUT_RETURN"};
  for (int i = 0; i < rows + 50; ++i) {
    const bool other = i >= rows;
    st.Set("ID", i + 1);
    st.Set("TOVAR", other ? 2 : 1);
    st.Set("CODE", std::string("A-") + std::to_string(1000 + i % 3));
    st.Set("DATE_OP", DateText(i / 4));
    double amount = (i % 7 == 0 ? -1.0 : 1.0) * (1 + i % 13) * 0.25;
    if (i == changed) amount += 100;
    st.Set("AMOUNT", amount);
    st.Set("PRICE", 10.0 + i % 50);
    st.Set("POS", 1 + i % 20);
    st.Set("DOC", 1 + i / 20);
    st.Set("DOC_TYPE", std::string(kTypes[i % 4]));
    st.Set("SND", i % 3 == 0 ? fb::TFbValue(nullptr) : fb::TFbValue(1 + i % 3));
    st.Set("RCV", i % 3 == 1 ? fb::TFbValue(nullptr) : fb::TFbValue(4 + i % 2));
    st.Execute(tr);
  }
  tr.Commit();
}

int Run(const TArgs& args) {
  const int rows = args.GetInt("rows", 2000, 10, 9999);
  const int rounds = args.GetInt("rounds", 5, 1, 50);
  const std::string record = args.Get("record");
  bench::TBenchDatabase senderDb("check-sender", bench::DbScript("replication.sql"), false, record);
  bench::TBenchDatabase receiverA("check-a", {}, false, record);
  bench::TBenchDatabase receiverB("check-b", {}, false, record);
  // The worker and every attachment end before the databases are dropped.
  {
    fb::TFbConnectParams senderParams = senderDb.Params();
    senderParams.Charset = "WIN1251";
    fb::TFbAttachment own = fb::TFbAttachment::Connect(senderParams);
    Fill(own, rows, -1);
    for (auto [db, changed] : {std::pair{&receiverA, rows / 3}, std::pair{&receiverB, 2 * rows / 3}}) {
      fb::TFbAttachment att = db->Connect();
      Fill(att, rows, changed);
    }
    bench::RegisterReceiver(own, "A", receiverA.Params());
    bench::RegisterReceiver(own, "B", receiverB.Params());

    framework::TSharedAppContext context;
    sync::TSyncSettings settings;
    settings.Dsn = senderParams.Database;
    settings.User = senderParams.User;
    settings.Password = senderParams.Password;
    settings.RetryInterval = 1;
    auto worker = std::make_unique<sync::TDBWorkerThread>(&context, settings);
    worker->Start();
    const auto until = bench::Clock::now() + std::chrono::seconds(30);
    while (!(worker->Sender().IsAttached() && worker->Receivers().size() == 2)) {
      if (bench::Clock::now() > until) throw std::runtime_error("the sender worker did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::vector<fb::TFbConnectParams> receivers;
    for (const auto& r : worker->Receivers()) receivers.push_back(settings.ConnectParams(r.DbName, r.DbUser, r.DbPass));

    auto check = [&] {
      const auto start = bench::Clock::now();
      const std::string answer = worker->CheckCommodity(1);
      const double seconds = bench::SecondsSince(start);
      const auto parsed = nlohmann::ordered_json::parse(answer);
      if (parsed["sender_length"] != std::to_string(rows) || parsed["receivers"].size() != 2)
        throw std::runtime_error("unexpected check answer: " + answer.substr(0, 300));
      for (const auto& r : parsed["receivers"])
        if (r["distance"] != "1" || r["length"] != std::to_string(rows))
          throw std::runtime_error("unexpected check result: " + r.dump().substr(0, 300));
      return seconds;
    };
    auto direct = [&] {
      const auto start = bench::Clock::now();
      const std::vector<TMove> sent = ReadHistory(own, 1);
      std::vector<size_t> found;
      for (const auto& p : receivers) {
        fb::TFbAttachment att = fb::TFbAttachment::Connect(p);
        const std::vector<TMove> got = ReadHistory(att, 1);
        att.Detach();
        found.push_back(PairwiseDifferences(sent, got));
      }
      const double seconds = bench::SecondsSince(start);
      if (sent.size() != static_cast<size_t>(rows) || found != std::vector<size_t>{1, 1})
        throw std::runtime_error("unexpected direct result");
      return seconds;
    };

    check();
    direct();
    double bestCheck = 1e9;
    double bestDirect = 1e9;
    for (int i = 0; i < rounds; ++i) {
      const double c = check();
      const double d = direct();
      std::printf("round %d: check %.4f s, direct %.4f s\n", i + 1, c, d);
      bestCheck = std::min(bestCheck, c);
      bestDirect = std::min(bestDirect, d);
    }
    worker.reset();
    own.Detach();

    const double ratio = bestDirect / bestCheck;
    std::printf("rows per history: %d; receivers: 2; rounds: %d (best of each)\n", rows, rounds);
    std::printf("check  (CheckCommodity)             %.4f s\n", bestCheck);
    std::printf("direct (fb reads, pairwise compare) %.4f s\n", bestDirect);
    std::printf("%s: check/direct = %.2f (target >= %.1f)\n", ratio >= kRatioTarget ? "PASS" : "MISS", ratio,
                kRatioTarget);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TArgs args =
        bench::ParseModeArgs(argc, argv, "usage: check_bench run|drop [--rows N] [--rounds R] [--record FILE]");
    if (args.Mode == "run") return Run(args);
    if (args.Mode == "drop") return bench::DropRecorded(args.Get("record"), "check_bench", true);
    throw std::runtime_error("unknown mode " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "check_bench: %s\n", e.what());
    return 1;
  }
}

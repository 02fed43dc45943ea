// The goods history check: the amount format, the edit distance against a
// plain full-table computation, the limits, and CheckCommodity against a
// sender and two receivers on a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "sync/commoditycheck.h"
#include "sync/threadsync.h"
#include "tests/support/tcprelay.h"
#include "tests/support/tempdir.h"
#include "tests/support/childprocess.h"
#include "tests/support/testdb.h"
#include "tests/support/testlog.h"

namespace vesmer::sync {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

[[maybe_unused]] auto* gLog = test::UseTestLog("commodity.log");

using test::WaitUntil;

// --- the amount format ---

TEST(FormatAmount, WritesThePatternsForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.5, "2.5"},        {3, "3"},           {-1.25, "-1.25"},      {0.5, ".5"},         {-0.5, "-.5"},
      {0, ""},             {-0.0, ""},         {1.23456, "1.235"},    {1.2344, "1.234"},   {0.001, ".001"},
      {0.0004, ""},        {-0.0004, ""},      {0.0005, ".001"},      {-0.0005, "-.001"},  {0.9996, "1"},
      {-9.9999, "-10"},    {999.9995, "1000"}, {10, "10"},            {1200, "1200"},      {12.3, "12.3"},
      {0.07, ".07"},       {100.05, "100.05"}, {2.0005, "2.001"},     {123456789012.345, "123456789012.345"},
      {1e20, "100000000000000000000"},        {1e-20, ""},           {-7, "-7"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(FormatAmount(value), expected) << value;
}

// --- the row text ---

TEST(HistoryRowText, IsTheSpacedJsonOfTheRow) {
  const std::vector<json> rows = {
      json::parse(R"({"tovar_id":1,"tovar_code":"A-1","date_op":"2024-01-05","amount":"-.5","pos_id":0})"),
      json{{"text", "quote \" and backslash \\ and slash /"}},
      json{{"text", "tab\tline\nend\x01\x7f"}},
      json{{"text", "Товар №5"}},
      json{{"text", std::string("bad \xff\xfe utf-8")}},
      json{{"na\"me", 1}, {"Ключ", "v"}},
      json{{"min", INT64_MIN}, {"max", UINT64_MAX}, {"neg", -42}},
      json{{"d", 2.5}, {"b", true}, {"n", nullptr}, {"e", ""}},
      json{{"nested", {{"a", 1}}}, {"list", {1, 2}}},
      json::object(),
      json::array({1, "x"}),
      json("text"),
      json(7),
  };
  for (const json& row : rows) EXPECT_EQ(HistoryRowText(row), framework::JsonSpaced(row)) << row.dump();
}

// --- the edit distance ---

// Distance and edits the plain way: the whole table of distances kept.
int32_t ReferenceDistance(const json& a, const json& b, std::string& operations) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::string> ta;
  std::vector<std::string> tb;
  for (const auto& r : a) ta.push_back(framework::JsonSpaced(r));
  for (const auto& r : b) tb.push_back(framework::JsonSpaced(r));
  std::vector<std::vector<int32_t>> d(n + 1, std::vector<int32_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int32_t>(i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int32_t>(j);
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ta[i - 1] == tb[j - 1] ? 0 : 1)});
  std::vector<std::string> ops;
  size_t i = n;
  size_t j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && d[i - 1][j] + 1 == d[i][j]) {
      ops.insert(ops.begin(), "delete " + ta[i - 1]);
      --i;
    } else if (j > 0 && d[i][j - 1] + 1 == d[i][j]) {
      ops.insert(ops.begin(), "insert " + tb[j - 1]);
      --j;
    } else {
      if (ta[i - 1] != tb[j - 1]) ops.insert(ops.begin(), "replace " + ta[i - 1] + " -> " + tb[j - 1]);
      --i;
      --j;
    }
  }
  operations.clear();
  for (const auto& op : ops) operations += (operations.empty() ? "" : "; ") + op;
  return d[n][m];
}

json Rows(const std::string& letters) {
  json out = json::array();
  for (char c : letters) out.push_back(json{{"v", std::string(1, c)}});
  return out;
}

void ExpectAsReference(const json& a, const json& b) {
  std::string expectedOps;
  const int32_t expected = ReferenceDistance(a, b, expectedOps);
  std::string ops = "(unset)";
  EXPECT_EQ(TDBWorkerThread::LevenshteinDistance(a, b, ops), expected) << a.dump() << " / " << b.dump();
  EXPECT_EQ(ops, expectedOps) << a.dump() << " / " << b.dump();
}

TEST(LevenshteinDistance, ShortListsAsTheFullTableGivesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"", "ab"},         {"ab", ""},         {"abc", "abc"},     {"abc", "ac"},
      {"ac", "abc"},    {"ab", "ba"},       {"aab", "abb"},     {"abcd", "dcba"},   {"x", "y"},
      {"aaaa", "aa"},   {"abab", "baba"},   {"abc", "xyz"},     {"abcabc", "cbacba"}, {"a", "aaa"},
      {"kitten", "sitting"}, {"abcdef", "azced"},
  };
  for (const auto& [a, b] : cases) ExpectAsReference(Rows(a), Rows(b));
}

TEST(LevenshteinDistance, SmallAlphabetListsAsTheFullTableGivesThem) {
  // Few distinct rows: many ties in the walk back.
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    std::string a;
    std::string b;
    const int n = static_cast<int>(random() % 9);
    const int m = static_cast<int>(random() % 9);
    for (int i = 0; i < n; ++i) a += static_cast<char>('a' + random() % 3);
    for (int i = 0; i < m; ++i) b += static_cast<char>('a' + random() % 3);
    ExpectAsReference(Rows(a), Rows(b));
  }
}

TEST(LevenshteinDistance, KnownEdits) {
  std::string ops;
  EXPECT_EQ(TDBWorkerThread::LevenshteinDistance(Rows("ab"), Rows("ab"), ops), 0);
  EXPECT_EQ(ops, "");
  EXPECT_EQ(TDBWorkerThread::LevenshteinDistance(Rows("abc"), Rows("xbcd"), ops), 2);
  EXPECT_EQ(ops, R"(replace { "v" : "a" } -> { "v" : "x" }; insert { "v" : "d" })");
}

// A figure of /proc/self/status in KiB.
int64_t StatusKiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return 0;
}

void ExpectRefused(const json& a, const json& b, const std::string& message) {
  std::string ops = "(unset)";
  try {
    TDBWorkerThread::LevenshteinDistance(a, b, ops);
    ADD_FAILURE() << "not refused: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(LevenshteinDistance, HistoriesOverTheLimitsAreRefusedUpFront) {
  const json one = Rows("a");
  json manyRows = json::array();
  for (int i = 0; i < 100001; ++i) manyRows.push_back(i);
  json twentyThousand = json::array();
  for (int i = 0; i < 20000; ++i) twentyThousand.push_back(i);

  const int64_t peakBefore = StatusKiB("VmHWM");
  ExpectRefused(manyRows, one, "History too long to compare: 100001 and 1 rows");
  ExpectRefused(one, manyRows, "History too long to compare: 1 and 100001 rows");
  // 20,001 x 20,001 cells, though each side is under the row limit.
  ExpectRefused(twentyThousand, twentyThousand, "History too long to compare: 20000 and 20000 rows");
  // Just past the cells limit: 10,001 x 10,000.
  json tenThousand = json::array();
  for (int i = 0; i < 10000; ++i) tenThousand.push_back(i);
  json justUnder = tenThousand;
  justUnder.erase(justUnder.size() - 1);
  ExpectRefused(tenThousand, justUnder, "History too long to compare: 10000 and 9999 rows");
  // Nothing of the size of a table was made (the steps alone would be 100 MB).
  EXPECT_LT(StatusKiB("VmHWM") - peakBefore, 16 * 1024);
}

TEST(LevenshteinDistance, HistoriesAtTheLimitsAreCompared) {
  // 100,000 rows against none: 100,001 cells.
  json manyRows = json::array();
  for (int i = 0; i < 100000; ++i) manyRows.push_back(i % 7);
  std::string ops;
  EXPECT_EQ(TDBWorkerThread::LevenshteinDistance(manyRows, json::array(), ops), 100000);
  EXPECT_EQ(ops.rfind("delete 0; delete 1; ", 0), 0u);
  // 10,000 x 10,000 cells exactly; one row differs.
  json a = json::array();
  for (int i = 0; i < 9999; ++i) a.push_back(i);
  json b = a;
  b[5000] = -1;
  EXPECT_EQ(TDBWorkerThread::LevenshteinDistance(a, b, ops), 1);
  EXPECT_EQ(ops, "replace 5000 -> -1");
}

// --- CheckCommodity on a real server ---

// One M_TOVAR row of the test item (TOVAR_ID 1); nullopt: NULL.
struct TMove {
  int32_t Id;
  std::optional<std::string> Code;
  std::string Date;
  std::string Amount;  // SQL literal
  std::optional<int32_t> Pos;
  int32_t Doc;
  std::optional<std::string> DocType;
  std::optional<int32_t> Snd;
  std::optional<int32_t> Rcv;
  std::string AmountText;  // as the check writes it
};

// The row as the check writes it, spelt out.
std::string RowText(const TMove& m) {
  auto text = [](const std::optional<std::string>& v) { return "\"" + v.value_or("") + "\""; };
  auto number = [](const std::optional<int32_t>& v) { return std::to_string(v.value_or(0)); };
  auto digits = [](const std::optional<int32_t>& v) { return "\"" + (v ? std::to_string(*v) : std::string()) + "\""; };
  return "{ \"tovar_id\" : 1, \"tovar_code\" : " + text(m.Code) + ", \"date_op\" : \"" + m.Date +
         "\", \"amount\" : \"" + m.AmountText + "\", \"pos_id\" : " + number(m.Pos) +
         ", \"doc_id\" : " + std::to_string(m.Doc) + ", \"doc_type\" : " + text(m.DocType) +
         ", \"snd_storage\" : " + digits(m.Snd) + ", \"rcv_storage\" : " + digits(m.Rcv) + " }";
}

// Attachments to the database of `att` other than `att` itself.
int64_t OtherAttachmentsOn(fb::TFbAttachment& att) {
  fb::TFbTransaction tr = att.StartTransaction();
  int64_t n = att.Prepare(tr,
                          "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                          "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION")
                  .ExecuteReturning(tr)[0]
                  .AsInt64();
  tr.Commit();
  return n;
}

// One database of the check with an attachment of the test's own.
struct TCheckDb {
  TCheckDb(const std::vector<std::string>& scripts, const std::string& stem) : Db(scripts, stem), Att(Db.Connect()) {
    Db.Exec("INSERT INTO R_TOVAR (ID, NAME) VALUES (1, 'Checked item');"
            "INSERT INTO R_TOVAR (ID, NAME) VALUES (2, 'Other item');");
  }
  void SetMoves(const std::vector<TMove>& moves) {
    fb::TFbTransaction tr = Att.StartTransaction();
    Att.ExecuteImmediate(tr, "DELETE FROM M_TOVAR");
    fb::TFbStatement st = Att.Prepare(
        tr, "INSERT INTO M_TOVAR (ID, TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, POS_ID, DOC_ID, DOC_TYPE, "
            "SND_STORAGE, RCV_STORAGE) VALUES (:ID, 1, :CODE, :DATE_OP, :AMOUNT, :POS, :DOC, :DOC_TYPE, :SND, :RCV)");
    auto opt = [](const auto& v) { return v ? fb::TFbValue(*v) : fb::TFbValue(nullptr); };
    for (const TMove& m : moves) {
      st.Set("ID", m.Id);
      st.Set("CODE", opt(m.Code));
      st.Set("DATE_OP", m.Date);
      st.Set("AMOUNT", m.Amount);
      st.Set("POS", opt(m.Pos));
      st.Set("DOC", m.Doc);
      st.Set("DOC_TYPE", opt(m.DocType));
      st.Set("SND", opt(m.Snd));
      st.Set("RCV", opt(m.Rcv));
      st.Execute(tr);
    }
    // A move of another item: never in the history of item 1.
    Att.ExecuteImmediate(tr, "INSERT INTO M_TOVAR (ID, TOVAR_ID, DATE_OP, AMOUNT) VALUES (900, 2, '2024-01-01', 1)");
    tr.Commit();
  }
  // Attachments of users other than this test's own.
  int64_t OtherAttachments() { return OtherAttachmentsOn(Att); }

  test::TestDatabase Db;
  fb::TFbAttachment Att;
};

// Dates given out of order on purpose: the history is in date order, then by id.
const TMove kM1{1, std::nullopt, "2024-01-05", "2.5", std::nullopt, 10, "INC_DELIVERY", std::nullopt, 1, "2.5"};
const TMove kM2{2, "Товар-7", "2024-01-07", "-1.25", 2, 11, "OUT_CHECK", 1, std::nullopt, "-1.25"};
const TMove kM3{3, "A-1", "2024-01-09", "0.5", 3, 12, std::nullopt, 1, 2, ".5"};
const TMove kM4{4, "A-1", "2024-01-09", "3", 1, 13, "INT_MOVE", 2, 1, "3"};
const TMove kM5{5, "A-1", "2024-02-01", "0", 1, 14, "INT_REVISION", 2, 2, ""};
const TMove kM3Changed{3, "A-1", "2024-01-09", "0.75", 3, 12, std::nullopt, 1, 2, ".75"};
const TMove kM1Changed{1, std::nullopt, "2024-01-05", "1.2345", std::nullopt, 10, "INC_DELIVERY", std::nullopt, 1,
                       "1.235"};

class CommodityCheckTest : public testing::Test {
 protected:
  CommodityCheckTest()
      : Sender({"schema.sql", "replication.sql"}, "check-sender"), A({"schema.sql"}, "check-a"),
        B({"schema.sql"}, "check-b") {}

  void AddReceiver(const std::string& alias, const std::string& dbName) {
    fb::TFbTransaction tr = Sender.Att.StartTransaction();
    fb::TFbStatement st = Sender.Att.Prepare(
        tr, "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES (:A, :N, :U, :P, 0)");
    st.Set("A", alias);
    st.Set("N", dbName);
    st.Set("U", Sender.Db.Env().User);
    st.Set("P", Sender.Db.Env().Password);
    st.Execute(tr);
    tr.Commit();
  }
  // The worker reads the receivers when it connects: they are registered first.
  std::unique_ptr<TDBWorkerThread> StartWorker() {
    TSyncSettings s;
    s.Dsn = Sender.Db.Dsn();
    s.User = Sender.Db.Env().User;
    s.Password = Sender.Db.Env().Password;
    s.RetryInterval = 1;
    s.PingInterval = 1;
    const size_t subscribed = Subscriptions();
    auto worker = std::make_unique<TDBWorkerThread>(&Ctx, s);
    worker->Start();
    // Subscribed: the receivers are loaded by then.
    EXPECT_TRUE(WaitUntil([&] { return Subscriptions() > subscribed; }, seconds(15)));
    return worker;
  }

  static size_t Subscriptions() {
    const std::string log = test::ReadFile(framework::Logger().FilePath());
    const std::string line = "Subscribed to database events.";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
  }

  TCheckDb Sender;
  TCheckDb A;
  TCheckDb B;
  framework::TSharedAppContext Ctx;
};

std::string Ops(const std::vector<std::string>& ops) {
  std::string out;
  for (const auto& op : ops) out += (out.empty() ? "" : "; ") + op;
  return out;
}

TEST_F(CommodityCheckTest, EachReceiverAgainstTheSender) {
  AddReceiver("A", A.Db.Dsn());
  AddReceiver("B", B.Db.Dsn());
  auto worker = StartWorker();
  ASSERT_EQ(worker->Receivers().size(), 2u);

  struct TCase {
    std::string Name;
    std::vector<TMove> SenderMoves;
    std::vector<TMove> ReceiverMoves;  // A's; B has the sender's
    std::string Distance;
    std::string Operations;
  };
  const std::vector<TCase> cases = {
      {"identical", {kM1, kM2, kM3, kM4}, {kM4, kM3, kM2, kM1}, "0", ""},
      {"receiver lacks the last row", {kM1, kM2, kM3, kM4}, {kM1, kM2, kM3}, "1", "delete " + RowText(kM4)},
      {"receiver has one more row", {kM1, kM2, kM3}, {kM1, kM2, kM3, kM5}, "1", "insert " + RowText(kM5)},
      {"one amount differs", {kM1, kM2, kM3, kM4}, {kM1, kM2, kM3Changed, kM4}, "1",
       "replace " + RowText(kM3) + " -> " + RowText(kM3Changed)},
      {"several edits in history order", {kM1, kM2, kM4}, {kM1Changed, kM4, kM5}, "3",
       Ops({"replace " + RowText(kM1) + " -> " + RowText(kM1Changed), "delete " + RowText(kM2),
            "insert " + RowText(kM5)})},
      {"both empty", {}, {}, "0", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Sender.SetMoves(c.SenderMoves);
    A.SetMoves(c.ReceiverMoves);
    B.SetMoves(c.SenderMoves);
    const std::string text = worker->CheckCommodity(1);
    const json answer = json::parse(text);
    EXPECT_EQ(text, framework::JsonSpaced(answer));
    const json expected = {
        {"status", "ok"},
        {"sender_length", std::to_string(c.SenderMoves.size())},
        {"receivers",
         {{{"receiver_name", A.Db.Dsn()},
           {"length", std::to_string(c.ReceiverMoves.size())},
           {"distance", c.Distance},
           {"operations", c.Operations}},
          {{"receiver_name", B.Db.Dsn()},
           {"length", std::to_string(c.SenderMoves.size())},
           {"distance", "0"},
           {"operations", ""}}}},
    };
    EXPECT_EQ(answer, expected) << text;
  }
  const std::string log = test::ReadFile(framework::Logger().FilePath());
  EXPECT_NE(log.find("[DEBUG] Received data from " + A.Db.Dsn()), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Calculated Levenstein distance is 3"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Processed all receivers"), std::string::npos);
}

TEST_F(CommodityCheckTest, HistoryRowsAsTheCheckWritesThem) {
  Sender.SetMoves({kM3, kM2, kM1});
  fb::TFbAttachment att = Sender.Db.Connect();
  const json rows = TDBWorkerThread::GetCommodityHistory(att, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(framework::JsonSpaced(rows[0]), RowText(kM1));
  EXPECT_EQ(framework::JsonSpaced(rows[1]), RowText(kM2));
  EXPECT_EQ(framework::JsonSpaced(rows[2]), RowText(kM3));
  EXPECT_TRUE(rows[0]["tovar_id"].is_number_integer());
  EXPECT_TRUE(rows[0]["pos_id"].is_number_integer());
  EXPECT_EQ(TDBWorkerThread::GetCommodityHistory(att, 3), json::array());
}

TEST_F(CommodityCheckTest, NoReceivers) {
  Sender.SetMoves({kM1, kM2, kM3});
  auto worker = StartWorker();
  EXPECT_EQ(worker->CheckCommodity(1), R"({ "status" : "ok", "sender_length" : "3", "receivers" : [] })");
}

TEST_F(CommodityCheckTest, UnreachableReceiverFailsAndLeavesNoAttachment) {
  AddReceiver("A", A.Db.Dsn());
  AddReceiver("Gone", A.Db.Env().Host + ":" + A.Db.Env().Dir + "/no-such-receiver.fdb");
  Sender.SetMoves({kM1, kM2});
  A.SetMoves({kM1});
  auto worker = StartWorker();
  ASSERT_EQ(worker->Receivers().size(), 2u);
  const int64_t onSender = Sender.OtherAttachments();
  const int64_t onA = A.OtherAttachments();
  EXPECT_EQ(onA, 0);
  EXPECT_THROW(worker->CheckCommodity(1), fb::TFbError);
  // A's attachment of the check was closed before the next receiver failed.
  EXPECT_TRUE(WaitUntil([&] { return A.OtherAttachments() == onA; }, seconds(5))) << A.OtherAttachments();
  EXPECT_TRUE(WaitUntil([&] { return Sender.OtherAttachments() == onSender; }, seconds(5)));
  // The sender lock was let go and the worker's attachment stays usable.
  std::string body;
  int status = 0;
  worker->InitializeReplication(body, status);
  EXPECT_EQ(status, 201) << body;
}

TEST_F(CommodityCheckTest, FailingHistoryReadOnAReceiverClosesItsAttachment) {
  // A database without the schema: the connection works, the read fails.
  test::TestDatabase bare({}, "check-bare");
  AddReceiver("Bare", bare.Dsn());
  AddReceiver("A", A.Db.Dsn());
  auto worker = StartWorker();
  ASSERT_EQ(worker->Receivers().size(), 2u);
  EXPECT_THROW(worker->CheckCommodity(1), fb::TFbError);
  fb::TFbAttachment own = bare.Connect();
  auto othersOnBare = [&] { return OtherAttachmentsOn(own); };
  EXPECT_TRUE(WaitUntil([&] { return othersOnBare() == 0; }, seconds(5))) << othersOnBare();
  EXPECT_EQ(A.OtherAttachments(), 0);  // never reached
  worker.reset();
  own.Detach();
}

// --- long histories ---

// Movements of item 1 made on the server itself, `count` of them.
void AddMoves(TCheckDb& db, int64_t count) {
  db.Db.Exec("SET TERM ^ ;EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(count) +
             ") DO BEGIN INSERT INTO M_TOVAR (ID, TOVAR_ID, DATE_OP, AMOUNT, DOC_ID) "
             "VALUES (1000 + :I, 1, '2024-01-01', 1, :I); "
             "I = I + 1; END END^SET TERM ; ^");
}

// The refusal comes from counting, before any row is read: the time and the
// memory it takes do not grow with the history.
TEST_F(CommodityCheckTest, LongHistoryIsRefusedBeforeItsRowsAreRead) {
  AddReceiver("A", A.Db.Dsn());
  AddMoves(Sender, 1000001);
  A.SetMoves({kM1});
  auto worker = StartWorker();
  const int64_t peakBefore = StatusKiB("VmHWM");
  const auto start = steady_clock::now();
  try {
    worker->CheckCommodity(1);
    ADD_FAILURE() << "compared";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "History too long to compare: more than 100000 rows on the sender");
  }
  const auto took = steady_clock::now() - start;
  EXPECT_LT(StatusKiB("VmHWM") - peakBefore, 32 * 1024) << "no row of the history was held";
  // Reading a million rows takes tens of seconds; counting a hundred thousand
  // and one keys does not.
  EXPECT_LT(took, seconds(20));
  // The sender lock was let go.
  std::string body;
  int status = 0;
  worker->InitializeReplication(body, status);
  EXPECT_EQ(status, 201) << body;

  // The same on a receiver, named; the sender's side is read.
  Sender.SetMoves({kM1});
  AddMoves(A, 100001);
  try {
    worker->CheckCommodity(1);
    ADD_FAILURE() << "compared";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "History too long to compare: more than 100000 rows on " + A.Db.Dsn());
  }
  EXPECT_TRUE(WaitUntil([&] { return A.OtherAttachments() == 0; }, seconds(5)));
}

// --- waits ---

// The answer a check gets when a database is out of reach.
void ExpectNotAvailable(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "answered";
  } catch (const framework::THttpError& e) {
    EXPECT_EQ(e.Status(), 503);
    const json body = json::parse(e.Body());
    EXPECT_EQ(body["error"], "Database not available") << e.Body();
    EXPECT_EQ(body["message"], message) << e.Body();
  }
}

class CheckWaits : public CommodityCheckTest {
 protected:
  // Relay first: it forks, before this test's databases start client threads.
  CheckWaits() = default;
  static std::string Relayed(const test::TTcpRelay& relay, const test::TestDatabase& db) {
    return "127.0.0.1/" + std::to_string(relay.Port()) + ":" + db.Dsn().substr(db.Dsn().find(':') + 1);
  }
  TCheckOptions Short() {
    TCheckOptions o;
    o.SenderGate = &SenderGate;
    o.ReceiverGate = &ReceiverGate;
    o.Calls = &Calls;
    o.TurnWait = milliseconds(1000);
    o.ConnectSeconds = 2;
    o.QueryLimit = milliseconds(3000);
    return o;
  }
  framework::TResourceGate SenderGate{"The sender database", 1, 7};
  framework::TResourceGate ReceiverGate{"The receiver databases", 4, 4};
  TCheckCalls Calls;
};

// A receiver that goes silent before the check connects, or once it has
// connected: 503 within the connect time or the query limit, the other
// receivers' attachments closed, the turn given back.
TEST_F(CheckWaits, ASilentReceiverAnswers503InTime) {
  test::TTcpRelay relay(3050);
  const std::string silent = Relayed(relay, B.Db);
  AddReceiver("A", A.Db.Dsn());
  AddReceiver("B", silent);
  Sender.SetMoves({kM1});
  A.SetMoves({kM1});
  B.SetMoves({kM1});
  auto worker = StartWorker();
  ASSERT_NE(CheckCommodity(*worker, 1, Short()).find("\"distance\" : \"0\""), std::string::npos);

  // Silent before the attachment: the connect time.
  relay.Pause();
  auto start = steady_clock::now();
  ExpectNotAvailable([&] { CheckCommodity(*worker, 1, Short()); },
                     "The receiver database " + silent + " did not answer within 2 s");
  EXPECT_LT(steady_clock::now() - start, seconds(12));
  EXPECT_EQ(ReceiverGate.InUse(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return A.OtherAttachments() == 0; }, seconds(5)));
  relay.Resume();

  // Silent once attached: the query limit.
  TCheckOptions o = Short();
  o.AfterConnect = [&](const std::string& name) {
    if (name == silent) relay.Pause();
  };
  start = steady_clock::now();
  ExpectNotAvailable([&] { CheckCommodity(*worker, 1, o); },
                     "The receiver database " + silent + " did not answer within 3 s");
  EXPECT_LT(steady_clock::now() - start, seconds(15));
  EXPECT_GE(steady_clock::now() - start, milliseconds(2500));
  relay.Resume();

  // A stop cuts a hung check short at once.
  std::atomic<bool> attached{false};
  o.QueryLimit = milliseconds(60000);
  o.AfterConnect = [&](const std::string& name) {
    if (name != silent) return;
    relay.Pause();
    attached = true;
  };
  std::thread stopper([&] {
    WaitUntil([&] { return attached.load(); }, seconds(30));
    std::this_thread::sleep_for(milliseconds(300));
    Calls.CancelAll();
  });
  start = steady_clock::now();
  ExpectNotAvailable([&] { CheckCommodity(*worker, 1, o); }, "The receiver database " + silent + " is stopping");
  stopper.join();
  EXPECT_LT(steady_clock::now() - start, seconds(15));
  relay.Resume();
  // Refused from then on, without a wait.
  ExpectNotAvailable([&] { CheckCommodity(*worker, 1, Short()); }, "The sender database is stopping");
  Calls.Reopen();
}

// The sender held by another call: the check waits for its turn no longer
// than its wait, and says so.
TEST_F(CheckWaits, TheSenderTurnIsBounded) {
  Sender.SetMoves({kM1});
  auto worker = StartWorker();
  {
    auto hold = worker->LockSender();
    const auto start = steady_clock::now();
    ExpectNotAvailable([&] { CheckCommodity(*worker, 1, Short()); },
                       "The sender database did not come free within 1000 ms");
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(SenderGate.InUse(), 0u);
  }
  SenderGate.Close();
  ExpectNotAvailable([&] { CheckCommodity(*worker, 1, Short()); }, "The sender database is stopping");
  SenderGate.Reopen();
  EXPECT_EQ(json::parse(CheckCommodity(*worker, 1, Short()))["sender_length"], "1");
}

// The sender stops answering while requests wait for it. The first check
// holds it, hung, until its query limit closes the connection; the worker's
// ping, had it held the sender first, would be cut the same way. Whoever has
// the sender next finds it declared gone, not a dead handle: every check and
// set-up that waited answers 503 with its reason, none 500 ("invalid
// database handle").
TEST_F(CheckWaits, RequestsWaitingWhenTheSenderGoesAnswer503) {
  test::TTcpRelay relay(3050);
  Sender.SetMoves({kM1});
  TSyncSettings s;
  s.Dsn = Relayed(relay, Sender.Db);
  s.User = Sender.Db.Env().User;
  s.Password = Sender.Db.Env().Password;
  s.RetryInterval = 60;  // not attached again while the requests run
  s.PingInterval = 3;    // a hung ping is cut after 2 s
  s.StatementTimeout = 20;
  auto worker = std::make_unique<TDBWorkerThread>(&Ctx, s);
  worker->Start();
  ASSERT_TRUE(WaitUntil([&] { return json::parse(worker->GetStatusJSON())["status"] == "connected"; }, seconds(30)));
  TCheckOptions o;
  o.TurnWait = milliseconds(15000);
  o.QueryLimit = milliseconds(5000);
  ASSERT_EQ(json::parse(CheckCommodity(*worker, 1, o))["sender_length"], "1");

  relay.Pause();
  struct TOutcome {
    int Status = 0;
    std::string Message;
  };
  std::mutex lock;
  std::vector<TOutcome> outcomes;
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i) {
    // The first one has the sender before the others ask for it.
    if (i == 1) std::this_thread::sleep_for(milliseconds(300));
    requests.emplace_back([&, i] {
      TOutcome out;
      if (i % 4 == 3) {
        std::string body;
        worker->InitializeReplication(body, out.Status, nullptr, milliseconds(15000));
        out.Message = json::parse(body).value("message", "");
      } else {
        try {
          CheckCommodity(*worker, 1, o);
          out.Status = 200;
        } catch (const framework::THttpError& e) {
          out.Status = e.Status();
          out.Message = json::parse(e.Body()).value("message", "");
        } catch (const std::exception& e) {
          out.Status = 500;
          out.Message = e.what();
        }
      }
      std::lock_guard<std::mutex> hold(lock);
      outcomes.push_back(out);
    });
  }
  for (auto& t : requests) t.join();
  ASSERT_EQ(outcomes.size(), 8u);
  for (const TOutcome& out : outcomes) {
    EXPECT_EQ(out.Status, 503) << out.Message;
    EXPECT_EQ(out.Message.rfind("The sender database ", 0), 0u) << out.Message;
    EXPECT_EQ(out.Message.find("handle"), std::string::npos) << out.Message;
  }
  EXPECT_EQ(json::parse(worker->GetStatusJSON())["status"], "disconnected");
  worker.reset();
  relay.Resume();
}

}  // namespace
}  // namespace vesmer::sync

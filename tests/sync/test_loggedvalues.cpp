// What the logging triggers write reads back exactly: a table of values of
// every type the log carries, written on a real sending database, replayed by
// the engine on a real receiving one, and compared there in the form the
// client library hands over (floating-point values bit for bit, NUMERIC and
// DECIMAL as their scaled integers, times with their fractions, texts byte
// for byte).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fb/fbscript.h"
#include "platform/encoding.h"
#include "sync/threadsync.h"
#include "tests/support/childprocess.h"
#include "tests/support/testdb.h"
#include "tests/support/testlog.h"

namespace vesmer::sync {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

[[maybe_unused]] auto* gLog = test::UseTestLog("loggedvalues.log");

// Every type the log carries, one column each (NUMERIC and DECIMAL over each
// of their integer sizes).
const char* const kColumns =
    "ID INTEGER NOT NULL PRIMARY KEY, D DOUBLE PRECISION, F FLOAT, N152 NUMERIC(15,2), N184 DECIMAL(18,4), "
    "D93 DECIMAL(9,3), N42 NUMERIC(4,2), SI SMALLINT, I INTEGER, BI BIGINT, TS TIMESTAMP, TM TIME, DT DATE, "
    "B BOOLEAN, VC VARCHAR(300), CH CHAR(10), BL BLOB SUB_TYPE TEXT";
const char* const kColumnNames[] = {"D",  "F",  "N152", "N184", "D93", "N42", "SI", "I",
                                    "BI", "TS", "TM",   "DT",   "B",   "VC",  "CH", "BL"};

// Texts and BLOBs of every kind, and a few other types, for values read back
// as the server holds their bytes (kByteSelect).
const char* const kByteColumns =
    "ID INTEGER NOT NULL PRIMARY KEY, VC VARCHAR(400), TB BLOB SUB_TYPE TEXT, BB BLOB SUB_TYPE BINARY, "
    "UV VARCHAR(100) CHARACTER SET UTF8, UB BLOB SUB_TYPE TEXT CHARACTER SET UTF8, "
    "OV VARCHAR(300) CHARACTER SET OCTETS, NV VARCHAR(300) CHARACTER SET NONE, CH CHAR(20), "
    "N NUMERIC(15,2), D DOUBLE PRECISION, TS TIMESTAMP, B BOOLEAN";
std::string ByteSelect(const std::string& table) {
  return "SELECT ID, CAST(VC AS VARCHAR(400) CHARACTER SET OCTETS) VC, CAST(TB AS BLOB SUB_TYPE BINARY) TB, BB, "
         "CAST(UV AS VARCHAR(400) CHARACTER SET OCTETS) UV, CAST(UB AS BLOB SUB_TYPE BINARY) UB, OV, "
         "CAST(NV AS VARCHAR(300) CHARACTER SET OCTETS) NV, CAST(CH AS VARCHAR(20) CHARACTER SET OCTETS) CH, N, D, TS, "
         "B FROM " +
         table + " ORDER BY ID";
}

// A table and columns named in Cyrillic.
const char* const kCyrillicTable =
    "\"ТОВАР_Ж\" (\"КОД\" INTEGER NOT NULL PRIMARY KEY, \"НАЗВА\" VARCHAR(50), \"ОПИС\" BLOB SUB_TYPE TEXT)";
const char* const kCyrillicSelect =
    "SELECT \"КОД\", CAST(\"НАЗВА\" AS VARCHAR(50) CHARACTER SET OCTETS), CAST(\"ОПИС\" AS BLOB SUB_TYPE BINARY) "
    "FROM \"ТОВАР_Ж\" ORDER BY 1";

// A table whose key is a floating-point number: its DELETE and key changes
// carry the key as a literal too.
const char* const kDoubleKeyTable = "K DOUBLE PRECISION NOT NULL PRIMARY KEY, V INTEGER";

double DoubleFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
double FloatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::vector<double> DoubleCases() {
  std::vector<double> v = {DBL_MAX,
                           -DBL_MAX,
                           DBL_MIN,
                           -DBL_MIN,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           DoubleFromBits(0x000fffffffffffffULL),  // the largest subnormal
                           1.2345678901234567e-300,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           123456789.12345678,
                           0.1,
                           1.0 / 3,
                           0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           100.0,
                           1e-5,
                           1e22,
                           1e23,
                           9007199254740991.0,
                           9007199254740992.0,
                           9007199254740994.0,
                           4503599627370496.0,
                           4503599627370497.0,
                           2251799813685249.5,
                           M_PI,
                           -M_E,
                           5e-324 * 3,
                           0.30000000000000004,
                           1e308,
                           -1e-308};
  std::mt19937_64 rng(20261217);
  // Any finite bit pattern.
  while (v.size() < 300) {
    double d = DoubleFromBits(rng());
    if (std::isfinite(d)) v.push_back(d);
  }
  // Decimal-looking values of up to 17 digits at every scale.
  std::uniform_int_distribution<int> digits(1, 17);
  std::uniform_int_distribution<int> exponent(-320, 300);
  while (v.size() < 450) {
    std::string text = std::to_string(rng() % 100000000000000000ULL).substr(0, static_cast<size_t>(digits(rng)));
    text = (rng() % 2 ? "-" : "") + text + "e" + std::to_string(exponent(rng));
    double d = std::strtod(text.c_str(), nullptr);
    if (std::isfinite(d)) v.push_back(d);
  }
  return v;
}

std::vector<double> FloatCases() {
  std::vector<double> v = {FLT_MAX,
                           -FLT_MAX,
                           FLT_MIN,
                           -FLT_MIN,
                           std::numeric_limits<float>::denorm_min(),
                           FloatFromBits(0x007fffff),
                           0.1f,
                           1.0f / 3,
                           0.0f,
                           -0.0f,
                           16777215.0f,
                           16777216.0f,
                           3.4028234e38f,
                           1.17549435e-38f,
                           123456.789f,
                           -2.5f};
  std::mt19937 rng(1217);
  while (v.size() < 250) {
    double f = FloatFromBits(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) v.push_back(f);
  }
  return v;
}

std::string ControlCharacters() {
  std::string s;
  for (int c = 1; c < 32; ++c) s += static_cast<char>(c);
  s += '\x7f';
  return s;
}

// n bytes running through every byte value (quotes and NUL among them).
std::string EveryByte(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 256) & 0xff);
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out = "x'";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "'";
}

// WIN1251 letters: a short ASCII prefix and then n Cyrillic letters, as
// WIN1251 bytes and as UTF-8.
std::string CyrillicWin1251(size_t n) {
  std::string s = "Nr. 7: ";
  const std::string letters = "\xa8\xb8\xaa\xba\xb2\xb3\xaf\xbf\xa5\xb4";  // Ё ё Є є І і Ї ї Ґ ґ
  for (size_t i = 0; i < n; ++i)
    s += i % 7 == 6 ? letters[i % letters.size()] : static_cast<char>(0xc0 + (i * 5) % 64);  // А..я
  return s;
}
std::string CyrillicUtf8(size_t n) {
  std::string out;
  if (!platform::ConvertEncoding(CyrillicWin1251(n), "UTF-8", "WINDOWS-1251", out, false))
    throw std::runtime_error("iconv has no WINDOWS-1251");
  return out;
}

// Valid UTF-8 of n bytes or a little more: characters of every length, with
// NUL and quotes among them.
std::string Utf8Mix(size_t n) {
  const char* const pieces[] = {"\xd0\x96", "\xf0\x9f\x98\x80", "'",  "\xe6\xbc\xa2", "a",
                                "",         "\xe2\x82\xac",      "\xc3\x9f", "''",           "\xe1\xba\x9e"};
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += i % 10 == 5 ? std::string(1, '\0') : std::string(pieces[i % 10]);
  return s;
}

// Per column, the values to write (as parameters); row i takes the i-th value
// of each column that has one, NULL elsewhere.
std::vector<std::pair<std::string, std::vector<fb::TFbValue>>> ColumnCases() {
  auto doubles = [](const std::vector<double>& ds) {
    std::vector<fb::TFbValue> out;
    for (double d : ds) out.emplace_back(d);
    return out;
  };
  auto texts = [](std::vector<std::string> ts) {
    std::vector<fb::TFbValue> out;
    for (auto& t : ts) out.emplace_back(std::move(t));
    return out;
  };
  std::string longText;
  for (int i = 0; i < 20000; ++i) longText += (i % 7 == 0) ? "'" : "x";
  return {
      {"D", doubles(DoubleCases())},
      {"F", doubles(FloatCases())},
      {"N152",
       texts({"92233720368547758.07", "-92233720368547758.08", "0.01", "-0.01", "0.00", "12345.67", "-1.10"})},
      {"N184", texts({"922337203685477.5807", "-922337203685477.5808", "0.0001", "-0.0001", "1.5000"})},
      {"D93", texts({"2147483.647", "-2147483.648", "0.001", "-0.001", "42.000"})},
      {"N42", texts({"327.67", "-327.68", "0.01", "-0.01"})},
      {"SI", {int32_t{32767}, int32_t{-32768}, int32_t{0}}},
      {"I", {int32_t{2147483647}, int32_t{-2147483647 - 1}, int32_t{0}}},
      {"BI", {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{0}, int64_t{-1}}},
      {"TS", texts({"0001-01-01 00:00:00.0000", "9999-12-31 23:59:59.9999", "2024-02-29 12:34:56.0001",
                    "1969-12-31 23:59:59.5000", "2026-12-17 00:00:00.0000"})},
      {"TM", texts({"00:00:00.0000", "23:59:59.9999", "12:00:00.0001", "00:00:00.0001"})},
      {"DT", texts({"0001-01-01", "9999-12-31", "2024-02-29", "1899-12-30"})},
      {"B", {true, false}},
      {"VC", texts({"it's", "''", "'", "a\nb\r\tc", ControlCharacters(), "\\", "-- not a comment", "/* nor this */",
                    "; ^", "?", ":NAME", "\"quoted\"", "", " ", "trailing  ", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1"
                    "\x96\xd1\x82 \xd1\x97\xd0\xb6\xd0\xb0 \xe2\x84\x96 \xe2\x82\xac",  // Cyrillic, No and euro sign
                    std::string(300, '\'')})},
      {"CH", texts({"ab", "'", "''''''''''", "", "\t\n"})},
      {"BL", texts({"it's a blob", longText, ControlCharacters() + "'", ""})},
  };
}

// A cell as a comparable text: floating-point numbers by their bits, scaled
// integers with their scale, times with their fractions, texts as bytes.
std::string CellKey(const fb::TFbField& f) {
  const fb::TFbCell& c = f.Value();
  if (std::holds_alternative<std::monostate>(c)) return "NULL";
  if (const double* d = std::get_if<double>(&c)) {
    uint64_t bits;
    std::memcpy(&bits, d, sizeof bits);
    char buf[64];
    std::snprintf(buf, sizeof buf, "double %016llx (%.17g)", static_cast<unsigned long long>(bits), *d);
    return buf;
  }
  if (const int64_t* i = std::get_if<int64_t>(&c))
    return "int " + std::to_string(*i) + " scale " + std::to_string(f.Column().Scale);
  if (const bool* b = std::get_if<bool>(&c)) return *b ? "TRUE" : "FALSE";
  if (const std::string* s = std::get_if<std::string>(&c)) return "text[" + std::to_string(s->size()) + "] " + *s;
  if (const fb::TFbDate* d = std::get_if<fb::TFbDate>(&c))
    return "date " + std::to_string(d->Year) + "-" + std::to_string(d->Month) + "-" + std::to_string(d->Day);
  auto time = [](const fb::TFbTime& t) {
    return std::to_string(t.Hour) + ":" + std::to_string(t.Minute) + ":" + std::to_string(t.Second) + "." +
           std::to_string(t.Fraction);
  };
  if (const fb::TFbTime* t = std::get_if<fb::TFbTime>(&c)) return "time " + time(*t);
  if (const fb::TFbTimestamp* t = std::get_if<fb::TFbTimestamp>(&c))
    return "timestamp " + std::to_string(t->Date.Year) + "-" + std::to_string(t->Date.Month) + "-" +
           std::to_string(t->Date.Day) + " " + time(t->Time);
  return "?";
}

// An attachment without a connection character set: casts to OCTETS and to
// binary BLOBs then hand over the bytes as the database holds them (over a
// connection with a character set, a text BLOB cast to a binary one is
// converted to that set first).
fb::TFbAttachment RawConnect(const test::TestDatabase& db) {
  fb::TFbConnectParams params = db.Params();
  params.Charset.clear();
  return fb::TFbAttachment::Connect(params);
}

// Every row of a query, each cell as `cell` makes it, in column order.
template <class TCell>
std::vector<std::vector<std::string>> QueryRows(fb::TFbAttachment att, const std::string& sql, TCell cell) {
  fb::TFbTransaction tr = att.StartTransaction();
  fb::TFbStatement st = att.Prepare(tr, sql);
  fb::TFbResultSet rs = st.Open(tr);
  std::vector<std::vector<std::string>> rows;
  while (rs.Next()) {
    std::vector<std::string> row;
    for (size_t i = 0; i < rs.Row().Size(); ++i) row.push_back(cell(rs.Row()[i]));
    rows.push_back(std::move(row));
  }
  rs.Close();
  tr.Commit();
  return rows;
}

// Every row of a table, keyed cells in column order.
std::vector<std::vector<std::string>> TableRows(const test::TestDatabase& db, const std::string& sql) {
  return QueryRows(db.Connect(), sql, [](const fb::TFbField& f) { return f.Column().Alias + "=" + CellKey(f); });
}

// Every row of a query with each value as its bytes (NULL apart).
std::vector<std::vector<std::string>> RawRows(const test::TestDatabase& db, const std::string& sql) {
  return QueryRows(RawConnect(db), sql,
                   [](const fb::TFbField& f) { return f.IsNull() ? std::string("NULL") : "=" + f.AsText(); });
}

int64_t Scalar(const test::TestDatabase& db, const std::string& sql) {
  fb::TFbAttachment att = db.Connect();
  fb::TFbTransaction tr = att.StartTransaction();
  fb::TFbRow row = att.Prepare(tr, sql).ExecuteReturning(tr);
  int64_t v = row[0].IsNull() ? -1 : row[0].AsInt64();
  tr.Commit();
  return v;
}

// The logging part of replication.sql, as an operator runs it again.
std::string LoggingPart() {
  const std::string script = test::ReadDbScript("replication.sql");
  const size_t begin = script.find("---- Logging: begin ----");
  const size_t end = script.find("---- Logging: end ----");
  if (begin == std::string::npos || end == std::string::npos) return {};
  return script.substr(begin, end - begin);
}

class LoggedValues : public testing::Test {
 protected:
  LoggedValues() : Sender({"schema.sql", "replication.sql"}, "lv-sender"), Receiver({"schema.sql", "replication.sql"},
                                                                                    "lv-receiver") {
    for (const test::TestDatabase* db : {&Sender, &Receiver}) {
      db->Exec(std::string("CREATE TABLE T_VALUES (") + kColumns + ");" + "CREATE TABLE T_VALUES_U (" + kColumns +
               ");" + "CREATE TABLE T_DKEY (" + kDoubleKeyTable + ");" + "CREATE TABLE T_BYTES (" + kByteColumns +
               ");" + "CREATE TABLE T_BYTES_U (" + kByteColumns + ");" + "CREATE TABLE " + kCyrillicTable + ";");
    }
    // Whole rows for T_VALUES and T_DKEY, changed columns only for T_VALUES_U.
    Sender.Exec(
        "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('t_values', 1, 0);"
        "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('t_values_u', 0, 0);"
        "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('t_dkey', 1, 0);"
        "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('t_bytes', 1, 0);"
        "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('t_bytes_u', 0, 0);"
        "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('товар_ж', 1, 0);"
        "EXECUTE PROCEDURE RPL_INSTALL;");
    Sender.Exec(
        "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('R', '" + Receiver.Dsn() +
        "', '" + Sender.Env().User + "', '" + Sender.Env().Password + "', 0);");
  }

  std::unique_ptr<TDBWorkerThread> StartEngine() {
    TSyncSettings s;
    s.Dsn = Sender.Dsn();
    s.User = Sender.Env().User;
    s.Password = Sender.Env().Password;
    s.RetryInterval = 1;
    s.PingInterval = 1;
    s.AttemptPauseMs = 200;
    s.StatementTimeout = 30;
    auto worker = std::make_unique<TDBWorkerThread>(&Ctx, s);
    worker->Start();
    return worker;
  }

  // Until the receiver has applied the whole log.
  bool WaitApplied() {
    const int64_t last = Scalar(Sender, "SELECT GEN_ID(GEN_RPL_LOG_ID, 0) FROM RDB$DATABASE");
    return test::WaitUntil(
        [&] { return Scalar(Sender, "SELECT LAST_ID FROM RPL_DATABASES WHERE ALIAS = 'R'") >= last; }, seconds(240));
  }

  void ExpectSameRows(const std::string& sql) {
    auto sent = TableRows(Sender, sql);
    auto received = TableRows(Receiver, sql);
    ASSERT_EQ(sent.size(), received.size()) << sql;
    ASSERT_FALSE(sent.empty()) << sql;
    size_t mismatches = 0;
    for (size_t r = 0; r < sent.size(); ++r)
      for (size_t c = 0; c < sent[r].size(); ++c)
        if (sent[r][c] != received[r][c] && ++mismatches <= 20)
          ADD_FAILURE() << "row " << r << ": sent " << sent[r][c] << ", received " << received[r][c];
    EXPECT_EQ(mismatches, 0u) << sql;
  }

  // Each row of the table on the sender and the receiver the same, every
  // value compared as its bytes.
  void ExpectSameBytes(const std::string& table) { ExpectSameBytesOf(ByteSelect(table)); }
  void ExpectSameBytesOf(const std::string& sql) {
    const auto sent = RawRows(Sender, sql);
    const auto received = RawRows(Receiver, sql);
    ASSERT_EQ(sent.size(), received.size()) << sql;
    ASSERT_FALSE(sent.empty()) << sql;
    for (size_t r = 0; r < sent.size(); ++r) {
      for (size_t c = 0; c < sent[r].size(); ++c) {
        const std::string& a = sent[r][c];
        const std::string& b = received[r][c];
        if (a == b) continue;
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
        ADD_FAILURE() << sql << ": row " << sent[r][0] << " column " << c << ": sent " << a.size()
                      << " bytes, received " << b.size() << ", first difference at byte " << at;
      }
    }
  }

  test::TestDatabase Sender;
  test::TestDatabase Receiver;
  framework::TSharedAppContext Ctx;
};

using TByteValues = std::vector<std::pair<std::string, std::string>>;

// Writes a row of T_BYTES or T_BYTES_U with the values' exact bytes: an
// insert of the whole row, or an update of the columns given.
void WriteBytes(fb::TFbAttachment& att, fb::TFbTransaction& tr, const std::string& table, int id,
                const TByteValues& values, bool update) {
  std::string cols = "ID";
  std::string vals = std::to_string(id);
  std::string sets;
  std::vector<std::string_view> blobs;
  for (const auto& [column, bytes] : values) {
    std::string v;
    if (column == "TB" || column == "BB" || column == "UB") {
      v = "CAST(? AS BLOB SUB_TYPE BINARY)";
      blobs.push_back(bytes);
    } else {
      v = (column == "UV" ? "_UTF8 " : column == "OV" ? "" : column == "NV" ? "_NONE " : "_WIN1251 ") + Hex(bytes);
    }
    cols += ", " + column;
    vals += ", " + v;
    sets += (sets.empty() ? "" : ", ") + column + " = " + v;
  }
  att.ExecuteBytes(tr,
                   update ? "UPDATE " + table + " SET " + sets + " WHERE ID = " + std::to_string(id)
                          : "INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")",
                   blobs);
}

TEST_F(LoggedValues, EveryValueArrivesBitForBit) {
  // The logging part runs again over an installed database, as on an
  // upgrade, and the triggers are written anew.
  const std::string part = LoggingPart();
  ASSERT_FALSE(part.empty());
  Sender.Exec(part);
  Sender.Exec("EXECUTE PROCEDURE RPL_INSTALL;");

  const auto cases = ColumnCases();
  size_t rows = 0;
  size_t values = 0;
  for (const auto& c : cases) {
    rows = std::max(rows, c.second.size());
    values += c.second.size();
  }
  ASSERT_GE(values * 2, 1000u) << "the table holds about 1000 cases over the two tables";

  {
    fb::TFbAttachment att = Sender.Connect();
    fb::TFbTransaction tr = att.StartTransaction();
    // T_VALUES: whole rows inserted; T_VALUES_U: an empty row, then each
    // value set by an update of its own column.
    for (size_t r = 0; r < rows; ++r) {
      std::string cols = "ID";
      std::string params = ":ID";
      for (const auto& c : cases) {
        if (r >= c.second.size()) continue;
        cols += ", " + c.first;
        params += ", :" + c.first;
      }
      fb::TFbStatement ins = att.Prepare(tr, "INSERT INTO T_VALUES (" + cols + ") VALUES (" + params + ")");
      ins.Set("ID", static_cast<int32_t>(r + 1));
      for (const auto& c : cases)
        if (r < c.second.size()) ins.Set(c.first, c.second[r]);
      ins.Execute(tr);
      att.ExecuteImmediate(tr, "INSERT INTO T_VALUES_U (ID) VALUES (" + std::to_string(r + 1) + ")");
    }
    tr.Commit();
    tr = att.StartTransaction();
    for (size_t r = 0; r < rows; ++r) {
      std::string sets;
      for (const auto& c : cases) {
        if (r >= c.second.size()) continue;
        sets += (sets.empty() ? "" : ", ") + c.first + " = :" + c.first;
      }
      fb::TFbStatement upd = att.Prepare(tr, "UPDATE T_VALUES_U SET " + sets + " WHERE ID = :ID");
      upd.Set("ID", static_cast<int32_t>(r + 1));
      for (const auto& c : cases)
        if (r < c.second.size()) upd.Set(c.first, c.second[r]);
      upd.Execute(tr);
    }
    // Floating-point keys: inserted, some changed, some deleted.
    std::vector<double> keys;
    for (double d : DoubleCases()) {
      if (keys.size() == 60) break;
      if (d == 0 && std::signbit(d)) continue;  // -0 is the same key as 0
      if (std::find(keys.begin(), keys.end(), d) == keys.end()) keys.push_back(d);
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      fb::TFbStatement ins = att.Prepare(tr, "INSERT INTO T_DKEY (K, V) VALUES (:K, :V)");
      ins.Set("K", keys[k]);
      ins.Set("V", static_cast<int32_t>(k));
      ins.Execute(tr);
    }
    att.ExecuteImmediate(tr, "UPDATE T_DKEY SET V = -V WHERE MOD(V, 3) = 1");
    att.ExecuteImmediate(tr, "DELETE FROM T_DKEY WHERE MOD(V, 3) = 2");
    // A key that changes: logged as the old key's DELETE and the new row.
    fb::TFbStatement move = att.Prepare(tr, "UPDATE T_DKEY SET K = :NEWK WHERE K = :OLDK");
    move.Set("NEWK", -0.1);
    move.Set("OLDK", 0.1);
    EXPECT_EQ(move.Execute(tr), 1u);
    tr.Commit();
  }
  EXPECT_GE(Scalar(Sender, "SELECT COUNT(*) FROM RPL_LOG"), static_cast<int64_t>(rows * 3));

  auto worker = StartEngine();
  ASSERT_TRUE(WaitApplied()) << test::TestLogText();
  worker.reset();
  EXPECT_EQ(Scalar(Receiver, "SELECT COUNT(*) FROM T_VALUES"), static_cast<int64_t>(rows));

  std::string columns = "ID";
  for (const char* c : kColumnNames) columns += std::string(", ") + c;
  ExpectSameRows("SELECT " + columns + " FROM T_VALUES ORDER BY ID");
  ExpectSameRows("SELECT " + columns + " FROM T_VALUES_U ORDER BY ID");
  ExpectSameRows("SELECT K, V FROM T_DKEY ORDER BY K");
  // -0 arrived as -0, not as 0.
  EXPECT_EQ(Scalar(Receiver, "SELECT COUNT(*) FROM T_VALUES WHERE D = 0 AND ATAN2(D, -1e0) < 0"), 1);
}

// A value that has no literal (the server takes an infinity or NaN from a
// parameter, and no receiver could compute one back) is refused with its own
// error, and the write with it: nothing is logged that a receiver could not
// apply.
TEST_F(LoggedValues, InfinityAndNaNAreRefusedWithTheirOwnError) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    for (const char* column : {"D", "F"}) {
      fb::TFbAttachment att = Sender.Connect();
      fb::TFbTransaction tr = att.StartTransaction();
      fb::TFbStatement ins =
          att.Prepare(tr, std::string("INSERT INTO T_VALUES (ID, ") + column + ") VALUES (1, :V)");
      ins.Set("V", bad);
      std::string message;
      try {
        ins.Execute(tr);
      } catch (const std::exception& e) {
        message = e.what();
      }
      tr.RollbackIfActive();
      EXPECT_NE(message.find("E_RPL_VALUE"), std::string::npos) << column << " " << bad << ": " << message;
      EXPECT_NE(message.find("An infinite or NaN floating-point value cannot be replicated"), std::string::npos)
          << column << " " << bad << ": " << message;
    }
  }
  EXPECT_EQ(Scalar(Sender, "SELECT COUNT(*) FROM RPL_LOG"), 0);
  EXPECT_EQ(Scalar(Sender, "SELECT COUNT(*) FROM T_VALUES"), 0);
}

// Every byte of texts and BLOBs of every kind arrives as it was: NUL and the
// other control characters, every byte value in WIN1251 text (0x98 too, for
// which WIN1251 has no letter), Cyrillic, UTF-8 texts with characters WIN1251
// lacks, binary data, and BLOBs on both sides of the length past which they
// leave the statement's text for its parameters, up to 20 MB. Whole rows
// (T_BYTES) and changed columns (T_BYTES_U) alike.
TEST_F(LoggedValues, TextsAndBlobsArriveByteForByte) {
  std::string every;  // 0x01..0xFF
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  const std::string nul(1, '\0');
  const std::string controls = nul + ControlCharacters() + "'" + nul;
  std::mt19937 rng(33);
  std::string binary(1024 * 1024, '\0');
  for (char& c : binary) c = static_cast<char>(rng() & 0xff);
  const std::vector<TByteValues> rows = {
      {{"VC", controls}, {"TB", controls + controls}, {"CH", nul + "a'" + nul}, {"UV", controls}, {"UB", controls}},
      {{"VC", every}, {"TB", every}, {"OV", nul + every}, {"NV", nul + every}, {"BB", nul + every}},
      {{"VC", CyrillicWin1251(300)}, {"TB", CyrillicWin1251(500)}, {"CH", CyrillicWin1251(13)}},
      {{"UV", Utf8Mix(90)}, {"UB", Utf8Mix(1000)}},
      // The longest BLOBs written into the statement (all quotes: a literal
      // of 32767 bytes doubles to 65534; one in UTF8 holds 16383
      // characters) and the shortest passed as parameters.
      {{"TB", std::string(32767, '\'')}, {"BB", std::string(32768, '\'')}, {"UB", std::string(16383, '\'')}},
      {{"TB", std::string(32768, '\'')}, {"BB", std::string(32767, '\'')}, {"UB", std::string(16384, '\'')}},
      // Three parameters in one statement.
      {{"TB", EveryByte(100 * 1024)}, {"BB", binary}, {"UB", Utf8Mix(100 * 1024)}, {"VC", "after them"}},
      {{"TB", EveryByte(1024 * 1024, 1)}},
  };
  const std::string huge = EveryByte(20 * 1024 * 1024, 2);
  {
    fb::TFbAttachment att = Sender.Connect();
    fb::TFbTransaction tr = att.StartTransaction();
    for (size_t r = 0; r < rows.size(); ++r) {
      WriteBytes(att, tr, "T_BYTES", static_cast<int>(r + 1), rows[r], false);
      WriteBytes(att, tr, "T_BYTES_U", static_cast<int>(r + 1), {}, false);
      WriteBytes(att, tr, "T_BYTES_U", static_cast<int>(r + 1), rows[r], true);
    }
    tr.Commit();
    // A long BLOB made short and a short one long, in whole rows and in
    // changed columns.
    tr = att.StartTransaction();
    for (const char* table : {"T_BYTES", "T_BYTES_U"}) {
      WriteBytes(att, tr, table, 7, {{"TB", "short"}, {"BB", every}}, true);
      WriteBytes(att, tr, table, 1, {{"TB", EveryByte(200 * 1024, 5)}}, true);
    }
    tr.Commit();
    const auto start = steady_clock::now();
    tr = att.StartTransaction();
    WriteBytes(att, tr, "T_BYTES", 100, {{"TB", huge}, {"VC", "20 MB"}}, false);
    tr.Commit();
    std::printf("a 20 MB text BLOB written through the logging trigger in %.1f s\n",
                std::chrono::duration<double>(steady_clock::now() - start).count());
  }
  const auto start = steady_clock::now();
  auto worker = StartEngine();
  ASSERT_TRUE(WaitApplied()) << test::TestLogText();
  std::printf("the log replayed in %.1f s\n", std::chrono::duration<double>(steady_clock::now() - start).count());
  worker.reset();
  EXPECT_FALSE(test::Logged("Failed statement")) << test::TestLogText();
  ExpectSameBytes("T_BYTES");
  ExpectSameBytes("T_BYTES_U");
  EXPECT_EQ(Scalar(Receiver, "SELECT OCTET_LENGTH(TB) FROM T_BYTES WHERE ID = 100"),
            static_cast<int64_t>(huge.size()));
}

// What RPL_INSTALL makes, and the logging part it runs on, work the same
// whatever the character set of the connection that runs them (UTF8,
// WIN1251, NONE): the same writes log the same bytes, and arrive. A text BLOB
// of a short prefix and 500 Cyrillic letters among them, and a table and
// columns named in Cyrillic.
TEST_F(LoggedValues, LoggingWorksTheSameWhateverTheInstallingConnection) {
  const std::string part = LoggingPart();
  ASSERT_FALSE(part.empty());
  std::vector<std::vector<std::string>> logs;
  for (const char* charset : {"UTF8", "WIN1251", ""}) {
    SCOPED_TRACE(std::string("installed over ") + (*charset != 0 ? charset : "NONE"));
    fb::TFbConnectParams params = Sender.Params();
    params.Charset = charset;
    fb::TFbAttachment att = fb::TFbAttachment::Connect(params);
    fb::RunSqlScript(att, part);
    fb::TFbTransaction tr = att.StartTransaction();
    att.ExecuteImmediate(tr, "EXECUTE PROCEDURE RPL_INSTALL");
    tr.Commit();
    // The rows of the round before go unlogged, and so does its log.
    tr = att.StartTransaction();
    att.ExecuteImmediate(tr, "EXECUTE PROCEDURE SET_REPLICATING_NOW('1')");
    att.ExecuteImmediate(tr, "DELETE FROM T_BYTES");
    att.ExecuteImmediate(tr, "DELETE FROM T_BYTES_U");
    att.ExecuteImmediate(tr, "DELETE FROM \"ТОВАР_Ж\"");
    att.ExecuteImmediate(tr, "DELETE FROM RPL_LOG");
    tr.Commit();

    // The same writes (over a UTF8 connection, which can send every value).
    att = Sender.Connect();
    tr = att.StartTransaction();
    const std::string row = "(:ID, :VC, :TB, :UV, :UB, :N, :D, :TS, :B)";
    for (const char* table : {"T_BYTES", "T_BYTES_U"}) {
      fb::TFbStatement ins = att.Prepare(
          tr, std::string("INSERT INTO ") + table + " (ID, VC, TB, UV, UB, N, D, TS, B) VALUES " + row);
      ins.Set("ID", 1);
      ins.Set("VC", CyrillicUtf8(300));
      ins.Set("TB", CyrillicUtf8(500));
      ins.Set("UV", Utf8Mix(90));
      ins.Set("UB", Utf8Mix(40000));
      ins.Set("N", std::string("12345.67"));
      ins.Set("D", 0.1);
      ins.Set("TS", std::string("2026-01-02 03:04:05.0006"));
      ins.Set("B", true);
      ins.Execute(tr);
      ins.Set("ID", 2);
      ins.Set("VC", std::string(1, '\0') + ControlCharacters() + "'");
      ins.Set("TB", ControlCharacters() + std::string(1, '\0'));
      ins.Set("UV", std::string("'"));
      ins.Set("UB", std::string());
      ins.Set("N", std::string("-0.01"));
      ins.Set("D", -0.0);
      ins.Set("TS", std::string("0001-01-01 00:00:00.0001"));
      ins.Set("B", false);
      ins.Execute(tr);
      fb::TFbStatement upd =
          att.Prepare(tr, std::string("UPDATE ") + table + " SET TB = :TB, UV = :UV, D = :D WHERE ID = 1");
      upd.Set("TB", CyrillicUtf8(600));
      upd.Set("UV", std::string("\xe2\x84\x96 \xf0\x9f\x98\x80"));
      upd.Set("D", 1e308);
      upd.Execute(tr);
    }
    att.ExecuteImmediate(tr, "DELETE FROM T_BYTES WHERE ID = 2");
    fb::TFbStatement cyr =
        att.Prepare(tr, "INSERT INTO \"ТОВАР_Ж\" (\"КОД\", \"НАЗВА\", \"ОПИС\") VALUES (7, :NAME, :NOTE)");
    cyr.Set("NAME", CyrillicUtf8(40));
    cyr.Set("NOTE", CyrillicUtf8(500));
    cyr.Execute(tr);
    tr.Commit();

    std::vector<std::string> log;
    for (const auto& entry : RawRows(Sender, "SELECT TABLE_NAME, OPERATION, CAST(RPL_SQL AS BLOB SUB_TYPE BINARY), "
                                             "RPL_PARAMS FROM RPL_LOG ORDER BY ID"))
      log.push_back(entry[0] + "|" + entry[1] + "|" + entry[2] + "|" + entry[3]);
    EXPECT_EQ(log.size(), 8u);
    logs.push_back(std::move(log));
  }
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[0] == logs[1]) << "the log differs installed over UTF8 and over WIN1251";
  EXPECT_TRUE(logs[0] == logs[2]) << "the log differs installed over UTF8 and over NONE";

  auto worker = StartEngine();
  ASSERT_TRUE(WaitApplied()) << test::TestLogText();
  worker.reset();
  EXPECT_FALSE(test::Logged("Failed statement")) << test::TestLogText();
  ExpectSameBytes("T_BYTES");
  ExpectSameBytes("T_BYTES_U");
  ExpectSameBytesOf(kCyrillicSelect);
  EXPECT_EQ(Scalar(Receiver, "SELECT COUNT(*) FROM T_BYTES"), 1);
}

// A sender whose log an older version made (no RPL_PARAMS, its statements as
// that version wrote them, a NUL byte inside a literal among them, which used
// to stop every receiver) replays.
TEST_F(LoggedValues, AnOlderSendersLogReplays) {
  Sender.Exec("DELETE FROM RPL_TABLES;");
  Sender.Exec("EXECUTE PROCEDURE RPL_INSTALL;");  // no logging triggers
  Sender.Exec("ALTER TABLE RPL_LOG DROP RPL_PARAMS;");
  const std::string nulText("a\0b''c", 6);
  {
    fb::TFbConnectParams params = Sender.Params();
    params.Charset = "WIN1251";
    fb::TFbAttachment att = fb::TFbAttachment::Connect(params);
    fb::TFbTransaction tr = att.StartTransaction();
    for (const std::string& sql :
         {"UPDATE OR INSERT INTO \"T_BYTES\" (\"ID\", \"VC\") VALUES (1, '" + nulText + "') MATCHING (\"ID\")",
          "UPDATE OR INSERT INTO \"T_BYTES\" (\"ID\", \"VC\", \"TB\") VALUES (2, '" + CyrillicWin1251(50) + "', '" +
              CyrillicWin1251(500) + "') MATCHING (\"ID\")"})
      att.ExecuteBytes(tr, "INSERT INTO RPL_LOG (TABLE_NAME, OPERATION, RPL_SQL) VALUES ('T_BYTES', 'I', ?)", {sql});
    tr.Commit();
  }
  auto worker = StartEngine();
  ASSERT_TRUE(WaitApplied()) << test::TestLogText();
  worker.reset();
  const auto rows = RawRows(Receiver, ByteSelect("T_BYTES"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "=" + std::string("a\0b'c", 5));
  EXPECT_EQ(rows[1][1], "=" + CyrillicWin1251(50));
  EXPECT_EQ(rows[1][2], "=" + CyrillicWin1251(500));
}

TEST(LoggedParams, SplitReadsEachValueAndRefusesWhatIsMalformed) {
  EXPECT_TRUE(SplitParams("").empty());
  const std::string packed("3:a\0b0:2:::", 11);
  const std::vector<std::string_view> values = SplitParams(packed);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], std::string_view("a\0b", 3));
  EXPECT_EQ(values[1], "");
  EXPECT_EQ(values[2], "::");
  for (const char* bad : {"3:ab", ":ab", "x:1", "-1:", "1", "1:a2", "+1:a", "99999999999999999999999:a", "1:a:"})
    EXPECT_THROW(SplitParams(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace vesmer::sync

// Column kinds: one table with a column of every type, rows written as SQL
// literals and through bound parameters, read back with their metadata and
// their text form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fb/fbdatabase.h"
#include "tests/fb/fbfixture.h"

namespace {

using namespace vesmer::fb;

// One list, kKinds, drives both the table KINDS and the checks: SetUp joins its entries into the
// CREATE TABLE and INSERT statements. Row 1 holds Literal1 of each column, row 2 holds Literal2,
// and row 3 has only an ID, so its other columns are null. The tests compare metadata, text,
// nulls, other connection character sets and bound values (stored as row 4) with the same entries
// or rows. List order matters: entry i describes table column i + 1, since ID comes first.
struct KindCase {
  const char* Column;
  const char* Type;
  // Metadata as described through a UTF8 connection.
  unsigned SqlType;
  // Power of ten applied to the stored integer: with -3, a stored -5 means -0.005.
  int Scale;
  // For exact numbers 1 is NUMERIC and 2 is DECIMAL; for blobs 1 is text and 0 is binary.
  int SubType;
  // Counted in bytes: UTF8 reserves four per character, so CHAR(5) gives 20 and VARCHAR(20) gives
  // 80, even for the column stored in WIN1251.
  unsigned Length;
  unsigned CharsetId;
  // Row 1 and row 2 as SQL literals, with the expected text of each.
  const char* Literal1;
  // A std::string because the C_BIN text begins with a zero byte, which would end a C string at
  // once. For the same reason its entries pass the length 3.
  std::string Text1;
  const char* Literal2;
  std::string Text2;
  // A bound value that must store the same as Literal1.
  TFbValue Bound1;
};

// The expected texts fix the formatting rules. Scale keeps trailing zeros, so 12.5 in
// NUMERIC(15,2) reads "12.50"; CHAR(5) is padded, so 'ab' reads with three spaces after it.
// Fractions of a second are left out, so the literal '23:59:58.1234' and the bound "23:59:58.9"
// both read "23:59:58".
const KindCase kKinds[] = {
    {"C_SMALL", "SMALLINT", kSqlShort, 0, 0, 2, 0, "-32768", "-32768", "0", "0", int32_t{-32768}},
    {"C_INT", "INTEGER", kSqlLong, 0, 0, 4, 0, "2147483647", "2147483647", "-1", "-1", int32_t{2147483647}},
    {"C_BIG", "BIGINT", kSqlInt64, 0, 0, 8, 0, "9223372036854775807", "9223372036854775807", "-9223372036854775807",
     "-9223372036854775807", int64_t{9223372036854775807}},
    {"C_NUM4", "NUMERIC(4,1)", kSqlShort, -1, 1, 2, 0, "123.4", "123.4", "-0.1", "-0.1", 123.4},
    {"C_NUM9", "NUMERIC(9,3)", kSqlLong, -3, 1, 4, 0, "-0.005", "-0.005", "0", "0.000", std::string("-0.005")},
    {"C_NUM", "NUMERIC(15,2)", kSqlInt64, -2, 1, 8, 0, "12.5", "12.50", "-12.05", "-12.05", 12.5},
    {"C_DEC", "DECIMAL(18,4)", kSqlInt64, -4, 2, 8, 0, "12345678901234.5678", "12345678901234.5678", "0.0001",
     "0.0001", std::string("12345678901234.5678")},
    {"C_FLOAT", "FLOAT", kSqlFloat, 0, 0, 4, 0, "1.5", "1.5", "-0.1", "-0.1", 1.5},
    {"C_DOUBLE", "DOUBLE PRECISION", kSqlDouble, 0, 0, 8, 0, "0.1", "0.1", "1e300", "1e+300", 0.1},
    {"C_DATE", "DATE", kSqlDate, 0, 0, 4, 0, "'2024-02-29'", "2024-02-29", "'0001-01-01'", "0001-01-01",
     std::string("2024-02-29")},
    {"C_TIME", "TIME", kSqlTime, 0, 0, 4, 0, "'23:59:58.1234'", "23:59:58", "'00:00:00'", "00:00:00",
     std::string("23:59:58.9")},
    {"C_TS", "TIMESTAMP", kSqlTimestamp, 0, 0, 8, 0, "'2024-02-29 13:04:05.6789'", "2024-02-29 13:04:05",
     "'1999-12-31 23:59:59'", "1999-12-31 23:59:59", std::string("2024-02-29 13:04:05")},
    {"C_CHAR", "CHAR(5)", kSqlText, 0, 0, 20, 4, "'ab'", "ab   ", "'абвгд'", "абвгд", std::string("ab")},
    {"C_VC1251", "VARCHAR(20) CHARACTER SET WIN1251", kSqlVarying, 0, 0, 80, 4, "'Привет, мир'", "Привет, мир", "''",
     "", std::string("Привет, мир")},
    {"C_VCUTF8", "VARCHAR(20) CHARACTER SET UTF8", kSqlVarying, 0, 0, 80, 4, "'Grüße 日本'", "Grüße 日本",
     "'''quoted'''", "'quoted'", std::string("Grüße 日本")},
    {"C_TEXT", "BLOB SUB_TYPE TEXT", kSqlBlob, 0, 1, 8, 4, "'Текст у блобі'", "Текст у блобі", "''", "",
     std::string("Текст у блобі")},
    {"C_BIN", "BLOB SUB_TYPE BINARY", kSqlBlob, 0, 0, 8, 0, "x'00FF10'", std::string("\x00\xff\x10", 3), "x'41'", "A",
     std::string("\x00\xff\x10", 3)},
    {"C_BOOL", "BOOLEAN", kSqlBoolean, 0, 0, 1, 0, "TRUE", "TRUE", "FALSE", "FALSE", true},
};

class FbKindsDb : public vesmer::test::FbDatabaseTest {
 protected:
  void SetUp() override {
    FbDatabaseTest::SetUp();
    std::string create = "CREATE TABLE KINDS (ID INTEGER NOT NULL PRIMARY KEY";
    // The three strings grow in step, so the value at each place in row1 and row2 belongs to the
    // column at that place in cols. Starting with ID lets each later piece begin with a comma.
    std::string cols = "ID", row1 = "1", row2 = "2";
    for (const auto& k : kKinds) {
      create += std::string(", ") + k.Column + " " + k.Type;
      cols += std::string(", ") + k.Column;
      row1 += std::string(", ") + k.Literal1;
      row2 += std::string(", ") + k.Literal2;
    }
    Exec({create + ")", "INSERT INTO KINDS (" + cols + ") VALUES (" + row1 + ")",
          "INSERT INTO KINDS (" + cols + ") VALUES (" + row2 + ")", "INSERT INTO KINDS (ID) VALUES (3)"});
  }

  // Rows by id, in the order asked.
  std::vector<TFbRow> ReadRows(TFbAttachment& db, const std::vector<int>& ids) {
    std::vector<TFbRow> rows;
    auto tra = db.StartTransaction();
    auto stmt = db.Prepare(tra, "SELECT * FROM KINDS WHERE ID = :ID");
    for (int id : ids) {
      stmt.Set("ID", id);
      auto rs = stmt.Open(tra);
      // EXPECT is used because ASSERT returns without a value, which does not compile in a method
      // that has a result.
      EXPECT_TRUE(rs.Next()) << "row " << id;
      // Callers read the rows after the result set, the statement and the transaction have gone
      // out of scope, so a row must not depend on them.
      rows.push_back(rs.Row());
      EXPECT_FALSE(rs.Next());
    }
    tra.Commit();
    return rows;
  }
};

TEST_F(FbKindsDb, MetadataOfEveryColumnKind) {
  auto tra = FDb.StartTransaction();
  auto stmt = FDb.Prepare(tra, "SELECT K.*, K.C_INT AS RENAMED, 1 + 1 FROM KINDS K");
  const auto& cols = stmt.Columns();
  // K.* gives ID and the listed kinds, then come the renamed column and the sum: three more than
  // the list holds.
  ASSERT_EQ(cols.size(), std::size(kKinds) + 3);
  EXPECT_EQ(cols[0].Name, "ID");
  EXPECT_FALSE(cols[0].Nullable);
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const auto& k = kKinds[i];
    const auto& c = cols[i + 1];
    SCOPED_TRACE(k.Column);
    EXPECT_EQ(c.Name, k.Column);
    EXPECT_EQ(c.Alias, k.Column);
    EXPECT_EQ(c.Relation, "KINDS");
    EXPECT_EQ(c.SqlType, k.SqlType);
    EXPECT_EQ(c.Scale, k.Scale);
    EXPECT_EQ(c.SubType, k.SubType);
    EXPECT_EQ(c.Length, k.Length);
    EXPECT_EQ(c.CharsetId, k.CharsetId);
    EXPECT_TRUE(c.Nullable);
  }
  // Renaming changes Alias alone; Name stays that of the table column.
  const auto& renamed = cols[std::size(kKinds) + 1];
  EXPECT_EQ(renamed.Name, "C_INT");
  EXPECT_EQ(renamed.Alias, "RENAMED");
  const auto& expr = cols[std::size(kKinds) + 2];
  EXPECT_EQ(expr.Relation, "");
  // The server names a sum without an alias after its operation, and a computed column belongs to
  // no table.
  EXPECT_EQ(expr.Alias, "ADD");
}

TEST_F(FbKindsDb, TextOfEveryColumnKindAndNulls) {
  auto rows = ReadRows(FDb, {1, 2, 3});
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.Column);
    EXPECT_EQ(rows[0][k.Column].AsText(), k.Text1);
    EXPECT_EQ(rows[1][k.Column].AsText(), k.Text2);
    // A null reads as empty text, so only IsNull tells it from the empty string that row 2 stores
    // in C_VC1251.
    auto null = rows[2][k.Column];
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.AsText(), "");
    EXPECT_FALSE(rows[0][k.Column].IsNull());
  }
  // The typed accessors give zero or false for a null and do not throw.
  EXPECT_EQ(rows[2]["C_INT"].AsInt64(), 0);
  EXPECT_EQ(rows[2]["C_DOUBLE"].AsDouble(), 0.0);
  EXPECT_FALSE(rows[2]["C_BOOL"].AsBool());
}

TEST_F(FbKindsDb, TextIsUtf8WhateverTheConnectionCharset) {
  // Text passes through the connection's character set, so only what WIN1251
  // can hold is read here.
  const char* columns[] = {"C_CHAR", "C_VC1251", "C_TEXT", "C_BIN", "C_NUM"};
  for (const char* charset : {"WIN1251", "NONE"}) {
    SCOPED_TRACE(charset);
    auto db = Connect(charset);
    auto tra = db.StartTransaction();
    // ID < 3 leaves out the row of nulls, and ORDER BY makes sure that r == 0 below is row 1,
    // whose texts are in Text1.
    auto stmt = db.Prepare(tra, "SELECT C_CHAR, C_VC1251, C_TEXT, C_BIN, C_NUM FROM KINDS WHERE ID < 3 ORDER BY ID");
    auto rs = stmt.Open(tra);
    for (int r = 0; r < 2; ++r) {
      ASSERT_TRUE(rs.Next());
      for (const char* column : columns) {
        SCOPED_TRACE(column);
        // The result is dereferenced directly, so each name in columns must be one of kKinds.
        const auto& k = *std::find_if(std::begin(kKinds), std::end(kKinds),
                                      [&](const KindCase& c) { return std::string(c.Column) == column; });
        EXPECT_EQ(rs.Row()[column].AsText(), r == 0 ? k.Text1 : k.Text2);
      }
    }
    // Columns are described in the connection's character set (NONE: the column's own).
    EXPECT_EQ(stmt.Columns()[1].CharsetId, 52u);
    // WIN1251 takes one byte per character, so VARCHAR(20) is 20 bytes long here, against 80
    // through UTF8.
    EXPECT_EQ(stmt.Columns()[1].Length, 20u);
  }
}

TEST_F(FbKindsDb, BoundValuesAreConvertedToTheColumnTypes) {
  {
    // The inner block ends the life of the insert and its transaction before the rows are read.
    // ReadRows starts a transaction of its own, which sees row 4 only because this one was
    // committed.
    auto tra = FDb.StartTransaction();
    std::string cols = "ID", values = ":ID";
    for (const auto& k : kKinds) {
      cols += std::string(", ") + k.Column;
      values += std::string(", :") + k.Column;
    }
    auto ins = FDb.Prepare(tra, "INSERT INTO KINDS (" + cols + ") VALUES (" + values + ")");
    ins.Set("ID", 4);
    // The C++ type need not match the column: dates and the DECIMAL are bound as strings, C_NUM as
    // a double.
    for (const auto& k : kKinds) ins.Set(k.Column, k.Bound1);
    EXPECT_EQ(ins.Execute(tra), 1u);
    tra.Commit();
  }
  auto rows = ReadRows(FDb, {1, 4});
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.Column);
    // Compares by text with the row written from literals: 12.5 bound as a double and the literal
    // 12.5 both read "12.50".
    EXPECT_EQ(rows[1][k.Column].AsText(), rows[0][k.Column].AsText());
  }
}

TEST_F(FbKindsDb, TypedAccessors) {
  auto rows = ReadRows(FDb, {1, 2});
  struct NumberCase {
    int Row;
    const char* Column;
    int64_t AsInt;
    double AsDouble;
  };
  // AsInt64 rounds to the nearest integer and does not cut off: 1.5 gives 2, 0.1 gives 0, and
  // 12345678901234.5678 ends in 235. C_BIG must not go through a double on its way to an integer,
  // since the nearest double is 2^63, one past the largest int64_t.
  const NumberCase numbers[] = {
      {0, "C_SMALL", -32768, -32768.0},
      {0, "C_BIG", 9223372036854775807, 9223372036854775807.0},
      {0, "C_NUM4", 123, 123.4},
      {0, "C_NUM", 13, 12.5},           // half away from zero
      {1, "C_NUM", -12, -12.05},
      {0, "C_DEC", 12345678901235, 12345678901234.5678},
      {0, "C_FLOAT", 2, 1.5},
      {0, "C_DOUBLE", 0, 0.1},
      {0, "C_BOOL", 1, 1.0},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.Column);
    EXPECT_EQ(rows[n.Row][n.Column].AsInt64(), n.AsInt);
    // Allows a difference of a few last bits, which turning a scaled integer such as 1234 into
    // 123.4 may leave.
    EXPECT_DOUBLE_EQ(rows[n.Row][n.Column].AsDouble(), n.AsDouble);
  }
  EXPECT_TRUE(rows[0]["C_BOOL"].AsBool());
  EXPECT_FALSE(rows[1]["C_BOOL"].AsBool());
  EXPECT_TRUE(std::holds_alternative<TFbDate>(rows[0]["C_DATE"].Value()));
  // Fraction counts ten-thousandths of a second, so .1234 is 1234: the value keeps what the text
  // form leaves out.
  EXPECT_EQ(std::get<TFbTime>(rows[0]["C_TIME"].Value()).Fraction, 1234u);
  // Kinds that have no number form.
  for (const char* column : {"C_DATE", "C_TIME", "C_TS", "C_VC1251"}) {
    SCOPED_TRACE(column);
    // Unlike a null, which reads as 0, a value without a number form throws.
    EXPECT_THROW(rows[0][column].AsInt64(), TFbError);
  }
  EXPECT_THROW(rows[0]["NO_SUCH_COLUMN"], TFbError);
  // Lookup ignores letter case and counts from zero: ID is 0, C_SMALL 1, C_INT 2.
  EXPECT_EQ(rows[0].IndexOf("c_int"), 2);
}

}  // namespace

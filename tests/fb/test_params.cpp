// :NAME parameters: the rewriting to positional "?" (no server needed) and
// binding by name on a real statement.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fb/fbdatabase.h"
#include "fb/fbsql.h"
#include "tests/fb/fbfixture.h"

namespace {

using vesmer::fb::TFbError;
using vesmer::fb::TranslateNamedParams;

// Each entry pairs one SQL text with the text and the two name lists expected from
// TranslateNamedParams, and one loop compares all three. The database tests then depend on the
// same rules through FDb.Prepare: Set takes a name in either letter case, the value stays in the
// statement between executions, and Execute refuses to run while a parameter has none. Each of
// those tests starts from a table P created in SetUp and works inside a transaction it starts
// itself.
struct TranslateCase {
  const char* What;
  std::string Sql;
  std::string Expected;
  // One entry for each marker, left to right, repeats included: ":A + :b ... :a ... :B" gives A,
  // B, A, B here but only A, B in Names.
  std::vector<std::string> Positions;
  std::vector<std::string> Names;
};

// Most cases hold a colon that must not become a parameter. In 'it'':Y' the doubled quote keeps
// the literal open, so :Y stays text. The quote after "--" must not open a literal, or :Y on the
// next line would be missed. In EXECUTE BLOCK the rewriting stops at the AS that starts the body,
// while the AS inside CAST(:A AS INTEGER) must not stop it.
const TranslateCase kTranslateCases[] = {
    {"plain names, letter case folded", "SELECT * FROM T WHERE A = :a AND B=:Bee_1",
     "SELECT * FROM T WHERE A = ? AND B=?", {"A", "BEE_1"}, {"A", "BEE_1"}},
    {"no parameters, no colon", "SELECT 1 FROM RDB$DATABASE", "SELECT 1 FROM RDB$DATABASE", {}, {}},
    {"adjacent names, $ in a name", "VALUES(:A,:B$X)", "VALUES(?,?)", {"A", "B$X"}, {"A", "B$X"}},
    {"single-quoted text", "SELECT ':X', 'it'':Y' FROM T WHERE C = :Z", "SELECT ':X', 'it'':Y' FROM T WHERE C = ?",
     {"Z"}, {"Z"}},
    {"double-quoted identifier", "SELECT \"a:X\" FROM \"T:Y\" WHERE \"c\" = :V",
     "SELECT \"a:X\" FROM \"T:Y\" WHERE \"c\" = ?", {"V"}, {"V"}},
    {"Q literal with a quote inside", "SELECT q'{:X ' :Y}' FROM T WHERE A = :Z",
     "SELECT q'{:X ' :Y}' FROM T WHERE A = ?", {"Z"}, {"Z"}},
    {"line comment", "SELECT A -- :X, 'unclosed\nFROM T WHERE A = :Y", "SELECT A -- :X, 'unclosed\nFROM T WHERE A = ?",
     {"Y"}, {"Y"}},
    {"block comment", "/* :X ' */ SELECT :Y /* :Z */ FROM RDB$DATABASE",
     "/* :X ' */ SELECT ? /* :Z */ FROM RDB$DATABASE", {"Y"}, {"Y"}},
    {"repeated name", "SELECT :A + :b FROM T WHERE X = :a OR Y = :B", "SELECT ? + ? FROM T WHERE X = ? OR Y = ?",
     {"A", "B", "A", "B"}, {"A", "B"}},
    {"colon not followed by a name", "SELECT A[1:2], B :: C, ': 5' FROM T", "SELECT A[1:2], B :: C, ': 5' FROM T", {},
     {}},
    {"question mark inside text", "SELECT '?' FROM T WHERE A = :A", "SELECT '?' FROM T WHERE A = ?", {"A"}, {"A"}},
    {"EXECUTE BLOCK: header only",
     "EXECUTE BLOCK (X INTEGER = :X, S VARCHAR(5) = :S) RETURNS (Y INTEGER) AS DECLARE Z INTEGER; "
     "BEGIN Z = :X; Y = :Z; SUSPEND; END",
     "EXECUTE BLOCK (X INTEGER = ?, S VARCHAR(5) = ?) RETURNS (Y INTEGER) AS DECLARE Z INTEGER; "
     "BEGIN Z = :X; Y = :Z; SUSPEND; END",
     {"X", "S"}, {"X", "S"}},
    {"PSQL definition unchanged",
     "create or alter procedure P (A integer) returns (B integer) as begin b = :a; suspend; end",
     "create or alter procedure P (A integer) returns (B integer) as begin b = :a; suspend; end", {}, {}},
    {"AS outside EXECUTE BLOCK", "SELECT CAST(:A AS INTEGER) AS X FROM T WHERE B = :B",
     "SELECT CAST(? AS INTEGER) AS X FROM T WHERE B = ?", {"A", "B"}, {"A", "B"}},
};

TEST(FbNamedParams, TranslatesOnlyParametersOutsideQuotesAndComments) {
  for (const auto& c : kTranslateCases) {
    SCOPED_TRACE(c.What);
    auto parsed = TranslateNamedParams(c.Sql);
    EXPECT_EQ(parsed.Sql, c.Expected);
    EXPECT_EQ(parsed.Positions, c.Positions);
    EXPECT_EQ(parsed.Names, c.Names);
  }
}

// A bare "?" has no name to bind by, so it is refused both alone and next to :A. Inside a literal
// it is accepted, as the table above shows.
TEST(FbNamedParams, RejectsPositionalMarkers) {
  for (const char* sql : {"SELECT * FROM T WHERE A = ?", "SELECT * FROM T WHERE A = :A AND B = ?"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(TranslateNamedParams(sql), TFbError);
  }
}

class FbParamsDb : public vesmer::test::FbDatabaseTest {
 protected:
  // Overriding SetUp replaces the inherited one, so the base version is called explicitly, and
  // before the table is created. Only ID is NOT NULL, which lets a test store nulls or leave
  // columns out.
  void SetUp() override {
    FbDatabaseTest::SetUp();
    Exec({"CREATE TABLE P (ID INTEGER NOT NULL PRIMARY KEY, A INTEGER, B INTEGER, S VARCHAR(40))"});
  }
};

// :V and :v are one parameter, so a single Set puts 41 into both A and B. The literal for S must
// arrive untouched, neither rewritten at ":v" nor cut off at "--".
TEST_F(FbParamsDb, RepeatedNameGetsOneValueEverywhere) {
  auto tra = FDb.StartTransaction();
  auto ins = FDb.Prepare(tra, "INSERT INTO P (ID, A, B, S) VALUES (:id, :V, :v, ':v -- not a parameter')");
  EXPECT_EQ(ins.ParamNames(), (std::vector<std::string>{"ID", "V"}));
  ins.Set("ID", 1);
  ins.Set("v", 41);
  EXPECT_EQ(ins.Execute(tra), 1u);
  // Values stay bound: a second execution only changes what is set again.
  ins.Set(":Id", 2);
  // A null counts as a bound value: Execute runs, and A and B of row 2 both read back as null. The
  // ":Id" just before shows that a leading colon is accepted in a name.
  ins.Set("V", nullptr);
  EXPECT_EQ(ins.Execute(tra), 1u);

  auto sel = FDb.Prepare(tra, "SELECT A, B, S FROM P WHERE ID = :ID");
  sel.Set("id", 1);
  auto row = sel.ExecuteReturning(tra);
  EXPECT_EQ(row["A"].AsInt64(), 41);
  EXPECT_EQ(row["B"].AsInt64(), 41);
  EXPECT_EQ(row["S"].AsText(), ":v -- not a parameter");
  sel.Set("id", 2);
  row = sel.ExecuteReturning(tra);
  EXPECT_TRUE(row["A"].IsNull());
  EXPECT_TRUE(row["B"].IsNull());
  tra.Commit();
}

// A missing value is reported by Execute, an unknown name already by Set. Because B is only the
// beginning of BVALUE, Set("B", 3) also shows that names are matched whole.
TEST_F(FbParamsDb, MissingValueAndUnknownNameAreReported) {
  auto tra = FDb.StartTransaction();
  auto ins = FDb.Prepare(tra, "INSERT INTO P (ID, A, B) VALUES (:ID, :A, :BVALUE)");
  ins.Set("ID", 1);
  ins.Set("A", 2);
  try {
    ins.Execute(tra);
    // FAIL records the failure and returns from the test, so the catch below sees only what
    // Execute itself throws.
    FAIL() << "executed with :BVALUE unbound";
  } catch (const TFbError& e) {
    EXPECT_NE(std::string(e.what()).find(":BVALUE"), std::string::npos) << e.what();
    EXPECT_TRUE(e.Codes().empty());
  }
  try {
    ins.Set("B", 3);
    FAIL() << "bound a name the statement does not have";
  } catch (const TFbError& e) {
    EXPECT_NE(std::string(e.what()).find(":B"), std::string::npos) << e.what();
  }
  ins.ClearParams();
  EXPECT_THROW(ins.Execute(tra), TFbError);
  tra.Commit();
  // The refused executions wrote no row, and the transaction could still be committed after them.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM P"), "0");
}

// Only the header takes values from the client. In the body :X, :T and :Z are variables of the
// block and must reach the server unchanged: x = 21 makes Z 42, which comes back as Y, and "ab"
// comes back in U as "<ab>".
TEST_F(FbParamsDb, ExecuteBlockBindsHeaderAndKeepsBodyVariables) {
  auto tra = FDb.StartTransaction();
  auto stmt = FDb.Prepare(tra,
                          "EXECUTE BLOCK (X INTEGER = :X, T VARCHAR(10) = :T) RETURNS (Y INTEGER, U VARCHAR(12)) AS "
                          "DECLARE Z INTEGER; BEGIN Z = :X * 2; Y = :Z; U = '<' || :T || '>'; SUSPEND; END");
  stmt.Set("x", 21);
  stmt.Set("t", "ab");  // a string literal binds as text
  auto rs = stmt.Open(tra);
  ASSERT_TRUE(rs.Next());
  EXPECT_EQ(rs.Row()["Y"].AsInt64(), 42);
  EXPECT_EQ(rs.Row()["U"].AsText(), "<ab>");
  // The body runs SUSPEND once, so there is exactly one row.
  EXPECT_FALSE(rs.Next());
}

}  // namespace

// Invoice line triggers and goods lookups of db/schema.sql, held against the
// forms they had before: numbering a line with MAX(PAPER_POS), setting the
// invoice total to SUM(SUMMA) of all its lines after every line change, and
// the name lookup without an index on UPPER(NAME). Two databases get the same
// statements: one as the schema makes it, one with those earlier forms put
// back. Every line, header, goods movement and change log row must come out
// the same. Numbering and totalling must not slow down as an invoice grows,
// and the lookups must go through indexes.

#include <firebird/Interface.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fb/fbdatabase.h"
#include "tests/support/testdb.h"

namespace vesmer::test {
namespace {

// The earlier triggers, word for word, installed over the current ones; the
// objects only the current triggers use are removed.
const char* const kEarlierObjects = R"SQL(
SET TERM ^ ;

CREATE OR ALTER TRIGGER INC_DELIVERYBODY_BI FOR INC_DELIVERYBODY
ACTIVE BEFORE INSERT POSITION 0
AS
BEGIN
  IF (NEW.ID IS NULL) THEN NEW.ID = NEXT VALUE FOR GEN_INC_DELIVERYBODY_ID;
  IF (NEW.PAPER_POS IS NULL OR NEW.PAPER_POS <= 0) THEN
    SELECT COALESCE(MAX(B.PAPER_POS), 0) + 1 FROM INC_DELIVERYBODY B
     WHERE B.DELIVERY_ID = NEW.DELIVERY_ID
      INTO NEW.PAPER_POS;
END^

CREATE OR ALTER TRIGGER INC_DELIVERYBODY_BIU FOR INC_DELIVERYBODY
ACTIVE BEFORE INSERT OR UPDATE POSITION 1
AS
BEGIN
  IF (NEW.TOVAR_ID = 0) THEN NEW.TOVAR_ID = NULL;
  IF (NEW.GROUP_ID = 0) THEN NEW.GROUP_ID = NULL;
  IF (NEW.MEASURE_ID = 0) THEN NEW.MEASURE_ID = NULL;
  IF (NEW.MEASURE_ID IS NULL AND NEW.TOVAR_ID IS NOT NULL) THEN
    SELECT T.MEASURE_ID FROM R_TOVAR T WHERE T.ID = NEW.TOVAR_ID
      INTO NEW.MEASURE_ID;
  IF (NEW.QUANT IS NULL) THEN NEW.QUANT = 0;
  IF (NEW.PRICE IS NULL) THEN NEW.PRICE = 0;
  IF (NEW.SUMMA IS NULL OR (NEW.SUMMA = 0 AND NEW.QUANT <> 0 AND NEW.PRICE <> 0)) THEN
    NEW.SUMMA = CAST(NEW.QUANT * NEW.PRICE AS NUMERIC(15,2));
END^

CREATE OR ALTER TRIGGER INC_DELIVERYBODY_AIUD FOR INC_DELIVERYBODY
ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0
AS
DECLARE VARIABLE DOC_ID INTEGER;
BEGIN
  IF (DELETING OR UPDATING) THEN
  BEGIN
    DELETE FROM M_TOVAR M
     WHERE M.DOC_TYPE = 'INC_DELIVERY' AND M.DOC_ID = OLD.DELIVERY_ID
       AND M.POS_ID = OLD.ID;
  END

  IF ((INSERTING OR UPDATING) AND NEW.TOVAR_ID IS NOT NULL AND NEW.QUANT <> 0) THEN
  BEGIN
    INSERT INTO M_TOVAR (TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, PRICE,
                         POS_ID, DOC_ID, DOC_TYPE, SND_STORAGE, RCV_STORAGE)
    SELECT NEW.TOVAR_ID, T.CODE, D.DOC_DATE, NEW.QUANT, NEW.PRICE,
           NEW.ID, NEW.DELIVERY_ID, 'INC_DELIVERY', NULL, D.STORAGE_ID
      FROM INC_DELIVERY D
      JOIN R_TOVAR T ON T.ID = NEW.TOVAR_ID
     WHERE D.ID = NEW.DELIVERY_ID;
  END

  IF (DELETING) THEN DOC_ID = OLD.DELIVERY_ID; ELSE DOC_ID = NEW.DELIVERY_ID;
  UPDATE INC_DELIVERY D
     SET D.SUMMA = (SELECT COALESCE(SUM(B.SUMMA), 0) FROM INC_DELIVERYBODY B
                     WHERE B.DELIVERY_ID = :DOC_ID)
   WHERE D.ID = :DOC_ID;
  IF (UPDATING AND OLD.DELIVERY_ID <> NEW.DELIVERY_ID) THEN
    UPDATE INC_DELIVERY D
       SET D.SUMMA = (SELECT COALESCE(SUM(B.SUMMA), 0) FROM INC_DELIVERYBODY B
                       WHERE B.DELIVERY_ID = OLD.DELIVERY_ID)
     WHERE D.ID = OLD.DELIVERY_ID;
END^

SET TERM ; ^

DROP TRIGGER INC_DELIVERY_AIUD;
DROP TABLE INC_DELIVERY_TOTALS;
DROP INDEX IX_INC_DELIVERYBODY_LASTPOS;
DROP INDEX IX_R_TOVAR_NAME_UPPER;
DROP INDEX IX_M_TOVAR_DOC;
CREATE INDEX IX_M_TOVAR_DOC ON M_TOVAR (DOC_TYPE, DOC_ID);
)SQL";

// Changes to headers, lines, goods and movements are logged, so the log holds
// every row change the triggers make, in order.
const char* const kLogging =
    "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('INC_DELIVERY', 0, 1);"
    "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('M_TOVAR', 0, 0);"
    "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('R_TOVAR', 0, 0);"
    "EXECUTE PROCEDURE RPL_INSTALL;";

using Clock = std::chrono::steady_clock;
using TParams = std::vector<std::pair<std::string, fb::TFbValue>>;

std::string CellText(const fb::TFbField& f) { return f.IsNull() ? "<null>" : f.AsText(); }

std::string RowText(const fb::TFbRow& row) {
  std::string text;
  for (size_t i = 0; i < row.Size(); ++i) text += (i ? "|" : "") + CellText(row[i]);
  return text;
}

// Lines made on the server, `TO_I - FROM_I + 1` at a time: line I goes into
// invoice OTHER_DOC when I is a multiple of OTHER_EVERY, otherwise into one of
// the DOCS invoices from FIRST_DOC on. Positions: none, 0, negative, or given
// (10 x I, above every number the invoice has by then). Amounts: none, 0 with
// a quantity and price, given, negative. Goods: two items, none, or 0.
// SERIAL holds I.
const char* const kInsertLines =
    "EXECUTE BLOCK (FROM_I INTEGER = :FROM_I, TO_I INTEGER = :TO_I, FIRST_DOC INTEGER = :FIRST_DOC, "
    "  DOCS INTEGER = :DOCS, OTHER_DOC INTEGER = :OTHER_DOC, OTHER_EVERY INTEGER = :OTHER_EVERY, "
    "  GOODS1 INTEGER = :GOODS1, GOODS2 INTEGER = :GOODS2) "
    "AS "
    "DECLARE I INTEGER; "
    "BEGIN "
    "  I = FROM_I; "
    "  WHILE (I <= TO_I) DO "
    "  BEGIN "
    "    INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, TOVAR_ID, QUANT, PRICE, SUMMA, SERIAL) "
    "    VALUES (IIF(MOD(:I, :OTHER_EVERY) = 0, :OTHER_DOC, :FIRST_DOC + MOD(:I, :DOCS)), "
    "            DECODE(MOD(:I, 6), 1, 0, 2, -:I, 3, 10 * :I, NULL), "
    "            DECODE(MOD(:I, 4), 0, :GOODS1, 1, :GOODS2, 2, NULL, 0), "
    "            IIF(MOD(:I, 5) = 0, 0, MOD(:I, 7) + MOD(:I, 900) * 0.001), "
    "            IIF(MOD(:I, 9) = 0, NULL, MOD(:I, 50) + 0.35), "
    "            DECODE(MOD(:I, 4), 0, NULL, 1, 0, 2, MOD(:I, 1000) + 0.05, IIF(MOD(:I, 8) = 3, -1.5, 0)), "
    "            :I); "
    "    I = I + 1; "
    "  END "
    "END";

// One database and an attachment to it.
struct Side {
  explicit Side(bool earlier) : Db({"schema.sql", "replication.sql"}, earlier ? "trg-earlier" : "trg-current") {
    if (earlier) Db.Exec(kEarlierObjects);
    Att = Db.Connect();
  }
  void StartLog() {
    Db.Exec(kLogging);
    Att = Db.Connect();
  }
  TestDatabase Db;
  fb::TFbAttachment Att;

  std::vector<std::string> Rows(const std::string& sql) {
    fb::TFbTransactionOptions o;
    o.Isolation = fb::TFbIsolation::Snapshot;
    o.ReadOnly = true;
    fb::TFbTransaction tr = Att.StartTransaction(o);
    fb::TFbStatement st = Att.Prepare(tr, sql);
    fb::TFbResultSet rs = st.Open(tr);
    std::vector<std::string> out;
    while (rs.Next()) out.push_back(RowText(rs.Row()));
    tr.Commit();
    return out;
  }
  std::string Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  int Int(const std::string& sql) { return std::stoi(Scalar(sql)); }

  // Inserts `lines` lines (kInsertLines) in one transaction with one prepared
  // statement run once per `piece` lines.
  void InsertLines(int lines, int firstDoc, int docs, int otherDoc, int otherEvery, int piece) {
    int goods1 = Int("SELECT MIN(ID) FROM R_TOVAR"), goods2 = Int("SELECT MAX(ID) FROM R_TOVAR");
    fb::TFbTransaction tr = Att.StartTransaction();
    fb::TFbStatement st = Att.Prepare(tr, kInsertLines);
    st.Set("FIRST_DOC", firstDoc);
    st.Set("DOCS", docs);
    st.Set("OTHER_DOC", otherDoc);
    st.Set("OTHER_EVERY", otherEvery);
    st.Set("GOODS1", goods1);
    st.Set("GOODS2", goods2);
    for (int from = 1; from <= lines; from += piece) {
      st.Set("FROM_I", from);
      st.Set("TO_I", std::min(lines, from + piece - 1));
      st.Execute(tr);
    }
    tr.Commit();
  }
};

// Runs a statement in a transaction of the caller's: the text of its result
// rows ("" without any), or "error" when it fails (the statement is undone,
// the transaction goes on).
std::string RunIn(fb::TFbAttachment& att, fb::TFbTransaction& tr, const std::string& sql, const TParams& params) {
  try {
    fb::TFbStatement st = att.Prepare(tr, sql);
    for (const auto& [name, value] : params) st.Set(name, value);
    if (st.Columns().empty()) {
      st.Execute(tr);
      return "";
    }
    if (sql.rfind("SELECT", 0) != 0) return RowText(st.ExecuteReturning(tr));
    std::string text;
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) text += (text.empty() ? "" : "\n") + RowText(rs.Row());
    return text;
  } catch (const fb::TFbError&) {
    return "error";
  }
}

// The change log carries the rows' CREATED_AT, which differs between the two.
std::vector<std::string> WithoutTimestamps(std::vector<std::string> rows) {
  static const std::regex stamp("'\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{4}'");
  for (auto& row : rows) row = std::regex_replace(row, stamp, "'<timestamp>'");
  return rows;
}

void ExpectSameRows(const std::string& what, const std::vector<std::string>& earlier,
                    const std::vector<std::string>& current) {
  EXPECT_EQ(earlier.size(), current.size()) << what << ": row count";
  for (size_t i = 0; i < earlier.size() && i < current.size(); ++i) {
    if (earlier[i] != current[i]) {
      ADD_FAILURE() << what << ", row " << i << "\n  before: " << earlier[i] << "\n  now:    " << current[i];
      return;
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The plan Firebird chooses for a statement ("?" parameters), in the legacy
// form or the detailed one.
std::string PlanOf(fb::TFbAttachment& att, const std::string& sql, bool detailed = false) {
  fb::TFbTransaction tr = att.StartTransaction();
  Firebird::IMaster* master = Firebird::fb_get_master_interface();
  Firebird::IStatus* status = master->getStatus();
  Firebird::ThrowStatusWrapper st(status);
  std::string plan;
  Firebird::IStatement* stmt = nullptr;
  try {
    stmt = att.Handle()->prepare(&st, tr.Handle(), 0, sql.c_str(), SQL_DIALECT_V6,
                                 Firebird::IStatement::PREPARE_PREFETCH_LEGACY_PLAN);
    const char* text = stmt->getPlan(&st, detailed);
    plan = text != nullptr ? text : "";
    stmt->free(&st);
  } catch (const Firebird::FbException& e) {
    char buf[512];
    master->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
    plan = std::string("error: ") + buf;
    if (stmt != nullptr) stmt->release();
  }
  status->dispose();
  tr.Commit();
  return plan;
}

// The same statements on a database with the earlier triggers and on one
// with the current ones.
class SchemaTriggers : public testing::Test {
 protected:
  SchemaTriggers() : Earlier(true), Current(false) {}

  Side Earlier;
  Side Current;
  // Change log ids written by statements that change several rows in the
  // order the rows lie on disk, which differs between two databases.
  std::vector<std::pair<int, int>> FAnyOrder;

  // Runs a statement on both, each in a transaction of its own; both must
  // give the same result. Returns it.
  std::string Run(const std::string& sql, const TParams& params = {}, bool anyOrder = false) {
    const char* logEnd = "SELECT GEN_ID(GEN_RPL_LOG_ID, 0) FROM RDB$DATABASE";
    int before = Current.Int(logEnd);
    std::string results[2];
    Side* sides[2] = {&Earlier, &Current};
    for (int i = 0; i < 2; ++i) {
      fb::TFbTransaction tr = sides[i]->Att.StartTransaction();
      results[i] = RunIn(sides[i]->Att, tr, sql, params);
      tr.Commit();
    }
    EXPECT_EQ(results[0], results[1]) << sql;
    if (anyOrder) FAnyOrder.emplace_back(before, Current.Int(logEnd));
    return results[1];
  }
  void Ok(const std::string& sql) { EXPECT_NE(Run(sql), "error") << sql; }
  void Fails(const std::string& sql) { EXPECT_EQ(Run(sql), "error") << sql; }
  // Runs statements on both in one transaction each, then commits or rolls back.
  void RunTogether(const std::vector<std::string>& sqls, bool commit) {
    Side* sides[2] = {&Earlier, &Current};
    std::vector<std::string> results[2];
    for (int i = 0; i < 2; ++i) {
      fb::TFbTransaction tr = sides[i]->Att.StartTransaction();
      for (const auto& sql : sqls) results[i].push_back(RunIn(sides[i]->Att, tr, sql, {}));
      if (commit)
        tr.Commit();
      else
        tr.Rollback();
    }
    ExpectSameRows("results in one transaction", results[0], results[1]);
    for (size_t i = 0; i < sqls.size() && i < results[1].size(); ++i) EXPECT_NE(results[1][i], "error") << sqls[i];
  }

  // The change log, with the rows of each FAnyOrder range sorted (and their
  // ids left out).
  std::vector<std::string> Log(Side& side) {
    std::vector<std::string> rows =
        WithoutTimestamps(side.Rows("SELECT ID, TABLE_NAME, OPERATION, CAST(RPL_SQL AS VARCHAR(8000)) "
                                    "FROM RPL_LOG ORDER BY ID"));
    for (const auto& [from, to] : FAnyOrder) {
      auto inRange = [from = from, to = to](const std::string& row) {
        int id = std::stoi(row.substr(0, row.find('|')));
        return id > from && id <= to;
      };
      auto first = std::find_if(rows.begin(), rows.end(), inRange);
      auto last = std::find_if_not(first, rows.end(), inRange);
      for (auto it = first; it != last; ++it) *it = it->substr(it->find('|'));
      std::sort(first, last);
    }
    return rows;
  }

  // Everything the triggers write, compared between the two.
  void ExpectSameState(const std::string& when) {
    const std::pair<const char*, const char*> queries[] = {
        {"invoice lines",
         "SELECT ID, DELIVERY_ID, PAPER_POS, TOVAR_ID, GROUP_ID, MEASURE_ID, QUANT, PRICE, SUMMA, NAME, SERIAL "
         "FROM INC_DELIVERYBODY ORDER BY ID"},
        {"invoice headers", "SELECT ID, DOC_NUM, DOC_DATE, STORAGE_ID, SUMMA FROM INC_DELIVERY ORDER BY ID"},
        {"goods movements",
         "SELECT ID, TOVAR_ID, TOVAR_CODE, DATE_OP, AMOUNT, PRICE, POS_ID, DOC_ID, DOC_TYPE, SND_STORAGE, RCV_STORAGE "
         "FROM M_TOVAR ORDER BY ID"},
        {"sequences",
         "SELECT GEN_ID(GEN_INC_DELIVERYBODY_ID, 0), GEN_ID(GEN_M_TOVAR_ID, 0), GEN_ID(GEN_RPL_LOG_ID, 0) "
         "FROM RDB$DATABASE"},
    };
    for (const auto& [what, sql] : queries) ExpectSameRows(when + ": " + what, Earlier.Rows(sql), Current.Rows(sql));
    ExpectSameRows(when + ": change log", Log(Earlier), Log(Current));
    // The running totals agree with the lines and outlive no invoice.
    EXPECT_EQ(Current.Rows("SELECT D.ID, T.LINES_SUMMA FROM INC_DELIVERY D "
                           "LEFT JOIN INC_DELIVERY_TOTALS T ON T.DELIVERY_ID = D.ID "
                           "WHERE T.LINES_SUMMA IS DISTINCT FROM (SELECT COALESCE(SUM(B.SUMMA), 0) "
                           "FROM INC_DELIVERYBODY B WHERE B.DELIVERY_ID = D.ID)"),
              std::vector<std::string>{})
        << when;
    EXPECT_EQ(Current.Rows("SELECT T.DELIVERY_ID FROM INC_DELIVERY_TOTALS T "
                           "WHERE NOT EXISTS (SELECT 1 FROM INC_DELIVERY D WHERE D.ID = T.DELIVERY_ID)"),
              std::vector<std::string>{})
        << when;
  }

  // Goods, a unit and the invoices, made before any warehouse exists, so the
  // invoices have none until a line change updates them after one is added.
  // The first of the `count` main invoices starts with a total of 100 given
  // by hand.
  struct Docs {
    int First = 0, Count = 0, Other = 0, Third = 0;
  };
  Docs Prepare(const std::string& tag, int count) {
    Ok("INSERT INTO R_MEASURES (NAME, SHORT_NAME) VALUES ('штука', 'шт')");
    Ok("INSERT INTO R_TOVAR (NAME, MEASURE_ID) VALUES ('Товар один', (SELECT MIN(ID) FROM R_MEASURES))");
    Ok("INSERT INTO R_TOVAR (NAME) VALUES ('Товар два')");
    Docs d;
    d.Count = count;
    d.First = std::stoi(Run("INSERT INTO INC_DELIVERY (DOC_NUM, SUMMA) VALUES ('" + tag + "-0', 100) RETURNING ID"));
    Ok("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I < " + std::to_string(count) +
       ") DO BEGIN INSERT INTO INC_DELIVERY (DOC_NUM) VALUES ('" + tag + "-' || :I); I = I + 1; END END");
    EXPECT_EQ(Current.Int("SELECT COUNT(*) FROM INC_DELIVERY WHERE ID BETWEEN " + std::to_string(d.First) + " AND " +
                          std::to_string(d.First + count - 1)),
              count)
        << "the main invoices have consecutive ids";
    d.Other = std::stoi(Run("INSERT INTO INC_DELIVERY (DOC_NUM) VALUES ('" + tag + "-other') RETURNING ID"));
    d.Third =
        std::stoi(Run("INSERT INTO INC_DELIVERY (DOC_NUM, SUMMA) VALUES ('" + tag + "-third', NULL) RETURNING ID"));
    return d;
  }

  // Line changes of every kind after the first lines are in.
  void Edit(const Docs& d) {
    const std::string main = std::to_string(d.First), other = std::to_string(d.Other), third = std::to_string(d.Third);
    const std::string firstLine = "(SELECT MIN(ID) FROM INC_DELIVERYBODY WHERE DELIVERY_ID = " + main + ")";
    const std::string lastLine = "(SELECT MAX(ID) FROM INC_DELIVERYBODY WHERE DELIVERY_ID = " + main + ")";
    const std::string topLine =
        "(SELECT FIRST 1 ID FROM INC_DELIVERYBODY WHERE DELIVERY_ID = " + main + " ORDER BY PAPER_POS DESC)";
    // A total set by hand stands until the next line change recounts it.
    Ok("UPDATE INC_DELIVERY SET SUMMA = 12345.67 WHERE ID = " + other);
    Ok("UPDATE INC_DELIVERY SET SUMMA = 0.01 WHERE ID = " + main);
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE, SUMMA) VALUES (" + main + ", 1, 1, 1)");
    // Amounts: changed, recounted from quantity and price, rounded.
    Ok("UPDATE INC_DELIVERYBODY SET SUMMA = SUMMA + 0.01 WHERE ID = " + firstLine);
    Ok("UPDATE INC_DELIVERYBODY SET SUMMA = NULL, QUANT = 2, PRICE = 0.335 WHERE ID = " + firstLine);
    Ok("UPDATE INC_DELIVERYBODY SET SUMMA = 0, QUANT = 1.333, PRICE = 0.75 WHERE ID = " + firstLine);
    Ok("UPDATE INC_DELIVERYBODY SET QUANT = 0 WHERE ID = " + firstLine);
    Ok("UPDATE INC_DELIVERYBODY SET ID = ID + 500000 WHERE ID = " + firstLine);
    // A line moved to another invoice, alone and with a new amount.
    Ok("UPDATE INC_DELIVERYBODY SET DELIVERY_ID = " + third + " WHERE ID = " + lastLine);
    Ok("UPDATE INC_DELIVERYBODY SET DELIVERY_ID = " + other + ", PAPER_POS = 0, SUMMA = 7.77 WHERE ID = " + lastLine);
    Fails("UPDATE INC_DELIVERYBODY SET DELIVERY_ID = 999999 WHERE ID = (SELECT MAX(ID) FROM INC_DELIVERYBODY)");
    // The highest position lowered, then a line without one, in one transaction and after it.
    RunTogether({"UPDATE INC_DELIVERYBODY SET PAPER_POS = -5 WHERE ID = " + topLine,
                 "INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE) VALUES (" + main + ", 3, 4)",
                 "UPDATE INC_DELIVERYBODY SET PAPER_POS = PAPER_POS + 1000000 WHERE ID = " + topLine,
                 "INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, QUANT, PRICE) VALUES (" + main + ", -7, 3, 4)",
                 "DELETE FROM INC_DELIVERYBODY WHERE ID = " + topLine,
                 "INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE) VALUES (" + main + ", 3, 5)"},
                true);
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, QUANT, PRICE) VALUES (" + main + ", NULL, 5, 6)");
    // A position given twice.
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, QUANT, PRICE) VALUES (" + third + ", 777, 1, 1)");
    Fails("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, QUANT, PRICE) VALUES (" + third + ", 777, 1, 1)");
    // Rolled back: the next line takes the same number.
    RunTogether({"INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE) VALUES (" + third + ", 2, 2)"}, false);
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE) VALUES (" + third + ", 2, 2)");
    // Many rows in one statement.
    Ok("UPDATE INC_DELIVERYBODY SET SUMMA = SUMMA * 2 WHERE DELIVERY_ID = " + other + " ORDER BY ID");
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, TOVAR_ID, QUANT, PRICE) SELECT " + third +
       ", B.TOVAR_ID, 1, B.PRICE FROM INC_DELIVERYBODY B WHERE B.DELIVERY_ID = " + other + " ORDER BY B.ID");
    Ok("UPDATE INC_DELIVERYBODY SET DELIVERY_ID = " + other + ", PAPER_POS = PAPER_POS + 2000000 " +
       "WHERE DELIVERY_ID = " + third + " AND MOD(ID, 2) = 0 ORDER BY ID");
    // A warehouse appears: the next header update takes it and moves the invoice's goods there.
    Ok("INSERT INTO R_STORAGES (NAME) VALUES ('Склад')");
    Ok("UPDATE INC_DELIVERYBODY SET QUANT = QUANT + 1 WHERE ID = " + topLine);
    // Lines deleted: one, then all of an invoice.
    Ok("DELETE FROM INC_DELIVERYBODY WHERE ID = " + lastLine);
    Ok("DELETE FROM INC_DELIVERYBODY WHERE DELIVERY_ID = " + third + " ORDER BY ID");
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE) VALUES (" + third + ", 1, 0.5)");
    // An invoice deleted with its lines, then made again under the same id.
    EXPECT_EQ(Run("DELETE FROM INC_DELIVERY WHERE ID = " + other, {}, true), "");
    Ok("INSERT INTO INC_DELIVERY (ID, DOC_NUM) VALUES (" + other + ", 'again')");
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE, SUMMA) VALUES (" + other + ", 1, 1, NULL)");
    // An invoice without lines under a new id; one with lines cannot change it.
    Ok("DELETE FROM INC_DELIVERYBODY WHERE DELIVERY_ID = " + third + " ORDER BY ID");
    Ok("UPDATE INC_DELIVERY SET ID = ID + 100000 WHERE ID = " + third);
    Ok("INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, QUANT, PRICE) VALUES (" + std::to_string(d.Third + 100000) +
       ", 4, 0.25)");
    Fails("UPDATE INC_DELIVERY SET ID = ID + 1 WHERE ID = " + other);
    // An invoice that lost its running total (made while the triggers were
    // off, say) gets it from its lines at the next line change.
    fb::TFbTransaction tr = Current.Att.StartTransaction();
    EXPECT_EQ(RunIn(Current.Att, tr, "DELETE FROM INC_DELIVERY_TOTALS WHERE DELIVERY_ID = " + main, {}), "");
    tr.Commit();
    Ok("UPDATE INC_DELIVERYBODY SET SUMMA = SUMMA + 1 WHERE ID = " + firstLine);
    // Through the import view, the goods looked up by name.
    Ok("INSERT INTO VW_INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, NAME, QUANT, PRICE, SUMMA) VALUES (" + main +
       ", '', 'товар ОДИН', '1,5', '2', '')");
    Ok("INSERT INTO VW_INC_DELIVERYBODY (DELIVERY_ID, PAPER_POS, NAME, QUANT, PRICE, SUMMA) VALUES (" + main +
       ", ' 0 ', 'ТОВАР ДВА', '2', '3', '5,55')");
  }

  void StartLog() {
    Earlier.StartLog();
    Current.StartLog();
  }

  // `lines` lines over `docs` invoices and one more that gets every
  // `otherEvery`-th line, then Edit. The change log starts before the lines
  // when `logged`, otherwise after them (it holds every header update, so it
  // grows by three rows a line).
  void Scenario(int lines, int docs, int otherEvery, bool logged, const std::string& tag) {
    if (logged) StartLog();
    Docs d = Prepare(tag, docs);
    Earlier.InsertLines(lines, d.First, d.Count, d.Other, otherEvery, 1000);
    Current.InsertLines(lines, d.First, d.Count, d.Other, otherEvery, 1000);
    if (!logged) StartLog();
    EXPECT_EQ(Current.Int("SELECT COUNT(*) FROM INC_DELIVERYBODY"), lines);
    ExpectSameState(std::to_string(lines) + " lines");
    Edit(d);
    ExpectSameState(std::to_string(lines) + " lines, then changed");
  }
};

TEST_F(SchemaTriggers, OneLine) { Scenario(1, 1, 13, true, "one"); }

TEST_F(SchemaTriggers, TwoLines) { Scenario(2, 1, 13, true, "two"); }

// Twenty thousand lines over two hundred invoices of about a hundred lines
// and one more (the earlier triggers take minutes over one big invoice: see
// the next test).
TEST_F(SchemaTriggers, TwentyThousandLines) { Scenario(20000, 200, 201, false, "many"); }

// Twenty thousand lines in one invoice (and every 13th in another). Several
// minutes, for the earlier triggers read the whole invoice for every line;
// run it with --gtest_also_run_disabled_tests.
TEST_F(SchemaTriggers, DISABLED_TwentyThousandLinesInOneInvoice) { Scenario(20000, 1, 13, true, "big"); }

// Goods found by name whatever the letter case, as before: the same item
// (the lowest id among those not deleted), through both import procedures
// and the import view.
TEST_F(SchemaTriggers, GoodsFoundByNameInAnyLetterCase) {
  StartLog();
  const char* names[] = {"Молоко 2,5%", "МОЛОКО 2,5%", "молоко 2,5%", "Milk", "MILK ", "milk", "Ґрунт", "ґрунт",
                         "Їжак", "ЇЖАК", "Ёлка", "ёлка", "Єнот", "єнот", "Ізюм", "ІЗЮМ"};
  int n = 0;
  for (const char* name : names) {
    Ok(std::string("INSERT INTO R_TOVAR (NAME, DELETED, ARTICLE) VALUES ('") + name + "', " +
       (n % 3 == 2 ? "1" : "0") + ", 'A" + std::to_string(n % 4) + "')");
    ++n;
  }
  const char* lookups[] = {"молоко 2,5%", "МоЛоКо 2,5%", "  milk  ", "MILK", "mIlK", "ґрунт", "ҐРУНТ", "їжак",
                           "Їжак", "ЁЛКА", "ёлка", "ЄНОТ", "ізюм", "nothing", "", "   "};
  for (const char* name : lookups) {
    TParams p = {{"NAME", std::string(name)}};
    EXPECT_NE(Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(NULL, :NAME, NULL, NULL)", p), "error") << name;
    Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(NULL, :NAME, 'A1', NULL)", p);
    Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(0, :NAME, 'no such article', 5)", p);
  }
  // The lowest id of the goods not deleted, letter case aside.
  EXPECT_EQ(Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(NULL, 'mIlK', NULL, NULL)"),
            Current.Scalar("SELECT MIN(ID) FROM R_TOVAR WHERE NAME = 'Milk'"));
  EXPECT_EQ(Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(NULL, 'молоко 2,5%', NULL, NULL)"),
            Current.Scalar("SELECT MIN(ID) FROM R_TOVAR WHERE NAME = 'Молоко 2,5%'"));
  EXPECT_EQ(Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(NULL, 'nothing', NULL, NULL)"), "0");
  // Found items are updated, others made; then found again.
  for (const char* name : lookups) {
    TParams p = {{"NAME", std::string(name)}};
    EXPECT_NE(Run("SELECT TOVAR_ID FROM IMPORT_SETITEM(0, :NAME, 'second', NULL, NULL, NULL, 0, 1)", p), "error");
    Run("SELECT TOVAR_ID FROM IMPORT_GETITEM(NULL, :NAME, NULL, NULL)", p);
  }
  int doc = std::stoi(Run("INSERT INTO INC_DELIVERY (DOC_NUM) VALUES ('names') RETURNING ID"));
  for (const char* name : lookups)
    EXPECT_NE(Run("INSERT INTO VW_INC_DELIVERYBODY (DELIVERY_ID, NAME, QUANT, PRICE) VALUES (:DOC, :NAME, '1', '1')",
                  {{"DOC", doc}, {"NAME", std::string(name)}}),
              "error");
  ExpectSameRows("goods", Earlier.Rows("SELECT ID, NAME, SECNAME, ARTICLE, DELETED FROM R_TOVAR ORDER BY ID"),
                 Current.Rows("SELECT ID, NAME, SECNAME, ARTICLE, DELETED FROM R_TOVAR ORDER BY ID"));
  ExpectSameState("goods by name");
}

// Lines 19,001-20,000 of one invoice go in no slower than lines 1-1,000 of
// another (a ratio, within a factor 3). The two thousands go in by turns, a
// hundred at a time, so a busy machine slows both alike, and each is timed as
// ten times the median of its hundreds. The numbers and totals are those the
// earlier triggers gave: a line without a position (or with 0 or less) gets
// the highest one before it plus 1. Changing every line of an invoice, and
// deleting it with its lines, cost no more per line in the big one either.
TEST(SchemaTriggerPace, TwentyThousandLinesInOneInvoice) {
  Side db(false);
  db.Db.Exec("INSERT INTO R_TOVAR (NAME) VALUES ('Товар');"
             "INSERT INTO INC_DELIVERY (ID, DOC_NUM) VALUES (1, 'big');"
             "INSERT INTO INC_DELIVERY (ID, DOC_NUM) VALUES (2, 'big, every 13th line');"
             "INSERT INTO INC_DELIVERY (ID, DOC_NUM) VALUES (3, 'small');"
             "INSERT INTO INC_DELIVERY (ID, DOC_NUM) VALUES (4, 'small, every 13th line');");
  fb::TFbTransaction tr = db.Att.StartTransaction();
  fb::TFbStatement st = db.Att.Prepare(tr, kInsertLines);
  st.Set("DOCS", 1);
  st.Set("OTHER_EVERY", 13);
  st.Set("GOODS1", 1);
  st.Set("GOODS2", 1);
  auto insert = [&](int doc, int from, int to) {
    st.Set("FIRST_DOC", doc);
    st.Set("OTHER_DOC", doc + 1);
    st.Set("FROM_I", from);
    st.Set("TO_I", to);
    auto started = Clock::now();
    st.Execute(tr);
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  for (int from = 1; from <= 19000; from += 1000) insert(1, from, from + 999);
  std::vector<double> small, big;
  for (int k = 0; k < 10; ++k) {
    small.push_back(insert(3, 100 * k + 1, 100 * k + 100));
    big.push_back(insert(1, 19000 + 100 * k + 1, 19000 + 100 * k + 100));
  }
  tr.Commit();
  double first = 10 * Median(small), last = 10 * Median(big);
  RecordProperty("first_thousand_ms", std::to_string(static_cast<int>(first * 1000)));
  RecordProperty("last_thousand_ms", std::to_string(static_cast<int>(last * 1000)));
  EXPECT_LE(last, 3 * first) << "lines 1-1000: " << first << " s, lines 19001-20000: " << last << " s";

  const int bigLines = 20000 - 20000 / 13, smallLines = 1000 - 1000 / 13;
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM INC_DELIVERYBODY WHERE DELIVERY_ID = 1"), bigLines);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM INC_DELIVERYBODY WHERE DELIVERY_ID = 3"), smallLines);
  // Line I (SERIAL) gave its position, 10 x I, when I MOD 6 = 3.
  EXPECT_EQ(db.Rows("SELECT ID, DELIVERY_ID, PAPER_POS, PREV_MAX, SERIAL FROM ("
                    "  SELECT ID, DELIVERY_ID, PAPER_POS, CAST(SERIAL AS INTEGER) AS SERIAL, "
                    "         LAG(RUN_MAX) OVER (PARTITION BY DELIVERY_ID ORDER BY ID) AS PREV_MAX "
                    "    FROM (SELECT ID, DELIVERY_ID, PAPER_POS, SERIAL, "
                    "                 MAX(PAPER_POS) OVER (PARTITION BY DELIVERY_ID ORDER BY ID) AS RUN_MAX "
                    "            FROM INC_DELIVERYBODY) X) Y "
                    "WHERE PAPER_POS <> IIF(MOD(SERIAL, 6) = 3, 10 * SERIAL, COALESCE(PREV_MAX, 0) + 1) ROWS 5"),
            std::vector<std::string>{});
  EXPECT_EQ(db.Rows("SELECT D.ID, D.SUMMA FROM INC_DELIVERY D WHERE D.SUMMA <> "
                    "(SELECT COALESCE(SUM(B.SUMMA), 0) FROM INC_DELIVERYBODY B WHERE B.DELIVERY_ID = D.ID)"),
            std::vector<std::string>{});

  // Seconds per line of a statement that changes `lines` lines, fastest of `times`.
  auto perLine = [&db](const std::string& sql, int lines, int times) {
    double fastest = 0;
    for (int i = 0; i < times; ++i) {
      fb::TFbTransaction t = db.Att.StartTransaction();
      auto started = Clock::now();
      db.Att.ExecuteImmediate(t, sql);
      double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      t.Commit();
      fastest = i == 0 ? seconds : std::min(fastest, seconds);
    }
    return fastest / lines;
  };
  // The fastest of five: on a loaded machine any one run may be slowed by others.
  double changeSmall = perLine("UPDATE INC_DELIVERYBODY SET QUANT = QUANT + 1 WHERE DELIVERY_ID = 3", smallLines, 5);
  double changeBig = perLine("UPDATE INC_DELIVERYBODY SET QUANT = QUANT + 1 WHERE DELIVERY_ID = 1", bigLines, 5);
  RecordProperty("change_us_per_line", std::to_string(static_cast<int>(changeSmall * 1e6)) + " / " +
                                         std::to_string(static_cast<int>(changeBig * 1e6)));
  EXPECT_LE(changeBig, 3 * changeSmall) << "seconds per line changed: " << changeSmall << " and " << changeBig;
  double deleteSmall = perLine("DELETE FROM INC_DELIVERY WHERE ID = 3", smallLines, 1);
  double deleteBig = perLine("DELETE FROM INC_DELIVERY WHERE ID = 1", bigLines, 1);
  RecordProperty("delete_us_per_line", std::to_string(static_cast<int>(deleteSmall * 1e6)) + " / " +
                                         std::to_string(static_cast<int>(deleteBig * 1e6)));
  EXPECT_LE(deleteBig, 3 * deleteSmall) << "seconds per line deleted: " << deleteSmall << " and " << deleteBig;
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM INC_DELIVERYBODY WHERE DELIVERY_ID IN (1, 3)"), 0);
  EXPECT_EQ(db.Rows("SELECT DELIVERY_ID FROM INC_DELIVERY_TOTALS ORDER BY 1"), (std::vector<std::string>{"2", "4"}));
}

// A stored procedure of db/schema.sql as an EXECUTE BLOCK with the same
// parameters and body, whose plan Firebird shows (a procedure's it does not).
std::string ProcedureAsBlock(const std::string& name) {
  std::string script = ReadDbScript("schema.sql");
  size_t start = script.find("CREATE PROCEDURE " + name + " (");
  size_t returns = script.find(")\nRETURNS (", start);
  size_t as = script.find(")\nAS\n", returns);
  size_t end = script.find("END^", as);
  if (start == std::string::npos || returns == std::string::npos || as == std::string::npos ||
      end == std::string::npos)
    return "procedure " + name + " not found";
  std::string inputs, list = script.substr(start, returns - start);
  list = list.substr(list.find('(') + 1);
  for (size_t from = 0; from < list.size();) {
    size_t comma = std::min(list.find(',', from), list.size());
    std::string param = list.substr(from, comma - from);
    param = std::regex_replace(param, std::regex("^\\s+|\\s+$"), "");
    param = std::regex_replace(param, std::regex("\\s+"), " ");
    inputs += (inputs.empty() ? "" : ", ") + param + " = ?";
    from = comma + 1;
  }
  std::string outputs = script.substr(returns + 11, as - returns - 11);
  return "EXECUTE BLOCK (" + inputs + ") RETURNS (" + outputs + ") AS\n" + script.substr(as + 5, end - as - 5) + "END";
}

// The lookups of the triggers and the import procedures go through indexes,
// also once the tables hold rows and their index statistics are counted, and
// the lowest goods id is not found by walking the primary key.
TEST(SchemaLookups, UseIndexes) {
  Side db(false);
  db.Db.Exec(
      "SET TERM ^ ;\n"
      "EXECUTE BLOCK AS DECLARE I INTEGER = 0; DECLARE D INTEGER; BEGIN "
      "  INSERT INTO INC_DELIVERY (DOC_NUM) VALUES ('plans') RETURNING ID INTO D; "
      "  WHILE (I < 3000) DO BEGIN "
      "    INSERT INTO R_TOVAR (NAME, ARTICLE, EAN13) "
      "      VALUES ('Goods ' || :I, 'A' || MOD(:I, 500), 4820000000000 + :I); "
      "    INSERT INTO INC_DELIVERYBODY (DELIVERY_ID, TOVAR_ID, QUANT, PRICE) "
      "      VALUES (:D, (SELECT MAX(ID) FROM R_TOVAR), 1, 1); "
      "    I = I + 1; "
      "  END "
      "END^\n"
      "EXECUTE BLOCK AS DECLARE N VARCHAR(63); BEGIN "
      "  FOR SELECT RDB$INDEX_NAME FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO N DO "
      "    EXECUTE STATEMENT 'SET STATISTICS INDEX \"' || TRIM(N) || '\"'; "
      "END^\n"
      "SET TERM ; ^\n");
  db.Att = db.Db.Connect();  // statements compiled with the new statistics
  struct Case {
    std::string What;
    std::string Sql;
    std::vector<std::string> Plans;  // one per statement, in order
  };
  const Case cases[] = {
      {"last paper position",
       "SELECT FIRST 1 B.PAPER_POS FROM INC_DELIVERYBODY B WHERE B.DELIVERY_ID = ? "
       "ORDER BY B.DELIVERY_ID DESC, B.PAPER_POS DESC",
       {"PLAN (B ORDER IX_INC_DELIVERYBODY_LASTPOS)"}},
      {"running total", "UPDATE INC_DELIVERY_TOTALS S SET S.LINES_SUMMA = S.LINES_SUMMA + ? WHERE S.DELIVERY_ID = ?",
       {"PLAN (S INDEX (PK_INC_DELIVERY_TOTALS))"}},
      {"invoice total", "UPDATE INC_DELIVERY D SET D.SUMMA = ? WHERE D.ID = ?", {"PLAN (D INDEX (PK_INC_DELIVERY))"}},
      {"line movements", "DELETE FROM M_TOVAR M WHERE M.DOC_TYPE = 'INC_DELIVERY' AND M.DOC_ID = ? AND M.POS_ID = ?",
       {"PLAN (M INDEX (IX_M_TOVAR_DOC))"}},
      {"IMPORT_GETITEM", ProcedureAsBlock("IMPORT_GETITEM"),
       {"PLAN (T INDEX (IX_R_TOVAR_EAN13))", "PLAN (T INDEX (IX_R_TOVAR_ARTICLE))",
        "PLAN (T INDEX (IX_R_TOVAR_ARTICLE))", "PLAN (T INDEX (IX_R_TOVAR_NAME_UPPER))"}},
      {"IMPORT_SETITEM", ProcedureAsBlock("IMPORT_SETITEM"),
       {"PLAN (C INDEX (PK_R_CONTRAGENTS))", "PLAN (G INDEX (PK_R_GROUPS))", "PLAN (P NATURAL)",
        "PLAN (T INDEX (PK_R_TOVAR))"}},
      {"category by parent and name",
       "SELECT FIRST 1 ID FROM R_GROUPS WHERE NAME = ? AND PARENT = ? AND (DELETED = 0 OR DELETED IS NULL)",
       {"PLAN (R_GROUPS INDEX (IX_R_GROUPS_PARENT_NAME))"}},
      {"tag", "SELECT FIRST 1 ID FROM TAG_NAMES WHERE NAME = ?", {"PLAN (TAG_NAMES INDEX (UQ_TAG_NAMES_NAME))"}},
      {"tag value", "SELECT FIRST 1 ID FROM TAG_VALUES WHERE TAG_ID = ? AND TAG_VALUE = ?",
       {"PLAN (TAG_VALUES INDEX (IX_TAG_VALUES_VALUE))"}},
      {"goods tag", "DELETE FROM CR_TOVAR_TAGS WHERE TOVAR_ID = ? AND TAG_ID = ?",
       {"PLAN (CR_TOVAR_TAGS INDEX (PK_CR_TOVAR_TAGS))"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> plans;
    std::string text = PlanOf(db.Att, c.Sql);
    for (size_t from = 0; from < text.size();) {
      size_t eol = std::min(text.find('\n', from), text.size());
      if (eol > from) plans.push_back(text.substr(from, eol - from));
      from = eol + 1;
    }
    EXPECT_EQ(plans, c.Plans) << c.What << ":\n" << text;
  }
  // The walk down the index starts at the invoice's own keys.
  std::string detailed = PlanOf(db.Att, cases[0].Sql, true);
  EXPECT_NE(detailed.find("Index \"IX_INC_DELIVERYBODY_LASTPOS\" Range Scan (partial match: 1/2)"), std::string::npos)
      << detailed;
}

}  // namespace
}  // namespace vesmer::test

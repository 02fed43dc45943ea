// The six reference books through the running vesrest program: create,
// read, change, delete, paging, payload checks, conflicts and numbers at the
// limits of their columns, each checked against the database itself.

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/rest/e2e/vesrest_harness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;

// The reply texts are compared character for character, with no space after the colon. Row objects
// and lists come back in a different, spaced layout, which the tests check with SpacedForm instead
// of constants like these.
const char* const kOk = R"({"status":"ok"})";
const char* const kNotFound = R"({"error":"Not found"})";
const char* const kInvalidPayload = R"({"error":"Invalid payload"})";
// One text serves the whole range of page errors: zero, negative, not a number, beyond 32 bits,
// and also an offset that grows too large because of the limit. PageAndLimitValidation expects it
// for each of these.
const char* const kPageMessage = R"({"error":"Invalid parameter: page must be a positive integer"})";
const char* const kLimitMessage = R"({"error":"Invalid parameter: limit must be between 1 and 1000"})";

// Fixture that runs one service process per test against one database per suite. Each test sends
// HTTP requests through service and then asks the database directly through db what was really
// stored, so a wrong reply and a wrong write are told apart. As the database outlives a test, rows
// left behind are seen by the tests after it; several tests count rows or expect an empty table,
// so a new test should delete what it adds.
class VesrestBooks : public testing::Test {
 protected:
  // Built once for the suite, because creating the database from the schema for each test would
  // repeat the same work. A raw pointer is used since the object must not exist before this hook
  // runs and must be gone after the teardown hook.
  static void SetUpTestSuite() { db = new TestDatabase({"schema.sql"}, "e2e-books"); }
  static void TearDownTestSuite() {
    delete db;
    // Cleared so that a late use, or a repeated run of the suite in the same process, does not
    // meet a dangling pointer.
    db = nullptr;
  }
  void SetUp() override {
    // gtest builds a new fixture object for each test, so this starts a new process with its own
    // log. That is why the log checks in TearDown and in the reconnect test concern the current
    // test alone.
    ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
    // Start returning is not taken as readiness: no request is sent until this message is in the
    // log. On a timeout the assertion ends SetUp, the test body is skipped, and the diagnostics
    // show what the service printed.
    ASSERT_TRUE(service.WaitForLog("Table schemas loaded")) << service.Diagnostics();
  }
  void TearDown() override {
    // Stopping is part of each test: the process must end on SIGTERM by itself with exit code 0. A
    // crash during the test or an end by signal fails here even when the replies looked right.
    auto exit = service.Stop(SIGTERM);
    // The assertion must come before the next line, which dereferences exit; it leaves TearDown
    // when there is no exit status.
    ASSERT_TRUE(exit.has_value()) << "vesrest did not stop\n" << service.Diagnostics();
    EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
    // No request of a test may end in an unexpected handler failure unless
    // the test says so.
    if (!allowHandlerErrors && exit.has_value()) {
      // The whole log of the process is searched, so a handler failure during any request of the
      // test counts, also one whose reply the test did not look at closely.
      EXPECT_EQ(service.LogText().find("Handler error"), std::string::npos) << service.LogText();
    }
  }

  // Shared by the tests of the suite and valid only between SetUpTestSuite and TearDownTestSuite.
  static TestDatabase* db;
  VesrestProcess service;
  // Set to true at the start of a test that provokes a 500 on purpose; TearDown then skips the log
  // search. It is an ordinary member, so it is false again for the next test.
  bool allowHandlerErrors = false;
};
TestDatabase* VesrestBooks::db = nullptr;

std::string Dump(const json& j) { return j.dump(); }

// ---- create, read, change, delete of every book ------------------------------------

struct BookCase {
  const char* Book;      // path word
  const char* Table;
  json Create;           // POST body
  const char* Key;       // a column that identifies the created row
  json Change;           // PUT body
  std::vector<std::string> FirstColumns;  // the row's first members, in table order
  const char* Hidden;    // a column never read back, or nullptr
};

// The cases cover the value kinds on purpose: text beyond ASCII, whole numbers, fractions,
// booleans and a BIGINT. Some Change keys are in lower or mixed case, such as \"ctype\" and
// \"SecName\", to show that a change matches columns without regard to case. Only workers has a
// hidden column. FirstColumns may be a prefix of the row, but its order has to be that of the
// table.
std::vector<BookCase> Books() {
  return {
      {"contragents", "R_CONTRAGENTS",
       json{{"NAME", "ТОВ «Ромашка»"}, {"ALIAS", "Ромашка"}, {"CTYPE", 1}, {"EDRPOU", "12345678"},
            {"DISCOUNT", 2.5}, {"IS_VAT_PAYER", true}},
       "EDRPOU", json{{"PHONE", "+380 44 123-45-67"}, {"ctype", 3}},
       {"ID", "NAME", "ALIAS", "CTYPE", "EDRPOU", "IPN", "ADDRESS", "PHONE"}, nullptr},
      {"categories", "R_GROUPS", json{{"NAME", "Напої"}, {"PARENT", 0}, {"MARKUP", 12.5}}, "NAME",
       json{{"SORT_ORDER", 4}, {"name", "Напої безалкогольні"}}, {"ID", "NAME", "PARENT", "DELETED", "SORT_ORDER"},
       nullptr},
      {"goods", "R_TOVAR",
       json{{"NAME", "Вода мінеральна 0,5 л"}, {"ARTICLE", "W-05"}, {"PRICE_OUT", 18.9}, {"GROUP_ID", 0},
            {"EAN13", 4820000000017}, {"IS_WEIGHED", false}},
       "ARTICLE", json{{"PRICE_OUT", 19.5}, {"SecName", "Вода"}}, {"ID", "NAME", "SECNAME", "SHORTDESC", "CODE"},
       nullptr},
      {"units", "R_MEASURES", json{{"NAME", "кілограм"}, {"SHORT_NAME", "кг"}, {"CODE", "0301"}, {"IS_FRACTIONAL", true}},
       "NAME", json{{"PRECISION_DIGITS", 3}}, {"ID", "NAME", "SHORT_NAME", "CODE", "IS_FRACTIONAL"}, nullptr},
      {"warehouses", "R_STORAGES", json{{"NAME", "Склад №1"}, {"ADDRESS", "Київ, вул. Хрещатик, 1"}, {"STORAGE_TYPE", 0}},
       "NAME", json{{"ADDRESS", "Львів"}, {"IS_ACTIVE", false}}, {"ID", "NAME", "ADDRESS", "STORAGE_TYPE", "IS_ACTIVE"},
       nullptr},
      {"workers", "R_WORKERS",
       json{{"LOGIN", "ivan.petrenko"}, {"PASS", "5f4dcc3b5aa765d61d8327deb882cf99"}, {"RIGHTS", 7},
            {"NAME", "Іван Петренко"}},
       "LOGIN", json{{"PHONE", "0501234567"}, {"PASS", "new-hash"}}, {"ID", "NAME", "LOGIN", "RIGHTS"}, "PASS"},
  };
}

// Takes each book through its whole life and compares three views after each step: the reply, the
// list or single row read over HTTP, and the table itself. Row counts are compared with the count
// taken at the start, so rows that were already in the table, such as the root group, do no harm.
TEST_F(VesrestBooks, CreateReadChangeDeleteEveryBook) {
  for (const auto& c : Books()) {
    SCOPED_TRACE(c.Book);
    const std::string path = std::string("/api/references/") + c.Book;
    // The base for the later counts: one more after create, still one more after change, and the
    // same again after delete and after the three requests on the missing row.
    const int64_t before = CountRows(*db, c.Table);
    // For a text the bare characters are needed; dump() would wrap them in JSON quotes and the SQL
    // comparison would find nothing. For a number dump() already gives the digits.
    const std::string keyValue =
        c.Create[c.Key].is_string() ? c.Create[c.Key].get<std::string>() : c.Create[c.Key].dump();

    // Create.
    HttpReply r = service.Request("POST", path, Dump(c.Create));
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, kOk);
    EXPECT_EQ(CountRows(*db, c.Table), before + 1);
    // A create answers only the fixed status text, without the new id, so the id is looked up in
    // the table by the identifying column.
    auto idText = QueryValue(*db, std::string("SELECT ID FROM ") + c.Table + " WHERE " + c.Key + " = '" + keyValue + "'");
    ASSERT_TRUE(idText.has_value()) << "the created row is in the table";
    const int id = std::stoi(*idText);

    // The list holds it.
    r = service.Get(path + "?limit=1000");
    ASSERT_EQ(r.Status, 200) << r.Body;
    json list = json::parse(r.Body);
    // Parsing would hide differences in white space. Building the text again from the parsed value
    // and comparing it with the body checks the layout as well as the content.
    EXPECT_EQ(r.Body, SpacedForm(list));
    auto inList = std::find_if(list.begin(), list.end(), [&](const json& row) { return row["ID"] == id; });
    // Must stop the test on failure, as inList is dereferenced further down.
    ASSERT_NE(inList, list.end()) << r.Body;

    // Read answers the row object itself, columns in table order.
    r = service.Get(path + "/" + std::to_string(id));
    ASSERT_EQ(r.Status, 200) << r.Body;
    json row = json::parse(r.Body);
    ASSERT_TRUE(row.is_object()) << r.Body;
    EXPECT_EQ(r.Body, SpacedForm(row));
    // A list entry and a single read have to give the same members with the same values, so a
    // difference between the two ways of reading shows here.
    EXPECT_EQ(row, *inList);
    EXPECT_EQ(row["ID"], id);
    std::vector<std::string> first;
    // This works because json is the ordered variant, which keeps members as they came; the plain
    // nlohmann::json would sort the keys and the check of the table order would mean nothing. The
    // loop stops at the length of FirstColumns, so later columns may be added to a table without
    // touching the case.
    for (auto it = row.begin(); it != row.end() && first.size() < c.FirstColumns.size(); ++it) first.push_back(it.key());
    EXPECT_EQ(first, c.FirstColumns);
    // Each value sent must come back under its column, with the hidden one left for the block
    // below.
    for (auto it = c.Create.begin(); it != c.Create.end(); ++it) {
      if (c.Hidden != nullptr && it.key() == c.Hidden) continue;
      if (it.key() == "EAN13") {
        // The number 4820000000017 is sent, and the row must hold the text \"4820000000017\". A
        // plain comparison would fail, since a JSON number never equals a JSON text.
        EXPECT_EQ(row[it.key()], it.value().dump()) << "BIGINT travels as text";
      } else if (it.value().is_number_float()) {
        // get<double>() throws when the member is a text, so this also proves that fractions such
        // as 2.5 or 18.9 travel as JSON numbers. The comparison allows the last few bits to
        // differ.
        EXPECT_DOUBLE_EQ(row[it.key()].get<double>(), it.value().get<double>()) << it.key();
      } else {
        EXPECT_EQ(row[it.key()], it.value()) << it.key();
      }
    }
    if (c.Hidden != nullptr) {
      EXPECT_FALSE(row.contains(c.Hidden)) << r.Body;
      EXPECT_FALSE(inList->contains(c.Hidden));
      // Looks for the value and not only the key, so the hash would also be found if it slipped
      // out under another member name.
      EXPECT_EQ(r.Body.find(c.Create[c.Hidden].get<std::string>()), std::string::npos);
      EXPECT_EQ(QueryValue(*db, std::string("SELECT ") + c.Hidden + " FROM " + c.Table + " WHERE ID = " +
                                    std::to_string(id)),
                c.Create[c.Hidden].get<std::string>())
          << "written all the same";
    }

    // Change (keys are matched to columns whatever their letter case).
    r = service.Request("PUT", path + "/" + std::to_string(id), Dump(c.Change));
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, kOk);
    // The slash at the end is deliberate: the same row must be served with and without it.
    r = service.Get(path + "/" + std::to_string(id) + "/");
    ASSERT_EQ(r.Status, 200);
    row = json::parse(r.Body);
    for (auto it = c.Change.begin(); it != c.Change.end(); ++it) {
      std::string column = it.key();
      // Rows come back with upper-case keys, so \"SecName\" has to be looked up as \"SECNAME\".
      // The cast to unsigned char is needed because std::toupper is undefined for negative values,
      // which a plain char can have.
      for (char& ch : column) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (c.Hidden != nullptr && column == c.Hidden) {
        EXPECT_FALSE(row.contains(column));
        EXPECT_EQ(QueryValue(*db, std::string("SELECT ") + column + " FROM " + c.Table + " WHERE ID = " +
                                      std::to_string(id)),
                  it.value().get<std::string>());
      } else if (it.value().is_number_float()) {
        EXPECT_DOUBLE_EQ(row[column].get<double>(), it.value().get<double>()) << column;
      } else {
        EXPECT_EQ(row[column], it.value()) << column;
      }
    }
    // A change must not add a row, as it would if it were carried out as an insert.
    EXPECT_EQ(CountRows(*db, c.Table), before + 1);

    // Delete removes the row outright.
    r = service.Request("DELETE", path + "/" + std::to_string(id));
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, kOk);
    EXPECT_EQ(CountRows(*db, c.Table), before);
    // An empty optional means that no row was found. A NULL in a row that exists reads as the text
    // \"<null>\", so the two cases cannot be mixed up.
    EXPECT_FALSE(QueryValue(*db, std::string("SELECT ID FROM ") + c.Table + " WHERE ID = " + std::to_string(id)));

    // Gone: read, change and delete answer 404.
    r = service.Get(path + "/" + std::to_string(id));
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, kNotFound);
    // The change body was accepted a moment ago for this id, so the 404 can only come from the
    // missing row and not from the payload.
    r = service.Request("PUT", path + "/" + std::to_string(id), Dump(c.Change));
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, kNotFound);
    r = service.Request("DELETE", path + "/" + std::to_string(id));
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, kNotFound);
    EXPECT_EQ(CountRows(*db, c.Table), before);
  }
}

// Reads the workers both as a list and one by one. Worker 502 has a NULL password: the member must
// be missing there too, and not appear as the empty text that a NULL text column otherwise reads
// as.
TEST_F(VesrestBooks, WorkerPasswordIsNeverReadBack) {
  db->Exec(
      "INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS, NAME) VALUES (501, 'olena', 'hash-olena-1', 3, 'Олена');"
      "INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS) VALUES (502, 'petro', NULL, 1);");
  HttpReply r = service.Get("/api/references/workers");
  ASSERT_EQ(r.Status, 200);
  json list = json::parse(r.Body);
  ASSERT_GE(list.size(), 2u);
  for (const auto& row : list) {
    EXPECT_FALSE(row.contains("PASS")) << row.dump();
    EXPECT_TRUE(row.contains("LOGIN"));
  }
  EXPECT_EQ(r.Body.find("hash-olena-1"), std::string::npos);
  // Searching the raw text catches the key at any depth, where the check of each row sees only its
  // top level.
  EXPECT_EQ(r.Body.find("\"PASS\""), std::string::npos);
  for (int id : {501, 502}) {
    r = service.Get("/api/references/workers/" + std::to_string(id));
    ASSERT_EQ(r.Status, 200);
    EXPECT_FALSE(json::parse(r.Body).contains("PASS")) << r.Body;
  }
  // Writable all the same, in any letter case; also by itself on change.
  r = service.Request("PUT", "/api/references/workers/502", R"({"pass":"hash-petro-2"})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT PASS FROM R_WORKERS WHERE ID = 502"), "hash-petro-2");
  db->Exec("DELETE FROM R_WORKERS WHERE ID IN (501, 502);");
}

// The required keys are those of a create. A change that names one column must pass without LOGIN,
// PASS and RIGHTS, or NAME, ALIAS and CTYPE, whose absence in a POST is answered with 400.
TEST_F(VesrestBooks, ChangeOfOneColumnNeedsNoRequiredKeys) {
  db->Exec("INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS) VALUES (601, 'maria', 'h', 1);"
           "INSERT INTO R_CONTRAGENTS (ID, NAME, ALIAS, CTYPE) VALUES (601, 'Постачальник', 'П', 1);");
  HttpReply r = service.Request("PUT", "/api/references/workers/601", R"({"POSITION_NAME":"Касир"})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT POSITION_NAME FROM R_WORKERS WHERE ID = 601"), "Касир");
  r = service.Request("PUT", "/api/references/contragents/601", R"({"EMAIL":"info@example.com"})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT EMAIL FROM R_CONTRAGENTS WHERE ID = 601"), "info@example.com");
  // null clears a column.
  r = service.Request("PUT", "/api/references/contragents/601", R"({"EMAIL":null})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  // The database is asked first, because a row read over HTTP shows \"\" for a NULL text and so
  // could not tell a cleared column from one set to an empty text.
  EXPECT_EQ(QueryValue(*db, "SELECT EMAIL FROM R_CONTRAGENTS WHERE ID = 601"), "<null>");
  r = service.Get("/api/references/contragents/601");
  EXPECT_EQ(json::parse(r.Body)["EMAIL"], "") << "a NULL text reads as \"\"";
  db->Exec("DELETE FROM R_WORKERS WHERE ID = 601; DELETE FROM R_CONTRAGENTS WHERE ID = 601;");
}

// ---- paging ---------------------------------------------------------------------------

TEST_F(VesrestBooks, PageAndLimitValidation) {
  struct Case {
    const char* Query;
    int Status;
    const char* Body;  // nullptr: a JSON array
  };
  // An empty value such as \"page=\" counts as not given. Page is judged before limit whatever
  // their order in the query, so \"limit=0&page=0\" yields the page message. 4294967297 is 2^32 +
  // 1 and would turn into a valid 1 if it were cut to 32 bits. For the offset, page 2147484 with
  // limit 1000 gives 2147483 x 1000 = 2147483000, just within 2147483647; the next page gives
  // 2147484000 and is refused.
  const Case cases[] = {
      {"", 200, nullptr},
      {"?page=1&limit=100", 200, nullptr},
      {"?page=0", 400, kPageMessage},
      {"?page=-1", 400, kPageMessage},
      {"?page=x", 400, kPageMessage},
      {"?page=1x", 400, kPageMessage},
      {"?page=1.5", 400, kPageMessage},
      {"?page=2147483648", 400, kPageMessage},
      {"?page=99999999999", 400, kPageMessage},
      {"?limit=0", 400, kLimitMessage},
      {"?limit=-5", 400, kLimitMessage},
      {"?limit=1001", 400, kLimitMessage},
      {"?limit=x", 400, kLimitMessage},
      {"?limit=4294967297", 400, kLimitMessage},
      {"?limit=1000", 200, nullptr},
      {"?limit=1", 200, nullptr},
      {"?page=", 200, nullptr},
      {"?page=&limit=", 200, nullptr},
      {"?page=x&limit=x", 400, kPageMessage},
      {"?page=0&limit=5000", 400, kPageMessage},
      {"?limit=0&page=0", 400, kPageMessage},
      // The offset (page - 1) x limit must stay within 32 bits.
      {"?page=3000000&limit=1000", 400, kPageMessage},
      {"?page=2147485&limit=1000", 400, kPageMessage},
      {"?page=2147484&limit=1000", 200, nullptr},
      {"?page=2147483647&limit=1", 200, nullptr},
      {"?page=2147483647&limit=2", 400, kPageMessage},
  };
  for (const char* book : {"units", "contragents", "workers"}) {
    for (const auto& c : cases) {
      std::string target = std::string("/api/references/") + book + c.Query;
      HttpReply r = service.Get(target);
      EXPECT_EQ(r.Status, c.Status) << target << ": " << r.Body;
      if (c.Body != nullptr) {
        EXPECT_EQ(r.Body, c.Body) << target;
      } else {
        // With exceptions switched off, a body that is not JSON parses to a discarded value, for
        // which is_array() is false. The case then fails with its target in the message and the
        // loop goes on.
        EXPECT_TRUE(json::parse(r.Body, nullptr, false).is_array()) << target << ": " << r.Body;
      }
    }
  }
}

// Walks the whole table at several page sizes and joins the pages. The result must equal the
// sorted ids exactly, so a row repeated or lost at a page border shows up.
TEST_F(VesrestBooks, PagesFollowIdsWithoutRepeatsOrGaps) {
  // Rows stored out of id order, so that only ORDER BY ID gives id order.
  std::string sql;
  std::vector<int> ids;
  for (int i = 0; i < 47; ++i) {
    // As 29 and 47 have no common factor, i * 29 mod 47 hits each number from 0 to 46 once. The
    // ids are 1000 to 1046, inserted as 1000, 1029, 1011, 1040, 1022 and so on.
    int id = 1000 + (i * 29) % 47;
    ids.push_back(id);
    sql += "INSERT INTO R_STORAGES (ID, NAME) VALUES (" + std::to_string(id) + ", 'page-store-" + std::to_string(id) +
           "');";
  }
  db->Exec(sql);
  // Makes two holes in the numbering, so a page worked out from id ranges instead of row positions
  // would come out short.
  db->Exec("DELETE FROM R_STORAGES WHERE ID = 1010; DELETE FROM R_STORAGES WHERE ID = 1031;");
  std::vector<int> expected;
  for (const auto& t : QueryColumn(*db, "SELECT ID FROM R_STORAGES ORDER BY ID")) expected.push_back(std::stoi(t));
  // 47 rows less 2. It also shows that the table held nothing else, which the later size check
  // relies on.
  ASSERT_EQ(expected.size(), 45u);

  // The sizes give different borders: 1 puts each row on its own page, 7 leaves 3 rows on the
  // seventh page, 45 fills one page exactly, and 1000 is more than there is.
  for (int limit : {1, 7, 10, 45, 1000}) {
    std::vector<int> seen;
    // The bound of 60 only keeps the loop from running forever if an empty page never comes. Limit
    // 1 needs the most, 45 pages with a row and a 46th that is empty.
    for (int page = 1; page <= 60; ++page) {
      HttpReply r = service.Get("/api/references/warehouses?page=" + std::to_string(page) +
                                "&limit=" + std::to_string(limit));
      ASSERT_EQ(r.Status, 200) << r.Body;
      json rows = json::parse(r.Body);
      ASSERT_LE(rows.size(), static_cast<size_t>(limit));
      if (rows.empty()) {
        EXPECT_EQ(r.Body, "[]");
        break;
      }
      for (const auto& row : rows) seen.push_back(row["ID"].get<int>());
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
  // Without parameters: page 1, 100 rows.
  HttpReply r = service.Get("/api/references/warehouses");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(json::parse(r.Body).size(), 45u);
  // A page beyond the last row is empty.
  r = service.Get("/api/references/warehouses?page=2147483&limit=1000");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "[]");
  db->Exec("DELETE FROM R_STORAGES WHERE ID >= 1000 AND ID < 1047;");
}

// Needs R_CONTRAGENTS to be empty when it runs, which holds as long as the tests before it remove
// their rows. An empty table must give an array, not null and not a 404.
TEST_F(VesrestBooks, EmptyBookListsAsEmptyArray) {
  HttpReply r = service.Get("/api/references/contragents?page=1&limit=10");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "[]");
}

// ---- payload checks ----------------------------------------------------------------------

struct PayloadCase {
  const char* Method;  // POST or PUT
  const char* Book;
  std::string Body;
  int Status;
  const char* Answer;  // exact body; nullptr: {"error": "Invalid JSON: ..."}
};

// depth arrays, one inside the other, around 1.
std::string NestedArrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" + std::string(static_cast<size_t>(depth), ']');
}
// depth objects {"a": ...}, one inside the other, around 1.
std::string NestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  return out + "1" + std::string(static_cast<size_t>(depth), '}');
}

// Sends each bad body and checks its reply, but compares the tables only once, after the last
// case. If that comparison fails, the culprit has to be found among the cases, most likely one
// whose status was wrong too.
TEST_F(VesrestBooks, RefusedPayloadsLeaveTheTablesUntouched) {
  // One row with id 700 in each table gives the PUT cases a real target, which a payload let
  // through by mistake would change.
  db->Exec(
      "INSERT INTO R_CONTRAGENTS (ID, NAME, ALIAS, CTYPE) VALUES (700, 'Стара назва', 'С', 1);"
      "INSERT INTO R_GROUPS (ID, NAME, PARENT) VALUES (700, 'Група', 0);"
      "INSERT INTO R_TOVAR (ID, NAME, GROUP_ID) VALUES (700, 'Товар', 0);"
      "INSERT INTO R_MEASURES (ID, NAME) VALUES (700, 'одиниця');"
      "INSERT INTO R_STORAGES (ID, NAME) VALUES (700, 'Склад');"
      "INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS) VALUES (700, 'w700', 'h', 1);");
  // When several required keys are missing, the first in the book's own order is named:
  // {\"CTYPE\":1} lacks NAME and ALIAS and reports NAME. Keys holding quotes, commas or SQL must
  // be named back unchanged, escaped only as JSON needs. On column 72: {\"NAME\": takes 8
  // characters, so the 64th bracket stands at 8 + 64 = 72, and with the body object it opens level
  // 65.
  const PayloadCase cases[] = {
      // Required keys, exactly as spelled.
      {"POST", "contragents", R"({"NAME":"A","ALIAS":"B"})", 400, R"({"error":"Required field missing: CTYPE"})"},
      {"POST", "contragents", R"({"NAME":"A","ALIAS":"B","ctype":1})", 400,
       R"({"error":"Required field missing: CTYPE"})"},
      {"POST", "contragents", R"({"name":"A","ALIAS":"B","CTYPE":1})", 400,
       R"({"error":"Required field missing: NAME"})"},
      {"POST", "contragents", R"({"CTYPE":1})", 400, R"({"error":"Required field missing: NAME"})"},
      {"POST", "workers", R"({"LOGIN":"x","PASS":"y"})", 400, R"({"error":"Required field missing: RIGHTS"})"},
      {"POST", "workers", R"({"LOGIN":"x","Pass":"y","RIGHTS":1})", 400, R"({"error":"Required field missing: PASS"})"},
      // Keys that are no column.
      {"POST", "contragents", R"({"NAME":"A","ALIAS":"B","CTYPE":1,"NAMEX":"x"})", 400,
       R"({"error":"Unknown field: NAMEX"})"},
      {"POST", "goods", R"({"NAME":"A","Price2":1})", 400, R"({"error":"Unknown field: Price2"})"},
      {"POST", "goods", R"({"NAME, CODE":"A"})", 400, R"({"error":"Unknown field: NAME, CODE"})"},
      {"POST", "goods", R"({"NAME) VALUES ('x'); --":"A"})", 400,
       R"({"error":"Unknown field: NAME) VALUES ('x'); --"})"},
      {"POST", "units", R"({"NA\"ME":"A"})", 400, R"({"error":"Unknown field: NA\"ME"})"},
      {"POST", "units", R"({"\"NAME\"":"A"})", 400, R"({"error":"Unknown field: \"NAME\""})"},
      {"POST", "units", R"({"NAME ":"A"})", 400, R"({"error":"Unknown field: NAME "})"},
      {"POST", "units", R"({"":"A"})", 400, R"({"error":"Unknown field: "})"},
      {"POST", "warehouses", R"({"NAME":"A","R_STORAGES.NAME":"B"})", 400,
       R"({"error":"Unknown field: R_STORAGES.NAME"})"},
      {"PUT", "categories/700", R"({"NAME":"B","PARENTX":0})", 400, R"({"error":"Unknown field: PARENTX"})"},
      {"PUT", "workers/700", R"({"LOGIN = 'x', PASS":"y"})", 400, R"({"error":"Unknown field: LOGIN = 'x', PASS"})"},
      {"PUT", "contragents/700", R"({"NAME":"Нова","ID2":1})", 400, R"({"error":"Unknown field: ID2"})"},
      // Bodies that are no object with members.
      {"POST", "categories", "{}", 400, R"({"error":"Payload must contain at least one field"})"},
      {"POST", "contragents", "{}", 400, R"({"error":"Payload must contain at least one field"})"},
      {"PUT", "goods/700", "{}", 400, R"({"error":"Payload must contain at least one field"})"},
      {"POST", "categories", "[]", 400, kInvalidPayload},
      {"POST", "categories", R"([{"NAME":"x"}])", 400, kInvalidPayload},
      {"POST", "categories", "", 400, kInvalidPayload},
      {"POST", "categories", "null", 400, kInvalidPayload},
      {"POST", "categories", "42", 400, kInvalidPayload},
      {"POST", "categories", R"("NAME")", 400, kInvalidPayload},
      {"PUT", "units/700", "", 400, kInvalidPayload},
      {"PUT", "units/700", "[]", 400, kInvalidPayload},
      // Text that is not JSON.
      {"POST", "categories", R"({"NAME":)", 400, nullptr},
      {"POST", "categories", R"({"NAME":"x")", 400, nullptr},
      {"POST", "categories", "{NAME: 1}", 400, nullptr},
      {"POST", "categories", R"({"NAME":"x"} trailing)", 400, nullptr},
      {"PUT", "warehouses/700", R"({"NAME":"x",})", 400, nullptr},
      // Values that cannot be parameters.
      {"POST", "units", R"({"NAME":{"a":1}})", 422, nullptr},
      {"PUT", "units/700", R"({"NAME":["a"]})", 422, nullptr},
      // Nesting: 64 levels with the body itself as level 1 are read (and the
      // nested value refused as above); one level more is no JSON we read.
      {"POST", "units", R"({"NAME":)" + NestedArrays(63) + "}", 422,
       R"({"error":"Field NAME must be a number, a text, true, false or null"})"},
      {"PUT", "goods/700", R"({"NAME":"x","PRICE_OUT":)" + NestedObjects(63) + "}", 422,
       R"({"error":"Field PRICE_OUT must be a number, a text, true, false or null"})"},
      {"POST", "units", R"({"NAME":)" + NestedArrays(64) + "}", 400,
       R"({"error":"Invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 72: nesting deeper )"
       R"(than 64 levels"})"},
      {"PUT", "goods/700", R"({"NAME":"x","PRICE_OUT":)" + NestedObjects(64) + "}", 400, nullptr},
      {"POST", "contragents", R"({"NAME":"A","ALIAS":"B","CTYPE":1,"X":)" + NestedArrays(64) + "}", 400, nullptr},
      {"POST", "categories", NestedArrays(65), 400, nullptr},
  };
  // Every row of the six tables, as text.
  const char* queries[] = {
      "SELECT ID || '|' || NAME || '|' || COALESCE(ALIAS, '') || '|' || CTYPE || '|' || COALESCE(EMAIL, '') "
      "FROM R_CONTRAGENTS ORDER BY ID",
      "SELECT ID || '|' || NAME || '|' || COALESCE(PARENT, -1) || '|' || COALESCE(SORT_ORDER, -1) FROM R_GROUPS "
      "ORDER BY ID",
      "SELECT ID || '|' || NAME || '|' || COALESCE(CODE, '') || '|' || GROUP_ID FROM R_TOVAR ORDER BY ID",
      "SELECT ID || '|' || NAME || '|' || COALESCE(SHORT_NAME, '') FROM R_MEASURES ORDER BY ID",
      "SELECT ID || '|' || NAME || '|' || COALESCE(ADDRESS, '') FROM R_STORAGES ORDER BY ID",
      "SELECT ID || '|' || LOGIN || '|' || COALESCE(PASS, '') || '|' || RIGHTS FROM R_WORKERS ORDER BY ID",
  };
  // The rows of all the queries go into one list. ORDER BY in each query makes two snapshots
  // comparable element by element.
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const char* q : queries) {
      for (const auto& v : QueryColumn(*db, q)) out.push_back(v);
    }
    return out;
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    HttpReply r = service.Request(c.Method, std::string("/api/references/") + c.Book, c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Book << " " << c.Body << ": " << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    json answer = json::parse(r.Body, nullptr, false);
    // Ends the test at once, since the lookups below have no meaning on a discarded value.
    ASSERT_FALSE(answer.is_discarded()) << "every answer is JSON: " << r.Body;
    if (c.Answer != nullptr) {
      EXPECT_EQ(r.Body, c.Answer) << c.Method << " " << c.Book << " " << c.Body;
    } else if (c.Status == 400) {
      ASSERT_TRUE(answer.contains("error")) << r.Body;
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
      // rest of the message is the parser's own wording and is left open.
      EXPECT_EQ(answer["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << r.Body;
      EXPECT_EQ(answer.size(), 1u) << r.Body;
    } else {
      // What remains are the 422 cases without an exact text; for them the presence of an error is
      // enough.
      EXPECT_TRUE(answer.contains("error")) << r.Body;
    }
  }
  EXPECT_EQ(snapshot(), before) << "no refused payload may change a table";
  db->Exec(
      "DELETE FROM R_TOVAR WHERE ID = 700; DELETE FROM R_CONTRAGENTS WHERE ID = 700; DELETE FROM R_GROUPS WHERE ID = "
      "700; DELETE FROM R_MEASURES WHERE ID = 700; DELETE FROM R_STORAGES WHERE ID = 700; DELETE FROM R_WORKERS WHERE "
      "ID = 700;");
}

TEST_F(VesrestBooks, NullCountsAsAPresentRequiredKey) {
  // The check lets it through; the database then refuses the NULL name, and
  // that failure is the server's.
  allowHandlerErrors = true;
  const int64_t before = CountRows(*db, "R_CONTRAGENTS");
  HttpReply r = service.Request("POST", "/api/references/contragents", R"({"NAME":null,"ALIAS":"x","CTYPE":1})");
  EXPECT_NE(r.Status, 400) << r.Body;
  EXPECT_EQ(r.Status, 500) << r.Body;
  json answer = json::parse(r.Body, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << r.Body;
  // The fixed text is in \"error\" and the details are in a separate \"message\", unlike the 4xx
  // replies, which carry \"error\" alone.
  EXPECT_EQ(answer["error"], "Internal server error");
  EXPECT_TRUE(answer.contains("message"));
  EXPECT_EQ(CountRows(*db, "R_CONTRAGENTS"), before);
}

// A double ends near 1.8e308, so 1e400 and -1e999 have no finite value. The tests want a 400 with
// the JSON prefix, and not a 500 or a stored infinity.
TEST_F(VesrestBooks, NumberBeyondDoubleIsInvalidJson) {
  // The text follows the JSON grammar, but no number type holds it: the body
  // is refused as the client's error.
  const int64_t before = CountRows(*db, "R_GROUPS");
  HttpReply r = service.Request("POST", "/api/references/categories", R"({"NAME":"x","MARKUP":1e400})");
  EXPECT_EQ(r.Status, 400) << r.Body;
  json answer = json::parse(r.Body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.Body;
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << r.Body;
  // Group 0 is the root row that the schema brings along, so the change is aimed at a row that
  // exists.
  r = service.Request("PUT", "/api/references/categories/0", R"({"MARKUP":-1e999})");
  EXPECT_EQ(r.Status, 400) << r.Body;
  EXPECT_EQ(CountRows(*db, "R_GROUPS"), before);
}

// Guards against a parser or a destructor that recurses once per level and runs out of stack. For
// each body the process has to stay alive, answer with JSON and leave the table as it was.
TEST_F(VesrestBooks, DeeplyNestedBodiesAreRefusedWithoutHarm) {
  db->Exec("INSERT INTO R_MEASURES (ID, NAME) VALUES (960, 'deep');");
  const char* const rowsQuery =
      "SELECT ID || '|' || NAME || '|' || COALESCE(SHORT_NAME, '') FROM R_MEASURES ORDER BY ID";
  const auto rowsBefore = QueryColumn(*db, rowsQuery);
  struct Case {
    const char* Method;
    const char* Target;
    std::string Body;
    int Status;
    // The default value lets most cases be written with four fields.
    const char* Answer = nullptr;  // exact body; nullptr: 400 "Invalid JSON: ... nesting ...", 422 nested value
  };
  // Arrays of this depth take 2 x 20000 + 1 characters, objects 6 x 20000 + 1, about 120 KB.
  const int depth = 20000;  // a body of 40 KB
  const std::string deep = NestedArrays(depth);
  const std::string deepObject = NestedObjects(depth);
  // The deep value stands alone, in a known column, in an unknown one, and before or after a
  // normal member. In each place the depth error must win over the checks for unknown or missing
  // fields. The unclosed run of brackets must fail on its depth as well, not on its missing end,
  // so parsing has to stop at level 65 instead of reading on. The border is tested from both
  // sides: 1 + 63 levels are read, 1 + 64 are not.
  const Case cases[] = {
      // Deeper than 64 levels: refused as JSON, wherever the depth is.
      {"POST", "/api/references/units", deep, 400},
      {"POST", "/api/references/units", deepObject, 400},
      {"POST", "/api/references/units", R"({"NAME":)" + deep + "}", 400},
      {"PUT", "/api/references/units/960", R"({"NAME":)" + deep + "}", 400},
      {"POST", "/api/references/units", R"({"NAME":)" + deepObject + "}", 400},
      {"POST", "/api/references/units", R"({"A":)" + NestedArrays(10000) + R"(,"B":1})", 400},
      {"POST", "/api/references/units", R"({"NAME":"x","A":)" + NestedArrays(10000) + "}", 400},
      {"PUT", "/api/references/units/960", R"({"A":)" + NestedArrays(10000) + R"(,"NAME":"x"})", 400},
      {"POST", "/api/references/units", std::string(100000, '['), 400},  // never closed
      {"POST", "/api/references/units", R"({"A":)" + NestedArrays(64) + R"(,"B":1})", 400},  // 65 levels
      {"PUT", "/api/references/units/960", R"({"NAME":)" + NestedObjects(64) + "}", 400},
      {"POST", "/api/references/units", NestedArrays(65), 400},
      // 64 levels: read, and the nested value refused as any nested value.
      {"POST", "/api/references/units", R"({"NAME":)" + NestedArrays(63) + "}", 422},
      {"PUT", "/api/references/units/960", R"({"NAME":)" + NestedObjects(63) + "}", 422},
      {"POST", "/api/references/units", NestedArrays(64), 400, kInvalidPayload},  // read, but no object
  };
  for (const auto& c : cases) {
    HttpReply r = service.Request(c.Method, c.Target, c.Body);
    // Only the first 40 characters of the body are printed, as a failure would otherwise fill the
    // output with brackets.
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target << " " << c.Body.substr(0, 40) << ": " << r.Body;
    // A request left without an answer: give a dying service a moment to end.
    auto ended = service.Child().Wait(std::chrono::milliseconds(r.Status == 0 ? 2000 : 0));
    // The message is built only when the assertion fails, and ended then holds a value, so
    // dereferencing it there is valid.
    ASSERT_FALSE(ended.has_value()) << "the service ended (" << ended->Describe() << ") on " << c.Method << " "
                                    << c.Body.substr(0, 40) << "...\n"
                                    << service.Diagnostics();
    json answer = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("error")) << r.Body;
    const std::string error = answer["error"].get<std::string>();
    if (c.Answer != nullptr) {
      EXPECT_EQ(r.Body, c.Answer);
    } else if (c.Status == 400) {
      EXPECT_EQ(error.rfind("Invalid JSON: ", 0), 0u) << r.Body;
      // The prefix alone would also fit a plain syntax error; this proves that the depth limit was
      // the reason.
      EXPECT_NE(error.find("nesting deeper than 64 levels"), std::string::npos) << r.Body;
      EXPECT_EQ(answer.size(), 1u) << r.Body;
    } else {
      EXPECT_EQ(error, "Field NAME must be a number, a text, true, false or null") << r.Body;
    }
  }
  // After all the bodies the same process must still serve an ordinary request.
  EXPECT_EQ(service.Get("/api/status").Status, 200);
  EXPECT_EQ(QueryColumn(*db, rowsQuery), rowsBefore) << "no refused body may change the table";
  EXPECT_EQ(QueryValue(*db, "SELECT NAME FROM R_MEASURES WHERE ID = 960"), "deep");
  db->Exec("DELETE FROM R_MEASURES WHERE ID = 960;");
}

// ---- conflicts --------------------------------------------------------------------------

TEST_F(VesrestBooks, DuplicateUniqueValuesConflict) {
  struct Case {
    const char* Book;
    const char* Table;
    const char* First;
    const char* Second;
  };
  const Case cases[] = {
      {"units", "R_MEASURES", R"({"NAME":"штука"})", R"({"NAME":"штука","SHORT_NAME":"шт"})"},
      {"warehouses", "R_STORAGES", R"({"NAME":"Магазин"})", R"({"NAME":"Магазин"})"},
      {"workers", "R_WORKERS", R"({"LOGIN":"admin","PASS":"a","RIGHTS":1})",
       R"({"LOGIN":"admin","PASS":"b","RIGHTS":2})"},
      {"contragents", "R_CONTRAGENTS", R"({"NAME":"Перший","ALIAS":"1","CTYPE":1,"EDRPOU":"87654321"})",
       R"({"NAME":"Другий","ALIAS":"2","CTYPE":2,"EDRPOU":"87654321"})"},
  };
  for (const auto& c : cases) {
    std::string path = std::string("/api/references/") + c.Book;
    HttpReply r = service.Request("POST", path, c.First);
    ASSERT_EQ(r.Status, 200) << c.Book << ": " << r.Body;
    // Counted after the first create has succeeded, so the refused second one must leave the
    // number as it is.
    const int64_t count = CountRows(*db, c.Table);
    r = service.Request("POST", path, c.Second);
    EXPECT_EQ(r.Status, 409) << c.Book << ": " << r.Body;
    json answer = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.Body;
    // The size is checked before the member is read, because operator[] on a json that is not
    // const adds a missing key as null.
    ASSERT_EQ(answer.size(), 1u) << r.Body;
    ASSERT_TRUE(answer["error"].is_string()) << r.Body;
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
    EXPECT_EQ(CountRows(*db, c.Table), count) << c.Book;
  }
  // A change that makes a duplicate conflicts as well, and changes nothing.
  db->Exec("INSERT INTO R_MEASURES (ID, NAME) VALUES (801, 'літр');");
  HttpReply r = service.Request("PUT", "/api/references/units/801", R"({"NAME":"штука"})");
  EXPECT_EQ(r.Status, 409) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT NAME FROM R_MEASURES WHERE ID = 801"), "літр");
  // The rows made by POST got their ids from the service, so they are removed by their unique
  // values.
  db->Exec(
      "DELETE FROM R_MEASURES WHERE NAME IN ('штука', 'літр'); DELETE FROM R_STORAGES WHERE NAME = 'Магазин';"
      "DELETE FROM R_WORKERS WHERE LOGIN = 'admin'; DELETE FROM R_CONTRAGENTS WHERE EDRPOU = '87654321';");
}

// Checks both directions of a foreign key: a row that others refer to cannot be deleted, and a row
// cannot be made to refer to one that does not exist. Both are answered with 409, not with 500.
TEST_F(VesrestBooks, DeletingAReferencedRowConflicts) {
  // Builds a chain: group 902 lies in 901, the goods row points to group 902, unit 901 and
  // contragent 901, and the worker points to warehouse 901. Referenced rows have to be inserted
  // before the rows that point to them.
  db->Exec(
      "INSERT INTO R_GROUPS (ID, NAME, PARENT) VALUES (901, 'Молочні', 0);"
      "INSERT INTO R_GROUPS (ID, NAME, PARENT) VALUES (902, 'Сири', 901);"
      "INSERT INTO R_MEASURES (ID, NAME) VALUES (901, 'пачка');"
      "INSERT INTO R_CONTRAGENTS (ID, NAME, ALIAS, CTYPE) VALUES (901, 'Молокозавод', 'М', 1);"
      "INSERT INTO R_STORAGES (ID, NAME) VALUES (901, 'Холодильник');"
      "INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS, STORAGE_ID) VALUES (901, 'kladovschyk', 'h', 1, 901);"
      "INSERT INTO R_TOVAR (ID, NAME, GROUP_ID, MEASURE_ID, CAGENT_ID) VALUES (901, 'Масло', 902, 901, 901);");
  struct Case {
    const char* Target;
    const char* Table;
  };
  const Case cases[] = {
      {"/api/references/categories/902", "R_GROUPS"},     // goods in it
      {"/api/references/categories/901", "R_GROUPS"},     // a child group
      {"/api/references/categories/0", "R_GROUPS"},       // the root
      {"/api/references/units/901", "R_MEASURES"},        // goods measured in it
      {"/api/references/contragents/901", "R_CONTRAGENTS"},
      {"/api/references/warehouses/901", "R_STORAGES"},  // a worker's workplace
  };
  for (const auto& c : cases) {
    const int64_t count = CountRows(*db, c.Table);
    HttpReply r = service.Request("DELETE", c.Target);
    EXPECT_EQ(r.Status, 409) << c.Target << ": " << r.Body;
    json answer = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.Body;
    EXPECT_TRUE(answer["error"].is_string()) << r.Body;
    EXPECT_EQ(CountRows(*db, c.Table), count) << c.Target;
  }
  // A reference to a row that does not exist conflicts too.
  const int64_t goods = CountRows(*db, "R_TOVAR");
  HttpReply r = service.Request("POST", "/api/references/goods", R"({"NAME":"Сир","GROUP_ID":987654})");
  EXPECT_EQ(r.Status, 409) << r.Body;
  r = service.Request("PUT", "/api/references/goods/901", R"({"MEASURE_ID":987654})");
  EXPECT_EQ(r.Status, 409) << r.Body;
  r = service.Request("PUT", "/api/references/categories/902", R"({"PARENT":987654})");
  EXPECT_EQ(r.Status, 409) << r.Body;
  EXPECT_EQ(CountRows(*db, "R_TOVAR"), goods);
  // Shows that the refused change kept the old reference and did not clear it.
  EXPECT_EQ(QueryValue(*db, "SELECT MEASURE_ID FROM R_TOVAR WHERE ID = 901"), "901");

  // Once nothing refers to them, the rows go.
  for (const char* target : {"/api/references/goods/901", "/api/references/workers/901", "/api/references/categories/902",
                             "/api/references/categories/901", "/api/references/units/901",
                             "/api/references/contragents/901", "/api/references/warehouses/901"}) {
    r = service.Request("DELETE", target);
    EXPECT_EQ(r.Status, 200) << target << ": " << r.Body;
  }
  // Needs the tests before this one to have removed their groups; the root itself survived the
  // attempt to delete it above.
  EXPECT_EQ(CountRows(*db, "R_GROUPS"), 1) << "only the root is left";
}

// ---- the connection ---------------------------------------------------------------------

TEST_F(VesrestBooks, ConnectionClosedByTheServerIsReopened) {
  db->Exec("INSERT INTO R_MEASURES (ID, NAME) VALUES (950, 'reconnect');");
  // Makes sure that the service has a working connection that the next step can cut; without it
  // the test could pass without any reconnect.
  ASSERT_EQ(service.Get("/api/references/units/950").Status, 200);
  // The server ends every other attachment of the database, the service's among them.
  db->Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION;");
  HttpReply r = service.Get("/api/references/units/950");
  EXPECT_EQ(r.Status, 200) << r.Body;
  r = service.Request("PUT", "/api/references/units/950", R"({"SHORT_NAME":"rc"})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT SHORT_NAME FROM R_MEASURES WHERE ID = 950"), "rc");
  // The first message comes from the start of the service and the second from the reconnect, so
  // two are needed as proof. The check is repeated for up to five seconds because a log line may
  // become visible later than the reply.
  EXPECT_TRUE(WaitUntil(
      [&] {
        int connected = 0;
        for (const auto& m : service.LogMessages()) connected += m.rfind("Connected to database: ", 0) == 0 ? 1 : 0;
        return connected >= 2;
      },
      std::chrono::seconds(5)))
      << service.LogText();
  HttpReply status = service.Get("/api/status");
  // Searches the raw text, so the spaces around the colon belong to what is expected.
  EXPECT_NE(status.Body.find(R"("status" : "OK")"), std::string::npos) << status.Body;
  db->Exec("DELETE FROM R_MEASURES WHERE ID = 950;");
}

// ---- concurrency -------------------------------------------------------------------------

TEST_F(VesrestBooks, ParallelClientsCreateDistinctRows) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  // Counted in an atomic and checked after the join. An ASSERT inside a thread would leave only
  // that thread's function and not the test.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads are running; by
    // reference, two threads could build the same names.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and loop numbers make each name unique. Unit names may not repeat, so a
        // shared name would give a 409 that has nothing to do with ids.
        std::string name = "par-" + std::to_string(t) + "-" + std::to_string(i);
        HttpReply r = service.Request("POST", "/api/references/units", R"({"NAME":")" + name + R"("})");
        if (r.Status != 200) ++failures;
        r = service.Get("/api/references/units?limit=5");
        if (r.Status != 200) ++failures;
      }
    });
  }
  // Must come before failures and the table are read, and before the vector is destroyed:
  // destroying a thread that can still be joined ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QueryValue(*db, "SELECT COUNT(DISTINCT ID) FROM R_MEASURES WHERE NAME LIKE 'par-%'"),
            std::to_string(kThreads * kPerThread));
  db->Exec("DELETE FROM R_MEASURES WHERE NAME LIKE 'par-%';");
}

// ---- numbers: stored as sent, or refused naming the field -------------------------
//
// Every integer kind of the books' columns (SMALLINT, INTEGER, BIGINT, and
// NUMERIC stored in each of them) at its limits, one past them, in exponent
// form and as JSON texts. What is stored is read back from the database after
// every accepted and every refused value: a value is stored as the number
// sent, or refused with 400 naming the field and nothing changes.

// Rows the number tests change (ids far from the other tests').
void AddNumberRows(const TestDatabase& db) {
  db.Exec(
      "DELETE FROM R_TOVAR WHERE ID = 7001; DELETE FROM R_WORKERS WHERE ID = 7001;"
      "DELETE FROM R_CONTRAGENTS WHERE ID = 7001; DELETE FROM R_GROUPS WHERE ID = 7001;"
      "INSERT INTO R_TOVAR (ID, NAME, EAN13) VALUES (7001, 'n', 1);"
      "INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS) VALUES (7001, 'w', 'p', 0);"
      "INSERT INTO R_CONTRAGENTS (ID, NAME, ALIAS, CTYPE) VALUES (7001, 'c', 'c', 0);"
      "INSERT INTO R_GROUPS (ID, NAME, PARENT) VALUES (7001, 'g', 0);");
}

// A book as the number tests use it. The objects live for the whole program, so the cases can hold
// plain pointers to them.
struct TNumberBook {
  const char* Path;
  const char* Table;
  const char* CreateBody;  // members a new row needs besides the column under test ("" when none)
};
const TNumberBook kGoods{"goods", "R_TOVAR", R"("NAME":"x")"};
// With nullptr the test leaves out the POST step for this book. An empty text would not do that:
// the test asks only for nullptr and would put a comma right after the opening brace.
const TNumberBook kWorkers{"workers", "R_WORKERS", nullptr};
const TNumberBook kContragents{"contragents", "R_CONTRAGENTS", nullptr};
const TNumberBook kCategories{"categories", "R_GROUPS", R"("NAME":"x")"};

// Value is pasted into the body as it stands, so a JSON text has to bring its own quotes. Stored
// is the database's own text form, with the decimals of the column: 327 in a column with two
// decimals reads as 327.00.
struct TNumberCase {
  const TNumberBook* Book;
  const char* Column;
  const char* Value;   // the JSON value as sent
  const char* Stored;  // what the column then holds; nullptr: refused
};

// A NUMERIC is held as a scaled integer, so its limit is that of the integer: with two decimals in
// a SMALLINT, 327.67 is 32767 and fits, while 328 would be 32800 and does not. In a BIGINT,
// 92233720368547758 becomes 9223372036854775800 and fits; one more becomes ...5900 and is too
// large. WEIGHT refuses 1e39, beyond single precision, while MIN_REST takes 1e300.
std::vector<TNumberCase> NumberCases() {
  // A number sent with a point or exponent passes through a double, a JSON text does not. So
  // 92233720368547758.07 is refused as a number but stored exactly as a text, and
  // 9007199254740993.0 is refused because its double is 9007199254740992. Tiny values such as
  // \"1e-400\" must be refused and not rounded to zero. The order within a column matters little,
  // as each case compares with the value found just before it.
  return {
      // SMALLINT
      {&kGoods, "TOVAR_TYPE", "32767", "32767"},
      {&kGoods, "TOVAR_TYPE", "32768", nullptr},
      {&kGoods, "TOVAR_TYPE", "-32768", "-32768"},
      {&kGoods, "TOVAR_TYPE", "-32769", nullptr},
      {&kGoods, "TOVAR_TYPE", "3.2767e4", "32767"},
      {&kGoods, "TOVAR_TYPE", "3.2768e4", nullptr},
      {&kGoods, "TOVAR_TYPE", "-3.2769E+4", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("32767")", "32767"},
      {&kGoods, "TOVAR_TYPE", R"("32768")", nullptr},
      {&kGoods, "TOVAR_TYPE", R"(" -32769 ")", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("3.2768e4")", nullptr},
      {&kGoods, "TOVAR_TYPE", "1.5", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("1.5")", nullptr},
      {&kGoods, "TOVAR_TYPE", "2.0", "2"},
      {&kGoods, "TOVAR_TYPE", "-0", "0"},
      {&kGoods, "TOVAR_TYPE", "-0.0", "0"},
      {&kGoods, "TOVAR_TYPE", R"("1e-1000000000000000")", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("1e-400")", nullptr},
      {&kCategories, "SORT_ORDER", "32767", "32767"},
      {&kCategories, "SORT_ORDER", "32768", nullptr},
      // INTEGER
      {&kWorkers, "RIGHTS", "2147483647", "2147483647"},
      {&kWorkers, "RIGHTS", "2147483648", nullptr},
      {&kWorkers, "RIGHTS", "-2147483648", "-2147483648"},
      {&kWorkers, "RIGHTS", "-2147483649", nullptr},
      {&kWorkers, "RIGHTS", "2.147483647e9", "2147483647"},
      {&kWorkers, "RIGHTS", "2.147483648e9", nullptr},
      {&kWorkers, "RIGHTS", R"("2147483647")", "2147483647"},
      {&kWorkers, "RIGHTS", R"("2147483648")", nullptr},
      {&kWorkers, "RIGHTS", R"("-2147483649")", nullptr},
      {&kWorkers, "RIGHTS", "4294967296", nullptr},
      {&kWorkers, "RIGHTS", "0.5", nullptr},
      // BIGINT
      {&kGoods, "EAN13", "9223372036854775807", "9223372036854775807"},
      {&kGoods, "EAN13", "9223372036854775808", nullptr},
      {&kGoods, "EAN13", "-9223372036854775808", "-9223372036854775808"},
      {&kGoods, "EAN13", "-9223372036854775809", nullptr},
      {&kGoods, "EAN13", "18446744073709551615", nullptr},
      {&kGoods, "EAN13", "18446744073709551616", nullptr},
      {&kGoods, "EAN13", "9.2e18", "9200000000000000000"},
      {&kGoods, "EAN13", "9.3e18", nullptr},
      {&kGoods, "EAN13", "-9.3e18", nullptr},
      {&kGoods, "EAN13", "9.223372036854775807e18", nullptr},  // the double is 2^63
      {&kGoods, "EAN13", "9007199254740993.0", nullptr},      // the double is 2^53
      {&kGoods, "EAN13", "4820000000017.0", "4820000000017"},
      {&kGoods, "EAN13", R"("9223372036854775807")", "9223372036854775807"},
      {&kGoods, "EAN13", R"("9223372036854775808")", nullptr},
      {&kGoods, "EAN13", R"("-9223372036854775809")", nullptr},
      {&kGoods, "EAN13", R"("9.2e18")", "9200000000000000000"},
      {&kGoods, "EAN13", R"("9.3e18")", nullptr},
      // NUMERIC(4,2), stored as SMALLINT
      {&kCategories, "MARKUP", "327.67", "327.67"},
      {&kCategories, "MARKUP", "327.68", nullptr},
      {&kCategories, "MARKUP", "-327.68", "-327.68"},
      {&kCategories, "MARKUP", "-327.69", nullptr},
      {&kCategories, "MARKUP", "3.2767e2", "327.67"},
      {&kCategories, "MARKUP", "3.2768E2", nullptr},
      {&kCategories, "MARKUP", "327", "327.00"},
      {&kCategories, "MARKUP", "328", nullptr},
      {&kCategories, "MARKUP", R"("327.67")", "327.67"},
      {&kCategories, "MARKUP", R"("327.68")", nullptr},
      {&kCategories, "MARKUP", "1.005", nullptr},
      {&kCategories, "MARKUP", R"("1.005")", nullptr},
      {&kCategories, "MARKUP", "0.1", "0.10"},
      {&kCategories, "MARKUP", R"("12.50")", "12.50"},
      // NUMERIC(5,2), stored as INTEGER
      {&kContragents, "DISCOUNT", "21474836.47", "21474836.47"},
      {&kContragents, "DISCOUNT", "21474836.48", nullptr},
      {&kContragents, "DISCOUNT", "-21474836.48", "-21474836.48"},
      {&kContragents, "DISCOUNT", "-21474836.49", nullptr},
      {&kContragents, "DISCOUNT", "2.147483647e7", "21474836.47"},
      {&kContragents, "DISCOUNT", "2.147483648e7", nullptr},
      {&kContragents, "DISCOUNT", R"("21474836.48")", nullptr},
      {&kContragents, "DISCOUNT", "2.555", nullptr},
      // NUMERIC(15,2), stored as BIGINT
      {&kGoods, "PRICE_OUT", "92233720368547758", "92233720368547758.00"},
      {&kGoods, "PRICE_OUT", "92233720368547759", nullptr},
      {&kGoods, "PRICE_OUT", "-92233720368547758", "-92233720368547758.00"},
      {&kGoods, "PRICE_OUT", "-92233720368547759", nullptr},
      {&kGoods, "PRICE_OUT", R"("92233720368547758.07")", "92233720368547758.07"},
      {&kGoods, "PRICE_OUT", R"("92233720368547758.08")", nullptr},
      {&kGoods, "PRICE_OUT", R"("-92233720368547758.08")", "-92233720368547758.08"},
      {&kGoods, "PRICE_OUT", R"("-92233720368547758.09")", nullptr},
      {&kGoods, "PRICE_OUT", "92233720368547758.07", nullptr},  // more digits than a double carries
      {&kGoods, "PRICE_OUT", "9.2e16", "92000000000000000.00"},
      {&kGoods, "PRICE_OUT", "9.3e16", nullptr},
      {&kGoods, "PRICE_OUT", "1e-2", "0.01"},
      {&kGoods, "PRICE_OUT", "1e-3", nullptr},
      {&kGoods, "PRICE_OUT", "19.99", "19.99"},
      {&kGoods, "PRICE_OUT", "0.30000000000000004", nullptr},
      // floating-point columns keep their own precision, within their range
      {&kGoods, "WEIGHT", "1e300", nullptr},
      {&kGoods, "WEIGHT", R"("1e39")", nullptr},
      {&kGoods, "WEIGHT", "0.5", "0.5"},
      {&kGoods, "MIN_REST", "1e300", "1e+300"},
      {&kGoods, "MIN_REST", R"("1e400")", nullptr},
      {&kGoods, "MIN_REST", R"("-1e-400")", nullptr},
      {&kGoods, "MIN_REST", R"(" 2.5 ")", "2.5"},
  };
}

// The common end of the queries: FROM the book's table, limited to the row that AddNumberRows
// made.
std::string NumberRow(const TNumberCase& c) { return std::string(" FROM ") + c.Book->Table + " WHERE ID = 7001"; }

// Sends each case as a change of row 7001 and reads the column straight from the database before
// and after, so that rounding in the reply cannot hide a wrong value.
TEST_F(VesrestBooks, NumbersOfEveryIntegerKindAreStoredAsSentOrRefusedNamingTheField) {
  AddNumberRows(*db);
  for (const auto& c : NumberCases()) {
    SCOPED_TRACE(std::string(c.Book->Path) + " " + c.Column + " = " + c.Value);
    const std::string column = c.Column;
    // Read anew for each case, since accepted values stay in the row. After 32767 has been stored
    // in TOVAR_TYPE, the refused 32768 must leave 32767 there.
    const auto before = QueryValue(*db, "SELECT " + column + NumberRow(c));
    const std::string path = std::string("/api/references/") + c.Book->Path;
    // The body is put together as text on purpose. Through a json object, 3.2767e4 or 2.0 would be
    // parsed and written again, and the service would no longer see the form under test.
    HttpReply r = service.Request("PUT", path + "/7001", "{\"" + column + "\":" + c.Value + "}");
    const auto after = QueryValue(*db, "SELECT " + column + NumberRow(c));
    if (c.Stored != nullptr) {
      EXPECT_EQ(r.Status, 200) << r.Body;
      EXPECT_EQ(after, std::optional<std::string>(c.Stored));
      // Accepted values are tried only as a change; the steps below are about refusals.
      continue;
    }
    EXPECT_EQ(r.Status, 400) << r.Body;
    json body = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << r.Body;
    // The colon belongs to the prefix, so the message has to name exactly this column and not one
    // whose name merely begins the same.
    EXPECT_EQ(body["error"].get<std::string>().rfind("Field " + column + ": ", 0), 0u) << r.Body;
    EXPECT_EQ(after, before) << "a refused value changed the row";
    // A new row with the value is refused the same way, and none is added.
    if (c.Book->CreateBody != nullptr) {
      const std::string count = std::string("SELECT COUNT(*) FROM ") + c.Book->Table;
      const auto rows = QueryValue(*db, count);
      // For the goods this gives a body such as {\"NAME\":\"x\",\"EAN13\":9.3e18}. The other
      // members are complete, so the number is the only reason left for a 400.
      r = service.Request("POST", path, std::string("{") + c.Book->CreateBody + ",\"" + column + "\":" + c.Value + "}");
      EXPECT_EQ(r.Status, 400) << r.Body;
      EXPECT_EQ(QueryValue(*db, count), rows) << "a refused value added a row";
    }
  }
}

// Fixes the full wording for three reasons of refusal: out of range, too many decimals and not a
// whole number. The key and the value must be repeated as the client wrote them, \"ean13\" in
// lower case and a text value with its quotes.
TEST_F(VesrestBooks, ARefusedNumberNamesTheFieldAsSentAndSaysWhy) {
  AddNumberRows(*db);
  HttpReply r = service.Request("PUT", "/api/references/goods/7001", R"({"ean13":9223372036854775808})");
  EXPECT_EQ(r.Status, 400);
  // The second half uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string too early.
  EXPECT_EQ(r.Body, R"({"error":"Field ean13: 9223372036854775808 is outside the range of its column )"
                    R"x((whole numbers from -9223372036854775808 to 9223372036854775807)"})x");
  r = service.Request("PUT", "/api/references/categories/7001", R"({"Markup":1.005})");
  EXPECT_EQ(r.Body, R"({"error":"Field Markup: 1.005 has more decimals than its column keeps )"
                    R"x((numbers with at most 2 decimals from -327.68 to 327.67)"})x");
  r = service.Request("PUT", "/api/references/goods/7001", R"({"TOVAR_TYPE":"1.5"})");
  EXPECT_EQ(r.Body, R"({"error":"Field TOVAR_TYPE: \"1.5\" is not a whole number, as its column needs )"
                    R"x((whole numbers from -32768 to 32767)"})x");
  // Texts that hold no number go to the database as before, which judges them.
  r = service.Request("PUT", "/api/references/goods/7001", R"({"ARTICLE":12345678901234567890})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT ARTICLE FROM R_TOVAR WHERE ID = 7001"), "12345678901234567890");
  r = service.Request("PUT", "/api/references/goods/7001", R"({"ARTICLE":0.30000000000000004})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT ARTICLE FROM R_TOVAR WHERE ID = 7001"), "0.30000000000000004")
      << "a number for a text column is stored as its JSON text";
}

}  // namespace
}  // namespace vesmer::test

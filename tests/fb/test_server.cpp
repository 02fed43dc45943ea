// Proof that the tests reach a real Firebird server: create a database,
// write and read a row, drop the database.

#include <firebird/Interface.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "tests/support/fbtestenv.h"

namespace {

using namespace Firebird;

// Goes through the plain Firebird client interfaces: each failing call throws FbException through
// the status wrapper, and one catch turns it into a test failure with the server's text. The order
// of steps matters: the table is committed before the insert uses it, and the cursor, metadata and
// statement are finished before the commit and the drop. The tra and att pointers go back to null
// once a call has ended their objects, so the catch releases only what is still open.
class Status {
 public:
  Status() : FStatus(fb_get_master_interface()->getStatus()), FWrapper(FStatus) {}
  ~Status() { FStatus->dispose(); }
  // Lets &st be passed wherever the interfaces expect a status, giving the wrapper and not the
  // address of this object.
  ThrowStatusWrapper* operator&() { return &FWrapper; }

 private:
  // Must stay declared before FWrapper: members are initialised in declaration order, and the
  // wrapper is built from this pointer.
  IStatus* FStatus;
  ThrowStatusWrapper FWrapper;
};

std::string Message(const FbException& e) {
  char buf[1024];
  fb_get_master_interface()->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
  return buf;
}

TEST(FirebirdServer, CreateWriteReadDrop) {
  auto env = vesmer::test::GetFbTestEnv();
  std::string path = vesmer::test::UniqueDatabasePath(env, "smoke");
  std::string target = env.Host + ":" + path;
  IMaster* master = fb_get_master_interface();
  Status st;
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
  try {
    IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, env.User.c_str());
    dpb->insertString(&st, isc_dpb_password, env.Password.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
    // The connection uses UTF8 while the database stores WIN1251, so the Cyrillic text is
    // converted on the way in and again on the way out.
    dpb->insertString(&st, isc_dpb_set_db_charset, "WIN1251");
    IProvider* prov = master->getDispatcher();
    att = prov->createDatabase(&st, target.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    dpb->dispose();
    prov->release();

    tra = att->startTransaction(&st, 0, nullptr);
    att->execute(&st, tra, 0, "CREATE TABLE R_UNITS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))",
                 SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr);
    // A new table can be used only after its creation is committed. The retaining form commits and
    // keeps tra usable for the insert.
    tra->commitRetaining(&st);
    att->execute(&st, tra, 0, "INSERT INTO R_UNITS (ID, NAME) VALUES (7, 'кг')", SQL_DIALECT_V6, nullptr, nullptr,
                 nullptr, nullptr);
    tra->commitRetaining(&st);

    // Read the row back through the statement's own output layout.
    IStatement* stmt = att->prepare(&st, tra, 0, "SELECT ID, NAME FROM R_UNITS", SQL_DIALECT_V6,
                                    IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* meta = stmt->getOutputMetadata(&st);
    std::vector<unsigned char> row(meta->getMessageLength(&st));
    IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
    // The unary plus turns the constant into a temporary, as the macro takes its arguments by
    // reference and would otherwise need a definition of it.
    ASSERT_EQ(rs->fetchNext(&st, row.data()), +IStatus::RESULT_OK);
    // The lowest bit of a type code marks a nullable column, so it is masked off before the
    // comparison.
    ASSERT_EQ(meta->getType(&st, 0) & ~1u, static_cast<unsigned>(SQL_LONG));
    ASSERT_EQ(meta->getType(&st, 1) & ~1u, static_cast<unsigned>(SQL_VARYING));
    int32_t id = 0;
    std::memcpy(&id, row.data() + meta->getOffset(&st, 0), sizeof id);
    uint16_t len = 0;
    const unsigned char* name = row.data() + meta->getOffset(&st, 1);
    std::memcpy(&len, name, sizeof len);
    EXPECT_EQ(id, 7);
    // A VARCHAR lies in the row as a two-byte length followed by its bytes. The length counts
    // bytes: the two Cyrillic letters take 4 in UTF8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 2), len), "кг");
    EXPECT_EQ(rs->fetchNext(&st, row.data()), +IStatus::RESULT_NO_DATA);
    rs->close(&st);
    meta->release();
    stmt->free(&st);
    tra->commit(&st);
    tra = nullptr;
    att->dropDatabase(&st);
    att = nullptr;
  } catch (const FbException& e) {
    if (tra != nullptr) tra->release();
    if (att != nullptr) att->release();
    FAIL() << "Firebird: " << Message(e);
  }
  EXPECT_FALSE(vesmer::platform::FileExists(path)) << "the database was dropped";
}

}  // namespace

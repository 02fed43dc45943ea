/*
 * Checks how the service configuration is created, read and shown as JSON. Each test runs on a
 * fresh temporary folder, optionally writes an INI file there, and then calls AppConfig(), which
 * loads the file or writes a default one. The file has to be written before that first call,
 * because later calls return the same instance. The base fixture drops the global configuration
 * afterwards, so tests don't see each other's settings.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "rest/vesrestconfig.h"
#include "tests/support/configtest.h"

namespace vesmer::rest {
namespace {

class VesrestConfig : public test::TConfigTest {
 protected:
  // Hides the two-argument version of the base class, so it has to be called with its qualified
  // name.
  void WriteIni(const std::string& text) { TConfigTest::WriteIni("vesrest.ini", text); }
};

TEST_F(VesrestConfig, FirstStartWritesBothSectionsPrivately) {
  // Keeps whatever the first start prints out of the test output; the text itself is not checked.
  testing::internal::CaptureStdout();
  TVesrestConfig& config = AppConfig();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.Port, 7003);
  EXPECT_EQ(test::ReadFile(tmp / "Vesmer/vesrest.ini"),
            "[main]\nport=7003\napikey=\n;whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\nwhitelist=127.0.0.1\n"
            ";file can be full path, or just filename\nlogfile=vesrest.log\n\n"
            "[database]\ndsn=localhost:vesmer\nuser=SYSDBA\npassword=pondcrest\nretryinterval=10\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "Vesmer/vesrest.ini").c_str(), &st), 0);
  // The mask drops the file-type bits. The file holds a password, so only its owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(&AppConfig(), &config) << "one instance";
}

struct DbCase {
  const char* Name;
  const char* Section;
  const char* Dsn;
  const char* User;
  const char* Password;
  int Retry;
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const DbCase& c, std::ostream* os) { *os << c.Name; }

class VesrestConfigDb : public VesrestConfig, public testing::WithParamInterface<DbCase> {};

// An absent key keeps its default and an empty text key overrides it, whereas a retry interval
// that is empty or not a number falls back to 10.
TEST_P(VesrestConfigDb, Reads) {
  const auto& c = GetParam();
  WriteIni(std::string("[main]\nport=7100\n") + c.Section);
  TVesrestConfig& config = AppConfig();
  EXPECT_EQ(config.Port, 7100);
  EXPECT_EQ(config.Dsn, c.Dsn);
  EXPECT_EQ(config.User, c.User);
  EXPECT_EQ(config.Password, c.Password);
  EXPECT_EQ(config.RetryInterval, c.Retry);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VesrestConfigDb,
    testing::Values(DbCase{"noSection", "", "localhost:vesmer", "SYSDBA", "pondcrest", 10},
                    DbCase{"all", "[database]\ndsn=db1:/d/shop.fdb\nuser=CASHIER\npassword=p\nretryinterval=3\n",
                           "db1:/d/shop.fdb", "CASHIER", "p", 3},
                    DbCase{"retryWord", "[database]\nretryinterval=ten\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10},
                    DbCase{"retryEmpty", "[database]\nretryinterval=\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10},
                    DbCase{"emptyDsn", "[database]\ndsn=\n", "", "SYSDBA", "pondcrest", 10},
                    DbCase{"emptyPassword", "[database]\npassword=\n", "localhost:vesmer", "SYSDBA", "", 10}),
    [](const testing::TestParamInfo<DbCase>& info) { return std::string(info.param.Name); });

// The whole text is compared, so a newly added setting fails here until someone decides whether it
// may be shown.
TEST_F(VesrestConfig, JsonLeavesOutKeyAndPassword) {
  WriteIni("[main]\napikey=k-123\n[database]\npassword=db-secret\n");
  std::string json = AppConfig().ToJSON().dump();
  EXPECT_EQ(json,
            R"({"main":{"port":7003,"logfile":"vesrest.log","whitelist":"127.0.0.1"},)"
            R"("database":{"dsn":"localhost:vesmer","user":"SYSDBA","retryinterval":10}})");
}

TEST_F(VesrestConfig, AnotherConfigurationClassIsAProgrammingError) {
  // Installed before the first AppConfig() call, so that call finds a configuration of the wrong
  // class.
  framework::SetGConfig(std::make_unique<framework::TBaseConfig>("other.ini"));
  EXPECT_THROW(AppConfig(), std::logic_error);
}

}  // namespace
}  // namespace vesmer::rest

/*
 * Checks how the configuration singleton behind AppConfig() is created, read from vessyn.ini, and
 * shown as JSON. A test either starts with no file and inspects the one that gets written, or goes
 * through Load, which puts the text on disk before asking for the instance. That order matters
 * because later calls return the same object. The parameterized cases feed partial or odd files
 * through one shared set of field checks.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "sync/vessynconfig.h"
#include "tests/support/configtest.h"

namespace vesmer::sync {
namespace {

class VessynConfig : public test::TConfigTest {
 protected:
  TVessynConfig& Load(const std::string& text) {
    WriteIni("vessyn.ini", text);
    return AppConfig();
  }
};

TEST_F(VessynConfig, FirstStartWritesMainDatabaseAndRemoteInOrder) {
  testing::internal::CaptureStdout();
  TVessynConfig& config = AppConfig();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.Port, 4602);
  EXPECT_EQ(config.LogFile, "vessyn.log");
  EXPECT_EQ(config.ApiKey, "");
  // Compares the whole file, so section order, the comment lines, blank lines and the final
  // newline are all part of the expectation.
  EXPECT_EQ(test::ReadFile(tmp / "Vesmer/vessyn.ini"),
            "[main]\nport=4602\napikey=\n;whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\nwhitelist=127.0.0.1\n"
            ";file can be full path, or just filename\nlogfile=vessyn.log\n\n"
            "[database]\ndsn=localhost:vesmer\nuser=SYSDBA\npassword=pondcrest\nretryinterval=10\n\n"
            "[remote]\nidletimeout=60\n");
  // The struct keyword is needed because a function named stat hides the type name.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "Vesmer/vessyn.ini").c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write as the only permissions
  // accepted.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds a password";
  EXPECT_EQ(&AppConfig(), &config) << "one instance";
}

struct FileCase {
  const char* Name;
  const char* Text;
  const char* Dsn;
  const char* User;
  const char* Password;
  int Retry;
  int Idle;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase; failures then show the case name instead of raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.Name; }

class VessynConfigFiles : public VessynConfig, public testing::WithParamInterface<FileCase> {};

TEST_P(VessynConfigFiles, Reads) {
  const auto& c = GetParam();
  TVessynConfig& config = Load(c.Text);
  EXPECT_EQ(config.Dsn, c.Dsn);
  EXPECT_EQ(config.User, c.User);
  EXPECT_EQ(config.Password, c.Password);
  EXPECT_EQ(config.RetryInterval, c.Retry);
  EXPECT_EQ(config.IdleTimeout, c.Idle);
}

// A missing key or a non-numeric word keeps the default: "ten" leaves Retry at 10. Parsed numbers
// are taken unclamped, so 0 and -5 come through, and an empty text value replaces its default.
// Names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Files, VessynConfigFiles,
    testing::Values(
        FileCase{"onlyMain", "[main]\nport=4700\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10, 60},
        FileCase{"all",
                 "[database]\ndsn=hq:/db/main.fdb\nuser=REPL\npassword=r\nretryinterval=5\n[remote]\nidletimeout=15\n",
                 "hq:/db/main.fdb", "REPL", "r", 5, 15},
        FileCase{"retryWord", "[database]\nretryinterval=ten\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10, 60},
        FileCase{"retryZero", "[database]\nretryinterval=0\n", "localhost:vesmer", "SYSDBA", "pondcrest", 0, 60},
        FileCase{"idleZero", "[remote]\nidletimeout=0\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10, 0},
        FileCase{"idleNegative", "[remote]\nidletimeout=-5\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10, -5},
        FileCase{"idleWord", "[remote]\nidletimeout=soon\n", "localhost:vesmer", "SYSDBA", "pondcrest", 10, 60},
        FileCase{"emptyTexts", "[database]\ndsn=\nuser=\npassword=\n", "", "", "", 10, 60}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.Name); });

TEST_F(VessynConfig, ViewShowsDatabaseAndRemoteButNoSecret) {
  // Both secrets are given non-default values, and the exact string match fails if either key or
  // value appears, or if key order changes.
  std::string json = Load("[main]\napikey=k-77\n[database]\npassword=db-secret\n[remote]\nidletimeout=30\n").ToJSON().dump();
  EXPECT_EQ(json,
            R"({"main":{"port":4602,"logfile":"vessyn.log","whitelist":"127.0.0.1"},)"
            R"("database":{"dsn":"localhost:vesmer","user":"SYSDBA","retryinterval":10},"remote":{"idletimeout":30}})");
}

TEST_F(VessynConfig, AnotherConfigurationClassIsAProgrammingError) {
  // Installs a base class object first, so AppConfig() meets an instance of the wrong type and
  // must throw.
  framework::SetGConfig(std::make_unique<framework::TBaseConfig>("other.ini"));
  EXPECT_THROW(AppConfig(), std::logic_error);
}

}  // namespace
}  // namespace vesmer::sync

/*
 * Checks the INI reader and writer, and then the configuration class built on them. The INI tests
 * parse short texts and read single values, or write values and compare the resulting text. The
 * configuration tests point environment variables at a temporary folder, call Load and examine the
 * fields, the file on disk and the printed messages. A derived class at the end shows how a
 * service adds its own defaults and section.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "framework/baseconfig.h"
#include "framework/inifile.h"
#include "platform/folders.h"
#include "tests/support/tempdir.h"

namespace vesmer::framework {
namespace {

// ---- INI reader and writer -------------------------------------------------

struct IniCase {
  const char* Name;
  const char* Text;
  const char* Section;
  const char* Key;
  const char* Expected;  // nullptr: the key is absent
};

void PrintTo(const IniCase& c, std::ostream* os) { *os << c.Name; }

class IniRead : public testing::TestWithParam<IniCase> {};

TEST_P(IniRead, Value) {
  const auto& c = GetParam();
  auto ini = TIniFile::Parse(c.Text);
  auto v = ini.Get(c.Section, c.Key);
  if (c.Expected == nullptr) {
    // The message reads the value only when the check fails, and then there is a value to read.
    EXPECT_FALSE(v.has_value()) << *v;
  } else {
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.Expected);
  }
}

// Together the rows fix the reading rules. Section and key names ignore case, and blanks around
// names and values are dropped, but quotes are kept. The first = splits the line, the first of two
// equal keys wins, and repeated sections act as one. A semicolon starts a comment only at the
// start of a line; inside a value it is plain text.
INSTANTIATE_TEST_SUITE_P(
    OddInputs, IniRead,
    testing::Values(
        IniCase{"plain", "[main]\nport=7003\n", "main", "port", "7003"},
        IniCase{"crlf", "[main]\r\nport=7003\r\n", "main", "port", "7003"},
        IniCase{"bom", "\xEF\xBB\xBF[main]\nport=1\n", "main", "port", "1"},
        IniCase{"sectionCase", "[MAIN]\nport=2\n", "main", "port", "2"},
        IniCase{"keyCase", "[main]\nPort=3\n", "main", "port", "3"},
        IniCase{"blanksAround", "[ main ]\n  port =  4  \n", "main", "port", "4"},
        IniCase{"quotesKept", "[main]\napikey=\"abc\"\n", "main", "apikey", "\"abc\""},
        IniCase{"emptyValue", "[main]\napikey=\n", "main", "apikey", ""},
        IniCase{"equalsInValue", "[main]\nwhitelist=a=b;c\n", "main", "whitelist", "a=b;c"},
        IniCase{"semicolonInValue", "[main]\nwhitelist=127.0.0.1;10.0.0.0/8\n", "main", "whitelist",
                "127.0.0.1;10.0.0.0/8"},
        IniCase{"commentIsNoKey", "[main]\n;port=9\n", "main", "port", nullptr},
        IniCase{"commentKeyNameNotFound", "[main]\n;port=9\n", "main", ";port", nullptr},
        IniCase{"firstOfDuplicates", "[main]\nport=5\nport=6\n", "main", "port", "5"},
        IniCase{"repeatedSection", "[main]\na=1\n[other]\nb=2\n[main]\nc=3\n", "main", "c", "3"},
        IniCase{"keyBeforeAnySection", "port=7\n[main]\n", "main", "port", nullptr},
        IniCase{"lineWithoutEquals", "[main]\nport\n", "main", "port", nullptr},
        IniCase{"otherSection", "[db]\nport=8\n", "main", "port", nullptr},
        IniCase{"noFinalLineEnd", "[main]\nport=9", "main", "port", "9"},
        IniCase{"utf8Value", "[main]\nname=Склад №1\n", "main", "name", "Склад №1"}),
    [](const testing::TestParamInfo<IniCase>& info) { return std::string(info.param.Name); });

TEST(IniFile, IntegersFallBackWhenNotWholeNumbers) {
  // The whole value must be a number once the blanks are removed, so 12x gives the default and not
  // 12. A sign is accepted. 99999999999 does not fit a 32-bit integer, whose largest value is
  // 2147483647, and falls back instead of wrapping round.
  auto ini = TIniFile::Parse("[main]\na=12\nb=x12\nc=12x\nd=\ne=-5\nf=+6\ng=99999999999\nh= 7 \n");
  EXPECT_EQ(ini.ReadInteger("main", "a", 1), 12);
  EXPECT_EQ(ini.ReadInteger("main", "b", 1), 1);
  EXPECT_EQ(ini.ReadInteger("main", "c", 1), 1);
  EXPECT_EQ(ini.ReadInteger("main", "d", 1), 1);
  EXPECT_EQ(ini.ReadInteger("main", "e", 1), -5);
  EXPECT_EQ(ini.ReadInteger("main", "f", 1), 6);
  EXPECT_EQ(ini.ReadInteger("main", "g", 1), 1);
  EXPECT_EQ(ini.ReadInteger("main", "h", 1), 7);
  EXPECT_EQ(ini.ReadInteger("main", "missing", 1), 1);
}

TEST(IniFile, BooleansReadTheFirstCharacter) {
  // For values with text, each read passes the opposite of the expected result as its default, so
  // a pass cannot come from the default. For the empty and the missing value the default itself is
  // expected.
  auto ini = TIniFile::Parse("[s]\na=1\nb=0\nc=true\nd=10\ne=\nf=yes\n");
  EXPECT_TRUE(ini.ReadBool("s", "a", false));
  EXPECT_FALSE(ini.ReadBool("s", "b", true));
  EXPECT_FALSE(ini.ReadBool("s", "c", true)) << "only a leading 1 is true";
  EXPECT_TRUE(ini.ReadBool("s", "d", false));
  EXPECT_TRUE(ini.ReadBool("s", "e", true)) << "empty keeps the default";
  EXPECT_FALSE(ini.ReadBool("s", "f", true));
  EXPECT_TRUE(ini.ReadBool("s", "missing", true));
  TIniFile out;
  out.WriteBool("s", "on", true);
  out.WriteBool("s", "off", false);
  EXPECT_EQ(out.ToText(), "[s]\non=1\noff=0\n");
}

TEST(IniFile, WriteKeepsOrderReplacesAndWritesComments) {
  TIniFile ini;
  ini.WriteString("main", "b", "1");
  // A key that starts with a semicolon is written as a comment line. The value is dropped, and an
  // equals sign within the comment does no harm.
  ini.WriteString("main", ";a comment=with equals", "ignored");
  ini.WriteString("main", "a", "2");
  ini.WriteString("db", "x", "3");
  ini.WriteString("MAIN", "B", "4");  // replaces b, keeps its place and spelling
  // Sections are separated by one blank line, with none before the first.
  EXPECT_EQ(ini.ToText(), "[main]\nb=4\n;a comment=with equals\na=2\n\n[db]\nx=3\n");
  auto back = TIniFile::Parse(ini.ToText());
  // Parsing must keep the comments and the order, or saving a loaded file would lose them. Keys,
  // in contrast, leaves comments out.
  EXPECT_EQ(back.ToText(), ini.ToText());
  EXPECT_EQ(back.Keys("main"), (std::vector<std::string>{"b", "a"}));
}

// ---- configuration base ---------------------------------------------------

class Config : public testing::Test {
 protected:
  // Unsets the variables that lead to configuration folders, so files on the machine running the
  // tests are not picked up. Each test then sets the ones it needs through Point.
  void SetUp() override {
    for (const char* v : {"LOCALAPPDATA", "APPDATA", "ProgramData"}) env.Set(v, std::nullopt);
  }
  void Point(const char* var, const std::string& folder) { env.Set(var, folder); }
  test::TempDir tmp;
  test::EnvGuard env;
};

// The exact text of a fresh file. Any change to the default values, the key order or the comment
// lines of the saved file has to be repeated here.
constexpr const char* kDefaultFile =
    "[main]\n"
    "port=4600\n"
    "apikey=\n"
    ";whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\n"
    "whitelist=127.0.0.1\n"
    ";file can be full path, or just filename\n"
    "logfile=vesmer.log\n";

TEST_F(Config, FirstStartWritesTheDefaultFileIntoLocalAppData) {
  // Neither folder exists yet, so Load has to create the parent as well as the Vesmer folder. Both
  // variables are set to show that the local one is preferred.
  Point("LOCALAPPDATA", tmp / "local");
  Point("APPDATA", tmp / "roaming");
  TBaseConfig config("svc.ini");
  testing::internal::CaptureStdout();
  config.Load();
  std::string out = testing::internal::GetCapturedStdout();
  std::string path = tmp / "local/Vesmer/svc.ini";
  EXPECT_EQ(out, "Configuration file not found. Creating a default one at: \"" + path + "\"\n");
  EXPECT_EQ(test::ReadFile(path), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the API key";
  EXPECT_EQ(config.Port, 4600);
  EXPECT_EQ(config.Whitelist, "127.0.0.1");
  EXPECT_EQ(config.LoadedPath(), path);
}

TEST_F(Config, NewFileFolderSkipsUnsetVariables) {
  // The other two variables stay unset, so the new file goes to the last of the three folders.
  Point("ProgramData", tmp / "pd");
  TBaseConfig config("svc.ini");
  testing::internal::CaptureStdout();
  config.Load();
  // Ends the capture; the text itself is checked in the test above.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(platform::FileExists(tmp / "pd/Vesmer/svc.ini"));
}

TEST_F(Config, SearchOrderFirstExistingFileWins) {
  Point("LOCALAPPDATA", tmp / "l");
  Point("APPDATA", tmp / "a");
  Point("ProgramData", tmp / "p");
  for (const char* d : {"l", "a", "p"}) platform::MakeDirs(tmp / (std::string(d) + "/Vesmer"));
  // The files appear from the lowest priority to the highest, and each new one must hide those
  // before it. The same object gives three different answers, so the search looks at the disk on
  // each call.
  test::WriteFile(tmp / "p/Vesmer/svc.ini", "[main]\nport=3\n");
  TBaseConfig config("svc.ini");
  EXPECT_EQ(config.FindConfigFile(), tmp / "p/Vesmer/svc.ini");
  test::WriteFile(tmp / "a/Vesmer/svc.ini", "[main]\nport=2\n");
  EXPECT_EQ(config.FindConfigFile(), tmp / "a/Vesmer/svc.ini");
  test::WriteFile(tmp / "l/Vesmer/svc.ini", "[main]\nport=1\n");
  EXPECT_EQ(config.FindConfigFile(), tmp / "l/Vesmer/svc.ini");
  config.Load();
  // Each file has a different port, so the 1 proves which of them was read.
  EXPECT_EQ(config.Port, 1);
}

TEST_F(Config, FileBesideTheExecutableIsTheLastCandidate) {
  // No separator is added between the two parts, so the folder is expected to end with one.
  std::string beside = platform::ExecutableDir() + "beside-test.ini";
  test::WriteFile(beside, "[main]\nport=5555\n");
  TBaseConfig config("beside-test.ini");
  // All three variables are unset here, which leaves the executable's folder as the only place to
  // look.
  EXPECT_EQ(config.FindConfigFile(), beside);
  Point("APPDATA", tmp.Path());
  platform::MakeDirs(tmp / "Vesmer");
  test::WriteFile(tmp / "Vesmer/beside-test.ini", "[main]\nport=6666\n");
  EXPECT_EQ(config.FindConfigFile(), tmp / "Vesmer/beside-test.ini");
  // This file lies outside the temporary folder, so it has to be deleted by hand or it would be
  // left for later runs.
  std::remove(beside.c_str());
}

TEST_F(Config, NoFolderCanBeMadeRunsOnDefaults) {
  // A plain file stands where the folder should go, so creating blocker/Vesmer must fail, even for
  // a user with full rights.
  test::WriteFile(tmp / "blocker", "x");
  Point("LOCALAPPDATA", tmp / "blocker");
  TBaseConfig config("svc.ini");
  testing::internal::CaptureStdout();
  config.Load();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: Could not create directory \"" + (tmp / "blocker/Vesmer/") +
                     "\". Using defaults without saving configuration.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(config.Port, 4600);
  // An empty path tells callers that the settings did not come from a file.
  EXPECT_EQ(config.LoadedPath(), "");
}

struct LoadCase {
  const char* Name;
  const char* File;
  int Port;
  const char* Whitelist;
  const char* ApiKey;
  const char* LogFile;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.Name; }

// Adds the parameter to the existing fixture through the interface class. TestWithParam would
// bring in testing::Test a second time and make the base ambiguous.
class ConfigLoad : public Config, public testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigLoad, Fields) {
  const auto& c = GetParam();
  Point("LOCALAPPDATA", tmp.Path());
  platform::MakeDirs(tmp / "Vesmer");
  test::WriteFile(tmp / "Vesmer/svc.ini", c.File);
  TBaseConfig config("svc.ini");
  config.Load();
  EXPECT_EQ(config.Port, c.Port);
  EXPECT_EQ(config.Whitelist, c.Whitelist);
  EXPECT_EQ(config.ApiKey, c.ApiKey);
  EXPECT_EQ(config.LogFile, c.LogFile);
  EXPECT_EQ(test::ReadFile(tmp / "Vesmer/svc.ini"), c.File) << "a found file is never written back";
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigLoad,
    testing::Values(LoadCase{"allKeys", "[main]\nport=7003\napikey=k1\nwhitelist=10.0.0.0/8\nlogfile=a.log\n", 7003,
                             "10.0.0.0/8", "k1", "a.log"},
                    LoadCase{"noWhitelistKey", "[main]\nport=1\n", 1, "127.0.0.1", "", "vesmer.log"},
                    LoadCase{"emptyWhitelist", "[main]\nwhitelist=\n", 4600, "", "", "vesmer.log"},
                    LoadCase{"portNotANumber", "[main]\nport=seven\n", 4600, "127.0.0.1", "", "vesmer.log"},
                    LoadCase{"capitals", "[MAIN]\nPort=81\nApiKey=K\n", 81, "127.0.0.1", "K", "vesmer.log"},
                    LoadCase{"emptyFile", "", 4600, "127.0.0.1", "", "vesmer.log"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.Name); });

TEST_F(Config, AFolderIsNotAConfigurationFile) {
  Point("LOCALAPPDATA", tmp.Path());
  platform::MakeDirs(tmp / "Vesmer/svc.ini");  // a folder where the file should be: skipped as no file
  // This folder does not exist either, so no candidate is left and the result is empty.
  Point("APPDATA", tmp / "a");
  TBaseConfig config("svc.ini");
  EXPECT_EQ(config.FindConfigFile(), "") << "a folder is not a configuration file";
}

TEST_F(Config, JsonNeverHoldsTheApiKey) {
  TBaseConfig config("svc.ini");
  config.ApiKey = "top-secret";
  config.Port = 7003;
  config.LogFile = "vesrest.log";
  auto json = config.ToJSON();
  // The key has no member at all, not even a masked one, so the document does not reveal whether a
  // key is set.
  EXPECT_EQ(json.dump(), R"({"main":{"port":7003,"logfile":"vesrest.log","whitelist":"127.0.0.1"}})");
  EXPECT_EQ(json.dump().find("top-secret"), std::string::npos);
}

// A derived configuration adds its section after "main" and its defaults apply
// from construction on.
class TDerivedConfig : public TBaseConfig {
 public:
  // While the base constructor runs, a virtual call reaches only the base version, so the derived
  // defaults must be applied again here. Without this call Port would still be 4600.
  TDerivedConfig() : TBaseConfig("derived.ini") { TDerivedConfig::SetDefaults(); }
  void SetDefaults() override {
    // The base defaults come first because they would otherwise overwrite the port and log file
    // set below.
    TBaseConfig::SetDefaults();
    Port = 7003;
    LogFile = "derived.log";
    Retry = 10;
  }
  void SaveToIni(TIniFile& ini) const override {
    // The writer keeps the order of its calls, so calling the base first puts the main section at
    // the top of the file.
    TBaseConfig::SaveToIni(ini);
    ini.WriteInteger("database", "retryinterval", Retry);
  }
  void LoadFromIni(const TIniFile& ini) override {
    TBaseConfig::LoadFromIni(ini);
    // The current value serves as the default, so a file without this key leaves Retry at 10.
    Retry = ini.ReadInteger("database", "retryinterval", Retry);
  }
  int Retry = 0;
};

TEST_F(Config, DerivedDefaultsAndSectionsFollowMain) {
  Point("LOCALAPPDATA", tmp.Path());
  TDerivedConfig config;
  // Checked before Load, so the value can only come from the constructor.
  EXPECT_EQ(config.Port, 7003);
  testing::internal::CaptureStdout();
  config.Load();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::ReadFile(tmp / "Vesmer/derived.ini"),
            "[main]\nport=7003\napikey=\n;whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\nwhitelist=127.0.0.1\n"
            ";file can be full path, or just filename\nlogfile=derived.log\n\n[database]\nretryinterval=10\n");
}

TEST_F(Config, GlobalConfigurationIsReplaceable) {
  SetGConfig(std::make_unique<TBaseConfig>("g.ini"));
  ASSERT_NE(GConfig(), nullptr);
  EXPECT_EQ(GConfig()->FileName, "g.ini");
  // Passing null removes the global configuration, so code that runs after this must be ready for
  // GConfig() to return null.
  SetGConfig(nullptr);
  EXPECT_EQ(GConfig(), nullptr);
}

}  // namespace
}  // namespace vesmer::framework

/*
 * Checks how the veshard.ini configuration is created with defaults, read, shown as JSON and saved
 * again, and how the event socket host is chosen from a list of addresses. The configuration tests
 * share one global instance: the ini text has to be on disk before AppConfig() is first called,
 * because later calls return the object already built. Load does both steps in that order, and
 * Describe flattens the resulting devices into one string so that a table row can state them. The
 * host rules are tested on fixed lists and then once against the addresses of the machine running
 * the tests.
 */
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/veshardconfig.h"
#include "tests/support/configtest.h"

namespace vesmer::hardware {
namespace {

class VeshardConfig : public test::TConfigTest {
 protected:
  // Call this before anything else in the test touches AppConfig(). Once the instance exists it is
  // returned as it stands, and the text written here would not reach it.
  TVeshardConfig& Load(const std::string& text) {
    WriteIni("veshard.ini", text);
    return AppConfig();
  }
};

// "section|name|type|subtype|key=value,key=value" for each device, joined by "; ".
std::string Describe(const std::vector<TDeviceConfig>& devices) {
  // Properties is dereferenced without a check, so each device needs a non-null list. A device
  // with only a name still gets all four bars, as in "device_c|C|||".
  std::ostringstream out;
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i > 0) out << "; ";
    out << d.Section << '|' << d.Name << '|' << d.Type << '|' << d.Subtype << '|';
    // Properties are printed in stored order, so the expected strings also pin the order in which
    // keys were read.
    for (size_t j = 0; j < d.Properties->size(); ++j) {
      if (j > 0) out << ',';
      out << (*d.Properties)[j].first << '=' << (*d.Properties)[j].second;
    }
  }
  return out.str();
}

TEST_F(VeshardConfig, FirstStartWritesMainEventSocketAndExampleSections) {
  // The message about creating the file is printed while AppConfig() runs, so capture has to start
  // before that call.
  testing::internal::CaptureStdout();
  TVeshardConfig& config = AppConfig();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Creating a default one"), std::string::npos) << out;
  EXPECT_EQ(config.Port, 4601);
  EXPECT_EQ(config.LogFile, "veshard.log");
  EXPECT_EQ(config.ApiKey, "");
  EXPECT_EQ(config.Whitelist, "127.0.0.1");
  EXPECT_TRUE(config.EventSocketEnabled);
  EXPECT_EQ(config.EventSocketHost, PickEventSocketHost());
  EXPECT_EQ(config.EventSocketPort, 4651);
  EXPECT_EQ(config.EventSocketPingIdle, 4);
  // The example sections go into the new file but do not become devices in this run; they show up
  // only when the file is read again.
  EXPECT_TRUE(config.Devices.empty());
  // The whole text is compared, so a change to a key, comment or blank line in the default file
  // fails here. The host depends on the machine and is therefore spliced in.
  EXPECT_EQ(test::ReadFile(tmp / "Vesmer/veshard.ini"),
            "[main]\nport=4601\napikey=\n;whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\nwhitelist=127.0.0.1\n"
            ";file can be full path, or just filename\nlogfile=veshard.log\n"
            "event_socket=1\nevent_socket_host=" +
                PickEventSocketHost() +
                "\nevent_socket_port=4651\nevent_socket_ping_idle=4\n\n"
                "[device_example_scaner]\n; name\n; type\n; subtype\n; device\n\n"
                "[device_example_prro]\n; name\n; type\n; subtype\n; key_path\n; certs_path\n; key_password\n"
                "; proxy_address\n; proxy_port\n; http_retries\n; http_retry_delay_ms\n; timeout_ms\n\n"
                "[device_example_scales]\n; name\n; type\n; device\n; model\n; timeout\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "Vesmer/veshard.ini").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. 0600 lets only the owner read and
  // write, which matters because the file can hold apikey and key_password values.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(&AppConfig(), &config) << "one instance";
}

TEST_F(VeshardConfig, ExampleSectionsOfTheDefaultFileAreDevicesWithoutTypeOnTheNextStart) {
  testing::internal::CaptureStdout();
  AppConfig();
  testing::internal::GetCapturedStdout();
  // Clearing the global instance stands in for a restart: the next AppConfig() has to build a new
  // object from the file the first call left behind.
  framework::SetGConfig(nullptr);
  TVeshardConfig& config = AppConfig();
  // The keys in the example sections are commented out, so type, subtype and properties come out
  // empty and the name falls back to the section name.
  EXPECT_EQ(Describe(config.Devices),
            "device_example_scaner|device_example_scaner|||; device_example_prro|device_example_prro|||; "
            "device_example_scales|device_example_scales|||");
}

struct HostCase {
  // Used as the suffix of the generated test name, so it must be unique in the list and contain
  // only letters, digits and underscores.
  const char* Name;
  std::vector<std::string> Addresses;
  const char* Host;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.Name; }

class EventSocketHost : public testing::TestWithParam<HostCase> {};

TEST_P(EventSocketHost, Picks) { EXPECT_EQ(PickEventSocketHostFrom(GetParam().Addresses), GetParam().Host); }

INSTANTIATE_TEST_SUITE_P(
    Lists, EventSocketHost,
    testing::Values(HostCase{"privateAfterOther", {"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
                    HostCase{"loopbackThenOther", {"127.0.0.1", "10.0.0.5"}, "10.0.0.5"},
                    HostCase{"onlyLoopback", {"127.0.0.1"}, "127.0.0.1"},
                    HostCase{"none", {}, "127.0.0.1"},
                    HostCase{"firstPrivateWins", {"192.168.5.1", "192.168.1.20"}, "192.168.5.1"},
                    HostCase{"firstOtherWins", {"127.0.0.1", "172.16.0.2", "10.0.0.5"}, "172.16.0.2"},
                    HostCase{"otherLoopbackAddress", {"127.0.1.1"}, "127.0.0.1"},
                    HostCase{"blanksAndEmpty", {"", "  ", " 10.1.2.3 ", "\t192.168.0.7\n"}, "192.168.0.7"},
                    HostCase{"blanksAroundOther", {"  ", " 10.1.2.3 "}, "10.1.2.3"},
                    HostCase{"similarButNotPrivate", {"192.16.1.1", "192.168.8.8"}, "192.168.8.8"}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.Name); });

TEST(EventSocketHostOfThisMachine, IsOneOfItsAddressesOrLoopback) {
  auto addresses = LocalIPv4Addresses();
  std::string host = PickEventSocketHost();
  // The addresses are listed separately for each side, so this relies on the network interfaces
  // staying the same between the two calls.
  EXPECT_EQ(host, PickEventSocketHostFrom(addresses));
  EXPECT_TRUE(host == "127.0.0.1" || std::find(addresses.begin(), addresses.end(), host) != addresses.end()) << host;
}

struct FileCase {
  const char* Name;
  const char* Text;
  int Port;
  // Of the values tried, "1" turns the socket on, "0" and even "true" turn it off, and an empty
  // value keeps the default of true.
  bool Enabled;
  // An empty string differs from null here: "event_socket_host=" in the file overrides the default
  // with an empty host.
  const char* Host;  // null: the picked default
  int EventPort;
  // Text that is not a whole number leaves the default in place, so "4.5" yields 4, not through
  // rounding but because 4 is the default; likewise "fast" yields 4651 for the port.
  int PingIdle;
  // A section is a device when its name starts with lower-case "device", with no underscore
  // needed: [device1] and [devices] count, [Device_front] does not. The keys name, type and
  // subtype are recognised in any letter case and the last one wins; other keys become properties
  // with their spelling kept.
  const char* Devices;
  // Compared in full, so an empty string demands a silent load. A repeated property key prints a
  // warning and takes the last value at the first position: baudrate=9600, bits=7, baudrate=19200
  // becomes "baudrate=19200,bits=7".
  const char* Stdout;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.Name; }

// VeshardConfig already brings in testing::Test, so only the parameter interface is added;
// TestWithParam would add a second Test base.
class VeshardConfigFiles : public VeshardConfig, public testing::WithParamInterface<FileCase> {};

TEST_P(VeshardConfigFiles, Reads) {
  const auto& c = GetParam();
  testing::internal::CaptureStdout();
  TVeshardConfig& config = Load(c.Text);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.Stdout);
  EXPECT_EQ(config.Port, c.Port);
  EXPECT_EQ(config.EventSocketEnabled, c.Enabled);
  EXPECT_EQ(config.EventSocketHost, c.Host == nullptr ? PickEventSocketHost() : std::string(c.Host));
  EXPECT_EQ(config.EventSocketPort, c.EventPort);
  EXPECT_EQ(config.EventSocketPingIdle, c.PingIdle);
  EXPECT_EQ(Describe(config.Devices), c.Devices);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VeshardConfigFiles,
    testing::Values(
        FileCase{"empty", "", 4601, true, nullptr, 4651, 4, "", ""},
        FileCase{"eventSocketOne", "[main]\nevent_socket=1\n", 4601, true, nullptr, 4651, 4, "", ""},
        FileCase{"eventSocketZero", "[main]\nevent_socket=0\n", 4601, false, nullptr, 4651, 4, "", ""},
        FileCase{"eventSocketTrueIsFalse", "[main]\nevent_socket=true\n", 4601, false, nullptr, 4651, 4, "", ""},
        FileCase{"eventSocketEmptyKeepsTrue", "[main]\nevent_socket=\n", 4601, true, nullptr, 4651, 4, "", ""},
        FileCase{"mainKeys",
                 "[main]\nport=4700\nevent_socket_host=pos.local\nevent_socket_port=5000\nevent_socket_ping_idle=9\n",
                 4700, true, "pos.local", 5000, 9, "", ""},
        FileCase{"numbersNotIntegers", "[main]\nevent_socket_port=fast\nevent_socket_ping_idle=4.5\n", 4601, true,
                 nullptr, 4651, 4, "", ""},
        FileCase{"emptyHost", "[main]\nevent_socket_host=\n", 4601, true, "", 4651, 4, "", ""},
        FileCase{"sectionNameIsTheDefaultName",
                 "[device_scanner1]\ntype=scaner\nsubtype=serial\ndevice=/dev/ttyS1\n[device_p]\nname=\ntype=printer\n",
                 4601, true, nullptr, 4651, 4,
                 "device_scanner1|device_scanner1|scaner|serial|device=/dev/ttyS1; device_p|device_p|printer||", ""},
        FileCase{"capitalDIsNotADevice", "[Device_front]\ntype=printer\n[device_back]\nname=Back\ntype=scales\n", 4601,
                 true, nullptr, 4651, 4, "device_back|Back|scales||", ""},
        FileCase{"otherSectionsAreNotDevices", "[printers]\nname=x\n[main]\nport=4602\n[devices]\ntype=scaner\n", 4602,
                 true, nullptr, 4651, 4, "devices|devices|scaner||", ""},
        FileCase{"recognisedKeysInAnyCase",
                 "[device1]\nNAME=Front\nType=scaner\nSUBTYPE=hid\nBaudrate=9600\nvendor_id=0c2e\n", 4601, true, nullptr,
                 4651, 4, "device1|Front|scaner|hid|Baudrate=9600,vendor_id=0c2e", ""},
        FileCase{"laterNameWins", "[device1]\nname=A\nName=B\n", 4601, true, nullptr, 4651, 4, "device1|B|||", ""},
        FileCase{"commentsAreNotKeys", "[device1]\n; name\n;type=x\nmodel=VTA16\n", 4601, true, nullptr, 4651, 4,
                 "device1|device1|||model=VTA16", ""},
        FileCase{"keysDifferingInCaseAreTwoProperties", "[device1]\nbaudrate=9600\nBaudRate=19200\n", 4601, true,
                 nullptr, 4651, 4, "device1|device1|||baudrate=9600,BaudRate=19200", ""},
        FileCase{"duplicateKeyKeepsLastValueAndLaterDevices",
                 "[main]\nport=4610\n[device_a]\nname=A\nbaudrate=9600\nbits=7\nbaudrate=19200\n"
                 "[device_b]\nname=B\ntype=scales\n[device_c]\nname=C\n",
                 4610, true, nullptr, 4651, 4, "device_a|A|||baudrate=19200,bits=7; device_b|B|scales||; device_c|C|||",
                 "Duplicate key \"baudrate\" in section [device_a]; the last value is used.\n"}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.Name); });

TEST_F(VeshardConfig, PropertyLookupsAreExactAndCopiesShareTheProperties) {
  TVeshardConfig& config = Load("[device1]\nBaudrate=9600\ndevice=/dev/ttyUSB0\n");
  // ASSERT stops the test here, as indexing an empty list below would be undefined behaviour.
  ASSERT_EQ(config.Devices.size(), 1u);
  const TDeviceConfig& device = config.Devices[0];
  EXPECT_EQ(device.FindProperty("baudrate"), nullptr);
  EXPECT_EQ(device.Property("baudrate", "9600-default"), "9600-default");
  EXPECT_EQ(device.Property("Baudrate"), "9600");
  EXPECT_EQ(device.Property("device"), "/dev/ttyUSB0");
  EXPECT_EQ(device.Property("absent"), "");
  TDeviceConfig copy = device;
  // Comparing the pointers shows that copying a device does not clone its property list, so a
  // change made through one copy is visible in the other.
  EXPECT_EQ(copy.Properties.get(), device.Properties.get());
}

TEST_F(VeshardConfig, ViewShowsDevicesWithoutSecretsInAnyLetterCase) {
  std::string json =
      Load("[main]\napikey=k-77\nevent_socket_host=10.0.0.9\n"
           "[device_prro]\nname=Register\ntype=prro\nkey_path=keys/key.dat\nkey_password=pw1\nproxy_user=u\n"
           "proxy_pass=pw2\n"
           "[device_prro2]\ntype=prro\nKey_Password=pw3\nPROXY_PASS=pw4\nProxy_Port=1080\n"
           "[device_s]\nname=Scales\ntype=scales\nsubtype=serial\nmodel=DigiDS\n")
          .ToJSON()
          .dump();
  // The main section shows just port, logfile and whitelist, leaving out apikey and the event
  // socket settings. Name, type and subtype appear even when empty, and secret device keys are
  // dropped entirely, not masked.
  EXPECT_EQ(json,
            R"({"main":{"port":4601,"logfile":"veshard.log","whitelist":"127.0.0.1"},)"
            R"("device_prro":{"name":"Register","type":"prro","subtype":"","key_path":"keys/key.dat","proxy_user":"u"},)"
            R"("device_prro2":{"name":"device_prro2","type":"prro","subtype":"","Proxy_Port":"1080"},)"
            R"("device_s":{"name":"Scales","type":"scales","subtype":"serial","model":"DigiDS"}})");
  for (const char* secret : {"k-77", "pw1", "pw2", "pw3", "pw4"}) EXPECT_EQ(json.find(secret), std::string::npos) << secret;
}

TEST(SecretDeviceKey, IgnoresAsciiLetterCase) {
  for (const char* key : {"key_password", "Key_Password", "KEY_PASSWORD", "proxy_pass", "Proxy_Pass", "PROXY_PASS"}) {
    EXPECT_TRUE(IsSecretDeviceKey(key)) << key;
  }
  // The whole key has to match: one missing letter, as in "proxy_pas", or a trailing space makes
  // it an ordinary key.
  for (const char* key : {"key_path", "proxy_password", "proxy_pas", "key_password ", "password", "", "proxy_user"}) {
    EXPECT_FALSE(IsSecretDeviceKey(key)) << key;
  }
}

TEST_F(VeshardConfig, LoadedDevicesAreWrittenBackAsSections) {
  TVeshardConfig& config = Load("[main]\nevent_socket=0\nevent_socket_host=h\n[device_a]\ntype=scaner\nSubType=hid\nvendor_id=1\n");
  // Section stays unset on this device, so saving has to build the header from the name, giving
  // [device_Extra].
  TDeviceConfig unnamed;
  unnamed.Name = "Extra";
  unnamed.Type = "printer";
  config.Devices.push_back(unnamed);
  framework::TIniFile ini;
  config.SaveToIni(ini);
  std::string text = ini.ToText();
  // Recognised keys are written first under lower-case names, so SubType=hid returns as
  // subtype=hid, and the fallback name device_a becomes an explicit name line. Remaining
  // properties follow.
  EXPECT_NE(text.find("event_socket=0\nevent_socket_host=h\nevent_socket_port=4651\nevent_socket_ping_idle=4\n\n"
                      "[device_a]\nname=device_a\ntype=scaner\nsubtype=hid\nvendor_id=1\n\n"
                      "[device_Extra]\nname=Extra\ntype=printer\nsubtype=\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("device_example"), std::string::npos);
}

TEST(IniFileValues, KeepEveryKeyInFileOrderWithoutComments) {
  auto ini = framework::TIniFile::Parse("[s]\na=1\n; note\nB=2\na=3\n[t]\nc=4\n");
  // Section lookup ignores case, as "S" finds [s], and both values of the repeated key are kept.
  // That lets a caller choose the last one, whereas ReadString returns the first.
  EXPECT_EQ(ini.Values("S"), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"B", "2"}, {"a", "3"}}));
  EXPECT_EQ(ini.ReadString("s", "a", ""), "1") << "the reading functions see the first";
  EXPECT_TRUE(ini.Values("none").empty());
}

TEST_F(VeshardConfig, AnotherConfigurationClassIsAProgrammingError) {
  // The global slot accepts any TBaseConfig, so AppConfig() has to check the class of what it
  // finds and throws instead of returning a reference of the wrong type.
  framework::SetGConfig(std::make_unique<framework::TBaseConfig>("other.ini"));
  EXPECT_THROW(AppConfig(), std::logic_error);
}

}  // namespace
}  // namespace vesmer::hardware

// The software fiscal register's worker on the signature library's test
// double: settings, start-up and its failures, key expiry, published status
// and details, error texts, signing with each register's own key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "platform/folders.h"
#include "tests/hardware/prrotest.h"
#include "tests/support/testlog.h"

namespace vesmer::test {
namespace {

using hardware::GetEUErrorText;
using hardware::TPrroWorkerThread;
using json = nlohmann::ordered_json;

// The initialiser runs before main, so the log is in place when the first test starts; the pointer
// itself is not read, hence the attribute.
[[maybe_unused]] auto* gLog = UseTestLog("prro_tests.log");

using PrroWorkerTest = PrroRig;

// An empty ExpiryDate stands for an absent "key_expiry_date": the expected list of keys and the
// check of the value both follow from it.
struct TExpiryCase {
  const char* Label;
  std::string KeyExtra;      // lines after password and cn
  std::string Password;      // the password configured
  std::string KeyStatus;     // exact, or the beginning when Prefix
  bool Prefix;
  std::string ExpiryDate;    // "key_expiry_date", empty: absent
  framework::TStatus Status;
};

TEST_F(PrroWorkerTest, KeyFilesGiveKeyStatusDetailsAndWorkerStatus) {
  // The two spare hours keep the count of whole days at 5 although some time passes before the
  // register reads the key.
  const std::string in5 = LocalExpiry(5 * 86400 + 7200);
  // The time of day depends on when the test runs, and the status leaves out a time of midnight,
  // so this row compares the beginning with the date and no more.
  const std::string in12 = LocalExpiry(12 * 86400);
  // The order counts: the first row becomes reg1, which the log checks below name. Six of the nine
  // rows have a date that can be read, and the count of "Loaded key expires at" lines rests on
  // that, so a new row with a valid date raises it.
  const std::vector<TExpiryCase> cases = {
      {"far, with a time", "expires=2099-06-30 14:05\n", kKeyPassword, "OK - Expires at 2099-06-30 14:05:00", false,
       "2099-06-30", framework::stOK},
      {"far, at midnight", "expires=2099-06-30 00:00\n", kKeyPassword, "OK - Expires at 2099-06-30", false,
       "2099-06-30", framework::stOK},
      {"12 days", "expires=" + in12 + "\n", kKeyPassword, "OK - Expires at " + in12.substr(0, 10), true,
       in12.substr(0, 10), framework::stOK},
      {"5 days", "expires=" + in5 + "\n", kKeyPassword, "Warning: Expires in 5 days", false, in5.substr(0, 10),
       framework::stWarning},
      {"an hour ago", "expires=" + LocalExpiry(-3600) + "\n", kKeyPassword, "Error: Expired", false,
       LocalExpiry(-3600).substr(0, 10), framework::stError},
      {"30 days ago", "expires=" + LocalExpiry(-30 * 86400) + "\n", kKeyPassword, "Error: Expired", false,
       LocalExpiry(-30 * 86400).substr(0, 10), framework::stError},
      {"no expiry", "", kKeyPassword, "OK - Expiry date unknown", false, "", framework::stOK},
      {"no such day", "expires=2027-02-30 10:00\n", kKeyPassword, "OK - Invalid expiry date", false, "",
       framework::stOK},
      {"wrong password", "expires=2099-06-30 14:05\n", "not-the-password",
       "Error: " + GetEUErrorText(24), false, "", framework::stError},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // A fresh name per row lets EntryOf and the status document find this row's register and not
    // an earlier one.
    const std::string name = "reg" + std::to_string(++n);
    const std::string key = Key(name + ".key", "Owner " + name, c.KeyExtra);
    TPrroWorkerThread& reg = StartRegister(name, Props(key, {{"key_password", c.Password}}));

    if (c.Prefix)
      EXPECT_THAT(reg.KeyStatus(), ::testing::StartsWith(c.KeyStatus));
    else
      EXPECT_EQ(reg.KeyStatus(), c.KeyStatus);
    EXPECT_EQ(reg.RemoteStatus(), "Unknown");

    json details = reg.GetDetailsJSON();
    std::vector<std::string> keys;
    // ordered_json keeps the order of insertion, so comparing the two vectors checks the order of
    // the keys as well as their presence, with the expiry date last.
    for (auto it = details.begin(); it != details.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expectedKeys = {"device", "key_status", "remote_status"};
    if (!c.ExpiryDate.empty()) expectedKeys.push_back("key_expiry_date");
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(details["device"], key);
    EXPECT_EQ(details["key_status"], reg.KeyStatus());
    if (!c.ExpiryDate.empty()) {
      EXPECT_EQ(details["key_expiry_date"], c.ExpiryDate);
    }

    // The published entry holds the details as JSON text, so they are parsed before the
    // comparison.
    const framework::TWorkerStatus entry = EntryOf(name);
    EXPECT_EQ(entry.Status, c.Status) << entry.StatusMessage;
    EXPECT_EQ(json::parse(entry.Details), details);
    // The message tells whether the start worked, not how old the key is: an expired key still
    // gives "Running", while its status is stError.
    if (c.Password == kKeyPassword)
      EXPECT_EQ(entry.StatusMessage, "Running");
    else
      EXPECT_EQ(entry.StatusMessage, "Failed to read private key from " + key + ". Error 24: " + GetEUErrorText(24));

    // The hardware status document shows the register's own details.
    json doc = json::parse(FContext.GetStatusJSON());
    // Without this flag a document that lacks the register would pass, as the comparison inside
    // the loop would not run.
    bool seen = false;
    for (const auto& w : doc["workers"])
      if (w["workerName"] == name) {
        seen = true;
        EXPECT_EQ(w["details"], details);
      }
    EXPECT_TRUE(seen);
    StopRegister(reg);
  }
  const std::string log = TestLogText();
  EXPECT_THAT(log, ::testing::HasSubstr("Loaded key expires at 2099-06-30 14:05:00"));
  EXPECT_THAT(log, ::testing::HasSubstr("Private key loaded successfully for reg1: Owner reg1"));
  EXPECT_THAT(log, ::testing::HasSubstr("PRRO worker reg1 initialized successfully."));
  EXPECT_THAT(log, ::testing::HasSubstr("Cert path set to " + Folder("certs")));
  EXPECT_EQ(log.find(kKeyPassword), std::string::npos) << "the key password is never logged";
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
  // "Loaded key expires at" only for keys with a known date.
  size_t expiresLines = 0;
  // The rows without an expiry, with 30 February and with the wrong password add no line, which
  // leaves 6.
  for (const auto& line : TextLines(log))
    if (line.find("Loaded key expires at ") != std::string::npos) ++expiresLines;
  EXPECT_EQ(expiresLines, 6u);
  // Every start after the first skipped EUInitialize.
  auto eu = EuLog();
  EXPECT_EQ(std::count(eu.begin(), eu.end(), "EUInitialize"), 1);
}

// A failure is provoked by settings in Overrides or by Fail, written as a library function and the
// code it shall return, such as "EUInitialize=0xFFFE".
struct TFailureCase {
  const char* Label;
  TProps Overrides;
  std::string Fail;      // VESTEST_EU_FAIL
  std::string Message;   // the start-up's failure
};

TEST_F(PrroWorkerTest, EveryStartupFailureIsReportedWithItsMessage) {
  const std::string key = Key("good.key", "Owner");
  // The folder exists but holds no library. The slash at the end is part of the setting and comes
  // back unchanged in the message.
  const std::string emptyLib = Folder("nolib") + "/";
  const std::string noCerts = FTemp / "no-such-certs";
  // The relative key path in the second row shows that such paths are resolved against the
  // executable's folder, not the working directory. In the expected texts "/" binds before "+", so
  // the path is joined first and then appended.
  const std::vector<TFailureCase> cases = {
      {"absolute key path", {{"key_path", FTemp / "none.key"}}, "", "Key file not found: " + FTemp / "none.key"},
      {"key path beside the executable",
       {{"key_path", "keys/none.key"}},
       "",
       "Key file not found: " + platform::ExecutableDir() + "keys/none.key"},
      {"no password", {{"key_password", ""}}, "", "Required property \"key_password\" not found in config"},
      {"no library", {{"lib_path", emptyLib}}, "", "Failed to load EUSignCP library from " + emptyLib},
      {"library refuses to start", {}, "EUInitialize=0xFFFE",
       "Failed to initialize EUSignCP library: " + GetEUErrorText(0xFFFE)},
      {"file store unreadable", {}, "EUGetFileStoreSettings=49",
       "Failed to read file storage config: 49 - " + GetEUErrorText(49)},
      {"certificate folder missing", {{"certs_path", noCerts}}, "",
       "Failed to write file storage config: 49 - error 49"},
      {"wrong password", {{"key_password", "wrong"}}, "",
       "Failed to read private key from " + key + ". Error 24: " + GetEUErrorText(24)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    hardware::FinalizeSignLibrary();  // each case starts like a fresh process
    // A row without an injected failure passes nullopt, which takes away what the row before it
    // set; otherwise that failure would strike here too.
    FEnv.Set("VESTEST_EU_FAIL", c.Fail.empty() ? std::nullopt : std::optional<std::string>(c.Fail));
    const std::string name = "bad" + std::to_string(++n);
    TPrroWorkerThread& reg = StartRegister(name, Props(key, c.Overrides));
    const framework::TWorkerStatus entry = EntryOf(name);
    EXPECT_EQ(entry.Status, framework::stError);
    EXPECT_EQ(entry.StatusMessage, c.Message);
    EXPECT_THAT(TestLogText(), ::testing::HasSubstr("Failed to initialize device " + name + ": " + c.Message));
    // A refused EUInitialize must leave the library marked as not initialised, or the next
    // register would skip the call and work on a library that did not start.
    if (c.Fail.rfind("EUInitialize", 0) == 0) {
      EXPECT_FALSE(hardware::SignLibraryInitialised());
    }
    // A register that never read its key refuses to sign.
    EXPECT_THROW(
        {
          try {
            reg.SignData("x");
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Private key of " + name + " is not loaded");
            // The inner catch is there to compare the text; the exception has to leave the block
            // again for EXPECT_THROW to see its type.
            throw;
          }
        },
        std::runtime_error);
    StopRegister(reg);
  }
  EXPECT_EQ(TestLogText().find(kKeyPassword), std::string::npos);
}

TEST_F(PrroWorkerTest, SettingsAreReadWithTheirDefaults) {
  const std::string key = Key("k.key", "Owner");
  // Text that is not a number falls back to the default: 30000 ms, 2 retries, 1000 ms of delay.
  // "-1" is a number and is kept, not clamped. The last row leaves the numbers to Props, and its
  // empty certificate path stays empty and gets no default folder.
  struct TCase {
    TProps Overrides;
    int32_t Timeout, Retries, Delay;
    std::string Certs;
  } cases[] = {
      {{{"timeout_ms", ""}, {"http_retries", "abc"}, {"http_retry_delay_ms", "250"}}, 30000, 2, 250,
       Folder("certs")},
      {{{"timeout_ms", "1500"}, {"http_retries", "-1"}, {"http_retry_delay_ms", "x"}}, 1500, -1, 1000,
       Folder("certs")},
      {{{"certs_path", ""}}, 3000, 2, 20, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    TPrroWorkerThread& reg = StartRegister("s" + std::to_string(++n), Props(key, c.Overrides));
    EXPECT_EQ(reg.TimeoutMs(), c.Timeout);
    EXPECT_EQ(reg.HttpRetries(), c.Retries);
    EXPECT_EQ(reg.HttpRetryDelayMs(), c.Delay);
    EXPECT_EQ(reg.CertsPath(), c.Certs);
    EXPECT_EQ(reg.KeyPath(), key);
    StopRegister(reg);
  }
  // Without "lib_path" the library is looked for beside the executable.
  TProps noLib = Props(key);
  // The pair is taken out altogether, since an empty "lib_path" would be a different case from an
  // absent one.
  noLib.erase(std::remove_if(noLib.begin(), noLib.end(), [](auto& p) { return p.first == "lib_path"; }),
              noLib.end());
  // The rows above left the library loaded; it is released so that this start has to look for it
  // and the path in the failure message can be checked.
  hardware::FinalizeSignLibrary();
  TPrroWorkerThread& reg = StartRegister("nolib", noLib);
  EXPECT_EQ(reg.LibPath(), platform::ExecutableDir() + "lib/");
  EXPECT_EQ(EntryOf("nolib").StatusMessage, "Failed to load EUSignCP library from " + platform::ExecutableDir() + "lib/");
}

// An unknown code gives an empty text, as do 0 and 14. A known one gives its title, followed by a
// full stop and an explanation where there is one: 24 has both, 1 and 82 have the title alone.
TEST(PrroErrorTexts, KnownCodesGiveTitleAndExplanation) {
  struct TCase {
    uint32_t Code;
    std::string Text;
  } cases[] = {
      {14, ""},
      {0, ""},
      {1, "Операція не підтримується"},
      {19, "Виникла помилка при зчитуванні особистого ключа з носія ключової інформації. "
           "Особистий ключ на НКІ відсутній або пошкоджений"},
      {24, "Виникла помилка при відкритті особистого ключа (невірний пароль чи ключ пошкоджений). "
           "Особистий ключ зчитаний з носія або пошкоджений або вказано невірний пароль його захисту"},
      {0xFFFE, "Бібліотеку не ініціалізовано. Не був викликаний метод Initialize"},
      {0xFFFF, "Невідома помилка. Відмова бібліотеки"},
      {82, "Відповідь від OCSP-сервера пошкоджена"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEUErrorText(c.Code), c.Text) << c.Code;
  // Codes 5 and 10 share their explanation.
  const std::string shared =
      ". Сервер ЦСК не доступний (проблеми з комунікаційними засобами) або не пройдено автентифікацію на "
      "proxy-сервері";
  EXPECT_THAT(GetEUErrorText(5), ::testing::EndsWith(shared));
  EXPECT_THAT(GetEUErrorText(10), ::testing::EndsWith(shared));
  // The table has 45 codes.
  int known = 0;
  // The counter is wider than 16 bits, so it can pass 0xFFFF and end the loop. The scan catches a
  // code added or lost that the table above does not list.
  for (uint32_t code = 0; code <= 0xFFFF; ++code)
    if (!GetEUErrorText(code).empty()) ++known;
  EXPECT_EQ(known, 45);
}

// The signed form of the double: "SIGNED:" + cn + "\n" + data.
TEST_F(PrroWorkerTest, TwoRegistersSignEachWithItsOwnKeyAndFolder) {
  const std::string certsA = Folder("certsA"), certsB = Folder("certsB");
  const std::string keyA = Key("a.key", "Owner A"), keyB = Key("b.key", "Owner B");
  TPrroWorkerThread& a = StartRegister("A", Props(keyA, {{"certs_path", certsA}}));
  TPrroWorkerThread& b = StartRegister("B", Props(keyB, {{"certs_path", certsB}}));
  // ASSERT ends the test here, as signing with a register that did not start would throw.
  ASSERT_EQ(EntryOf("A").StatusMessage, "Running");
  ASSERT_EQ(EntryOf("B").StatusMessage, "Running");

  // Asks the library itself for its current certificate folder; the seven other settings are
  // required by the call and ignored.
  auto storeFolder = [] {
    char folder[hardware::kEUFileStorePathSize] = {};
    int32_t s[7];
    hardware::GetEUSignInterface()->EUGetFileStoreSettings(folder, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]);
    return std::string(folder);
  };
  // B started last, so the library holds B's key at this point. Counting from here leaves the
  // start-up calls out and makes A's first signature begin with a reload.
  const size_t before = EuLog().size();
  EXPECT_EQ(a.SignData("one"), "SIGNED:Owner A\none");
  EXPECT_EQ(storeFolder(), certsA);
  EXPECT_EQ(a.SignData("two"), "SIGNED:Owner A\ntwo");
  EXPECT_EQ(b.SignData("three"), "SIGNED:Owner B\nthree");
  EXPECT_EQ(storeFolder(), certsB);
  // Both lengths are given because a plain literal would end at the NUL: 15 bytes of "SIGNED:Owner
  // A" and its line feed, plus 2 of data, make 17.
  EXPECT_EQ(a.SignData(std::string("\0\xff", 2)), std::string("SIGNED:Owner A\n\0\xff", 17));

  const std::vector<std::string> calls = EuLogSince(before);
  std::vector<std::string> keyCalls;
  for (const auto& line : calls)
    if (line.rfind("EUReadPrivateKeyFile", 0) == 0 || line.rfind("EUSignDataInternal", 0) == 0 ||
        line == "EUResetPrivateKey")
      keyCalls.push_back(line);
  // Four signatures need three reloads: to A, to B and back to A. "two" follows "one" on the same
  // register and reuses the loaded key.
  EXPECT_EQ(keyCalls, (std::vector<std::string>{"EUResetPrivateKey", "EUReadPrivateKeyFile " + keyA,
                                                "EUSignDataInternal Owner A", "EUSignDataInternal Owner A",
                                                "EUResetPrivateKey", "EUReadPrivateKeyFile " + keyB,
                                                "EUSignDataInternal Owner B", "EUResetPrivateKey",
                                                "EUReadPrivateKeyFile " + keyA, "EUSignDataInternal Owner A"}));

  // B's key is not the library's: stopping B leaves A's key alone.
  const size_t beforeStop = EuLog().size();
  StopRegister(b);
  const std::vector<std::string> stopCalls = EuLogSince(beforeStop);
  EXPECT_THAT(stopCalls, ::testing::Not(::testing::Contains("EUResetPrivateKey")));
  EXPECT_EQ(a.SignData("four"), "SIGNED:Owner A\nfour");
  // The library's buffer is given back once the signature has been taken from it, so this is the
  // last call of a signature.
  EXPECT_EQ(EuLog().back(), "EUFreeMemory");
  // A's key is: stopping A resets it.
  const size_t beforeStopA = EuLog().size();
  StopRegister(a);
  const std::vector<std::string> stopA = EuLogSince(beforeStopA);
  EXPECT_THAT(stopA, ::testing::Contains("EUResetPrivateKey"));
  const std::vector<std::string> all = EuLog();
  EXPECT_EQ(std::count(all.begin(), all.end(), "EUInitialize"), 1);
}

TEST_F(PrroWorkerTest, RegisterWhoseKeyFailedNeverSignsWithAnothersKey) {
  TPrroWorkerThread& good = StartRegister("good", Props(Key("g.key", "Good Owner")));
  TPrroWorkerThread& bad = StartRegister("bad", Props(Key("b.key", "Bad Owner"), {{"key_password", "wrong"}}));
  EXPECT_EQ(EntryOf("bad").Status, framework::stError);
  EXPECT_THROW(bad.SignData("x"), std::runtime_error);
  EXPECT_EQ(good.SignData("y"), "SIGNED:Good Owner\ny");
  // The second refusal is the telling one: the signature just made has left the good register's
  // key in the library, and the bad register must not use it.
  EXPECT_THROW(bad.SignData("x"), std::runtime_error);
  auto eu = EuLog();
  EXPECT_EQ(std::count(eu.begin(), eu.end(), "EUSignDataInternal Good Owner"), 1);
}

TEST_F(PrroWorkerTest, SigningFailuresCarryTheLibrarysText) {
  // The "sign_error" line lets the key load normally and makes the double fail at the signature,
  // so the start succeeds.
  TPrroWorkerThread& reg = StartRegister("r", Props(Key("k.key", "Owner", "sign_error=35\n")));
  try {
    reg.SignData("x");
    // Reached when SignData returns without throwing; without it the test would pass in silence.
    ADD_FAILURE() << "signed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to sign data. Error: error 35");
  }
}

}  // namespace
}  // namespace vesmer::test

/*
 * Exercises a token store that keeps access tokens in a JSON file, covering date texts, token
 * texts, path choice, file format, failures, leftovers, links and concurrency. Most tests derive
 * from a fixture that points the application-data variables at a temporary folder, then act
 * through a store object and compare three views: its answers, the raw file, and a second store
 * that starts from that file. A store loads the file once and then works from memory, so tests
 * change the file behind its back and call Reset, or build another store, to see what is on disk.
 * Parameterised suites feed tables of inputs through one test body.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/logger.h"
#include "hardware/tokens.h"
#include "platform/folders.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::hardware {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The initialiser does the work and runs before main. Nothing in this file reads the pointer,
// hence maybe_unused; tests that check log lines fetch the text through TestLogText instead.
[[maybe_unused]] auto* gLog = test::UseTestLog("tokens.log");

// The shape of a version 4 GUID: the third group starts with 4 and the fourth with 8, 9, A or B.
// Lower-case digits and braces do not match.
const std::regex kTokenPattern("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
// The time is optional as a whole, so "2026-12-17" and "2026-12-17 15:59:00" match while
// "2026-12-17 15:59" does not.
const std::regex kDateTimePattern(R"(^\d{4}-\d{2}-\d{2}( \d{2}:\d{2}:\d{2})?$)");

// Turns a literal into a moment for use as an expiry. It throws on an unreadable text, so a
// mistyped date ends the test with an error instead of slipping in as some other expiry.
TTokenTime At(const char* text) {
  auto t = ParseTokenDateTime(text);
  if (!t) throw std::runtime_error(std::string("test date not readable: ") + text);
  return *t;
}

// Keeps the map's own iteration order. Callers compare the result with sorted lists, so they
// depend on the map running through its tokens in ascending order.
std::vector<std::string> Keys(const TTokenMap& tokens) {
  std::vector<std::string> out;
  for (const auto& [token, info] : tokens) out.push_back(token);
  return out;
}

// Token texts in the file, in the file's order.
std::vector<std::string> FileTokens(const std::string& path) {
  // The ordered JSON type keeps members as they stand in the file; the default nlohmann type would
  // sort them and hide the real order. Malformed text or a missing "tokens" member throws, which
  // fails the calling test.
  json doc = json::parse(test::ReadFile(path));
  std::vector<std::string> out;
  for (const auto& [token, entry] : doc.at("tokens").items()) out.push_back(token);
  return out;
}

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Directory iteration has no defined order, so the names are sorted before anyone compares them.
// Hidden names are included, which lets callers detect leftover temporary files by comparing the
// complete list.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return Sorted(out);
}

// Polls `seen` without pausing (what it looks for may last microseconds),
// for up to 30 s.
bool WaitUntilSeen(const std::function<bool()>& seen) {
  // A steady clock keeps the limit at 30 s even if the system time is changed meanwhile. False is
  // returned once that limit has passed without a sighting.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until)
    if (seen()) return true;
  return false;
}

// A store kept in a temporary folder, with the application-data variables
// pointing there too, so that nothing outside it is touched.
class TokenStoreTest : public ::testing::Test {
 protected:
  // A text sets a variable and nullopt stands for one that is not set. With the other two out of
  // the way, the path can come from LOCALAPPDATA alone, and tests redirect the store by changing
  // that one variable.
  TokenStoreTest() {
    Env.Set("LOCALAPPDATA", Tmp.Path());
    Env.Set("APPDATA", std::nullopt);
    Env.Set("ProgramData", std::nullopt);
  }
  std::string Path() const { return Tmp / "Vesmer/tokens.json"; }
  // A fatal assertion needs a function returning void, and it leaves just this helper: the calling
  // test carries on after a failure here.
  void WriteTokenFile(const std::string& content) {
    ASSERT_TRUE(platform::MakeDirs(Tmp / "Vesmer"));
    test::WriteFile(Path(), content);
  }

  // Members are destroyed in reverse order, so Env goes first, while the temporary folder still
  // exists. Swapping the two declarations would reverse that.
  test::TempDir Tmp;
  test::EnvGuard Env;
};

// ---- date-time texts ----

struct TDateTextCase {
  const char* Input;
  // The canonical text expected after reading Input and formatting it again, which may differ from
  // Input: "2026-1-5 7:05:09" becomes "2026-01-05 07:05:09".
  const char* Shown;  // nullptr: not readable
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in its
// output. The quotes make blank and space-padded inputs visible.
void PrintTo(const TDateTextCase& c, std::ostream* out) { *out << '"' << c.Input << '"'; }

class TokenDateTimeText : public ::testing::TestWithParam<TDateTextCase> {};

// Each input goes from text to moment to text, and readable ones are then parsed a second time.
// Refused inputs leave early, since there is no moment to format.
TEST_P(TokenDateTimeText, ReadsAndShowsInTheOneLocalForm) {
  const auto& c = GetParam();
  auto t = ParseTokenDateTime(c.Input);
  if (c.Shown == nullptr) {
    // value_or lets the failure message show what an unwanted success was read as, without
    // dereferencing an empty optional.
    EXPECT_FALSE(t.has_value()) << FormatTokenDateTime(t.value_or(kZeroDateTime));
    return;
  }
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatTokenDateTime(*t), c.Shown);
  // What is shown reads back as the same moment, to the second.
  auto again = ParseTokenDateTime(FormatTokenDateTime(*t));
  ASSERT_TRUE(again.has_value());
  // Fractions are lost in the shown text, so the second reading is compared with the first rounded
  // down to the second: 08:00:00.250 is shown as 08:00:00 and comes back as exactly that. The zero
  // date is compared unrounded, because it must come back as the very constant that means no
  // expiry.
  EXPECT_EQ(*again, *t == kZeroDateTime ? *t : std::chrono::floor<std::chrono::seconds>(*t));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenDateTimeText,
    ::testing::Values(
        TDateTextCase{"2026-12-17 15:59:00", "2026-12-17 15:59:00"},
        TDateTextCase{"2026-12-17T15:59:00", "2026-12-17 15:59:00"},
        TDateTextCase{"2030-01-31T18:00", "2030-01-31 18:00:00"},
        TDateTextCase{"2026-1-5 7:05:09", "2026-01-05 07:05:09"},
        TDateTextCase{"  2026-12-17 08:00:00.250 ", "2026-12-17 08:00:00"}, TDateTextCase{"2026-12-17", "2026-12-17"},
        TDateTextCase{"2026-12-17 00:00:00", "2026-12-17"},
        TDateTextCase{"2026-12-17 00:00:00.001", "2026-12-17 00:00:00"}, TDateTextCase{"2028-02-29", "2028-02-29"},
        TDateTextCase{"9999-12-31 23:59:59", "9999-12-31 23:59:59"}, TDateTextCase{"1899-12-30", "1899-12-30"},
        TDateTextCase{"1899-12-30 00:00:00", "1899-12-30"}, TDateTextCase{"1899-12-30 00:00:01", "1899-12-30 00:00:01"},
        TDateTextCase{"", nullptr}, TDateTextCase{"   ", nullptr}, TDateTextCase{"garbage", nullptr},
        TDateTextCase{"0", nullptr}, TDateTextCase{"2027-02-29", nullptr}, TDateTextCase{"2026-13-01", nullptr},
        TDateTextCase{"2026-12-32", nullptr}, TDateTextCase{"2026-12-17 24:00:00", nullptr},
        TDateTextCase{"2026-12-17 10:60", nullptr}, TDateTextCase{"2026-12-17 10", nullptr},
        TDateTextCase{"26-12-17", nullptr}, TDateTextCase{"02026-12-17", nullptr}, TDateTextCase{"2026/12/17", nullptr},
        TDateTextCase{"2026-12-17x", nullptr}, TDateTextCase{"2026-12-17 10:00:00Z", nullptr},
        TDateTextCase{"2026-12-17 10:00:00.1234", nullptr}, TDateTextCase{"17.12.2026", nullptr},
        TDateTextCase{"0000-01-01", nullptr}, TDateTextCase{"2026-12-17t10:00:00", nullptr}));

TEST(TokenDateTime, ZeroDateIsTheNoExpiryValue) {
  EXPECT_EQ(FormatTokenDateTime(kZeroDateTime), "1899-12-30");
  EXPECT_EQ(ParseTokenDateTime("1899-12-30"), kZeroDateTime);
  // A default-constructed info has no expiry, so code that leaves Expires alone creates a token
  // that stays valid, even at the last second of the year 9999.
  TTokenInfo info;
  EXPECT_TRUE(info.NeverExpires());
  EXPECT_FALSE(info.ExpiredAt(At("9999-12-31 23:59:59")));
  // The special meaning belongs to one exact moment. A single second later is an ordinary date,
  // long past, so the token counts as expired.
  info.Expires = At("1899-12-30 00:00:01");
  EXPECT_FALSE(info.NeverExpires());
  EXPECT_TRUE(info.ExpiredAt(TokenTimeNow()));
}

TEST(TokenDateTime, TextsAreLocalTime) {
  {
    // The inner block ends the guard's life before the last tzset call, so that the C library
    // rereads TZ after the guard is gone and later tests do not run on a zone cached from this
    // one.
    test::EnvGuard env;
    struct TZoneCase {
      const char* Zone;
      const char* Text;
      TTokenTime Utc;
    };
    // POSIX zone texts count the offset westward, so "EET-2" lies two hours ahead of UTC. Noon on
    // 1 July is summer time, 12 - 3 = 9 h UTC. Midnight starting 17 December is winter time, 24 -
    // 2 = 22 h UTC on the 16th, so the UTC date differs from the local one.
    const TZoneCase cases[] = {
        {"UTC0", "2026-07-01 12:00:00", TTokenTime{std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + 12h}},
        // Eastern European time: +3 in summer, +2 in winter.
        {"EET-2EEST,M3.5.0/3,M10.5.0/4", "2026-07-01 12:00:00",
         TTokenTime{std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + 9h}},
        {"EET-2EEST,M3.5.0/3,M10.5.0/4", "2026-12-17",
         TTokenTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 22h}},
    };
    for (const auto& c : cases) {
      // Changing the variable is not enough: the C library may go on using the zone it has cached
      // until tzset is called.
      env.Set("TZ", c.Zone);
      ::tzset();
      EXPECT_EQ(ParseTokenDateTime(c.Text), c.Utc) << c.Zone << " " << c.Text;
      EXPECT_EQ(FormatTokenDateTime(c.Utc), c.Text) << c.Zone;
    }
  }
  ::tzset();
}

// ---- token texts ----

TEST(GenerateToken, UpperCaseRandomGuidsWithoutBraces) {
  // A set drops duplicates, so a repeated token would leave fewer than 1000 entries at the end.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string token = GenerateToken();
    ASSERT_TRUE(std::regex_match(token, kTokenPattern)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// ---- where the file is ----

struct TPathCase {
  const char* Name;
  // nullopt and an empty text are different inputs, an unset variable and one set to nothing. The
  // table expects both to be passed over in favour of the next variable.
  std::optional<std::string> LocalAppData, AppData, ProgramData;
  const char* Expected;  // nullptr: beside the executable
};
void PrintTo(const TPathCase& c, std::ostream* out) { *out << c.Name; }

class TokenFilePath : public ::testing::TestWithParam<TPathCase> {};

// The order of preference is LOCALAPPDATA, APPDATA, ProgramData, then the executable's folder. The
// guard is local because this suite does not use the fixture with the temporary folder; it just
// computes paths and creates no file.
TEST_P(TokenFilePath, FirstSetVariableElseTheExecutablesFolder) {
  const auto& c = GetParam();
  test::EnvGuard env;
  env.Set("LOCALAPPDATA", c.LocalAppData);
  env.Set("APPDATA", c.AppData);
  env.Set("ProgramData", c.ProgramData);
  // The file name is appended with no separator, so ExecutableDir must return a path that already
  // ends in one.
  std::string expected = c.Expected == nullptr ? platform::ExecutableDir() + "tokens.json" : c.Expected;
  EXPECT_EQ(GetTokenFilePath(), expected);
  // A store built without a path must settle on the same place as the free function.
  EXPECT_EQ(TTokenStore().FilePath(), expected);
}

// "/l" and "/l/" lead to the same path, with no doubled slash. The Name field becomes part of the
// test's name, so it has to be unique in the table and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenFilePath,
    ::testing::Values(TPathCase{"AllSet", "/l", "/a", "/p", "/l/Vesmer/tokens.json"},
                      TPathCase{"LocalEmpty", "", "/a", "/p", "/a/Vesmer/tokens.json"},
                      TPathCase{"LocalUnset", std::nullopt, "/a", "/p", "/a/Vesmer/tokens.json"},
                      TPathCase{"OnlyProgramData", std::nullopt, "", "/p", "/p/Vesmer/tokens.json"},
                      TPathCase{"TrailingSlash", "/l/", std::nullopt, std::nullopt, "/l/Vesmer/tokens.json"},
                      TPathCase{"NoneSet", std::nullopt, std::nullopt, std::nullopt, nullptr},
                      TPathCase{"AllEmpty", "", "", "", nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TokenStoreTest, LocalAppDataWinsOverAFileBesideTheExecutable) {
  std::string besideExe = platform::ExecutableDir() + "tokens.json";
  // This test has to write outside the temporary folder. It stops if a file is already there, so
  // it neither overwrites nor later deletes something it did not create.
  ASSERT_FALSE(platform::FileExists(besideExe)) << "left over from an earlier run: " << besideExe;
  test::WriteFile(besideExe, R"({ "tokens" : { "X" : { "role" : "administrator" } } })");
  // Removal sits in a destructor because a failed ASSERT returns from the test at once. A file
  // left here would make the next run stop at the check above.
  struct TRemove {
    std::string Path;
    ~TRemove() { ::unlink(Path.c_str()); }
  } remove{besideExe};

  TTokenStore store;
  EXPECT_EQ(store.FilePath(), Path());
  // The decoy beside the executable holds a valid administrator token, yet it must count neither
  // as an initialised store nor as a source of tokens while LOCALAPPDATA is set.
  EXPECT_FALSE(store.IsTokenDatabaseInitialised());
  TTokenInfo info;
  EXPECT_FALSE(store.FindToken("X", info));
  std::string token;
  ASSERT_TRUE(store.InitialiseTokenDatabase(token));
  EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{token});
  // The decoy still holds its one token, so initialisation wrote to the chosen path and nowhere
  // else of these two.
  EXPECT_EQ(FileTokens(besideExe), std::vector<std::string>{"X"});
}

// ---- first administrator token ----

TEST_F(TokenStoreTest, NewInstallationThenSecondInitialisation) {
  TTokenStore store;
  EXPECT_FALSE(store.IsTokenDatabaseInitialised());
  // A missing file is an empty store and not an error, unlike an unreadable one, for which listing
  // throws.
  EXPECT_TRUE(store.ListTokens().empty());

  // Rounding down allows a creation time kept in whole seconds. If the test starts at 10:00:00.700
  // and the token is stamped 10:00:00, an unrounded lower bound would fail.
  TTokenTime before = std::chrono::floor<std::chrono::seconds>(TokenTimeNow());
  // The preset text shows that the output argument is really written: with the new token on
  // success, and with an empty text on refusal further down.
  std::string token = "stale";
  ASSERT_TRUE(store.InitialiseTokenDatabase(token));
  TTokenTime after = TokenTimeNow();
  EXPECT_TRUE(std::regex_match(token, kTokenPattern)) << token;
  EXPECT_TRUE(store.IsTokenDatabaseInitialised());

  TTokenInfo info;
  ASSERT_TRUE(store.FindToken(token, info));
  EXPECT_EQ(info.Role, "administrator");
  EXPECT_EQ(info.Description, "Initial administrator token");
  EXPECT_TRUE(info.NeverExpires());
  EXPECT_GE(info.Created, before);
  EXPECT_LE(info.Created, after);

  json doc = json::parse(test::ReadFile(Path()));
  ASSERT_EQ(doc["tokens"].size(), 1u);
  EXPECT_EQ(doc["tokens"][token]["role"], "administrator");
  EXPECT_EQ(doc["tokens"][token]["description"], "Initial administrator token");
  // No expiry is stored as the number 0, not as a text holding the zero date, although the reader
  // accepts both.
  EXPECT_EQ(doc["tokens"][token]["expires"], 0);

  // The second call must return false and clear its argument, so a caller that ignores the result
  // cannot mistake an old text for a fresh token. Memory and file keep the first token.
  std::string second = "stale";
  EXPECT_FALSE(store.InitialiseTokenDatabase(second));
  EXPECT_EQ(second, "");
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{token});
  EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{token});

  // Another store over the same file sees it as initialised, too.
  TTokenStore other;
  EXPECT_FALSE(other.InitialiseTokenDatabase(second));
  EXPECT_TRUE(other.FindToken(token, info));
}

TEST_F(TokenStoreTest, InitialisationReplacesWhatMemoryHeld) {
  TTokenStore store;
  std::string old = store.CreateToken("worker", "till", kZeroDateTime);
  // With the file gone but the store still holding a token in memory, initialisation succeeds,
  // which shows that the decision rests on the file. The old token must then vanish from memory
  // too, or it would stay usable without being in the new file.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  std::string token;
  ASSERT_TRUE(store.InitialiseTokenDatabase(token));
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{token});
  TTokenInfo info;
  EXPECT_FALSE(store.FindToken(old, info));
}

// ---- the file ----

TEST_F(TokenStoreTest, FileIsOneSpacedLineInMemberOrderReadableOnlyByTheOwner) {
  TTokenStore store;
  // The three tokens cover the three expiry forms in the file: the number 0, a bare date for
  // midnight, and a date with time. They also bring in an escaped quote, non-ASCII text that is
  // written as it is, and an empty description.
  std::string never = store.CreateToken("worker", "Till \"1\"", kZeroDateTime);
  std::string midnight = store.CreateToken("probationer", "Каса 2", At("2999-01-01"));
  std::string timed = store.CreateToken("administrator", "", At("2999-06-15T10:20:30"));

  TTokenMap all = store.ListTokens();
  ASSERT_EQ(all.size(), 3u);
  // Builds one expected entry. The description must be passed already escaped for JSON, and the
  // expiry as raw JSON with its own quotes, because one of the cases is a number. The creation
  // time is taken from the store, since the test cannot know it beforehand.
  auto entry = [&](const std::string& token, const char* role, const char* description, const char* expires) {
    std::string created = FormatTokenDateTime(all.at(token).Created);
    EXPECT_TRUE(std::regex_match(created, kDateTimePattern)) << created;
    return "\"" + token + "\" : { \"role\" : \"" + role + "\", \"description\" : \"" + description +
           "\", \"created\" : \"" + created + "\", \"expires\" : " + expires + " }";
  };
  // Tokens are random, so creation order says nothing about their order in the file. The map sorts
  // them by text, which is the order the file is expected to have.
  std::map<std::string, std::string> entries{
      {never, entry(never, "worker", "Till \\\"1\\\"", "0")},
      {midnight, entry(midnight, "probationer", "Каса 2", "\"2999-01-01\"")},
      {timed, entry(timed, "administrator", "", "\"2999-06-15 10:20:30\"")},
  };
  std::string expected = "{ \"tokens\" : { ";
  bool first = true;
  for (const auto& [token, text] : entries) {
    if (!first) expected += ", ";
    first = false;
    expected += text;
  }
  expected += " } }\n";
  EXPECT_EQ(test::ReadFile(Path()), expected);

  // The word struct is needed because stat is also the name of a function. The mask 07777 removes
  // the file type bits and leaves the permissions with the set-id and sticky bits, so none of
  // those may be set either.
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The folder must hold nothing else, so a save also cleans up its temporary file.
  EXPECT_EQ(FolderEntries(Tmp / "Vesmer"), std::vector<std::string>{"tokens.json"});
}

TEST_F(TokenStoreTest, ExistingFileOfAnotherModeBecomesOwnerOnly) {
  WriteTokenFile(R"({"tokens":{}})");
  // Starts from a file that group and others can read. The following save must narrow it to 0600
  // instead of carrying the old mode over.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  TTokenStore store;
  store.CreateToken("worker", "d", kZeroDateTime);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TokenStoreTest, EverySaveIsLogged) {
  // Other tests in the same process add to the log, so the test remembers its length and later
  // examines just what was added.
  const size_t logBefore = test::TestLogText().size();
  TTokenStore store;
  std::string token;
  ASSERT_TRUE(store.InitialiseTokenDatabase(token));
  std::string second = store.CreateToken("worker", "d", kZeroDateTime);
  ASSERT_TRUE(store.RevokeToken(second));
  EXPECT_FALSE(store.RevokeToken(second));  // nothing written
  std::string log = test::TestLogText().substr(logBefore);
  std::string line = "[INFO ] Initialised token DB in \"" + Path() + "\"\r\n";
  // Initialise, create and the first revoke make three saves. The second revoke finds nothing,
  // writes nothing and so must add no line. The text logged is the same for every kind of save,
  // despite its wording.
  size_t count = 0;
  for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++count;
  EXPECT_EQ(count, 3u) << log;
  // The tokens are the credentials themselves, so their text must not reach the log.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(second), std::string::npos);
}

// ---- create, list, find, revoke ----

TEST_F(TokenStoreTest, CreateListFindRevoke) {
  TTokenStore store;
  std::string a = store.CreateToken("administrator", "boss", kZeroDateTime);
  std::string w = store.CreateToken("worker", "till 1", At("2999-03-04 05:06:07"));
  std::string p = store.CreateToken("probationer", "trainee", At("2999-01-01"));
  EXPECT_TRUE(std::regex_match(w, kTokenPattern));
  // Ascending order is expected whatever the order of creation, so the three random tokens are
  // sorted for the comparison.
  EXPECT_EQ(Keys(store.ListTokens()), Sorted({a, w, p}));

  TTokenInfo info;
  ASSERT_TRUE(store.FindToken(w, info));
  EXPECT_EQ(info.Role, "worker");
  EXPECT_EQ(info.Description, "till 1");
  EXPECT_EQ(info.Expires, At("2999-03-04 05:06:07"));

  EXPECT_TRUE(store.RevokeToken(w));
  // Revoking a token that is no longer there returns false and does not throw.
  EXPECT_FALSE(store.RevokeToken(w));
  EXPECT_FALSE(store.FindToken(w, info));
  EXPECT_EQ(Keys(store.ListTokens()), Sorted({a, p}));
  EXPECT_EQ(Sorted(FileTokens(Path())), Sorted({a, p}));

  // The file holds everything the next start needs.
  TTokenStore restarted;
  TTokenMap reloaded = restarted.ListTokens();
  ASSERT_EQ(Keys(reloaded), Sorted({a, p}));
  TTokenMap original = store.ListTokens();
  for (const auto& token : {a, p}) {
    EXPECT_EQ(reloaded[token].Role, original[token].Role);
    EXPECT_EQ(reloaded[token].Description, original[token].Description);
    EXPECT_EQ(reloaded[token].Expires, original[token].Expires);
    // The file keeps whole seconds while the live store may hold a finer creation time, so the
    // original is rounded down before comparing. Expiries need no rounding here, because these
    // were given in whole seconds.
    EXPECT_EQ(reloaded[token].Created, std::chrono::floor<std::chrono::seconds>(original[token].Created));
  }
  EXPECT_TRUE(reloaded[a].NeverExpires());
}

TEST_F(TokenStoreTest, TokenLetterCaseMatters) {
  TTokenStore store;
  std::string token = store.CreateToken("worker", "d", kZeroDateTime);
  std::string lower = token;
  // The parameter is an unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A token made of digits alone would be unchanged in lower case, and the checks below would then
  // test nothing.
  ASSERT_NE(lower, token);
  TTokenInfo info;
  EXPECT_FALSE(store.FindToken(lower, info));
  EXPECT_FALSE(store.RevokeToken(lower));
  EXPECT_TRUE(store.FindToken(token, info));
}

TEST_F(TokenStoreTest, FileIsReadOnceAndLaterChangesByOthersAreNotSeen) {
  TTokenStore store;
  std::string token = store.CreateToken("worker", "d", kZeroDateTime);
  // Replaces the file behind the store's back. Until Reset drops what is in memory, the store
  // keeps answering from its earlier state, and afterwards the answers swap: OTHER is found and
  // the created token is not.
  test::WriteFile(Path(), R"({ "tokens" : { "OTHER" : { "role" : "worker" } } })");
  TTokenInfo info;
  EXPECT_FALSE(store.FindToken("OTHER", info));
  EXPECT_TRUE(store.FindToken(token, info));
  store.Reset();
  EXPECT_TRUE(store.FindToken("OTHER", info));
  EXPECT_FALSE(store.FindToken(token, info));
}

TEST_F(TokenStoreTest, ExpiredTokenIsListedNoMoreThenRefusedAndRemovedFromTheFile) {
  TTokenStore store;
  std::string keep = store.CreateToken("worker", "keep", kZeroDateTime);
  std::string old = store.CreateToken("worker", "old", At("2020-01-01"));
  std::string justPast = store.CreateToken("worker", "just past", TokenTimeNow() - 1s);

  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{keep});
  // Listing merely hides expired tokens: all three are still in the file. Removal happens at
  // look-up, so listing has no write that could fail.
  EXPECT_EQ(Sorted(FileTokens(Path())), Sorted({keep, old, justPast}));

  TTokenInfo info;
  EXPECT_FALSE(store.FindToken(old, info));
  // A look-up removes the token it was asked for and leaves other expired ones alone, so justPast
  // stays until its own look-up.
  EXPECT_EQ(Sorted(FileTokens(Path())), Sorted({keep, justPast}));
  EXPECT_FALSE(store.FindToken(justPast, info));
  EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{keep});
  EXPECT_FALSE(store.RevokeToken(old));  // already gone

  TTokenStore restarted;
  EXPECT_EQ(Keys(restarted.ListTokens()), std::vector<std::string>{keep});
}

// ---- stored expiries ----

struct TStoredExpiryCase {
  const char* Name;
  const char* Member;  // the "expires" member as JSON text, nullptr: absent
  // Whether the token must be listed and found. Shown is read for valid rows only, so the others
  // leave it null.
  bool Valid;
  const char* Shown;  // the expiry of a valid token as shown
};
void PrintTo(const TStoredExpiryCase& c, std::ostream* out) { *out << (c.Member != nullptr ? c.Member : "(absent)"); }

// Combines the fixture's temporary folder with a parameter, which takes the interface class
// because the fixture already derives from Test.
class StoredExpiry : public TokenStoreTest, public ::testing::WithParamInterface<TStoredExpiryCase> {};

TEST_P(StoredExpiry, OnlyNoValueOrZeroMeansNeverAndUnreadableMeansExpired) {
  const auto& c = GetParam();
  const std::string token = "0F0F0F0F-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
  // The entry is put together as text, so that the expiry can be any JSON value or be left out
  // altogether, which the store's own writer would not produce.
  std::string entry = R"({ "role" : "worker", "description" : "d", "created" : "2026-01-01 10:00:00")";
  if (c.Member != nullptr) entry += std::string(", \"expires\" : ") + c.Member;
  entry += " }";
  WriteTokenFile("{ \"tokens\" : { \"" + token + "\" : " + entry + " } }\n");

  TTokenStore store;
  TTokenMap listed = store.ListTokens();
  EXPECT_EQ(listed.count(token), c.Valid ? 1u : 0u);
  // Another save writes the entry back; the rule holds for what was written.
  std::string other = store.CreateToken("worker", "other", kZeroDateTime);
  // The invalid entry survives an unrelated save, since it has not been looked up yet. The
  // restarted store below therefore judges the expiry as it was written back, not as the test
  // first put it.
  ASSERT_EQ(Sorted(FileTokens(Path())), Sorted({token, other}));

  TTokenStore restarted;
  EXPECT_EQ(restarted.ListTokens().count(token), c.Valid ? 1u : 0u);
  TTokenInfo info;
  // For an invalid row this call also deletes the entry from the file, which is why the two
  // branches expect different file contents.
  EXPECT_EQ(restarted.FindToken(token, info), c.Valid);
  if (c.Valid) {
    EXPECT_EQ(FormatTokenDateTime(info.Expires), c.Shown);
    EXPECT_EQ(Sorted(FileTokens(Path())), Sorted({token, other}));
  } else {
    EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{other});
  }
  EXPECT_TRUE(restarted.FindToken(other, info));
}

// A missing value, null, an empty text and both forms of zero mean no expiry. Any other unreadable
// value counts as expired, so a damaged expiry cannot turn a limited token into a permanent one.
// The number 47000 is refused too: apart from 0, numbers are not taken as dates.
INSTANTIATE_TEST_SUITE_P(Table, StoredExpiry,
                         ::testing::Values(TStoredExpiryCase{"EmptyText", R"("")", true, "1899-12-30"},
                                           TStoredExpiryCase{"Absent", nullptr, true, "1899-12-30"},
                                           TStoredExpiryCase{"Null", "null", true, "1899-12-30"},
                                           TStoredExpiryCase{"NumberZero", "0", true, "1899-12-30"},
                                           TStoredExpiryCase{"TextZero", R"("0")", true, "1899-12-30"},
                                           TStoredExpiryCase{"ZeroDate", R"("1899-12-30")", true, "1899-12-30"},
                                           TStoredExpiryCase{"FutureWithT", R"("2999-01-01T10:00:00")", true,
                                                             "2999-01-01 10:00:00"},
                                           TStoredExpiryCase{"FutureDate", R"("2999-01-01")", true, "2999-01-01"},
                                           TStoredExpiryCase{"Garbage", R"("garbage")", false, nullptr},
                                           TStoredExpiryCase{"OtherDateForm", R"("31.12.2999")", false, nullptr},
                                           TStoredExpiryCase{"PastDate", R"("2020-01-01")", false, nullptr},
                                           TStoredExpiryCase{"OtherNumber", "47000", false, nullptr},
                                           TStoredExpiryCase{"Boolean", "true", false, nullptr},
                                           TStoredExpiryCase{"Object", "{}", false, nullptr}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- files without tokens, broken files ----

struct TNoTokensCase {
  const char* Name;
  const char* Content;
};
void PrintTo(const TNoTokensCase& c, std::ostream* out) { *out << c.Name; }

class FileWithoutTokens : public TokenStoreTest, public ::testing::WithParamInterface<TNoTokensCase> {};

// These files parse as JSON but have no object under "tokens". They give an empty store instead of
// an error, and a later save may replace them.
TEST_P(FileWithoutTokens, EmptyStoreReadAgainUntilASaveRewritesIt) {
  WriteTokenFile(GetParam().Content);
  TTokenStore store;
  // Existence alone counts as initialised, so a file without any token still prevents a new first
  // administrator token.
  EXPECT_TRUE(store.IsTokenDatabaseInitialised());
  EXPECT_TRUE(store.ListTokens().empty());

  // Not marked as read: a valid file put in place is seen by the next operation.
  WriteTokenFile(R"({"tokens":{"FROM-OUTSIDE":{"role":"worker"}}})");
  TTokenInfo info;
  EXPECT_TRUE(store.FindToken("FROM-OUTSIDE", info));
  EXPECT_EQ(info.Role, "worker");
  EXPECT_EQ(info.Description, "");

  WriteTokenFile(GetParam().Content);
  // The store has meanwhile loaded the outside file, so it must be reset to meet the content
  // without tokens again. The save then starts from nothing and writes the new token as the single
  // entry.
  store.Reset();
  std::string token = store.CreateToken("worker", "d", kZeroDateTime);
  EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{token});
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{token});
}

INSTANTIATE_TEST_SUITE_P(Table, FileWithoutTokens,
                         ::testing::Values(TNoTokensCase{"Array", R"([{"tokens":{}}])"},
                                           TNoTokensCase{"ObjectWithoutTokens", R"({"token":{"A":{}}})"},
                                           TNoTokensCase{"TokensNotAnObject", R"({"tokens":["A"]})"},
                                           TNoTokensCase{"Number", "42"}),
                         [](const auto& info) { return std::string(info.param.Name); });

class BrokenFile : public TokenStoreTest, public ::testing::WithParamInterface<TNoTokensCase> {};

TEST_P(BrokenFile, EveryOperationFailsWithTheStoreErrorAndTheFileStays) {
  // A null content selects the case where a folder stands in the file's place. The distinction is
  // needed again below, because a folder's content cannot be compared as text.
  const char* content = GetParam().Content;
  if (content != nullptr) {
    WriteTokenFile(content);
  } else {
    ASSERT_TRUE(platform::MakeDirs(Path()));  // a folder where the file belongs
  }
  TTokenStore store;
  TTokenInfo info;
  // The same store object is asked five times. Each call must throw again, so a failed load must
  // not be remembered as a loaded, empty store. If it were, CreateToken would overwrite the
  // damaged file and lose the tokens in it.
  EXPECT_THROW(store.EnsureTokensLoaded(), TTokenStoreError);
  EXPECT_THROW(store.FindToken("A", info), TTokenStoreError);
  EXPECT_THROW(store.ListTokens(), TTokenStoreError);
  EXPECT_THROW(store.CreateToken("worker", "d", kZeroDateTime), TTokenStoreError);
  EXPECT_THROW(store.RevokeToken("A"), TTokenStoreError);
  if (content != nullptr) {
    EXPECT_EQ(test::ReadFile(Path()), content);
  } else {
    EXPECT_TRUE(std::filesystem::is_directory(Path()));
  }
  EXPECT_EQ(FolderEntries(Tmp / "Vesmer"), std::vector<std::string>{"tokens.json"});

  // Each operation tries again: once the file is mended, it is read.
  std::filesystem::remove_all(Path());
  WriteTokenFile(R"({"tokens":{"A":{"role":"worker"}}})");
  EXPECT_TRUE(store.FindToken("A", info));
}

// One bad entry spoils the load: in EntryIsNumber the entry "B" is well formed, yet nothing is
// read because "A" is a number. An empty file also belongs here, as it is not valid JSON, whereas
// a missing file is an empty store.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFile,
    ::testing::Values(TNoTokensCase{"NotJson", "tokens"}, TNoTokensCase{"Truncated", R"({"tokens":{"A":{"role")"},
                      TNoTokensCase{"EmptyFile", ""},
                      TNoTokensCase{"EntryIsNumber", R"({"tokens":{"B":{"role":"worker"},"A":1}})"},
                      TNoTokensCase{"EntryIsText", R"({"tokens":{"A":"worker"}})"},
                      TNoTokensCase{"EntryIsArray", R"({"tokens":{"A":["worker"]}})"},
                      TNoTokensCase{"RoleIsObject", R"({"tokens":{"A":{"role":{}}}})"},
                      TNoTokensCase{"DescriptionIsArray", R"({"tokens":{"A":{"description":[]}}})"},
                      TNoTokensCase{"Folder", nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- failed writes ----

// The store follows the environment; pointing it at a folder below a regular
// file makes every write fail, whoever runs the test.
TEST_F(TokenStoreTest, FailedWriteUndoesTheChange) {
  TTokenStore store;
  std::string kept = store.CreateToken("worker", "kept", kZeroDateTime);
  std::string expired = store.CreateToken("worker", "expired", At("2020-01-01"));
  // Holds both tokens, since creating one that has already expired is allowed and saved.
  const std::string goodFile = test::ReadFile(Path());

  test::WriteFile(Tmp / "blocker", "x");
  // The path is now blocker/Vesmer/tokens.json, and no folder can be made below a regular file.
  // The store has loaded its tokens already, so reads go on from memory while writes fail.
  Env.Set("LOCALAPPDATA", Tmp / "blocker");
  EXPECT_THROW(store.CreateToken("worker", "new", kZeroDateTime), TTokenStoreWriteError);
  // The token called "new" has been taken back. The expired one is absent because listing hides
  // it, not because it was removed.
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{kept});
  // Had the revocation stayed in memory after the failed write, the token would be refused now and
  // accepted again after a restart.
  EXPECT_THROW(store.RevokeToken(kept), TTokenStoreWriteError);
  TTokenInfo info;
  EXPECT_TRUE(store.FindToken(kept, info));
  // An expired token is not found even when its removal cannot be written.
  EXPECT_FALSE(store.FindToken(expired, info));
  EXPECT_FALSE(store.FindToken(expired, info));

  Env.Set("LOCALAPPDATA", Tmp.Path());
  // The failed attempts did not touch the file at its usual place, so it is the same byte for
  // byte.
  EXPECT_EQ(test::ReadFile(Path()), goodFile);
  // Memory still matches the file: the next save writes both tokens, and the
  // expired one goes only when a look-up removes it with a working save.
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{kept});
  // The look-up repeats the removal that could not be saved before, and this time the file loses
  // the expired token.
  EXPECT_FALSE(store.FindToken(expired, info));
  EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{kept});
  EXPECT_TRUE(store.RevokeToken(kept));
  EXPECT_TRUE(FileTokens(Path()).empty());
}

TEST_F(TokenStoreTest, FailedInitialisationRestoresMemory) {
  TTokenStore store;
  std::string kept = store.CreateToken("worker", "kept", kZeroDateTime);
  test::WriteFile(Tmp / "blocker", "x");
  Env.Set("LOCALAPPDATA", Tmp / "blocker");
  // The variable now leads to a place where no file exists, so initialisation is attempted and
  // fails in the write, rather than being refused beforehand.
  EXPECT_FALSE(store.IsTokenDatabaseInitialised());
  std::string token = "stale";
  EXPECT_THROW(store.InitialiseTokenDatabase(token), TTokenStoreWriteError);
  // The argument is cleared even when the call throws, so the caller never holds a token that was
  // not saved.
  EXPECT_EQ(token, "");
  Env.Set("LOCALAPPDATA", Tmp.Path());
  // Initialisation replaces what memory held, so a failed one has to put the earlier tokens back.
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{kept});
}

TEST_F(TokenStoreTest, FailedReplaceLeavesNoTemporaryFileBehind) {
  // This store is given its path directly instead of deriving it from the environment.
  TTokenStore store(Path());
  std::string kept = store.CreateToken("worker", "kept", kZeroDateTime);
  // A non-empty folder in place of the file: the new file cannot be renamed over it.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ASSERT_TRUE(platform::MakeDirs(Path()));
  test::WriteFile(Path() + "/inside", "x");
  EXPECT_THROW(store.CreateToken("worker", "new", kZeroDateTime), TTokenStoreWriteError);
  EXPECT_THROW(store.RevokeToken(kept), TTokenStoreWriteError);
  // The temporary file is written before the rename is tried, so both failed saves had one to
  // remove.
  EXPECT_EQ(FolderEntries(Tmp / "Vesmer"), std::vector<std::string>{"tokens.json"});
  EXPECT_EQ(Keys(store.ListTokens()), std::vector<std::string>{kept});
}

// ---- what is in the token file's place ----

// A FIFO, a folder or a device where the file belongs: read without
// blocking, refused with the store error whose text names no path.
TEST_F(TokenStoreTest, OnlyARegularFileIsReadAndNothingWaitsForIt) {
  // Make puts one kind of object at the path it is given. Assertions inside it leave just the
  // lambda, not the test.
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { ASSERT_TRUE(platform::MakeDirs(p)); }},
      {"link to a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"link to a FIFO",
       [this](const std::string& p) {
         const std::string fifo = Tmp / "elsewhere.fifo";
         std::filesystem::remove(fifo);
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         ASSERT_EQ(::symlink(fifo.c_str(), p.c_str()), 0);
       }},
      {"link to a folder", [this](const std::string& p) { ASSERT_EQ(::symlink(Tmp.Path().c_str(), p.c_str()), 0); }},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("gone/tokens.json", p.c_str()), 0); }},
      {"link loop", [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Tmp / "Vesmer");
    ASSERT_TRUE(platform::MakeDirs(Tmp / "Vesmer"));
    c.Make(Path());
    TTokenStore store;
    // Opening a FIFO for reading normally blocks until a writer appears. The look-up runs on a
    // thread of its own so that the test can put a time limit on it.
    auto look = std::async(std::launch::async, [&store] {
      TTokenInfo info;
      try {
        store.FindToken("A", info);
      } catch (const TTokenStoreError& e) {
        // Joins the text for clients and the detail with a bar, so that one string carries both
        // out of the thread.
        return std::string(e.what()) + "|" + e.Detail();
      }
      return std::string("no error");
    });
    ASSERT_EQ(look.wait_for(30s), std::future_status::ready) << "the look-up waits on the file";
    const std::string error = look.get();
    // Takes the part before the bar. If no exception came, there is no bar, find returns npos and
    // the whole "no error" is compared, which fails as it should.
    EXPECT_EQ(error.substr(0, error.find('|')), "Token store cannot be read");
    EXPECT_NE(error.find(Path()), std::string::npos) << "the detail names the file: " << error;
    TTokenInfo info;
    EXPECT_THROW(store.ListTokens(), TTokenStoreError);
    EXPECT_THROW(store.CreateToken("worker", "d", kZeroDateTime), TTokenStoreError);
  }
}

// What a write killed before its rename leaves is removed when the store is
// read, with a warning: a regular file under the writes' own hidden name,
// whatever it holds. Everything else beside the file stays: an operator's
// copies under any name (tokens.json.backup, .Backup, .bak001, .Dec18a,
// .v1copy, ...), those of the shape earlier versions gave a write
// ("tokens.json." and six letters and digits) too, whatever their mode and
// content, files of other names, and links.
TEST_F(TokenStoreTest, TemporaryFilesOfAnInterruptedWriteAreRemovedWhenTheStoreIsRead) {
  TTokenStore writer;
  const std::string kept = writer.CreateToken("worker", "kept", kZeroDateTime);
  const std::string store = test::ReadFile(Path());
  const std::string folder = Tmp / "Vesmer";
  struct TFile {
    std::string Name;
    std::string Content;
    mode_t Mode;
    // True for the hidden prefix ".tokens.json.vesmer-write." followed by exactly six letters or
    // digits, whatever the mode or content. With a seventh character, as in Ab12Cd7, the file
    // stays, and so does one that lacks the "vesmer-write" part.
    bool Removed;
  } files[] = {
      {".tokens.json.vesmer-write.Ab12Cd", store.substr(0, 20), 0600, true},
      {".tokens.json.vesmer-write.000000", "", 0600, true},
      {".tokens.json.vesmer-write.backup", store, 0644, true},
      {"tokens.json.Zq81Pa", store, 0600, false},
      {"tokens.json.k3J9xq", "{ \"tokens\" : { } }\n", 0600, false},
      {"tokens.json.Backup", store, 0600, false},
      {"tokens.json.bak001", store, 0600, false},
      {"tokens.json.Dec18a", store, 0600, false},
      {"tokens.json.v1copy", store, 0600, false},
      {"tokens.json.Ab12Cd", store, 0644, false},
      {"tokens.json.Qq11Rr", store.substr(0, 20), 0600, false},
      {"tokens.json.Zz99Yy", "[]", 0600, false},
      {"tokens.json.Ww77Vv", "{ \"other\" : 1 }", 0600, false},
      {"tokens.json.backup", store, 0600, false},
      {"tokens.json.BACKUP", store, 0600, false},
      {"tokens.json.202501", store, 0600, false},
      {"tokens.json.bak", store, 0600, false},
      {"tokens.json.Ab12Cd7", store, 0600, false},
      {"tokens.json.Ab-2Cd", store, 0600, false},
      {".tokens.json.vesmer-write.Ab12Cd7", "", 0600, false},
      {".tokens.json.Ab12Cd", "", 0600, false},
      {"other.json.Ab12Cd", store, 0600, false},
  };
  for (const auto& f : files) {
    test::WriteFile(folder + "/" + f.Name, f.Content);
    // The mode is set separately because the one given at creation is reduced by the process's
    // umask.
    ASSERT_EQ(::chmod((folder + "/" + f.Name).c_str(), f.Mode), 0);
  }
  // Links under both names, to a store copy that must stay whole, and a
  // FIFO under the writes' own name: not regular files, they stay.
  const std::string copy = Tmp / "copy.json";
  test::WriteFile(copy, store);
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  const std::vector<std::string> others = {".tokens.json.vesmer-write.Lnk123", "tokens.json.Lnk456",
                                           ".tokens.json.vesmer-write.Fif789"};
  ASSERT_EQ(::symlink(copy.c_str(), (folder + "/" + others[0]).c_str()), 0);
  ASSERT_EQ(::symlink(copy.c_str(), (folder + "/" + others[1]).c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/" + others[2]).c_str(), 0600), 0);

  // Taken after the setup, so that the part of the log examined below begins with the reader's
  // work.
  const size_t logBefore = test::TestLogText().size();
  TTokenStore reader;
  TTokenInfo info;
  EXPECT_TRUE(reader.FindToken(kept, info));
  const std::string log = test::TestLogText().substr(logBefore);
  std::vector<std::string> expected = others;
  expected.push_back("tokens.json");
  for (const auto& f : files) {
    SCOPED_TRACE(f.Name);
    const std::string path = folder + "/" + f.Name;
    // The warning is checked for every file in both directions: present for those removed and
    // absent for those kept.
    const bool warned =
        log.find("[WARN ] Removed " + path + ", left by an interrupted token store write") != std::string::npos;
    EXPECT_EQ(warned, f.Removed) << log;
    EXPECT_EQ(std::filesystem::exists(path), !f.Removed);
    if (!f.Removed) {
      expected.push_back(f.Name);
      EXPECT_EQ(test::ReadFile(path), f.Content);
    }
  }
  // Compares the whole folder, so an unexpected extra file would fail as well as a missing one.
  EXPECT_EQ(FolderEntries(folder), Sorted(expected));
  EXPECT_EQ(test::ReadFile(copy), store);

  // The same before the first token of an installation is written.
  std::filesystem::remove(Path());
  // Without a token file, the clean-up must happen on the way through initialisation, while the
  // operator's copy beside it stays.
  test::WriteFile(folder + "/" + files[0].Name, "{");
  TTokenStore fresh;
  std::string token;
  EXPECT_TRUE(fresh.InitialiseTokenDatabase(token));
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + files[0].Name));
  EXPECT_TRUE(std::filesystem::exists(folder + "/tokens.json.backup"));
}

// A write's temporary file has the writes' own hidden name: a write killed
// before its rename leaves a file the next read removes, and nothing an
// operator would take for a copy.
TEST_F(TokenStoreTest, AWriteKilledBeforeItsRenameLeavesOnlyItsOwnHiddenFile) {
  TTokenStore writer;
  writer.CreateToken("worker", "kept", kZeroDateTime);
  const std::string folder = Tmp / "Vesmer";
  // A child that writes the store for ever; killed at some moment.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test framework, or it would run the remaining tests as
  // well. It loops until SIGKILL, which runs no destructors, so the parent's temporary folder is
  // not deleted by the child.
  if (child == 0) {
    TTokenStore store(Path());
    for (;;) store.CreateToken("worker", "child", kZeroDateTime);
  }
  // Wait until the child has been seen between its temporary file and its
  // rename at least once, then kill it wherever it is.
  bool seen = WaitUntilSeen([&] {
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    for (const auto& name : FolderEntries(folder))
      if (name.rfind(".tokens.json.vesmer-write.", 0) == 0) return true;
    return false;
  });
  ::kill(child, SIGKILL);
  // Waiting for the child guarantees that it has ended before the folder is examined, so no
  // further write can change the listing. It also clears the zombie process.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(seen) << "the child's writes use the hidden name";
  for (const auto& name : FolderEntries(folder))
    EXPECT_TRUE(name == "tokens.json" || name.rfind(".tokens.json.vesmer-write.", 0) == 0) << name;
  TTokenStore reader;
  // The result does not matter: the call makes the store read its file, and that read removes the
  // leftover.
  reader.ListTokens();
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"tokens.json"});
}

// Whatever is where the file belongs is a store that exists: the first
// initialisation creates nothing and replaces nothing there. A link is read
// through when it leads to a regular file; nothing else is read.
TEST_F(TokenStoreTest, AnythingInTheFilesPlaceIsAStoreThatInitialisationLeavesAlone) {
  const std::string copy = Tmp / "elsewhere.json";
  test::WriteFile(copy, R"({ "tokens" : { "A" : { "role" : "administrator" } } })");
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Make;
    // The file type lstat reports for the entry itself, so each kind of link has S_IFLNK whatever
    // it leads to.
    mode_t Type;
    bool Readable = false;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("gone/tokens.json", p.c_str()), 0); }, S_IFLNK},
      {"link to a store", [&](const std::string& p) { ASSERT_EQ(::symlink(copy.c_str(), p.c_str()), 0); }, S_IFLNK,
       true},
      {"link to a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, S_IFLNK},
      {"folder", [](const std::string& p) { ASSERT_TRUE(platform::MakeDirs(p)); }, S_IFDIR},
      {"file that is not JSON", [](const std::string& p) { test::WriteFile(p, "{"); }, S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Tmp / "Vesmer");
    ASSERT_TRUE(platform::MakeDirs(Tmp / "Vesmer"));
    c.Make(Path());
    struct stat before {};
    // lstat looks at the link and not its target. It also works for the dangling link, where stat
    // would fail.
    ASSERT_EQ(::lstat(Path().c_str(), &before), 0);
    TTokenStore store;
    EXPECT_TRUE(store.IsTokenDatabaseInitialised());
    std::string token = "stale";
    EXPECT_FALSE(store.InitialiseTokenDatabase(token));
    EXPECT_EQ(token, "");
    struct stat after {};
    ASSERT_EQ(::lstat(Path().c_str(), &after), 0);
    // A save renames a new file into place, which would bring another inode number. An equal
    // number together with the equal type shows that the entry itself was left.
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mode & S_IFMT, c.Type);
    EXPECT_EQ(FolderEntries(Tmp / "Vesmer"), std::vector<std::string>{"tokens.json"});
    TTokenInfo info;
    if (c.Readable) {
      EXPECT_TRUE(store.FindToken("A", info));
      EXPECT_EQ(info.Role, "administrator");
    } else {
      EXPECT_THROW(store.FindToken("A", info), TTokenStoreError);
    }
  }
  // The link's target was not rewritten through the link either.
  EXPECT_EQ(test::ReadFile(copy), R"({ "tokens" : { "A" : { "role" : "administrator" } } })");
}

// A store kept elsewhere (on another volume, say) and reached through a
// symbolic link, or a chain of them, relative or absolute: read through the
// link, and written where the file is, in its own folder, the link kept as
// it was. What an interrupted write left beside that file goes at the read.
TEST_F(TokenStoreTest, ALinkedStoreIsReadAndWrittenWhereItsFileIs) {
  const std::string volume = Tmp / "volume";
  ASSERT_TRUE(platform::MakeDirs(volume));
  const std::string real = volume + "/tokens.json";
  // Link creates the entry at the store's path in one of three ways. The relative target is
  // resolved from the folder holding the link, so "../volume/tokens.json" leads from Vesmer to the
  // volume folder beside it.
  struct TCase {
    const char* Name;
    std::function<void()> Link;
  } cases[] = {
      {"absolute link", [&] { ASSERT_EQ(::symlink(real.c_str(), Path().c_str()), 0); }},
      {"relative link", [&] { ASSERT_EQ(::symlink("../volume/tokens.json", Path().c_str()), 0); }},
      {"chain of links",
       [&] {
         const std::string middle = Tmp / "middle.json";
         std::filesystem::remove(middle);
         ASSERT_EQ(::symlink(real.c_str(), middle.c_str()), 0);
         ASSERT_EQ(::symlink(middle.c_str(), Path().c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Tmp / "Vesmer");
    ASSERT_TRUE(platform::MakeDirs(Tmp / "Vesmer"));
    test::WriteFile(real, R"({ "tokens" : { "A" : { "role" : "administrator" } } })");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    // Lies beside the real file and not beside the link, so it is found only if the store resolves
    // the link before looking for leftovers.
    const std::string leftover = volume + "/.tokens.json.vesmer-write.Ab12Cd";
    test::WriteFile(leftover, "{");
    c.Link();
    struct stat link {};
    // The link's inode is remembered to show later that saves did not replace the link with a
    // regular file.
    ASSERT_EQ(::lstat(Path().c_str(), &link), 0);

    TTokenStore store;
    TTokenInfo info;
    ASSERT_TRUE(store.FindToken("A", info));
    EXPECT_EQ(info.Role, "administrator");
    EXPECT_FALSE(std::filesystem::exists(leftover)) << "an interrupted write's file beside the linked file";
    const std::string token = store.CreateToken("worker", "till", kZeroDateTime);
    EXPECT_TRUE(store.RevokeToken("A"));

    struct stat after {};
    ASSERT_EQ(::lstat(Path().c_str(), &after), 0);
    EXPECT_TRUE(S_ISLNK(after.st_mode)) << "the link is kept";
    EXPECT_EQ(after.st_ino, link.st_ino);
    const std::string text = test::ReadFile(real);
    EXPECT_NE(text.find(token), std::string::npos) << text;
    // The quotes matter: a bare A may well occur among the hexadecimal digits of the remaining
    // token.
    EXPECT_EQ(text.find("\"A\""), std::string::npos) << text;
    struct stat file {};
    ASSERT_EQ(::stat(real.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    // Neither folder may hold a temporary file. The one for a save belongs in the real file's
    // folder, because a rename cannot cross from one volume to another.
    EXPECT_EQ(FolderEntries(volume), std::vector<std::string>{"tokens.json"});
    EXPECT_EQ(FolderEntries(Tmp / "Vesmer"), std::vector<std::string>{"tokens.json"});
    // Read again by a store of its own, through the link.
    TTokenStore again;
    EXPECT_TRUE(again.FindToken(token, info));
  }
}

// Stores of their own (as two processes would have) initialising at once:
// exactly one gives the first token and the file holds it; the others find
// the file in place, even those that looked before it was there.
TEST_F(TokenStoreTest, OfManyInitialisationsAtOnceExactlyOneGivesAToken) {
  constexpr int kStores = 8;
  // The outcome depends on thread timing, so the race is repeated ten times, each time with the
  // folder removed first.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(Tmp / "Vesmer");
    std::vector<std::unique_ptr<TTokenStore>> stores;
    for (int i = 0; i < kStores; ++i) stores.push_back(std::make_unique<TTokenStore>(Path()));
    std::vector<std::string> tokens(kStores);
    // 1 means a token was given, 0 refused and -1 an exception. Integers let threads write
    // neighbouring elements without a lock; a vector of bool packs its elements into shared words,
    // and such writes would race.
    std::vector<int> given(kStores, 0);
    // Works as a starting gate: each thread counts itself in and then yields until all eight have
    // arrived, so the calls begin as close together as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kStores) std::this_thread::yield();
        try {
          given[i] = stores[i]->InitialiseTokenDatabase(tokens[i]) ? 1 : 0;
        } catch (const std::exception&) {
          given[i] = -1;  // a write of one spoilt by another
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(given.begin(), given.end(), -1), 0);
    ASSERT_EQ(std::count(given.begin(), given.end(), 1), 1);
    const int winner = static_cast<int>(std::find(given.begin(), given.end(), 1) - given.begin());
    // The file must hold the token that was handed out. Otherwise the winner would own a token the
    // store does not know.
    EXPECT_EQ(FileTokens(Path()), std::vector<std::string>{tokens[winner]});
    for (int i = 0; i < kStores; ++i) {
      if (i != winner) {
        EXPECT_EQ(tokens[i], "");
      }
    }
    EXPECT_EQ(FolderEntries(Tmp / "Vesmer"), std::vector<std::string>{"tokens.json"});
  }
}

// A failed write reaches the caller with the text fit for a client, the
// log with the file's path.
TEST_F(TokenStoreTest, WriteErrorsNameNoPathButTheLogDoes) {
  TTokenStore store;
  store.CreateToken("worker", "kept", kZeroDateTime);
  const std::string expired = store.CreateToken("worker", "expired", At("2020-01-01"));
  // The store has its tokens in memory by now. A folder with something in it takes the file's
  // place, so the final rename of each save fails.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ASSERT_TRUE(platform::MakeDirs(Path()));
  test::WriteFile(Path() + "/inside", "x");
  const size_t logBefore = test::TestLogText().size();
  try {
    store.CreateToken("worker", "new", kZeroDateTime);
    ADD_FAILURE() << "no error";
  } catch (const TTokenStoreWriteError& e) {
    EXPECT_STREQ(e.what(), "Token store cannot be written");
    EXPECT_NE(e.Detail().find(Path()), std::string::npos) << e.Detail();
  }
  TTokenInfo info;
  // A look-up does not pass on a failure to save the removal. The caller just learns that the
  // token is not valid, and the failure goes to the log.
  EXPECT_FALSE(store.FindToken(expired, info));
  const std::string log = test::TestLogText().substr(logBefore);
  EXPECT_NE(log.find("[ERROR] Token store \"" + Path() + "\" cannot be written: rename: "), std::string::npos) << log;

  // Once the file can be written again, the expired token's removal is.
  std::filesystem::remove_all(Path());
  store.CreateToken("worker", "after", kZeroDateTime);
  // The expired token is still counted: its removal was undone when the write failed, so this save
  // writes it again, and the look-up below brings the number down to two.
  EXPECT_EQ(FileTokens(Path()).size(), 3u) << "kept, expired, after";
  EXPECT_FALSE(store.FindToken(expired, info));
  EXPECT_EQ(FileTokens(Path()).size(), 2u);
}

// ---- many threads ----

TEST_F(TokenStoreTest, ConcurrentCreationsAllReachTheFile) {
  TTokenStore store;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // Sized before the threads start, and each thread appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &store, &made, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string token = store.CreateToken("worker", "thread " + std::to_string(t), kZeroDateTime);
        // Once CreateToken has returned, the file holds the token: every later
        // save writes it too, and a reader sees only whole files.
        bool inFile = test::ReadFile(Path()).find("\"" + token + "\"") != std::string::npos;
        TTokenInfo info;
        // A failure is recorded as a marker instead of being skipped, so the total stays 8 * 25 =
        // 200 and the count of "lost" shows how many went wrong.
        made[t].push_back(inFile && store.FindToken(token, info) ? token : "lost");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (const auto& v : made) all.insert(all.end(), v.begin(), v.end());
  all = Sorted(all);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(std::count(all.begin(), all.end(), "lost"), 0);
  // Compares the number of distinct tokens with the total, so two threads given the same token
  // would be noticed.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(Sorted(FileTokens(Path())), all);
  TTokenStore restarted;
  EXPECT_EQ(Keys(restarted.ListTokens()), all);
}

TEST_F(TokenStoreTest, ConcurrentFirstLoadReadsTheFileOnce) {
  std::string content = "{ \"tokens\" : { ";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) content += ", ";
    // The entries have no expiry member and so do not expire; each look-up of T0 to T49 must
    // succeed.
    content += "\"T" + std::to_string(i) + "\" : { \"role\" : \"worker\" }";
  }
  WriteTokenFile(content + " } }");
  TTokenStore store;
  std::vector<std::thread> threads;
  // One counter per thread. Every counter must reach 50, so a thread that saw a partly filled
  // store during the first load would fall short.
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, &found, t] {
      for (int i = 0; i < 50; ++i) {
        TTokenInfo info;
        if (store.FindToken("T" + std::to_string(i), info)) ++found[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found, std::vector<int>(8, 50));
}

// ---- the process-wide store ----

TEST_F(TokenStoreTest, ModuleFunctionsShareOneStore) {
  // The shared store outlives single tests, so it may still hold tokens from another folder.
  // Resetting makes it start from this test's path.
  ResetTokenStoreForTests();
  EXPECT_FALSE(IsTokenDatabaseInitialised());
  std::string admin;
  ASSERT_TRUE(InitialiseTokenDatabase(admin));
  EXPECT_TRUE(IsTokenDatabaseInitialised());
  EnsureTokensLoaded();
  std::string worker = CreateToken("worker", "till", kZeroDateTime);
  TTokenInfo info;
  // The token was created through the free function and is looked up through the store object,
  // which shows that both work on the same one.
  ASSERT_TRUE(GlobalTokenStore().FindToken(worker, info));
  EXPECT_TRUE(FindToken(admin, info));
  EXPECT_EQ(info.Role, "administrator");
  EXPECT_EQ(Keys(ListTokens()), Sorted({admin, worker}));
  EXPECT_TRUE(RevokeToken(worker));

  ASSERT_EQ(::unlink(Path().c_str()), 0);
  // Deleting the file would not be enough, because a loaded store answers from memory. After the
  // reset it finds no file and is empty.
  ResetTokenStoreForTests();
  EXPECT_FALSE(IsTokenDatabaseInitialised());
  EXPECT_FALSE(FindToken(admin, info));
  EXPECT_TRUE(ListTokens().empty());
}

}  // namespace
}  // namespace vesmer::hardware

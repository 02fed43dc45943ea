#pragma once
// The access tokens of the hardware service: random texts that clients send
// in the "X-API-KEY" header, each with a role, a description, a creation time
// and an optional expiry. They are held in memory, read once from
// "tokens.json" and the whole file is written again after every change.
//
// The state lives in a TTokenStore; the service uses one process-wide
// instance through the free functions at the end of this header. Tests may
// make their own instances.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesmer::hardware {

// A moment in the token store, to the millisecond. Millisecond steps keep
// every date of the texts (years 1 to 9999) in range.
using TTokenTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The zero date of the date-time texts, 30 December 1899 at midnight, shown
// as "1899-12-30". As an expiry it means "never expires".
inline constexpr TTokenTime kZeroDateTime = TTokenTime::min();

// The current moment.
TTokenTime TokenTimeNow();

// "yyyy-mm-dd hh:nn:ss" in local time, or "yyyy-mm-dd" when the time is
// exactly midnight; kZeroDateTime (and a moment the calendar cannot show)
// gives "1899-12-30".
std::string FormatTokenDateTime(TTokenTime value);

// Reads a date-time text as local time: every "T" becomes a blank, then
// "yyyy-mm-dd", "yyyy-mm-dd hh:nn" or "yyyy-mm-dd hh:nn:ss", optionally with
// ".z" to ".zzz" milliseconds (month, day, hours, minutes and seconds of one
// or two digits; blanks around the text ignored). The zero date, with or
// without a midnight time, gives kZeroDateTime. Nothing for any other text,
// the empty one included.
std::optional<TTokenTime> ParseTokenDateTime(std::string_view text);

// One token's data.
struct TTokenInfo {
  std::string Role;                    // "administrator", "worker", "probationer"; the store takes any text
  TTokenTime Expires = kZeroDateTime;  // kZeroDateTime: never expires
  TTokenTime Created = kZeroDateTime;
  std::string Description;

  bool NeverExpires() const { return Expires == kZeroDateTime; }
  // True when the token has an expiry and `now` is later than it.
  bool ExpiredAt(TTokenTime now) const { return !NeverExpires() && now > Expires; }
};

// Tokens by token text; the key is compared exactly (letter case matters).
using TTokenMap = std::map<std::string, TTokenInfo>;

// The token file exists but cannot be read: it cannot be opened, is not
// JSON, or holds a token entry that is not an object (or a "role" or
// "description" that is an object or an array). Nothing is loaded; the next
// operation reads the file again. The message names the file and the fault.
class TTokenStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The token file (or its folder) cannot be written. The change that was
// being saved has been undone in memory, so memory and file still agree.
class TTokenStoreWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The full path of "tokens.json": in "<folder>/Vesmer/" for the first of
// $LOCALAPPDATA, $APPDATA and $ProgramData that is set and not empty, else
// in the executable's folder. Read from the environment at every call.
std::string GetTokenFilePath();

// A new token text: a random GUID, upper-case, without braces
// ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX").
std::string GenerateToken();

class TTokenStore {
 public:
  // A store whose file is GetTokenFilePath() at each use.
  TTokenStore() = default;
  // A store kept in the given file.
  explicit TTokenStore(std::string filePath);
  TTokenStore(const TTokenStore&) = delete;
  TTokenStore& operator=(const TTokenStore&) = delete;

  std::string FilePath() const;

  // Whether the token file exists. Takes no lock.
  bool IsTokenDatabaseInitialised() const;

  // Reads the file once (LoadTokens) unless that has been done. Every
  // operation below does this first. Throws TTokenStoreError.
  void EnsureTokensLoaded();

  // Creates the file with one token of role "administrator", description
  // "Initial administrator token", created now, never expiring; true and the
  // token. False and an empty token when the file exists already. Whatever
  // was in memory is replaced; the next operation reads the file again
  // unless the file had been read (or found missing) before.
  // Throws TTokenStoreWriteError (memory restored).
  bool InitialiseTokenDatabase(std::string& token);

  // Adds a token created now and returns its text. `expires` kZeroDateTime:
  // never. Throws TTokenStoreError, TTokenStoreWriteError (token not added).
  std::string CreateToken(const std::string& role, const std::string& description, TTokenTime expires);

  // Removes a token; false (and no write) when there is none of that text.
  // Throws TTokenStoreError, TTokenStoreWriteError (token kept).
  bool RevokeToken(const std::string& token);

  // The token's data when it exists and has not expired. An expired token is
  // removed and the file written (on a failed write it is kept in memory and
  // TTokenStoreWriteError is thrown). Throws TTokenStoreError.
  bool FindToken(const std::string& token, TTokenInfo& info);

  // A copy of every token that has not expired. Expired tokens stay in the
  // store until a look-up of them removes them. Throws TTokenStoreError.
  TTokenMap ListTokens();

  // Forgets everything in memory: the next operation reads the file again.
  void Reset();

 private:
  // Both with TokenLock held.
  void LoadTokens(const std::string& path);
  void SaveTokens(const std::string& path);
  // With TokenLock held: LoadTokens unless the file has been read.
  void LoadIfNeeded(const std::string& path);

  const std::string FFixedPath;  // empty: GetTokenFilePath()
  std::mutex TokenLock;          // guards TokenStore, the setting of TokensLoaded and the file
  TTokenMap TokenStore;
  std::atomic<bool> TokensLoaded{false};
};

// The process-wide store and the operations on it, as the service uses them.
TTokenStore& GlobalTokenStore();
bool IsTokenDatabaseInitialised();
void EnsureTokensLoaded();
bool InitialiseTokenDatabase(std::string& token);
std::string CreateToken(const std::string& role, const std::string& description, TTokenTime expires);
bool RevokeToken(const std::string& token);
bool FindToken(const std::string& token, TTokenInfo& info);
TTokenMap ListTokens();
// Empties the process-wide store so that it reads its file again.
void ResetTokenStoreForTests();

}  // namespace vesmer::hardware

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
#include <utility>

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

// The token file exists but cannot be read: it is not a regular file (a
// symbolic link is followed to the file it leads to; one that leads nowhere
// counts here), cannot be opened, is not JSON, or holds a token entry that
// is not an object (or a "role" or "description" that is an object or an
// array).
// Nothing is loaded; the next operation reads the file again. what() is
// "Token store cannot be read", fit for a client; the file and the fault are
// in Detail() and were logged at ERROR when it was thrown.
class TTokenStoreError : public std::runtime_error {
 public:
  explicit TTokenStoreError(std::string detail)
      : std::runtime_error("Token store cannot be read"), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

// The token file (or its folder) cannot be written. The change that was
// being saved has been undone in memory, so memory and file still agree.
// what() is "Token store cannot be written"; Detail() as above.
class TTokenStoreWriteError : public std::runtime_error {
 public:
  explicit TTokenStoreWriteError(std::string detail)
      : std::runtime_error("Token store cannot be written"), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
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

  // Whether anything is where the token file belongs: a file of any kind, a
  // folder or a symbolic link (dangling too); also when that cannot be told.
  // Takes no lock.
  bool IsTokenDatabaseInitialised() const;

  // Reads the file once (LoadTokens) unless that has been done, through
  // its symbolic link when it is one. Every operation below does this
  // first; every change then writes the file where it is (a linked store in
  // the folder of the file the link leads to, the link kept). Throws
  // TTokenStoreError. Temporary files that an interrupted write left beside
  // the file are removed, with a warning, before the read: regular files
  // named ".tokens.json.vesmer-write." and six letters and digits (beside
  // the linked file too). Nothing else is removed: copies an operator keeps
  // beside the store stay, whatever their names.
  void EnsureTokensLoaded();

  // Creates the file with one token of role "administrator", description
  // "Initial administrator token", created now, never expiring; true and the
  // token. False and an empty token when anything is where the file belongs
  // (IsTokenDatabaseInitialised), before or while it is written: nothing is
  // replaced. Whatever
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
  // removed and the file written; when the write fails the token stays in
  // memory, as in the file, and its next look-up tries the removal again
  // (it is not found either way). Throws TTokenStoreError.
  bool FindToken(const std::string& token, TTokenInfo& info);

  // A copy of every token that has not expired. Expired tokens stay in the
  // store until a look-up of them removes them. Throws TTokenStoreError.
  TTokenMap ListTokens();

  // Forgets everything in memory: the next operation reads the file again
  // (and sweeps its folder).
  void Reset();

 private:
  // All with TokenLock held.
  void LoadTokens(const std::string& path);
  // Once per file (a store read again after a failure does not list its
  // folder again): what an interrupted write left goes.
  void RemoveLeftovers(const std::string& path);
  // With `mayReplace` false, writes only where nothing is: false when
  // something is there.
  bool SaveTokens(const std::string& path, bool mayReplace = true);
  // With TokenLock held: LoadTokens unless the file has been read.
  void LoadIfNeeded(const std::string& path);

  const std::string FFixedPath;  // empty: GetTokenFilePath()
  std::mutex TokenLock;          // guards TokenStore, the setting of TokensLoaded and the file
  TTokenMap TokenStore;
  std::atomic<bool> TokensLoaded{false};
  std::string FSweptPath;  // the file whose folder RemoveLeftovers has swept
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

#pragma once
// The "database" section that the services with a Firebird database share:
// where the database is, as whom to connect, and the pause between attempts.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/inifile.h"

namespace vesmer::framework {

struct TDatabaseSection {
  static constexpr const char* kDefaultDsn = "localhost:vesmer";
  static constexpr const char* kDefaultUser = "SYSDBA";
  // The product's installations are set up with this password; it is only the
  // default of the setting and is never shown or logged.
  static constexpr const char* kDefaultPassword = "pondcrest";
  static constexpr int32_t kDefaultRetryInterval = 10;

  std::string Dsn = kDefaultDsn;
  std::string User = kDefaultUser;
  std::string Password = kDefaultPassword;
  int32_t RetryInterval = kDefaultRetryInterval;

  void SetDatabaseDefaults() { *this = TDatabaseSection(); }
  // Absent keys (and a retry interval that is no whole number) keep their defaults.
  void LoadDatabaseSection(const TIniFile& ini) {
    Dsn = ini.ReadString("database", "dsn", kDefaultDsn);
    User = ini.ReadString("database", "user", kDefaultUser);
    Password = ini.ReadString("database", "password", kDefaultPassword);
    RetryInterval = ini.ReadInteger("database", "retryinterval", kDefaultRetryInterval);
  }
  void SaveDatabaseSection(TIniFile& ini) const {
    ini.WriteString("database", "dsn", Dsn);
    ini.WriteString("database", "user", User);
    ini.WriteString("database", "password", Password);
    ini.WriteInteger("database", "retryinterval", RetryInterval);
  }
  // "dsn", "user" and "retryinterval"; never the password.
  nlohmann::ordered_json DatabaseJSON() const {
    nlohmann::ordered_json db;
    db["dsn"] = Dsn;
    db["user"] = User;
    db["retryinterval"] = RetryInterval;
    return db;
  }
};

}  // namespace vesmer::framework

/*
 * Builds the engine's settings from the application configuration: the sender's login and two
 * timings are copied, and the remaining fields keep their in-class defaults.
 */
#include "sync/syncsettings.h"

#include "sync/vessynconfig.h"

namespace vesmer::sync {

TSyncSettings TSyncSettings::FromConfig() {
  const TVessynConfig& config = AppConfig();
  TSyncSettings s;
  s.Dsn = config.Dsn;
  s.User = config.User;
  s.Password = config.Password;
  s.RetryInterval = config.RetryInterval;
  s.IdleTimeout = config.IdleTimeout;
  return s;
}

}  // namespace vesmer::sync

/*
 * Checks the key a request carries against the configured one. Role and reason are emptied first,
 * and the role is filled in only after every check has passed.
 */
#include "framework/apikey.h"

namespace vesmer::framework {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length difference is noted first because missing bytes count as 0 below: a key with an
  // extra zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool CheckApiKey(const THttpRequest& request, const std::string& configuredKey, std::string& role,
                 std::string& reason) {
  role.clear();
  reason.clear();
  std::string key = request.GetHeader("X-API-KEY");
  if (key.empty()) {
    reason = "API token required";
    return false;
  }
  if (configuredKey.empty()) {
    reason = "API key is not set";
    return false;
  }
  if (!ConstantTimeEquals(key, configuredKey)) {
    reason = "API key does not match";
    return false;
  }
  role = "administrator";
  return true;
}

}  // namespace vesmer::framework

#include "fb/fberror.h"

#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "fb/fbdatabase.h"
#include "fb/fbinternal.h"
#include "platform/encoding.h"

namespace vesmer::fb {

TFbError::TFbError(const std::string& message) : std::runtime_error(message) {}

TFbError::TFbError(const std::string& message, std::vector<intptr_t> codes, int sqlCode, std::string sqlState)
    : std::runtime_error(message), FCodes(std::move(codes)), FSqlCode(sqlCode), FSqlState(std::move(sqlState)) {}

bool TFbError::HasCode(intptr_t code) const { return std::find(FCodes.begin(), FCodes.end(), code) != FCodes.end(); }

namespace {

bool HasAny(const TFbError& e, std::initializer_list<intptr_t> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](intptr_t c) { return e.HasCode(c); });
}

}  // namespace

bool TFbError::IsConnectionLost() const {
  // Firebird 3 reports a killed attachment (DELETE FROM MON$ATTACHMENTS) and a
  // shut-down database as isc_att_shutdown / isc_shutdown; the network
  // failures come from the client library.
  return HasAny(*this, {isc_network_error, isc_net_read_err, isc_net_write_err, isc_lost_db_connection, isc_conn_lost,
                        isc_shutdown, isc_att_shutdown, isc_shutinprog, isc_net_server_shutdown, isc_bad_db_handle});
}

bool TFbError::IsLockConflict() const {
  return HasAny(*this, {isc_lock_conflict, isc_deadlock, isc_update_conflict, isc_lock_timeout});
}

bool TFbError::IsUniqueViolation() const { return HasAny(*this, {isc_unique_key_violation, isc_no_dup}); }

bool TFbError::IsForeignKeyViolation() const { return HasCode(isc_foreign_key); }

bool TFbError::IsCancelled() const { return HasCode(isc_cancelled); }

bool TFbError::IsMultipleRows() const { return HasCode(isc_sing_select_err); }

bool TFbError::IsHandleStale() const {
  // "Attempt to reopen an open cursor" where every cursor was closed: the
  // Firebird 3 client has been seen to answer so to the first open of a
  // statement prepared just after a prepare on the same attachment failed.
  // The statement's handle is out of step, not the work.
  return HasAny(*this, {isc_bad_trans_handle, isc_tra_state, isc_trans_invalid, isc_bad_req_handle,
                        isc_bad_stmt_handle, isc_dsql_stmt_handle, isc_dsql_cursor_open_err});
}

namespace detail {

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() {
  static Firebird::IUtil* util = Master()->getUtilInterface();
  return util;
}

TFbError MakeError(Firebird::IStatus* status, const std::string* encoding) {
  const intptr_t* vector = status->getErrors();
  std::vector<intptr_t> codes;
  std::string sqlState;
  for (const intptr_t* p = vector; *p != isc_arg_end;) {
    intptr_t kind = *p++;
    switch (kind) {
      case isc_arg_gds:
        codes.push_back(*p++);
        break;
      case isc_arg_cstring:
        p += 2;
        break;
      case isc_arg_sql_state:
        sqlState = reinterpret_cast<const char*>(*p++);
        break;
      default:
        ++p;
        break;
    }
  }
  int sqlCode = codes.empty() ? 0 : static_cast<int>(isc_sqlcode(vector));
  if (sqlState.empty() && !codes.empty()) {
    char buf[8] = {};
    fb_sqlstate(buf, vector);
    sqlState = buf;
  }
  char text[2048];
  Util()->formatStatus(text, sizeof text, status);
  std::string message = text;
  if (message.empty()) message = "Firebird error";
  // The server writes names and values into its messages in the
  // connection's character set.
  std::string converted;
  if (encoding != nullptr && !encoding->empty() &&
      platform::ConvertEncoding(message, "UTF-8", encoding->c_str(), converted, true))
    message = std::move(converted);
  return TFbError(message, std::move(codes), sqlCode, std::move(sqlState));
}

namespace {
thread_local std::atomic<int64_t>* tProgress = nullptr;
}  // namespace

void NoteProgress() noexcept {
  if (tProgress != nullptr)
    tProgress->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void TStatusWrapper::checkException(TStatusWrapper* wrapper) {
  if (wrapper->dirty && (wrapper->getState() & Firebird::IStatus::STATE_ERRORS) != 0) throw MakeError(wrapper->status, wrapper->FEncoding);
  NoteProgress();
}

}  // namespace detail

TFbProgress::TFbProgress(std::atomic<int64_t>& stamp) : FOuter(detail::tProgress) { detail::tProgress = &stamp; }

TFbProgress::~TFbProgress() { detail::tProgress = FOuter; }

}  // namespace vesmer::fb

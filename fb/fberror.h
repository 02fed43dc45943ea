#pragma once
// The one exception type of the Firebird access layer: the server's error
// vector (its gds codes), the SQLCODE and SQLSTATE when Firebird gives them,
// and the formatted message as what().

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesmer::fb {

class TFbError : public std::runtime_error {
 public:
  // An error raised by this layer itself (a parameter without a value, a
  // column read as the wrong kind): no Firebird codes.
  explicit TFbError(const std::string& message);
  // An error reported by Firebird: `codes` are the gds codes of the error
  // vector in order (the isc_arg_gds entries), `sqlCode` 0 and `sqlState`
  // empty when the vector does not give them.
  TFbError(const std::string& message, std::vector<intptr_t> codes, int sqlCode, std::string sqlState);

  const std::vector<intptr_t>& Codes() const { return FCodes; }
  int SqlCode() const { return FSqlCode; }
  const std::string& SqlState() const { return FSqlState; }
  // True when the error vector holds the gds code.
  bool HasCode(intptr_t code) const;

  // The connection to the server is gone (network failure, the server or the
  // database shut down, the attachment killed, and afterwards the client
  // library's "invalid database handle"): the attachment is unusable.
  bool IsConnectionLost() const;
  // Lock conflict, deadlock, update conflict or lock timeout: the same work
  // may succeed in a new transaction.
  bool IsLockConflict() const;
  // A unique or primary key already holds the value.
  bool IsUniqueViolation() const;
  // A foreign key has no parent row, or a parent row still has children.
  bool IsForeignKeyViolation() const;
  // The statement was cancelled (TFbAttachment::Cancel).
  bool IsCancelled() const;
  // The transaction or the prepared statement is no longer valid while the
  // attachment still is (the server ended the transaction, or dropped the
  // statement's handle): the same work may succeed in a new transaction with
  // the statement prepared anew.
  bool IsHandleStale() const;
  // A statement that gives at most one row (a singleton SELECT, a RETURNING
  // clause) met more than one.
  bool IsMultipleRows() const;

 private:
  std::vector<intptr_t> FCodes;
  int FSqlCode = 0;
  std::string FSqlState;
};

}  // namespace vesmer::fb

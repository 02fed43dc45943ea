// The goods history check: the M_TOVAR rows of one item on the sending
// database against those on each receiver, compared by edit distance.
#include "sync/commoditycheck.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "fb/fberror.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

using json = nlohmann::ordered_json;
using framework::TDatabaseUnavailable;

namespace {

const char* const kHistorySql =
    "select tovar_id, tovar_code, cast(date_op as char(10)) as date_op, amount, pos_id, doc_id, doc_type, "
    "snd_storage, rcv_storage from m_tovar where tovar_id = :ID order by date_op, id";

// One row of a history as the comparison sees it.
struct TRowText {
  std::string Text;
  size_t Hash = 0;
};

// A row as the comparison keeps it: its text alone (a row object costs
// several times its text).
TRowText RowText(const json& row) {
  TRowText t;
  t.Text = HistoryRowText(row);
  t.Hash = std::hash<std::string_view>()(t.Text);
  return t;
}

std::vector<TRowText> RowTexts(const json& rows) {
  std::vector<TRowText> out;
  out.reserve(rows.size());
  for (const json& row : rows) out.push_back(RowText(row));
  return out;
}

// Printable ASCII without '"' and '\\': JSON text as it stands.
bool PlainText(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool SameRow(const TRowText& a, const TRowText& b) { return a.Hash == b.Hash && a.Text == b.Text; }

// Per cell of the distance table, the two facts the walk back reads:
// D[i-1][j] + 1 == D[i][j] and D[i][j-1] + 1 == D[i][j]. Four cells a byte.
class TStepBits {
 public:
  static constexpr uint8_t kFromAbove = 1;  // a delete leads here
  static constexpr uint8_t kFromLeft = 2;   // an insert leads here

  explicit TStepBits(size_t cells) : FBytes((cells + 3) / 4, 0) {}
  void Set(size_t cell, uint8_t bits) {
    FBytes[cell / 4] = static_cast<uint8_t>(FBytes[cell / 4] | (bits << (2 * (cell % 4))));
  }
  uint8_t Get(size_t cell) const { return static_cast<uint8_t>((FBytes[cell / 4] >> (2 * (cell % 4))) & 3); }

 private:
  std::vector<uint8_t> FBytes;
};

void DetachQuietly(fb::TFbAttachment& database) noexcept {
  try {
    database.Detach();
  } catch (...) {
  }
}

// Refuses histories whose comparison would take too much memory, before
// anything of their size is made.
void CheckHistorySizes(size_t n, size_t m) {
  if (n > kMaxHistoryRows || m > kMaxHistoryRows ||
      static_cast<uint64_t>(n + 1) * static_cast<uint64_t>(m + 1) > kMaxHistoryCells) {
    char message[128];
    std::snprintf(message, sizeof message, "History too long to compare: %d and %d rows", static_cast<int>(n),
                  static_cast<int>(m));
    throw std::runtime_error(message);
  }
}

// The distance of LevenshteinDistance on row texts.
//
// Rows equal at the start of both lists are passed over: the distances of
// the rest of the table are those of the lists without them, and the walk
// back, once it reaches them, only matches them (their cells hold 0). The
// walk's choices elsewhere are those of the full table.
int32_t RowDistance(const std::vector<TRowText>& sender, const std::vector<TRowText>& receiver,
                    std::string& operations) {
  size_t prefix = 0;
  while (prefix < sender.size() && prefix < receiver.size() && SameRow(sender[prefix], receiver[prefix])) ++prefix;
  const TRowText* a = sender.data() + prefix;
  const TRowText* b = receiver.data() + prefix;
  const size_t n = sender.size() - prefix;
  const size_t m = receiver.size() - prefix;
  const size_t width = m + 1;

  // Distances two rows at a time; of each cell only the steps that lead to it.
  TStepBits steps((n + 1) * width);
  std::vector<int32_t> above(width);
  std::vector<int32_t> current(width);
  for (size_t j = 0; j < width; ++j) {
    above[j] = static_cast<int32_t>(j);
    if (j > 0) steps.Set(j, TStepBits::kFromLeft);
  }
  for (size_t i = 1; i <= n; ++i) {
    current[0] = static_cast<int32_t>(i);
    steps.Set(i * width, TStepBits::kFromAbove);
    const TRowText& row = a[i - 1];
    for (size_t j = 1; j <= m; ++j) {
      const int32_t cost = SameRow(row, b[j - 1]) ? 0 : 1;
      const int32_t fromAbove = above[j] + 1;
      const int32_t fromLeft = current[j - 1] + 1;
      const int32_t d = std::min({fromAbove, fromLeft, above[j - 1] + cost});
      current[j] = d;
      const uint8_t bits = static_cast<uint8_t>((fromAbove == d ? TStepBits::kFromAbove : 0) |
                                                (fromLeft == d ? TStepBits::kFromLeft : 0));
      if (bits != 0) steps.Set(i * width + j, bits);
    }
    std::swap(above, current);
  }
  const int32_t distance = above[m];

  // Back from the far corner: a delete first, then an insert, else the
  // diagonal (a replace when the rows differ).
  std::vector<std::string> found;
  size_t i = n;
  size_t j = m;
  while (i > 0 || j > 0) {
    const uint8_t bits = steps.Get(i * width + j);
    if (i > 0 && (bits & TStepBits::kFromAbove) != 0) {
      found.push_back("delete " + a[i - 1].Text);
      --i;
    } else if (j > 0 && (bits & TStepBits::kFromLeft) != 0) {
      found.push_back("insert " + b[j - 1].Text);
      --j;
    } else {
      if (!SameRow(a[i - 1], b[j - 1])) found.push_back("replace " + a[i - 1].Text + " -> " + b[j - 1].Text);
      --i;
      --j;
    }
  }
  operations.clear();
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!operations.empty()) operations += "; ";
    operations += *it;
  }
  return distance;
}

}  // namespace

std::string HistoryRowText(const json& row) {
  if (!row.is_object() || row.empty()) return framework::JsonSpaced(row);
  std::string out = "{ ";
  bool first = true;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const json& value = it.value();
    if (!PlainText(it.key())) return framework::JsonSpaced(row);
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += it.key();
    out += "\" : ";
    if (value.is_string() && PlainText(value.get_ref<const std::string&>())) {
      out += '"';
      out += value.get_ref<const std::string&>();
      out += '"';
    } else if (value.is_number_integer()) {
      // Signed and unsigned alike: the digits the serializer writes.
      out += value.is_number_unsigned() ? std::to_string(value.get<uint64_t>()) : std::to_string(value.get<int64_t>());
    } else if (value.is_object() || value.is_array()) {
      return framework::JsonSpaced(row);
    } else {
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  out += " }";
  return out;
}

std::string FormatAmount(double value) {
  char buffer[64];
  if (!std::isfinite(value)) {
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
  }
  if (value == 0) return {};
  // The shortest decimal form: digits d1 d2 ... dk and the position of the
  // point after `point` of them (negative: zeros come first).
  auto r = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(r.ptr - buffer));
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exponentText = text.substr(e + 1);
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  int point = exponent + 1;

  // Three decimals kept, the rest rounded half away from zero.
  const int keep = point + 3;
  if (keep < 0) return {};
  if (static_cast<size_t>(keep) < digits.size()) {
    const bool up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
    if (up) {
      int at = keep - 1;
      while (at >= 0 && digits[static_cast<size_t>(at)] == '9') digits[static_cast<size_t>(at--)] = '0';
      if (at >= 0) {
        ++digits[static_cast<size_t>(at)];
      } else {
        digits.insert(digits.begin(), '1');
        ++point;
      }
    }
  }

  std::string whole;
  std::string fraction;
  if (point <= 0) {
    fraction.assign(static_cast<size_t>(-point), '0');
    fraction += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    whole = digits;
    whole.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<size_t>(point));
    fraction = digits.substr(static_cast<size_t>(point));
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (whole.find_first_not_of('0') == std::string::npos) whole.clear();
  if (whole.empty() && fraction.empty()) return {};
  std::string out = value < 0 ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

namespace {

// Reads the item's rows on an open transaction, passing each row object to
// `sink` in order.
template <class TSink>
void ReadHistory(fb::TFbAttachment& database, fb::TFbTransaction& tr, int32_t id, TSink&& sink) {
  fb::TFbStatement st = database.Prepare(tr, kHistorySql);
  st.Set("ID", id);
  fb::TFbResultSet rs = st.Open(tr);
  while (rs.Next()) {
    const fb::TFbRow& row = rs.Row();
    json item;
    item["tovar_id"] = row[0].AsInt64();
    item["tovar_code"] = row[1].AsText();
    item["date_op"] = row[2].AsText();
    item["amount"] = FormatAmount(row[3].AsDouble());
    item["pos_id"] = row[4].AsInt64();
    item["doc_id"] = row[5].AsInt64();
    item["doc_type"] = row[6].AsText();
    item["snd_storage"] = row[7].AsText();
    item["rcv_storage"] = row[8].AsText();
    sink(std::move(item));
  }
  rs.Close();
}

// The item's rows, counted no further than one past the longest history the
// check compares.
size_t CountHistory(fb::TFbAttachment& database, fb::TFbTransaction& tr, int32_t id) {
  fb::TFbStatement st = database.Prepare(
      tr, "select count(*) from (select first " + std::to_string(kMaxHistoryRows + 1) +
              " 1 as one from m_tovar where tovar_id = :ID)");
  st.Set("ID", id);
  return static_cast<size_t>(st.ExecuteReturning(tr)[0].AsInt64());
}

// A read-only snapshot: the count and the rows it reads agree.
fb::TFbTransactionOptions Snapshot() { return {fb::TFbIsolation::Snapshot, true, true, 0}; }

std::string Seconds(std::chrono::milliseconds ms) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ms).count()) + " s";
}

// A turn at a gate, or 503 (none without a gate).
std::unique_ptr<framework::TGatePass> TakeTurn(framework::TResourceGate* gate, std::chrono::milliseconds wait) {
  if (gate == nullptr) return nullptr;
  auto pass = std::make_unique<framework::TGatePass>(*gate, wait);
  if (!*pass) throw TDatabaseUnavailable(gate->RefusalText(pass->Why(), wait));
  return pass;
}

// One side of the check: counts, refuses a history too long, then reads, in
// one snapshot, each query watched. `side` names it in the refusal.
std::vector<TRowText> CheckedHistory(fb::TFbAttachment& database, int32_t id, const TCheckOptions& options, const std::string& side,
                    const std::string& what, size_t* otherSide = nullptr) {
  TCheckCalls::TDeadline deadline(options.Calls, database.CancelHandle(), options.QueryLimit);
  auto watched = [&](auto&& call) {
    deadline.Rearm();
    try {
      return call();
    } catch (...) {
      if (deadline.Stopped()) throw TDatabaseUnavailable(what + " is stopping");
      if (deadline.Expired())
        throw TDatabaseUnavailable(what + " did not answer within " + Seconds(options.QueryLimit));
      throw;
    }
  };
  if (options.Calls != nullptr && options.Calls->Cancelled()) throw TDatabaseUnavailable(what + " is stopping");
  fb::TFbTransaction tr;
  try {
    tr = watched([&] { return database.StartTransaction(Snapshot()); });
    const size_t rows = watched([&] { return CountHistory(database, tr, id); });
    if (rows > kMaxHistoryRows)
      throw std::runtime_error("History too long to compare: more than " + std::to_string(kMaxHistoryRows) +
                               " rows " + side);
    if (otherSide != nullptr) CheckHistorySizes(*otherSide, rows);
    std::vector<TRowText> history;
    history.reserve(rows);
    watched([&] {
      ReadHistory(database, tr, id, [&](json&& row) { history.push_back(RowText(row)); });
      return 0;
    });
    watched([&] {
      tr.Commit();
      return 0;
    });
    return history;
  } catch (...) {
    try {
      tr.RollbackIfActive();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

// --- TCheckCalls ---

void TCheckCalls::CancelAll() {
  std::lock_guard<std::mutex> lock(FLock);
  FCancelled = true;
  for (TDeadline* d : FRunning) d->Fire();
}

void TCheckCalls::Reopen() {
  std::lock_guard<std::mutex> lock(FLock);
  FCancelled = false;
}

bool TCheckCalls::Cancelled() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCancelled;
}

TCheckCalls::TDeadline::TDeadline(TCheckCalls* calls, fb::TFbCancelHandle handle, std::chrono::milliseconds limit)
    : FCalls(calls), FHandle(std::move(handle)), FLimit(limit), FUntil(std::chrono::steady_clock::now() + limit) {
  if (FCalls != nullptr) {
    std::lock_guard<std::mutex> lock(FCalls->FLock);
    FCalls->FRunning.push_back(this);
    if (FCalls->FCancelled) Fire();
  }
  FThread = std::thread([this] { Watch(); });
}

void TCheckCalls::TDeadline::Rearm() {
  // Only ever later: the watcher wakes at the earlier time and waits on.
  std::lock_guard<std::mutex> lock(FLock);
  FUntil = std::chrono::steady_clock::now() + FLimit;
}

TCheckCalls::TDeadline::~TDeadline() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FDone = true;
  }
  FCond.notify_all();
  FThread.join();
  if (FCalls != nullptr) {
    std::lock_guard<std::mutex> lock(FCalls->FLock);
    auto& running = FCalls->FRunning;
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
  }
}

void TCheckCalls::TDeadline::Watch() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FDone && !FStopped) {
    if (std::chrono::steady_clock::now() < FUntil) {
      FCond.wait_until(lock, FUntil);
      continue;
    }
    FExpired = true;
    lock.unlock();
    // The client's side of the connection is closed: a call that waits on a
    // silent server returns at once.
    FHandle.Cancel(true);
    return;
  }
}

void TCheckCalls::TDeadline::Fire() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FDone || FStopped || FExpired) return;
    FStopped = true;
  }
  FHandle.Cancel(true);
  FCond.notify_all();
}

bool TCheckCalls::TDeadline::Expired() {
  std::lock_guard<std::mutex> lock(FLock);
  return FExpired;
}

bool TCheckCalls::TDeadline::Stopped() {
  std::lock_guard<std::mutex> lock(FLock);
  return FStopped;
}

// --- the check ---

json TDBWorkerThread::GetCommodityHistory(fb::TFbAttachment& database, int32_t id) {
  fb::TFbTransaction tr;
  try {
    tr = database.StartTransaction(Snapshot());
    json rows = json::array();
    ReadHistory(database, tr, id, [&](json&& row) { rows.push_back(std::move(row)); });
    tr.Commit();
    return rows;
  } catch (...) {
    tr.RollbackIfActive();
    throw;
  }
}

int32_t TDBWorkerThread::LevenshteinDistance(const json& sender, const json& receiver, std::string& operations) {
  CheckHistorySizes(sender.size(), receiver.size());
  return RowDistance(RowTexts(sender), RowTexts(receiver), operations);
}

std::string TDBWorkerThread::CheckCommodity(int32_t id) { return sync::CheckCommodity(*this, id, TCheckOptions()); }

std::string CheckCommodity(TDBWorkerThread& worker, int32_t id, const TCheckOptions& options) {
  using framework::llDebug;
  using framework::Logger;
  using std::chrono::steady_clock;
  std::vector<TRowText> senderRows;
  worker.UseSender(options.SenderGate, options.TurnWait, [&](fb::TFbAttachment& sender) {
    senderRows = CheckedHistory(sender, id, options, "on the sender", "The sender database");
  });
  size_t senderLength = senderRows.size();
  json answer;
  answer["status"] = "ok";
  answer["sender_length"] = std::to_string(senderLength);
  answer["receivers"] = json::array();
  const TDBReceiverList receivers = worker.Receivers();
  auto turn = receivers.empty() ? nullptr : TakeTurn(options.ReceiverGate, options.TurnWait);
  for (const TDBReceiver& receiver : receivers) {
    const std::string what = "The receiver database " + receiver.DbName;
    if (options.Calls != nullptr && options.Calls->Cancelled()) throw TDatabaseUnavailable(what + " is stopping");
    std::vector<TRowText> history;
    {
      fb::TFbConnectParams params = worker.Settings().ConnectParams(receiver.DbName, receiver.DbUser, receiver.DbPass);
      params.ConnectTimeout = options.ConnectSeconds;
      fb::TFbAttachment database;
      const auto connectStart = steady_clock::now();
      try {
        database = fb::TFbAttachment::Connect(params);
      } catch (const fb::TFbError&) {
        // A receiver that refuses is a failure of the check; one that did
        // not answer within the connect time is out of reach.
        if (params.ConnectTimeout > 0 && steady_clock::now() - connectStart >=
                                             std::chrono::seconds(params.ConnectTimeout) - std::chrono::milliseconds(500))
          throw TDatabaseUnavailable(what + " did not answer within " + std::to_string(params.ConnectTimeout) + " s");
        throw;
      }
      if (options.AfterConnect) options.AfterConnect(receiver.DbName);
      try {
        history = CheckedHistory(database, id, options, "on " + receiver.DbName, what, &senderLength);
      } catch (...) {
        DetachQuietly(database);
        throw;
      }
      DetachQuietly(database);
    }
    Logger().LogFmt(llDebug, "Received data from %s", receiver.DbName.c_str());
    std::string operations;
    const int32_t distance = RowDistance(senderRows, history, operations);
    Logger().LogFmt(llDebug, "Calculated Levenstein distance is %d", static_cast<int>(distance));
    json item;
    item["receiver_name"] = receiver.DbName;
    item["length"] = std::to_string(history.size());
    item["distance"] = std::to_string(distance);
    item["operations"] = std::move(operations);
    answer["receivers"].push_back(std::move(item));
  }
  Logger().Log(llDebug, "Processed all receivers");
  return framework::JsonSpaced(answer);
}

}  // namespace vesmer::sync

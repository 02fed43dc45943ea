// Replication set-up: the tables the sending database logs, listed once in
// RPL_TABLES, and their logging triggers installed by RPL_INSTALL.
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "framework/basethreadapi.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

namespace {

struct TLoggedTable {
  const char* Name;
  int32_t IsDocHeader;  // 1: its lines table <name>BODY is logged with it
};

// Listed in this order.
const TLoggedTable kLoggedTables[] = {
    {"cr_group_tags", 0}, {"cr_tovar_tags", 0}, {"c_docum", 0}, {"c_eanserial", 0},
    {"c_grouptovar", 0}, {"inc_delivery", 1}, {"inc_order", 1}, {"inc_price", 0},
    {"inc_return", 1}, {"int_move", 1}, {"int_off", 1}, {"int_revision", 1},
    {"m_money", 0}, {"out_bill", 1}, {"out_check", 1}, {"out_delivery", 1},
    {"out_order", 1}, {"out_return", 1}, {"r_banks", 0}, {"r_cachedesks", 0},
    {"r_contragents", 0}, {"r_contragents_subtypes", 0}, {"r_currencies", 0}, {"r_currency_courses", 0},
    {"r_groups", 0}, {"r_prices", 0}, {"r_storages", 0}, {"r_tovar", 0},
    {"r_workers", 0}, {"s_cash", 0}, {"s_discounts", 0}, {"s_netmarket", 0},
    {"s_selections", 0}, {"s_tovarcredyt", 0}, {"tag_names", 0}, {"tag_values", 0},
};

const char* const kAlreadyInitialized = R"({"status": "warning", "message": "Replication is already initialized"})";
const char* const kInitialized = R"({"status":"ok", "message":"Replication initialised"})";

// A C++ type name without its namespaces ("std::runtime_error" -> "runtime_error").
std::string ShortTypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int state = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &state),
                                                        &std::free);
  std::string name = (state == 0 && demangled) ? std::string(demangled.get()) : std::string(type->name());
  // Namespaces end before the template arguments, if any.
  const size_t args = name.find('<');
  const size_t colons = name.rfind("::", args);
  if (colons != std::string::npos && (args == std::string::npos || colons < args)) name.erase(0, colons + 2);
  return name;
}

// The failure's class name (TFbError for the database's) and message.
void DescribeFailure(std::exception_ptr failure, std::string& className, std::string& message) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const fb::TFbError& e) {
      className = "TFbError";
      message = e.what();
    } catch (const std::exception& e) {
      className = ShortTypeName(&typeid(e));
      message = e.what();
    } catch (...) {
      className = ShortTypeName(abi::__cxa_current_exception_type());
    }
  } catch (...) {
    // Out of memory while describing it: what was gathered stays.
  }
}

}  // namespace

void TDBWorkerThread::InitializeReplication(std::string& body, int& status, framework::TResourceGate* gate,
                                            std::chrono::milliseconds wait) {
  std::string failureClass;
  std::string failureMessage;
  bool unavailable = false;
  try {
    {
      std::lock_guard<std::mutex> cutLock(FSetUpCutLock);
      if (FSetUpCut) throw framework::TDatabaseUnavailable("The sender database is stopping");
    }
    bool listed = false;
    UseSender(gate, wait, [&](fb::TFbAttachment& db) {
      {
        // Marked as running before this look: a stop's cut after it sees the
        // call, and one before it (while this waited its turn) is done here.
        std::lock_guard<std::mutex> cutLock(FSetUpCutLock);
        if (FSetUpCut) Sender().Cut();
      }
      fb::TFbTransaction tr;
      try {
        tr = db.StartTransaction();
        listed = db.Prepare(tr, "SELECT count(*) from RPL_TABLES").ExecuteReturning(tr)[0].AsInt64() > 0;
        if (listed) {
          tr.Commit();
          return;
        }
        // The rows and the install commit together: a failing install leaves
        // RPL_TABLES empty, and the next call installs again.
        fb::TFbStatement insert =
            db.Prepare(tr, "INSERT INTO RPL_TABLES(  TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES (  :P1, 1, :P2)");
        for (const TLoggedTable& table : kLoggedTables) {
          insert.Set("P1", std::string(table.Name));
          insert.Set("P2", table.IsDocHeader);
          insert.Execute(tr);
        }
        db.ExecuteImmediate(tr, "EXECUTE PROCEDURE RPL_INSTALL");
        tr.Commit();
      } catch (...) {
        tr.RollbackIfActive();
        throw;
      }
    });
    status = 201;
    body = listed ? kAlreadyInitialized : kInitialized;
    return;
  } catch (const framework::TDatabaseUnavailable& e) {
    // The sender is not to be had now (see UseSender): 503, the reason alone.
    unavailable = true;
    DescribeFailure(std::current_exception(), failureClass, failureMessage);
    try {
      failureMessage = e.Reason();
    } catch (...) {
    }
  } catch (...) {
    DescribeFailure(std::current_exception(), failureClass, failureMessage);
  }
  // A refusal (the sender not to be had) may come in a flood: its line is
  // written at most once a second per reason, with the count left out.
  std::string line = framework::FormatText("Error on replication init. %s: %s", failureClass.c_str(),
                                           failureMessage.c_str());
  if (unavailable) {
    framework::RefusalLines().Log(framework::llError, line, framework::TRepeatedLines::kOtherCauses);
  } else {
    framework::Logger().Log(framework::llError, line);
  }
  status = unavailable ? 503 : 500;
  try {
    body = "{\"status\":\"error\",\"message\":\"" +
           (unavailable ? std::string() : framework::JsonEscape(failureClass) + " - ") +
           framework::JsonEscape(failureMessage) + "\"}";
  } catch (...) {
    body = R"({"status":"error","message":"out of memory"})";
  }
}

void TDBWorkerThread::CutSetUp() {
  {
    std::lock_guard<std::mutex> lock(FSetUpCutLock);
    FSetUpCut = true;
  }
  FSender.Cut();
}

}  // namespace vesmer::sync

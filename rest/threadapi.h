#pragma once
// The REST service's HTTP API thread: the base routes, then the reference
// books, documents, stock report and imports.

#include <optional>
#include <string>
#include <vector>

#include "framework/apikey.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

class THttpServerThread : public framework::TApiKeyApiThread<TDBWorkerThread> {
 public:
  THttpServerThread(TDBWorkerThread* dbWorker, framework::TSharedAppContext* context);

  // One reference book: its route path, table, schemas, the keys its create
  // requires, and its database operations.
  struct TBook {
    const char* Path;
    const char* Table;
    std::vector<std::string> Required;
    std::string (TDBWorkerThread::*List)(int32_t, int32_t);
    std::optional<nlohmann::ordered_json> (TDBWorkerThread::*Get)(int32_t);
    std::string (TDBWorkerThread::*Create)(const nlohmann::ordered_json&);
    bool (TDBWorkerThread::*Update)(int32_t, const nlohmann::ordered_json&);
    bool (TDBWorkerThread::*Delete)(int32_t);
  };
  static const TBook kContragents, kCategories, kGoods, kUnits, kWarehouses, kWorkers;

  // The body as a JSON object; nothing for an empty body or a value that is
  // not an object. Throws TPayloadError for text that is not JSON or nests
  // deeper than framework::kJsonMaxDepth levels, and framework::TMemoryBusy
  // when the request memory has no room for its values.
  static std::optional<nlohmann::ordered_json> ParseJsonBody(const framework::THttpRequest& request);

 protected:
  void BuildStatus(nlohmann::ordered_json& status) override;
  void RegisterSchemas(nlohmann::ordered_json& schemas) override;
  void RegisterRoutes() override;

#define VESMER_HANDLER(name)                                                                                    \
  void name(const std::vector<std::string>& params, const std::string& role, const framework::THttpRequest& req, \
            framework::THttpResponse& resp)
  VESMER_HANDLER(HandleListContragents);
  VESMER_HANDLER(HandleGetContragent);
  VESMER_HANDLER(HandleCreateContragent);
  VESMER_HANDLER(HandleUpdateContragent);
  VESMER_HANDLER(HandleDeleteContragent);
  VESMER_HANDLER(HandleListCategories);
  VESMER_HANDLER(HandleGetCategory);
  VESMER_HANDLER(HandleCreateCategory);
  VESMER_HANDLER(HandleUpdateCategory);
  VESMER_HANDLER(HandleDeleteCategory);
  VESMER_HANDLER(HandleListGoods);
  VESMER_HANDLER(HandleGetGood);
  VESMER_HANDLER(HandleCreateGood);
  VESMER_HANDLER(HandleUpdateGood);
  VESMER_HANDLER(HandleDeleteGood);
  VESMER_HANDLER(HandleListUnits);
  VESMER_HANDLER(HandleGetUnit);
  VESMER_HANDLER(HandleCreateUnit);
  VESMER_HANDLER(HandleUpdateUnit);
  VESMER_HANDLER(HandleDeleteUnit);
  VESMER_HANDLER(HandleListWarehouses);
  VESMER_HANDLER(HandleGetWarehouse);
  VESMER_HANDLER(HandleCreateWarehouse);
  VESMER_HANDLER(HandleUpdateWarehouse);
  VESMER_HANDLER(HandleDeleteWarehouse);
  VESMER_HANDLER(HandleListWorkers);
  VESMER_HANDLER(HandleGetWorker);
  VESMER_HANDLER(HandleCreateWorker);
  VESMER_HANDLER(HandleUpdateWorker);
  VESMER_HANDLER(HandleDeleteWorker);
  VESMER_HANDLER(HandleGetInvoice);
  VESMER_HANDLER(HandleImportInvoice);
  VESMER_HANDLER(HandleGetImportJob);
  VESMER_HANDLER(HandleStockReport);
  VESMER_HANDLER(HandleGetPricelist);
  VESMER_HANDLER(HandleImportPricelist);
  VESMER_HANDLER(HandleAnalysePricelist);
#undef VESMER_HANDLER

  // Column names of a list joined with ", " (empty for no list).
  static std::string JoinFieldNames(const std::optional<TColumnList>& columns);
  // Accepts an uploaded document for a background import into the header table.
  void StartImport(const char* table, const framework::THttpRequest& req, framework::THttpResponse& resp);

  // The five operations of a book.
  void ListBook(const TBook& book, const framework::THttpRequest& req, framework::THttpResponse& resp);
  void GetBook(const TBook& book, const std::string& idText, framework::THttpResponse& resp);
  void CreateBook(const TBook& book, const framework::THttpRequest& req, framework::THttpResponse& resp);
  void UpdateBook(const TBook& book, const std::string& idText, const framework::THttpRequest& req,
                  framework::THttpResponse& resp);
  void DeleteBook(const TBook& book, const std::string& idText, framework::THttpResponse& resp);
};

// Text that is not JSON where a JSON body is required.
class TPayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vesmer::rest

/*
 * Serves the HTTP API for reference books, documents, stock and imports. RegisterRoutes binds URL
 * patterns to handlers; for the reference books these are thin functions made by a macro, which
 * pass a TBook to ListBook, GetBook, CreateBook, UpdateBook or DeleteBook, and those call the
 * database worker through the book's member pointers. Payloads pass CheckedPayload before a
 * change, and AnswerChange turns the client's failures into status codes. Documents and stock are
 * read straight from the worker. StartImport checks a form, starts a background thread and answers
 * with a job ID, which HandleGetImportJob looks up later.
 */
#include "rest/threadapi.h"

#include <cmath>

#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "rest/import/importanalyser.h"
#include "rest/import/importjobs.h"
#include "rest/importworker.h"
#include "rest/validators.h"

namespace vesmer::rest {

using framework::JsonError;
using framework::JsonSpaced;
using framework::THttpRequest;
using framework::THttpResponse;
using json = nlohmann::ordered_json;

// Members in order: path, table, fields a new record must have, then the worker's list, get,
// create, update and delete. The table must be the one those methods write to, because
// CheckedPayload checks the payload against it.
const THttpServerThread::TBook THttpServerThread::kContragents{
    "/api/references/contragents", "R_CONTRAGENTS", {"NAME", "ALIAS", "CTYPE"},
    &TDBWorkerThread::ListContragents, &TDBWorkerThread::GetContragent, &TDBWorkerThread::CreateContragent,
    &TDBWorkerThread::UpdateContragent, &TDBWorkerThread::DeleteContragent};
const THttpServerThread::TBook THttpServerThread::kCategories{
    "/api/references/categories", "R_GROUPS", {},
    &TDBWorkerThread::ListCategories, &TDBWorkerThread::GetCategory, &TDBWorkerThread::CreateCategory,
    &TDBWorkerThread::UpdateCategory, &TDBWorkerThread::DeleteCategory};
const THttpServerThread::TBook THttpServerThread::kGoods{
    "/api/references/goods", "R_TOVAR", {},
    &TDBWorkerThread::ListGoods, &TDBWorkerThread::GetGood, &TDBWorkerThread::CreateGood,
    &TDBWorkerThread::UpdateGood, &TDBWorkerThread::DeleteGood};
const THttpServerThread::TBook THttpServerThread::kUnits{
    "/api/references/units", "R_MEASURES", {},
    &TDBWorkerThread::ListUnits, &TDBWorkerThread::GetUnit, &TDBWorkerThread::CreateUnit,
    &TDBWorkerThread::UpdateUnit, &TDBWorkerThread::DeleteUnit};
const THttpServerThread::TBook THttpServerThread::kWarehouses{
    "/api/references/warehouses", "R_STORAGES", {},
    &TDBWorkerThread::ListWarehouses, &TDBWorkerThread::GetWarehouse, &TDBWorkerThread::CreateWarehouse,
    &TDBWorkerThread::UpdateWarehouse, &TDBWorkerThread::DeleteWarehouse};
// The required fields bind creation only: UpdateBook passes an empty list, so a worker can be
// changed without sending PASS again.
const THttpServerThread::TBook THttpServerThread::kWorkers{
    "/api/references/workers", "R_WORKERS", {"LOGIN", "PASS", "RIGHTS"},
    &TDBWorkerThread::ListWorkers, &TDBWorkerThread::GetWorker, &TDBWorkerThread::CreateWorker,
    &TDBWorkerThread::UpdateWorker, &TDBWorkerThread::DeleteWorker};

namespace {

// CreateBook compares the text of InsertRecord with this one, so the two must stay equal to the
// character.
const char* const kOk = "{\"status\":\"ok\"}";
const char* const kNotFound = "{\"error\":\"Not found\"}";

// What an "integer" header field is read as: a 32-bit integer.
const fb::TFbColumn kHeaderInteger{"", "", "", fb::kSqlLong};

// A path id: the route's digits as a 32-bit integer; nothing when they leave
// the range (such an id names no row, and must never act on row 0).
std::optional<int32_t> PathId(const std::string& text) { return ParseInt32(text); }

// Runs a change of a book and turns the failures that are the client's into
// answers: keys and values the table cannot take (400, 422), a key or
// reference the database refuses (409). Everything else goes on to the
// dispatcher's 500.
template <class TBody>
void AnswerChange(THttpResponse& resp, TBody&& body) {
  // The bodies call the database first and send their answer last, so a failure of the call finds
  // no answer sent yet.
  try {
    body();
  } catch (const TFieldError& e) {
    framework::TBaseApiThread::SendJSON(resp, JsonError(e.what()), 400);
  } catch (const fb::TFbError& e) {
    // For example, deleting a record that other rows still refer to, or creating a second one with
    // a unique value already taken.
    if (e.IsUniqueViolation() || e.IsForeignKeyViolation()) {
      framework::TBaseApiThread::SendJSON(resp, JsonError(e.what()), 409);
    } else if (e.Codes().empty()) {
      // An error that carries no database codes counts as a value the client sent wrongly; one
      // with other codes is rethrown.
      framework::TBaseApiThread::SendJSON(resp, JsonError(e.what()), 422);
    } else {
      // Leaves the function: the catch clause below belongs to the same try and is not tried for a
      // rethrown exception.
      throw;
    }
  } catch (const std::invalid_argument& e) {
    framework::TBaseApiThread::SendJSON(resp, JsonError(e.what()), 422);
  }
}

}  // namespace

THttpServerThread::THttpServerThread(TDBWorkerThread* dbWorker, framework::TSharedAppContext* context)
    : TApiKeyApiThread(dbWorker, context) {
  ServerOptions.HandlerThreads = kRestHandlerThreads;
  // Waits for the database end with the stop: new ones are refused and
  // running statements cancelled, so that the API's requests finish.
  OnCancelWaits([this] {
    if (DBWorker != nullptr) DBWorker->BeginStop();
  });
}

// Three outcomes: an object is returned, an empty body or JSON of another type such as [1] gives
// nullopt, and text that cannot be read throws TPayloadError. CheckedPayload answers the last two
// with 400 but different messages.
std::optional<json> THttpServerThread::ParseJsonBody(const THttpRequest& request) {
  if (request.Body.empty()) return std::nullopt;
  json value;
  try {
    value = framework::ReadJsonBody(request);
  } catch (const json::exception& e) {
    // Not JSON, nested deeper than kJsonMaxDepth, or a number beyond what
    // JSON numbers here can hold.
    throw TPayloadError(e.what());
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

void THttpServerThread::BuildStatus(json& status) { TApiKeyApiThread::BuildStatus(status); }

void THttpServerThread::RegisterSchemas(json& schemas) {
  // The base goes first, so a schema set below under a name the base also uses replaces it.
  TApiKeyApiThread::RegisterSchemas(schemas);
  // Derived schemas name their properties as the replies carry them: the
  // column names as the database gives them. Only the cached lists: the
  // document never waits for the database.
  auto table = [this](const char* name) {
    // Without a worker or a cached list the schema is built from an empty column list, so a
    // document made before the lists are cached lacks the columns.
    auto list = DBWorker != nullptr ? DBWorker->CachedTableSchema(name) : std::nullopt;
    return TableSchemaToJSON(list ? *list : std::vector<std::string>(), true);
  };
  // A document holds its header columns in place and refers to its lines by schema name, as
  // Invoice does with INC_DELIVERY and InvoiceLine.
  auto document = [&](const char* headerTable, const char* lineSchema) {
    json o;
    o["type"] = "object";
    o["properties"]["header"] = table(headerTable);
    o["properties"]["lines"] = ArraySchema(lineSchema);
    return o;
  };
  auto object = [](std::initializer_list<std::pair<const char*, json>> properties) {
    json o;
    o["type"] = "object";
    o["properties"] = json::object();
    for (const auto& [name, schema] : properties) o["properties"][name] = schema;
    return o;
  };
  schemas["Contragent"] = table("R_CONTRAGENTS");
  schemas["ContragentList"] = ArraySchema("Contragent");
  schemas["Category"] = table("R_GROUPS");
  schemas["CategoryList"] = ArraySchema("Category");
  schemas["Good"] = table("R_TOVAR");
  schemas["GoodList"] = ArraySchema("Good");
  schemas["MeasureUnit"] = table("R_MEASURES");
  schemas["UnitList"] = ArraySchema("MeasureUnit");
  schemas["Warehouse"] = table("R_STORAGES");
  schemas["WarehouseList"] = ArraySchema("Warehouse");
  schemas["Worker"] = table("R_WORKERS");
  schemas["WorkerList"] = ArraySchema("Worker");
  schemas["InvoiceLine"] = table("INC_DELIVERYBODY");
  schemas["Invoice"] = document("INC_DELIVERY", "InvoiceLine");
  // Only block_id appears as a property. The file and the header fields are told in the
  // description, as the accepted fields depend on the table, INC_DELIVERY or INC_PRICE.
  json payload = object({{"block_id", StringSchema()}});
  payload["description"] = "Multipart/form-data: file (CSV) + block_id (import config ID) + optional delivery header fields";
  schemas["ImportPayload"] = payload;
  schemas["ImportJobAccepted"] = object({{"status", StringSchema()}, {"job_id", StringSchema()}});
  schemas["ImportJobStatus"] = object({{"id", StringSchema()},
                                       {"status", StringSchema()},
                                       {"total", IntegerSchema()},
                                       {"imported", IntegerSchema()},
                                       {"skipped", IntegerSchema()},
                                       {"error", StringSchema()},
                                       {"errors", ArraySchema("ImportRowError")}});
  schemas["ImportRowError"] = object({{"row", IntegerSchema()}, {"reason", StringSchema()}});
  schemas["PricelistLine"] = table("INC_PRICEBODY");
  schemas["Pricelist"] = document("INC_PRICE", "PricelistLine");
  json stock = object({{"TOVAR_ID", IntegerSchema()},
                       {"TOVAR_NAME", StringSchema()},
                       {"STOR_ID", IntegerSchema()},
                       {"STORAGE", StringSchema()},
                       {"CGROUP_ID", IntegerSchema()},
                       {"GROUP_NAME", StringSchema()}});
  stock["additionalProperties"] = true;
  schemas["StockItem"] = stock;
  schemas["StockList"] = ArraySchema("StockItem");
  // The inner braces of headers hold pairs that begin with a text, which the JSON library reads as
  // an object: {"type":"array","items":...}.
  schemas["ImportAnalysisResult"] = object(
      {{"file_type", StringSchema()}, {"headers", {{"type", "array"}, {"items", StringSchema()}}}, {"yaml", StringSchema()}});
}

void THttpServerThread::RegisterRoutes() {
  TApiKeyApiThread::RegisterRoutes();
  // One reference book's row for the loop below: its TBook, the words for the summaries, the
  // schema names and five handlers with the signature that Bind takes.
  struct TFamily {
    const TBook* Book;
    const char* Plural;
    const char* Singular;
    const char* Schema;
    const char* ListSchema;
    void (THttpServerThread::*List)(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                    THttpResponse&);
    void (THttpServerThread::*Get)(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                   THttpResponse&);
    void (THttpServerThread::*Create)(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                      THttpResponse&);
    void (THttpServerThread::*Update)(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                      THttpResponse&);
    void (THttpServerThread::*Delete)(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                      THttpResponse&);
  };
  const TFamily families[] = {
      {&kContragents, "contractors", "contractor", "Contragent", "ContragentList",
       &THttpServerThread::HandleListContragents, &THttpServerThread::HandleGetContragent,
       &THttpServerThread::HandleCreateContragent, &THttpServerThread::HandleUpdateContragent,
       &THttpServerThread::HandleDeleteContragent},
      {&kCategories, "categories", "category", "Category", "CategoryList", &THttpServerThread::HandleListCategories,
       &THttpServerThread::HandleGetCategory, &THttpServerThread::HandleCreateCategory,
       &THttpServerThread::HandleUpdateCategory, &THttpServerThread::HandleDeleteCategory},
      {&kGoods, "goods", "good", "Good", "GoodList", &THttpServerThread::HandleListGoods,
       &THttpServerThread::HandleGetGood, &THttpServerThread::HandleCreateGood, &THttpServerThread::HandleUpdateGood,
       &THttpServerThread::HandleDeleteGood},
      {&kUnits, "units of measurement", "unit of measurement", "MeasureUnit", "UnitList",
       &THttpServerThread::HandleListUnits, &THttpServerThread::HandleGetUnit, &THttpServerThread::HandleCreateUnit,
       &THttpServerThread::HandleUpdateUnit, &THttpServerThread::HandleDeleteUnit},
      {&kWarehouses, "warehouses", "warehouse", "Warehouse", "WarehouseList",
       &THttpServerThread::HandleListWarehouses, &THttpServerThread::HandleGetWarehouse,
       &THttpServerThread::HandleCreateWarehouse, &THttpServerThread::HandleUpdateWarehouse,
       &THttpServerThread::HandleDeleteWarehouse},
      {&kWorkers, "workers", "worker", "Worker", "WorkerList", &THttpServerThread::HandleListWorkers,
       &THttpServerThread::HandleGetWorker, &THttpServerThread::HandleCreateWorker,
       &THttpServerThread::HandleUpdateWorker, &THttpServerThread::HandleDeleteWorker},
  };
  // Turns a row into five routes. For kGoods the list pattern is ^/api/references/goods$ and the
  // single-record one ^/api/references/goods/(\d+)$, while /api/references/goods/{id} is the
  // readable form of the latter.
  for (const auto& f : families) {
    std::string path = f.Book->Path;
    std::string one = path + "/{id}";
    std::string listPattern = "^" + path + "$";
    // The group captures the ID that the handlers read as params.at(0). It takes digits only, so
    // "-1" or "abc" does not match, but it sets no limit to their number; PathId deals with the
    // range.
    std::string onePattern = "^" + path + "/(\\d+)$";
    std::string plural = f.Plural, singular = f.Singular;
    AddRoute("GET", path, listPattern, Bind(f.List), "List all " + plural, "", f.ListSchema,
             "page:integer;limit:integer");
    AddRoute("GET", one, onePattern, Bind(f.Get), "Get " + singular + " by ID", "", f.Schema);
    AddRoute("POST", path, listPattern, Bind(f.Create), "Create a new " + singular, f.Schema, "OkResponse");
    AddRoute("PUT", one, onePattern, Bind(f.Update), "Update an existing " + singular, f.Schema, "OkResponse");
    AddRoute("DELETE", one, onePattern, Bind(f.Delete), "Delete a " + singular, "", "OkResponse");
  }
  AddRoute("GET", "/api/documents/invoices/{id}", "^/api/documents/invoices/(\\d+)$",
           Bind(&THttpServerThread::HandleGetInvoice), "Get delivery invoice with all line items", "", "Invoice");
  AddRoute("POST", "/api/documents/invoices/import", "^/api/documents/invoices/import$",
           Bind(&THttpServerThread::HandleImportInvoice), "Import a delivery invoice from an external file",
           "ImportPayload", "ImportJobAccepted");
  // The job ID may be any text, slashes included; one that names no job gets its 404 from the
  // handler, not from the routing.
  AddRoute("GET", "/api/documents/invoices/import/{job_id}", "^/api/documents/invoices/import/(.+)$",
           Bind(&THttpServerThread::HandleGetImportJob), "Get import job status", "", "ImportJobStatus", "", true);
  AddRoute("GET", "/api/reports/stock", "^/api/reports/stock$", Bind(&THttpServerThread::HandleStockReport),
           "Get current stock levels by category and warehouse", "", "StockList",
           "groupId:integer;storageId:integer;page:integer;limit:integer");
  AddRoute("GET", "/api/documents/pricelists/{id}", "^/api/documents/pricelists/(\\d+)$",
           Bind(&THttpServerThread::HandleGetPricelist), "Get supplier pricelist with all line items", "",
           "Pricelist");
  AddRoute("POST", "/api/documents/pricelists/import", "^/api/documents/pricelists/import$",
           Bind(&THttpServerThread::HandleImportPricelist), "Import a supplier pricelist from an external file",
           "ImportPayload", "ImportJobAccepted");
  // The job route below also fits this path, with "analyse" as the job ID, but it is registered
  // for GET and this one for POST.
  AddRoute("POST", "/api/documents/pricelists/import/analyse", "^/api/documents/pricelists/import/analyse$",
           Bind(&THttpServerThread::HandleAnalysePricelist),
           "Analyse a pricelist file and suggest an import YAML configuration", "ImportPayload",
           "ImportAnalysisResult");
  // The same handler and job store as for invoices, so a job's ID is found under either path.
  AddRoute("GET", "/api/documents/pricelists/import/{job_id}", "^/api/documents/pricelists/import/(.+)$",
           Bind(&THttpServerThread::HandleGetImportJob), "Get pricelist import job status", "", "ImportJobStatus", "",
           true);
}

// ---- reference books ---------------------------------------------------------

void THttpServerThread::ListBook(const TBook& book, const THttpRequest& req, THttpResponse& resp) {
  int32_t page = 0, limit = 0;
  std::string message;
  if (!ValidatePagination(req.GetQuery("page"), req.GetQuery("limit"), page, limit, message)) {
    SendJSON(resp, JsonError(message), 400);
    return;
  }
  // Page 3 with limit 20 skips (3 - 1) * 20 = 40 rows. The worker's list is JSON text already and
  // is sent as it is.
  SendJSON(resp, (DBWorker->*book.List)((page - 1) * limit, limit), 200);
}

void THttpServerThread::GetBook(const TBook& book, const std::string& idText, THttpResponse& resp) {
  auto id = PathId(idText);
  // An ID beyond 32 bits, such as 99999999999, gives the same 404 as an absent row, without asking
  // the database.
  auto row = id ? (DBWorker->*book.Get)(*id) : std::nullopt;
  if (!row) {
    SendJSON(resp, kNotFound, 404);
    return;
  }
  SendJSON(resp, JsonSpaced(*row), 200);
}

namespace {

// The request's payload checked as every change needs it; false when an
// answer was sent.
bool CheckedPayload(const THttpRequest& req, THttpResponse& resp, TDBWorkerThread& worker, const char* table,
                    const std::vector<std::string>& required, std::optional<json>& payload) {
  // The checks go from form to content: readable JSON, an object, required fields, known columns,
  // then flat values. The first failure is answered and ends the check, so a caller that gets
  // false must return without sending again.
  try {
    payload = THttpServerThread::ParseJsonBody(req);
  } catch (const TPayloadError& e) {
    framework::TBaseApiThread::SendJSON(resp, JsonError(std::string("Invalid JSON: ") + e.what()), 400);
    return false;
  }
  if (!payload) {
    framework::TBaseApiThread::SendJSON(resp, "{\"error\":\"Invalid payload\"}", 400);
    return false;
  }
  std::string message;
  // An empty required list needs ValidatePayload only; this is how updates and books without
  // required fields arrive here.
  bool ok = required.empty() ? ValidatePayload(payload, message) : ValidateRequiredFields(payload, required, message);
  // Runs only after the first check passed, so message keeps the first reason.
  if (ok) ok = worker.ValidateFields(table, *payload, message);
  if (!ok) {
    framework::TBaseApiThread::SendJSON(resp, JsonError(message), 400);
    return false;
  }
  // Values are numbers, texts, booleans or null; anything nested is refused
  // before it is copied.
  for (auto it = payload->begin(); it != payload->end(); ++it) {
    if (it.value().is_structured()) {
      framework::TBaseApiThread::SendJSON(
          resp, JsonError("Field " + it.key() + " must be a number, a text, true, false or null"), 422);
      return false;
    }
  }
  return true;
}

}  // namespace

void THttpServerThread::CreateBook(const TBook& book, const THttpRequest& req, THttpResponse& resp) {
  std::optional<json> payload;
  if (!CheckedPayload(req, resp, *DBWorker, book.Table, book.Required, payload)) return;
  AnswerChange(resp, [&] {
    std::string text = (DBWorker->*book.Create)(*payload);
    // An insert that inserted nothing is a failure, whatever the text says.
    SendJSON(resp, text, text == kOk ? 200 : 422);
  });
}

void THttpServerThread::UpdateBook(const TBook& book, const std::string& idText, const THttpRequest& req,
                                   THttpResponse& resp) {
  std::optional<json> payload;
  // No required fields here, so a payload may hold just the columns to change. The payload is
  // checked before the ID: a bad body gets 400 even when the ID is out of range.
  if (!CheckedPayload(req, resp, *DBWorker, book.Table, {}, payload)) return;
  auto id = PathId(idText);
  if (!id) {
    SendJSON(resp, kNotFound, 404);
    return;
  }
  AnswerChange(resp, [&] {
    bool changed = (DBWorker->*book.Update)(*id, *payload);
    SendJSON(resp, changed ? kOk : kNotFound, changed ? 200 : 404);
  });
}

void THttpServerThread::DeleteBook(const TBook& book, const std::string& idText, THttpResponse& resp) {
  auto id = PathId(idText);
  if (!id) {
    SendJSON(resp, kNotFound, 404);
    return;
  }
  AnswerChange(resp, [&] {
    bool deleted = (DBWorker->*book.Delete)(*id);
    SendJSON(resp, deleted ? kOk : kNotFound, deleted ? 200 : 404);
  });
}

// Defines the five handlers of a book. ## joins the names, so (Goods, Good, kGoods) gives
// HandleListGoods, HandleGetGood, HandleCreateGood, HandleUpdateGood and HandleDeleteGood, which
// must match the class declaration and the table in RegisterRoutes. params.at(0) is the ID
// captured by the route pattern.
#define VESMER_BOOK_HANDLERS(Plural, Singular, book)                                                              \
  void THttpServerThread::HandleList##Plural(const std::vector<std::string>&, const std::string&,                \
                                             const THttpRequest& req, THttpResponse& resp) {                     \
    ListBook(book, req, resp);                                                                                   \
  }                                                                                                              \
  void THttpServerThread::HandleGet##Singular(const std::vector<std::string>& params, const std::string&,        \
                                              const THttpRequest&, THttpResponse& resp) {                        \
    GetBook(book, params.at(0), resp);                                                                           \
  }                                                                                                              \
  void THttpServerThread::HandleCreate##Singular(const std::vector<std::string>&, const std::string&,            \
                                                 const THttpRequest& req, THttpResponse& resp) {                 \
    CreateBook(book, req, resp);                                                                                 \
  }                                                                                                              \
  void THttpServerThread::HandleUpdate##Singular(const std::vector<std::string>& params, const std::string&,     \
                                                 const THttpRequest& req, THttpResponse& resp) {                 \
    UpdateBook(book, params.at(0), req, resp);                                                                   \
  }                                                                                                              \
  void THttpServerThread::HandleDelete##Singular(const std::vector<std::string>& params, const std::string&,     \
                                                 const THttpRequest&, THttpResponse& resp) {                     \
    DeleteBook(book, params.at(0), resp);                                                                        \
  }

// A new book needs a line here, a TBook constant, a row in RegisterRoutes, its schemas in
// RegisterSchemas and the five worker methods.
VESMER_BOOK_HANDLERS(Contragents, Contragent, kContragents)
VESMER_BOOK_HANDLERS(Categories, Category, kCategories)
VESMER_BOOK_HANDLERS(Goods, Good, kGoods)
VESMER_BOOK_HANDLERS(Units, Unit, kUnits)
VESMER_BOOK_HANDLERS(Warehouses, Warehouse, kWarehouses)
VESMER_BOOK_HANDLERS(Workers, Worker, kWorkers)
#undef VESMER_BOOK_HANDLERS

// ---- documents, stock and imports ------------------------------------------------


void THttpServerThread::HandleGetInvoice(const std::vector<std::string>& params, const std::string&,
                                         const THttpRequest&, THttpResponse& resp) {
  auto id = PathId(params.at(0));
  // An empty text stands for both an ID out of range and an invoice the worker did not find, so
  // one test picks body and status.
  std::string text = id ? DBWorker->GetInvoice(*id) : std::string();
  SendJSON(resp, text.empty() ? kNotFound : text, text.empty() ? 404 : 200);
}
void THttpServerThread::HandleImportInvoice(const std::vector<std::string>&, const std::string&,
                                            const THttpRequest& req, THttpResponse& resp) {
  // The header table is the only difference between the two import handlers.
  StartImport("INC_DELIVERY", req, resp);
}

void THttpServerThread::HandleGetImportJob(const std::vector<std::string>& params, const std::string&,
                                           const THttpRequest&, THttpResponse& resp) {
  std::string text = ImportJobs().GetJobJSON(params.at(0));
  if (text.empty()) {
    SendJSON(resp, "{\"error\":\"Job not found\"}", 404);
    return;
  }
  SendJSON(resp, text, 200);
}

// Turns column entries into a list for error messages: "A=integer" and "B=number" give "A, B". An
// entry without "=" is kept whole, since substr then runs to its end.
std::string THttpServerThread::JoinFieldNames(const std::optional<TColumnList>& columns) {
  std::string out;
  if (!columns) return out;
  for (const auto& c : *columns) out += (out.empty() ? "" : ", ") + c.substr(0, c.find('='));
  return out;
}

// Turns a form into a running import: a file and block_id are required, and the other fields
// become the document header, typed by the table's columns. The form checks all come before
// CreateJob, so a form refused by them leaves no job behind.
void THttpServerThread::StartImport(const char* table, const THttpRequest& req, THttpResponse& resp) {
  if (req.Files.empty()) {
    SendJSON(resp, "{\"error\":\"No file uploaded\"}", 422);
    return;
  }
  std::string blockId = req.GetField("block_id");
  if (blockId.empty()) {
    SendJSON(resp, "{\"error\":\"block_id is required\"}", 400);
    return;
  }
  // Entries have the form NAME=kind. Without a schema the kinds stay unknown and the values are
  // kept as text.
  auto schema = DBWorker->GetTableSchema(table);
  json header = json::object();
  for (const auto& [field, value] : req.Fields) {
    std::string name = field;
    // Changes ASCII letters only, whatever the locale; bytes of other characters stay as sent.
    // Column names are compared in upper case below.
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (name == "BLOCK_ID") continue;
    bool isFile = false;
    // A form field that shares its name with a file part is left out of the header.
    for (const auto& f : req.Files) isFile = isFile || framework::SameText(f.FieldName, name);
    if (isFile) continue;
    std::string kind;
    if (schema) {
      for (const auto& c : *schema) {
        // The "=" is part of the comparison, so NUM does not match an entry NUMBER=integer.
        if (c.compare(0, name.size() + 1, name + "=") == 0) kind = c.substr(name.size() + 1);
      }
    }
    if (kind == "integer") {
      // A number that no 32-bit integer holds as that number (too large, a
      // fraction) is refused, not stored as 0; text that is no number is 0.
      std::optional<int32_t> v = ParseInt32(value);
      try {
        // Asked only when ParseInt32 finds no integer. If it finds no number either, v stays empty
        // and the field becomes 0.
        if (!v) v = ReadExactNumber(value, kHeaderInteger, name);
      } catch (const TValueError& e) {
        SendJSON(resp, JsonError(e.what()), 400);
        return;
      }
      header[name] = v.value_or(0);
    } else if (kind == "number") {
      // "." and "," are both read as the decimal separator.
      std::string text = value;
      // "12,5" is read as 12.5.
      for (char& c : text) {
        if (c == ',') c = '.';
      }
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // The whole text must be used up: for "12 kg" strtod stops at the space, and the field
      // becomes 0.0. The test for empty text is needed because end then also points at the closing
      // zero.
      bool read = end != nullptr && *end == '\0' && !text.empty();
      // Text that is no number passes on as 0.0; a value that is read but has no JSON form is
      // refused.
      if (read && !std::isfinite(v)) {
        // Too large for a double (1e999), or infinity or NaN spelt out.
        SendJSON(resp, JsonError(TValueError(name, "the number is not finite").what()), 400);
        return;
      }
      header[name] = read ? v : 0.0;
    } else {
      header[name] = value;
    }
  }
  std::string message;
  if (!DBWorker->ValidateFields(table, header, message)) {
    SendJSON(resp, JsonError(message + ". Valid fields: " + JoinFieldNames(schema)), 400);
    return;
  }
  // Shared by this handler and the thread, so Id can still be read below after the thread object
  // has been moved away.
  auto job = ImportJobs().CreateJob();
  auto thread = std::make_unique<TImportWorkerThread>(job, req.Files.front().Data, blockId, header, DBWorker,
                                                       &ImportJobs());
  // Its copy of the file goes on counting against the request memory.
  thread->Memory = req.Memory.Split(req.Files.front().Data.size());
  // Memory is set before this, since the import may run, and end, as soon as it is started. Start
  // refuses with an exception once the service is stopping.
  ImportThreads().Start(std::move(thread));
  json answer;
  answer["status"] = "accepted";
  answer["job_id"] = job->Id;
  // 202 tells that the import was taken on, not that it succeeded; the client follows it with
  // job_id at the status route.
  SendJSON(resp, JsonSpaced(answer), 202);
}
void THttpServerThread::HandleStockReport(const std::vector<std::string>&, const std::string&,
                                          const THttpRequest& req, THttpResponse& resp) {
  int32_t groupId = 0, storageId = 0, page = 0, limit = 0;
  std::string message;
  if (!ValidateStockParams(req.GetQuery("groupId"), req.GetQuery("storageId"), groupId, storageId, message) ||
      !ValidatePagination(req.GetQuery("page"), req.GetQuery("limit"), page, limit, message)) {
    SendJSON(resp, JsonError(message), 400);
    return;
  }
  SendJSON(resp, DBWorker->GetStock(groupId, storageId, (page - 1) * limit, limit), 200);
}
void THttpServerThread::HandleGetPricelist(const std::vector<std::string>& params, const std::string&,
                                           const THttpRequest&, THttpResponse& resp) {
  auto id = PathId(params.at(0));
  std::string text = id ? DBWorker->GetPricelist(*id) : std::string();
  SendJSON(resp, text.empty() ? kNotFound : text, text.empty() ? 404 : 200);
}
void THttpServerThread::HandleImportPricelist(const std::vector<std::string>&, const std::string&,
                                              const THttpRequest& req, THttpResponse& resp) {
  StartImport("INC_PRICE", req, resp);
}
// Unlike an import, this runs within the request and makes no job; the suggested configuration
// goes back in the answer.
void THttpServerThread::HandleAnalysePricelist(const std::vector<std::string>&, const std::string&,
                                               const THttpRequest& req, THttpResponse& resp) {
  if (req.Files.empty()) {
    SendJSON(resp, "{\"error\":\"No file uploaded\"}", 422);
    return;
  }
  const framework::THttpFormFile& file = req.Files.front();
  // A file_type given by the client goes before the content type of the upload.
  std::string kind(framework::Trim(req.GetField("file_type")));
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kind.empty()) {
    std::string type = file.ContentType;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The type of .xlsx files, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet,
    // contains this part; text/csv and application/xml fit the later tests. With no match kind
    // stays empty, and the analyser is given no type.
    if (type.find("spreadsheetml") != std::string::npos) {
      kind = "xlsx";
    } else if (type.find("ms-excel") != std::string::npos) {
      kind = "xls";
    } else if (type.find("/csv") != std::string::npos) {
      kind = "csv";
    } else if (type.find("/xml") != std::string::npos) {
      kind = "xml";
    }
  }
  // A missing or unreadable number means sheet 0.
  int32_t sheet = ParseInt32(req.GetField("sheet")).value_or(0);
  // Uses the cached column list, which may be absent; unlike StartImport it does not call
  // GetTableSchema.
  TImportAnalyser analyser(file.Data, kind, sheet, DBWorker->CachedTableSchema("INC_PRICEBODY"));
  std::string yaml, detected;
  std::vector<std::string> headers;
  analyser.Analyse(yaml, headers, detected);
  json answer;
  answer["file_type"] = detected;
  answer["headers"] = headers;
  answer["yaml"] = yaml;
  SendJSON(resp, JsonSpaced(answer), 200);
}

}  // namespace vesmer::rest

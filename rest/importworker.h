#pragma once
// One accepted import, in the background: the stored configuration, the
// document header, then the uploaded file row by row into document lines
// (mapping, group headings, processing rules, tags), with progress and row
// errors in the job.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/requestmemory.h"
#include "framework/thread.h"
#include "rest/import/filereader.h"
#include "rest/import/importconfig.h"
#include "rest/import/importjobs.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

class TImportWorkerThread : public framework::TThread {
 public:
  using TReaderFactory = std::function<std::unique_ptr<TDocumentReader>(const TImportConfig&)>;

  // Takes the uploaded file and the header fields.
  TImportWorkerThread(std::shared_ptr<TImportJob> job, std::string stream, std::string blockId,
                      std::optional<nlohmann::ordered_json> headerData, TImportDatabase* dbWorker,
                      TImportJobStore* jobStore);
  ~TImportWorkerThread() override;

  // The whole job on the calling thread (the thread body runs it).
  void Run();

  bool ValidateConfig(const TImportConfig& config, const std::string& table, std::string& message);
  void ProcessInvoice(const TImportConfig& config);
  void ProcessPricelist(const TImportConfig& config);
  // The rows below the header row that are no group headings; fewer when the
  // thread is asked to stop while it counts.
  int32_t CountDataRows(const TImportConfig& config);
  bool FindHeaderRow(TDocumentReader& reader, const TImportConfig& config, TCSVRow& headerRow);

  std::string ApplyProcessingRule(const std::string& current, const TProcessingRule& rule, const TNameValueList& row);
  static std::string RuleEnsureNumber(const std::string& text);
  static std::string RuleTranslate(const std::string& text, const std::optional<TNameValueList>& params);
  std::string RuleFindOrCreateItem(const TNameValueList& row, const TProcessingRule& rule);
  std::string RuleResolveGroupPath(const TNameValueList& row, const TProcessingRule& rule);

  static bool IsGroupRow(TDocumentReader& reader, const TCSVRow& row, const THierarchyRule& rule);
  static bool MatchCellStyle(const TCellAttributes& attributes, const THierarchyRule& rule);
  static std::string GetCellValue(const TCSVRow& row, int32_t column);
  void ApplyTagRules(const TImportConfig& config, const TNameValueList& row);

  // Where rows come from; by default the reader of the configured file type
  // over the uploaded file.
  TReaderFactory ReaderFactory;
  // What the uploaded file holds of the request memory (the upload's share
  // of it); given back with the file when the import ends.
  framework::TMemoryShare Memory;

 protected:
  void Execute() override;

 private:
  struct TKind {
    const char* LineTable;
    const char* IdMember;
    const char* HeaderFailure;
    int32_t (TImportDatabase::*InsertHeader)(const std::optional<nlohmann::ordered_json>&);
    bool (TImportDatabase::*InsertLine)(const nlohmann::ordered_json&);
  };
  static const TKind kInvoice, kPricelist;
  void Process(const TImportConfig& config, const TKind& kind);
  // The data rows below the header row, into lines of the document; tells
  // the rows committed along the way. A stop sets `stoppedAt` to the first
  // row not imported and throws.
  void ImportLines(const TImportConfig& config, const TKind& kind, int32_t documentId,
                   const std::vector<std::string>& ruleFields, const std::vector<std::string>& targets,
                   TDocumentReader& reader, int32_t& stoppedAt, const std::function<void(int32_t)>& committed);
  // Ends an import that the service's stop interrupted before its lines:
  // `row` is the first data row not imported, numbered as row errors are.
  [[noreturn]] void StopForServiceStop(int32_t documentId, int32_t row);
  // The warning of an import the service's stop interrupted.
  void LogServiceStop(int32_t documentId, int32_t committed, int32_t row);
  std::unique_ptr<TDocumentReader> CreateReader(const TImportConfig& config);

  std::shared_ptr<TImportJob> Job;
  TImportJobStore* JobStore;
  std::string Stream;
  std::string BlockId;
  TImportDatabase* DBWorker;
  std::optional<nlohmann::ordered_json> HeaderData;
};

// The running imports. The service stops them (between rows) and waits for
// them before it frees the database worker they use.
class TImportThreadRegistry {
 public:
  // Starts the thread and keeps it; refuses (throws) once stopping began.
  void Start(std::unique_ptr<TImportWorkerThread> thread);
  // Asks every import to stop and waits for all.
  void StopAll();
  size_t Running();

 private:
  void Reap();  // lock held
  std::mutex FLock;
  std::vector<std::unique_ptr<TImportWorkerThread>> FThreads;
  bool FStopping = false;
};

TImportThreadRegistry& ImportThreads();

}  // namespace vesmer::rest

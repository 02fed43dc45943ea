#pragma once
// The state of every background import: counters, row errors and outcome,
// polled by clients through the job-status routes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesmer::rest {

enum TImportJobStatus : int32_t { ijsPending = 0, ijsRunning = 1, ijsCompleted = 2, ijsFailed = 3 };

// "pending", "running", "completed", "failed".
const char* ImportJobStatusText(TImportJobStatus status);

struct TImportJob {
  TImportJob();
  std::string Id;
  TImportJobStatus Status = ijsPending;
  int32_t Total = 0;
  int32_t Imported = 0;
  int32_t Skipped = 0;
  std::string Error;
  std::vector<std::pair<std::string, std::string>> Errors;  // row number text -> reason, in order
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;

  // The job as clients see it (spaced JSON form).
  std::string ToJSON() const;
};

class TImportJobStore {
 public:
  // Finished jobs are kept for a while for clients to poll, then dropped:
  // beyond `maxFinished` the oldest go, and any older than `keepFinished`.
  explicit TImportJobStore(size_t maxFinished = 1000,
                           std::chrono::seconds keepFinished = std::chrono::hours(24));

  std::shared_ptr<TImportJob> CreateJob();
  void MarkRunning(TImportJob& job);
  void SetTotal(TImportJob& job, int32_t n);
  void IncImported(TImportJob& job);
  void AddRowError(TImportJob& job, int32_t row, const std::string& reason);
  void FinishJob(TImportJob& job, TImportJobStatus status, const std::string& error);
  // The job's JSON, or empty text when no job has exactly that id.
  std::string GetJobJSON(const std::string& id);
  size_t Count();

 private:
  void Prune();  // lock held

  std::mutex Lock;
  std::vector<std::shared_ptr<TImportJob>> Jobs;
  size_t FMaxFinished;
  std::chrono::seconds FKeepFinished;
};

// A new job id: a random GUID from a cryptographic source in the registry
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case digits.
std::string NewJobId();

// The process's one store.
TImportJobStore& ImportJobs();

}  // namespace vesmer::rest

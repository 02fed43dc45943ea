#pragma once
// The state of every background import: counters, row errors and outcome,
// polled by clients through the job-status routes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesmer::rest {

enum TImportJobStatus : int32_t { ijsPending = 0, ijsRunning = 1, ijsCompleted = 2, ijsFailed = 3 };

// "pending", "running", "completed", "failed".
const char* ImportJobStatusText(TImportJobStatus status);

// A job keeps the first row errors, each reason at most kImportMaxReason
// bytes, and counts the rest: its status stays small whatever the file.
inline constexpr size_t kImportMaxRowErrors = 1000;
inline constexpr size_t kImportMaxReason = 512;

struct TImportRowError {
  int32_t Row = 0;
  std::string Reason;
};

struct TImportJob {
  TImportJob();
  std::string Id;
  TImportJobStatus Status = ijsPending;
  int32_t Total = 0;
  int32_t Imported = 0;
  int32_t Skipped = 0;
  std::string Error;
  std::vector<TImportRowError> Errors;  // the first kImportMaxRowErrors rows with errors, in order
  int64_t MoreErrors = 0;               // rows with errors beyond those
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;

  // The job as clients see it (spaced JSON form). Errors beyond the kept
  // ones are told by a last entry of "errors": row 0, reason
  // "… and N more row errors".
  std::string ToJSON() const;

 private:
  friend class TImportJobStore;
  std::unordered_map<int32_t, size_t> FErrorIndex;  // row -> its entry in Errors
  int32_t FLastMoreRow = 0;                         // the last row counted in MoreErrors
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
  void IncImported(TImportJob& job) { AddImported(job, 1); }
  // Counts `n` more lines imported (stored for good: committed).
  void AddImported(TImportJob& job, int32_t n);
  // Counts a skipped row. A row reported again replaces its reason (beyond
  // the kept errors: is counted once when the reports follow one another,
  // as the import's do). Constant time, whatever the errors so far.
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

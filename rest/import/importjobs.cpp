/*
 * Holds the background import jobs in memory and renders them as JSON for polling. CreateJob
 * stores a pending job and returns a shared pointer; the import then reports through MarkRunning,
 * SetTotal, AddImported and AddRowError and closes with FinishJob. The store's single Lock guards
 * these updates and GetJobJSON, so a poll never sees a half-made change. Old finished jobs are
 * dropped when the next job is created, not by a timer.
 */
#include "rest/import/importjobs.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "platform/guid.h"

namespace vesmer::rest {

const char* ImportJobStatusText(TImportJobStatus status) {
  switch (status) {
    case ijsPending: return "pending";
    case ijsRunning: return "running";
    case ijsCompleted: return "completed";
    case ijsFailed: return "failed";
  }
  // Reached only for a value outside the enumeration.
  return "pending";
}

// UpdatedAt copies CreatedAt, which works because CreatedAt is declared first in the struct;
// members are initialised in that order.
TImportJob::TImportJob() : CreatedAt(std::chrono::system_clock::now()), UpdatedAt(CreatedAt) {}

// Takes no lock itself: for a job in the store the caller must hold the store's Lock, as
// GetJobJSON does.
std::string TImportJob::ToJSON() const {
  nlohmann::ordered_json o;
  o["id"] = Id;
  o["status"] = ImportJobStatusText(Status);
  o["total"] = Total;
  o["imported"] = Imported;
  o["skipped"] = Skipped;
  if (!Error.empty()) o["error"] = Error;
  auto errors = nlohmann::ordered_json::array();
  auto add = [&errors](int32_t row, const std::string& reason) {
    nlohmann::ordered_json e;
    e["row"] = row;
    e["reason"] = reason;
    errors.push_back(std::move(e));
  };
  for (const auto& e : Errors) add(e.Row, e.Reason);
  // An entry in the form of the others, so that a client that lists the
  // errors shows this one too.
  if (MoreErrors > 0) add(0, "\u2026 and " + std::to_string(MoreErrors) + " more row errors");
  o["errors"] = std::move(errors);
  return framework::JsonSpaced(o);
}

std::string NewJobId() { return "{" + platform::NewGuidText() + "}"; }

TImportJobStore::TImportJobStore(size_t maxFinished, std::chrono::seconds keepFinished)
    : FMaxFinished(maxFinished), FKeepFinished(keepFinished) {}

std::shared_ptr<TImportJob> TImportJobStore::CreateJob() {
  auto job = std::make_shared<TImportJob>();
  job->Id = NewJobId();
  std::lock_guard<std::mutex> lock(Lock);
  // Pruning before the push leaves the new job out of the count.
  Prune();
  Jobs.push_back(job);
  return job;
}

// Drops by age first, then by number. With a limit of 1000 and 1003 finished jobs left, the first
// three finished ones go, while pending and running jobs between them stay. A dropped job lives on
// as long as someone holds its shared pointer.
void TImportJobStore::Prune() {
  auto now = std::chrono::system_clock::now();
  auto finished = [](const std::shared_ptr<TImportJob>& j) {
    return j->Status == ijsCompleted || j->Status == ijsFailed;
  };
  Jobs.erase(std::remove_if(Jobs.begin(), Jobs.end(),
                            [&](const auto& j) { return finished(j) && now - j->UpdatedAt > FKeepFinished; }),
             Jobs.end());
  size_t count = static_cast<size_t>(std::count_if(Jobs.begin(), Jobs.end(), finished));
  // Jobs are in creation order: the first finished ones are the oldest.
  for (auto it = Jobs.begin(); count > FMaxFinished && it != Jobs.end();) {
    if (finished(*it)) {
      it = Jobs.erase(it);
      --count;
    } else {
      ++it;
    }
  }
}

void TImportJobStore::MarkRunning(TImportJob& job) {
  std::lock_guard<std::mutex> lock(Lock);
  job.Status = ijsRunning;
  job.UpdatedAt = std::chrono::system_clock::now();
}

void TImportJobStore::SetTotal(TImportJob& job, int32_t n) {
  std::lock_guard<std::mutex> lock(Lock);
  job.Total = n;
  job.UpdatedAt = std::chrono::system_clock::now();
}

void TImportJobStore::AddImported(TImportJob& job, int32_t n) {
  // A zero or negative count leaves UpdatedAt alone as well.
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(Lock);
  job.Imported += n;
  job.UpdatedAt = std::chrono::system_clock::now();
}

namespace {

// At most kImportMaxReason bytes, cut between UTF-8 characters.
std::string CutReason(const std::string& reason) {
  if (reason.size() <= kImportMaxReason) return reason;
  const std::string_view ellipsis = "\u2026";
  // The ellipsis takes three bytes in UTF-8, which leaves 509 of the 512 for the reason itself.
  return std::string(framework::Utf8Prefix(reason, kImportMaxReason - ellipsis.size())) + std::string(ellipsis);
}

}  // namespace

void TImportJobStore::AddRowError(TImportJob& job, int32_t row, const std::string& reason) {
  // Cut before the lock is taken, to keep the locked part short.
  std::string text = CutReason(reason);
  std::lock_guard<std::mutex> lock(Lock);
  ++job.Skipped;
  job.UpdatedAt = std::chrono::system_clock::now();
  auto kept = job.FErrorIndex.find(row);
  if (kept != job.FErrorIndex.end()) {
    job.Errors[kept->second].Reason = std::move(text);
  } else if (job.Errors.size() < kImportMaxRowErrors) {
    job.FErrorIndex.emplace(row, job.Errors.size());
    job.Errors.push_back({row, std::move(text)});
  } else if (job.MoreErrors == 0 || row != job.FLastMoreRow) {
    // Rows 7, 7, 8 beyond the limit count as two. The test for MoreErrors == 0 is needed because
    // FLastMoreRow starts at 0 and would otherwise hide a first report for row 0.
    ++job.MoreErrors;
    job.FLastMoreRow = row;
  }
}

void TImportJobStore::FinishJob(TImportJob& job, TImportJobStatus status, const std::string& error) {
  std::lock_guard<std::mutex> lock(Lock);
  job.Status = status;
  job.Error = error;
  // For a finished job this is the time from which Prune measures its age.
  job.UpdatedAt = std::chrono::system_clock::now();
}

std::string TImportJobStore::GetJobJSON(const std::string& id) {
  std::lock_guard<std::mutex> lock(Lock);
  for (const auto& job : Jobs) {
    if (job->Id == id) return job->ToJSON();
  }
  return {};
}

size_t TImportJobStore::Count() {
  std::lock_guard<std::mutex> lock(Lock);
  return Jobs.size();
}

TImportJobStore& ImportJobs() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static TImportJobStore store;
  return store;
}

}  // namespace vesmer::rest

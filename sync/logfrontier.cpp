#include "sync/logfrontier.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace vesmer::sync {

TLogFrontier::TLogFrontier(int32_t position, size_t maxRows, size_t maxBytes)
    : FPosition(position), FMaxRows(std::max<size_t>(maxRows, 1)), FMaxBytes(std::max<size_t>(maxBytes, 1)) {}

bool TLogFrontier::Proven(const TGap& gap) const {
  auto it = FEmpty.find(gap.First);
  return it != FEmpty.end() && it->second.Last == gap.Last && it->second.Proven;
}

std::vector<TLogFrontier::TGap> TLogFrontier::OpenGaps() const {
  std::vector<TGap> gaps;
  int32_t prev = Base();
  for (const auto& [id, row] : FRows) {
    if (id > prev + 1) {
      const TGap gap{prev + 1, id - 1};
      if (!Proven(gap)) gaps.push_back(gap);
    }
    prev = id;
  }
  return gaps;
}

int32_t TLogFrontier::ReadyEnd() const {
  int32_t prev = Base();
  for (const auto& [id, row] : FRows) {
    if (id > prev + 1 && !Proven(TGap{prev + 1, id - 1})) break;
    prev = id;
  }
  return prev;
}

int32_t TLogFrontier::WaitingFor() const {
  const int32_t ready = ReadyEnd();
  return FRows.upper_bound(ready) == FRows.end() ? 0 : ready + 1;
}

bool TLogFrontier::HeldByWriter() const {
  const int32_t waiting = WaitingFor();
  if (waiting == 0 || FHeldGap == 0) return false;
  // The held gap is the one waited for.
  auto next = FRows.upper_bound(waiting);
  return FHeldGap >= waiting && (next == FRows.end() || FHeldGap < next->first);
}

size_t TLogFrontier::RowsIn(int32_t from, int32_t to) const {
  return static_cast<size_t>(std::distance(FRows.upper_bound(from), FRows.upper_bound(to)));
}

TLogFrontier::TAnswer TLogFrontier::Ask(TLogSource& source, const std::vector<TGap>& gaps, size_t k,
                                        TClock::time_point now) {
  const int32_t from = Base();
  const int32_t to = gaps[k].Last;
  const int64_t rows = source.Count(from, to);
  if (rows < 0) return TAnswer::Held;
  const size_t kept = RowsIn(from, to);
  // Rows committed there since they were read, or rows kept that are gone:
  // the count proves nothing.
  if (static_cast<size_t>(rows) > kept) return TAnswer::More;
  if (static_cast<size_t>(rows) < kept) return TAnswer::Fewer;
  // No open writer and no row but those kept, in every gap up to gaps[k].
  for (size_t i = 0; i <= k; ++i) {
    auto [it, added] = FEmpty.try_emplace(gaps[i].First, TEmpty{gaps[i].Last, now, false});
    TEmpty& e = it->second;
    if (!added && e.Last != gaps[i].Last) e = TEmpty{gaps[i].Last, now, false};
    if (now - e.Since >= kConfirm) e.Proven = true;
  }
  return TAnswer::Covered;
}

void TLogFrontier::Settle(TLogSource& source, const std::vector<TGap>& gaps, size_t lo, size_t hi, TAnswer answer,
                          TClock::time_point now) {
  // The lowest gap whose count, from the position up, is not covered: the
  // counts up to the gaps below it were.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const TAnswer a = Ask(source, gaps, mid, now);
    if (a == TAnswer::Covered) {
      lo = mid + 1;
    } else {
      hi = mid;
      answer = a;
    }
  }
  FHeldGap = 0;
  bool cut = false;
  switch (answer) {
    case TAnswer::Held:
      FHeldGap = gaps[lo].First;
      break;
    case TAnswer::More: {
      // Rows came into that gap: read it alone.
      std::vector<TSQLItem> read = source.Read(gaps[lo].First - 1, gaps[lo].Last, cut);
      Merge(gaps[lo].First - 1, gaps[lo].Last, std::move(read), cut);
      break;
    }
    case TAnswer::Fewer: {
      // Rows kept there are gone from the log: what is there is read again.
      std::vector<TSQLItem> read = source.Read(Base(), gaps[lo].Last, cut);
      Merge(Base(), gaps[lo].Last, std::move(read), cut);
      break;
    }
    case TAnswer::Covered:
      break;
  }
}

void TLogFrontier::Probe(TLogSource& source, TClock::time_point now) {
  const std::vector<TGap> gaps = OpenGaps();
  if (gaps.empty()) {
    FHeldGap = 0;
    return;
  }
  size_t lo = 0;
  if (FHeldGap != 0) {
    // The gap held at the last look is asked about first, and alone while it
    // stays held: a small count, whatever is kept past it.
    auto held = std::find_if(gaps.begin(), gaps.end(), [this](const TGap& g) { return g.Last >= FHeldGap; });
    if (held != gaps.end() && held->First <= FHeldGap) {
      const size_t h = static_cast<size_t>(held - gaps.begin());
      const TAnswer a = Ask(source, gaps, h, now);
      if (a != TAnswer::Covered) {
        Settle(source, gaps, 0, h, a, now);
        return;
      }
      lo = h + 1;
    }
  }
  FHeldGap = 0;
  if (lo >= gaps.size()) return;
  const TAnswer a = Ask(source, gaps, gaps.size() - 1, now);
  if (a != TAnswer::Covered) Settle(source, gaps, lo, gaps.size() - 1, a, now);
}

std::vector<TSQLItem> TLogFrontier::Next(TLogSource& source, TClock::time_point now) {
  // Rows handed out and not reported are forgotten.
  if (FOut != 0) Applied(FPosition);
  if (FReadTail && Room()) {
    const int32_t from = FRows.empty() ? FPosition : FRows.rbegin()->first;
    bool cut = false;
    std::vector<TSQLItem> read = source.Read(from, INT32_MAX, cut);
    // Past a read that stopped at its bound the log is still to be read.
    FReadTail = cut;
    Merge(from, INT32_MAX, std::move(read), cut);
  }
  Probe(source, now);
  const int32_t ready = ReadyEnd();
  std::vector<TSQLItem> out;
  auto end = FRows.upper_bound(ready);
  out.reserve(static_cast<size_t>(std::distance(FRows.begin(), end)));
  for (auto it = FRows.begin(); it != end; ++it) {
    FBytes -= it->second.Size();
    out.push_back(std::move(it->second));
  }
  FRows.erase(FRows.begin(), end);
  if (!out.empty()) FOut = out.back().Id;
  return out;
}

void TLogFrontier::Applied(int32_t id) {
  // What was handed out past `id` is no longer kept: its ids are read again.
  FPosition = std::max(FPosition, id);
  FOut = 0;
  FRows.erase(FRows.begin(), FRows.upper_bound(FPosition));
  FBytes = 0;
  for (const auto& [rowId, row] : FRows) FBytes += row.Size();
  Tidy();
}

void TLogFrontier::Merge(int32_t from, int32_t to, std::vector<TSQLItem> rows, bool cut) {
  const int32_t covered = cut && !rows.empty() ? rows.back().Id : to;
  for (auto it = FRows.upper_bound(from); it != FRows.end() && it->first <= covered;) {
    FBytes -= it->second.Size();
    it = FRows.erase(it);
  }
  for (TSQLItem& row : rows) {
    if (row.Id <= Base() || row.Id <= from || row.Id > covered) continue;
    FBytes += row.Size();
    const int32_t id = row.Id;
    FRows.insert_or_assign(id, std::move(row));
  }
  // Within the bounds: the highest rows go, to be read again later.
  while (FRows.size() > 1 && (FRows.size() > FMaxRows || FBytes > FMaxBytes)) {
    auto last = std::prev(FRows.end());
    FBytes -= last->second.Size();
    FRows.erase(last);
    FReadTail = true;
  }
  Tidy();
}

void TLogFrontier::Tidy() {
  // Evidence about an id is kept only while the gap it was counted as is
  // still a gap below the rows kept.
  for (auto it = FEmpty.begin(); it != FEmpty.end();) {
    const int32_t first = it->first;
    const int32_t last = it->second.Last;
    bool gap = first > Base() && (first - 1 == Base() || FRows.count(first - 1) > 0);
    if (gap) {
      auto next = FRows.upper_bound(first - 1);
      gap = next != FRows.end() && next->first == last + 1;
    }
    it = gap ? std::next(it) : FEmpty.erase(it);
  }
}

}  // namespace vesmer::sync

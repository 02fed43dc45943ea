#pragma once
// What an executor may apply next: the log rows past its receiver's
// position, in id order, none passed over.
//
// Invariant:
//   every id at or below Position() was applied, or proven empty by answers that covered it;
//   no row is handed out before every id below it is applied, handed out with it, or proven empty;
//   an id is proven empty only by two counts over it, 0.9 s or more apart, that each equalled the rows kept.
//
// Why it must be so: the log's ids come from a generator, outside
// transactions, so they are not in commit order. An id missing below a row
// that is there may belong to a writer still open (a read-committed read
// does not see its row), to one that rolled back (that id never comes), or
// to one that has taken it and not yet written its row (a moment inside one
// statement). The rows read prove nothing about the ids they lack. A count
// that does not read past an open writer's row tells the first case from the
// others: it fails when a writer holds a row in its range, and otherwise
// gives the rows committed there, so a count equal to the rows kept in its
// range says that no other id of the range has a row, committed or not. The
// last case is told by asking again a moment later. A count that failed, or
// one whose range held rows not kept yet (they are read then), proves nothing.
//
// The rows kept are bounded by a load's limits; a held id costs one small
// count a second, over the held gap alone, whatever is kept past it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesmer::sync {

// One logged statement to replay: its bytes as the sender wrote them, and the
// values of its ? parameters (rpl_params: each value's length in decimal
// digits, a colon and its bytes), empty when it has none.
struct TSQLItem {
  TSQLItem(int32_t id, std::string sql, std::string params = {})
      : Id(id), SQL(std::move(sql)), Params(std::move(params)) {}
  int32_t Id = 0;
  std::string SQL;
  std::string Params;
  std::string Mark;  // when the sender wrote it (its clock), as text; empty: not known
  // The bytes it holds, as the bounds of a load count them.
  size_t Size() const { return SQL.size() + Params.size(); }
};

// What the frontier asks of the sending database's log.
class TLogSource {
 public:
  virtual ~TLogSource() = default;
  // The rows with ids in (from, to] that are committed now, ascending, as
  // many as one load holds (at least one); `cut` is set when the read stopped
  // at that bound, so ids past the last row given were not read.
  virtual std::vector<TSQLItem> Read(int32_t from, int32_t to, bool& cut) = 0;
  // The rows with ids in (from, to], counted without reading past a row whose
  // writer is still open: -1 when such a row is there. Failures throw.
  virtual int64_t Count(int32_t from, int32_t to) = 0;
};

class TLogFrontier {
 public:
  using TClock = std::chrono::steady_clock;
  // An id is proven empty by two counts at least this far apart: a writer
  // takes its id just before it writes the row, inside one statement.
  static constexpr std::chrono::milliseconds kConfirm{900};

  // Starts at `position` (everything at or below it is applied) and reads
  // the log past it at the first Next. At most `maxRows` rows and about
  // `maxBytes` bytes are kept (at least one row).
  TLogFrontier(int32_t position, size_t maxRows, size_t maxBytes);

  int32_t Position() const { return FPosition; }
  // New rows may have been logged: the log past the rows kept is read at the
  // next Next (when there is room for them).
  void Wake() { FReadTail = true; }
  // Asks the source what it must and hands out the rows that may be applied
  // now, in id order (none: empty). One call asks at most: one read of the
  // log past the rows kept; counts over the gaps among them (one, or a
  // search for the lowest gap an open writer holds); one read of a range
  // whose count showed rows not kept. A call that throws changes nothing.
  std::vector<TSQLItem> Next(TLogSource& source, TClock::time_point now);
  // The rows handed out were applied (or found applied before) up to `id`;
  // any handed out past it are forgotten and read again. The position moves
  // to `id`.
  void Applied(int32_t id);

  // The first id the rows kept wait for (a gap below them that is not proven
  // empty); 0 when none waits.
  int32_t WaitingFor() const;
  // The last count about that id met an open writer.
  bool HeldByWriter() const;
  // More can be done at once: the log past the rows kept is to be read, and
  // there is room for it.
  bool More() const { return FReadTail && Room(); }
  size_t Kept() const { return FRows.size(); }

 private:
  struct TGap {
    int32_t First;
    int32_t Last;
  };
  struct TEmpty {
    int32_t Last;              // the gap's last id when it was counted
    TClock::time_point Since;  // the first count that found it empty
    bool Proven = false;
  };
  // What a count from the position up to a gap's end says: every gap up to
  // it covered (no writer, no row but those kept); an open writer's row
  // there; more rows than kept; fewer.
  enum class TAnswer { Covered, Held, More, Fewer };

  // Where the ids not yet settled begin: the position, or the last row
  // handed out.
  int32_t Base() const { return FOut != 0 ? FOut : FPosition; }
  bool Room() const { return FRows.size() < FMaxRows && FBytes < FMaxBytes; }
  bool Proven(const TGap& gap) const;
  // The gaps among the rows kept that are not proven empty, in id order.
  std::vector<TGap> OpenGaps() const;
  // The last id that may be handed out now (Base() when none).
  int32_t ReadyEnd() const;
  size_t RowsIn(int32_t from, int32_t to) const;
  // Counts (Base(), gaps[k].Last]; a covering count is noted for gaps[0..k].
  TAnswer Ask(TLogSource& source, const std::vector<TGap>& gaps, size_t k, TClock::time_point now);
  // With the count up to gaps[hi] not covered (`answer`): finds the lowest
  // gap at or above lo whose count is not covered and deals with it: held,
  // it is the one waited for; with more rows, that gap alone is read.
  void Settle(TLogSource& source, const std::vector<TGap>& gaps, size_t lo, size_t hi, TAnswer answer,
              TClock::time_point now);
  void Probe(TLogSource& source, TClock::time_point now);
  // Takes in the rows read for (from, to]; what was kept there and is not
  // among them is gone.
  void Merge(int32_t from, int32_t to, std::vector<TSQLItem> rows, bool cut);
  // Drops what no longer describes a gap below the rows kept.
  void Tidy();

  int32_t FPosition;
  size_t FMaxRows;
  size_t FMaxBytes;
  std::map<int32_t, TSQLItem> FRows;  // read as committed, past the position
  size_t FBytes = 0;
  bool FReadTail = true;              // the log past the rows kept is to be read
  int32_t FOut = 0;                   // the last row handed out and not yet reported applied
  int32_t FHeldGap = 0;               // the first id of the lowest gap the last counts found held
  std::map<int32_t, TEmpty> FEmpty;   // gaps counted empty, by their first id
};

}  // namespace vesmer::sync

#pragma once
// A bound on the memory of a parsed XML document. pugixml takes its memory
// through functions of ours; while a TXmlBudget lives on a thread, what the
// documents parsed on that thread hold together may not pass the budget. An
// allocation beyond it fails, pugixml ends the parse with
// status_out_of_memory, and Exceeded() tells the caller why.

#include <cstddef>

namespace vesmer::rest {

class TXmlBudget {
 public:
  explicit TXmlBudget(size_t bytes);
  ~TXmlBudget();
  TXmlBudget(const TXmlBudget&) = delete;
  TXmlBudget& operator=(const TXmlBudget&) = delete;

  // Counts memory the caller holds for the same document (a converted copy,
  // an index of its nodes); false, and nothing counted, beyond the budget.
  bool Take(size_t bytes);
  // Gives back what Take counted.
  void Release(size_t bytes);
  // Whether an allocation or a Take was refused.
  bool Exceeded() const { return FExceeded; }

 private:
  size_t FLimit;
  size_t FUsed = 0;
  bool FExceeded = false;
  TXmlBudget* FOuter;
};

}  // namespace vesmer::rest

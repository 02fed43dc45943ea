#include "rest/import/xmlbudget.h"

#include <malloc.h>

#include <cstdlib>
#include <pugixml.hpp>

namespace vesmer::rest {

namespace {

thread_local TXmlBudget* tlBudget = nullptr;

// Blocks are counted by their usable size, the same when they are freed.
void* Allocate(size_t size) {
  void* p = std::malloc(size);
  TXmlBudget* budget = tlBudget;
  if (p != nullptr && budget != nullptr && !budget->Take(malloc_usable_size(p))) {
    std::free(p);
    return nullptr;
  }
  return p;
}

void Deallocate(void* p) {
  TXmlBudget* budget = tlBudget;
  if (budget != nullptr && p != nullptr) budget->Release(malloc_usable_size(p));
  std::free(p);
}

// Installed before main, while one thread runs. Both functions are malloc and
// free whatever the budget, so memory taken before a budget began may be
// freed under it: it gives back at most what the budget counted.
const bool kInstalled = [] {
  pugi::set_memory_management_functions(Allocate, Deallocate);
  return true;
}();

}  // namespace

TXmlBudget::TXmlBudget(size_t bytes) : FLimit(bytes), FOuter(tlBudget) {
  (void)kInstalled;
  tlBudget = this;
}

TXmlBudget::~TXmlBudget() { tlBudget = FOuter; }

bool TXmlBudget::Take(size_t bytes) {
  if (bytes > FLimit - FUsed) {
    FExceeded = true;
    return false;
  }
  FUsed += bytes;
  return true;
}

void TXmlBudget::Release(size_t bytes) { FUsed -= bytes < FUsed ? bytes : FUsed; }

}  // namespace vesmer::rest

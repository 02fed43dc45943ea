#pragma once
// Helpers of the goods history check (TDBWorkerThread::CheckCommodity).

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vesmer::sync {

// A quantity as the pattern "#.###" writes it: at most three decimals,
// rounded half away from zero, no trailing zeros, no zero before the point,
// "." as the point (2.5 -> "2.5", 0.5 -> ".5", -0.5 -> "-.5", 3 -> "3",
// 1.23456 -> "1.235"); a value that rounds to zero gives "".
std::string FormatAmount(double value);

// A history row's text, the one the comparison goes by: exactly
// framework::JsonSpaced(row), written without the serializer for a flat
// object of plain ASCII texts and integers.
std::string HistoryRowText(const nlohmann::ordered_json& row);

// The longest histories the check compares: rows on one side, and cells of
// the (rows + 1) x (rows + 1) table of the comparison.
inline constexpr size_t kMaxHistoryRows = 100000;
inline constexpr uint64_t kMaxHistoryCells = 100000000;

}  // namespace vesmer::sync

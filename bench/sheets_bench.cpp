// Reads a workbook row by row through the document reader and prints the
// rate and the peak memory, for scripts/bench_sheets.sh.
//
//   sheets_bench [--sheet TEXT] [--dump N] xlsx|xls FILE
//
// Prints one line: "rows=R cells=C bytes=B seconds=S rows_per_s=X peak_rss_mib=M open_seconds=O"
// (O: the part of S spent opening the workbook).
// With --dump it prints the first N rows instead (cells joined by " | ").

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "rest/import/filereader.h"

int main(int argc, char** argv) {
  std::string sheet;
  long dump = -1;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sheet") == 0 && i + 1 < argc) {
      sheet = argv[++i];
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dump = std::strtol(argv[++i], nullptr, 10);
    } else {
      break;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: %s [--sheet TEXT] [--dump N] xlsx|xls FILE\n", argv[0]);
    return 2;
  }
  const std::string type = argv[i];
  std::ifstream in(argv[i + 1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[i + 1]);
    return 2;
  }
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const auto start = std::chrono::steady_clock::now();
  size_t rows = 0;
  size_t cells = 0;
  size_t textBytes = 0;
  double openSeconds = 0;
  try {
    auto reader = vesmer::rest::CreateDocumentReader(type, bytes, sheet);
    openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reader) {
      std::fprintf(stderr, "no reader for the type %s\n", type.c_str());
      return 2;
    }
    vesmer::rest::TCSVRow row;
    while (reader->ReadRow(row)) {
      if (dump >= 0) {
        if (static_cast<long>(rows) >= dump) break;
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
          if (c > 0) line += " | ";
          line += row[c];
        }
        const auto attrs = reader->GetCellAttributes(0);
        std::printf("%zu: %s   [merged=%d bg=%s font=%s %g %s%s%s]\n", rows, line.c_str(),
                    reader->IsMergedCell(0) ? 1 : 0, attrs.BgColor.c_str(), attrs.FontName.c_str(), attrs.FontSize,
                    attrs.FontColor.c_str(), attrs.Bold ? " bold" : "", attrs.Italic ? " italic" : "");
      }
      ++rows;
      for (const auto& text : row) {
        if (!text.empty()) ++cells;
        textBytes += text.size();
      }
    }
  } catch (const vesmer::rest::TDocumentError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  if (dump >= 0) return 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rows=%zu cells=%zu bytes=%zu seconds=%.4f rows_per_s=%.0f peak_rss_mib=%.1f open_seconds=%.4f\n", rows,
              cells, textBytes, seconds, seconds > 0 ? static_cast<double>(rows) / seconds : 0.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0, openSeconds);
  return 0;
}

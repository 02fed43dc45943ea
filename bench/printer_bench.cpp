// Receipt rendering against its floor: a 1,000-item receipt job rendered to
// ESC/POS bytes and to text (each including its JSON parse) against parsing
// the same job alone with nlohmann::json; and the raster block of a QR code
// against libqrencode's encoding of the same value alone.
//
//   printer_bench run [--items N] [--rounds N]
//
// Prints the best time of each and two verdict lines:
//   PASS: parse/render = R (target >= 0.5)      (the slower of the two renderings)
//   PASS: encode/raster = R (target >= 0.8)

#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/benchargs.h"
#include "hardware/devices/deviceprinter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRenderTarget = 0.5;
constexpr double kRasterTarget = 0.8;

std::string ReceiptJob(int items) {
  nlohmann::ordered_json job;
  job["meta"]["type"] = "receipt";
  job["header"] = {{"rro_orgname", "ТОВ \"Магазин\""}, {"rro_pointaddr", "м. Київ, вул. Хрещатик, 1"},
                   {"title", "ФІСКАЛЬНИЙ ЧЕК"}, {"date", "17.12.2026"}, {"time", "15:30:00"},
                   {"barcode", {{"value", "4820000000001"}}}};
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (int i = 0; i < items; ++i)
    content.push_back({{"name", "Товар номер " + std::to_string(i + 1) + " (упаковка 500 г)"},
                       {"code", std::to_string(4820000000000LL + i)},
                       {"amount", std::to_string(1 + i % 5)},
                       {"price", 10.5 + i},
                       {"total", (10.5 + i) * (1 + i % 5)}});
  job["content"] = content;
  job["footer"] = {{"total", "123456.78"}, {"cash", "200000.00"}, {"qr", {{"value", "https://check.test/r?id=1"}}}};
  return job.dump();
}

// Best time in seconds of `rounds` runs of `work`, each repeated `repeat` times.
template <typename TWork>
double Best(int rounds, int repeat, TWork work) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < repeat; ++i) work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / repeat);
  }
  return best;
}

size_t gSink = 0;  // keeps results alive

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto args = vesmer::bench::ParseModeArgs(argc, argv, "usage: printer_bench run [--items N] [--rounds N]");
    if (args.Mode != "run") throw std::runtime_error("unknown mode " + args.Mode);
    const int items = args.GetInt("items", 1000, 1, 100000);
    const int rounds = args.GetInt("rounds", 7, 1, 100);

    const std::string job = ReceiptJob(items);
    const vesmer::hardware::TEscPosSettings settings{"bench", 48, "17", true, 3};
    const int repeat = 20;
    // Warm-up of each.
    gSink += vesmer::hardware::RenderEscPos(job, settings).size() + vesmer::hardware::RenderText(job, 48).size();

    const double parse = Best(rounds, repeat, [&] { gSink += nlohmann::json::parse(job).size(); });
    const double escpos = Best(rounds, repeat, [&] { gSink += vesmer::hardware::RenderEscPos(job, settings).size(); });
    const double text = Best(rounds, repeat, [&] { gSink += vesmer::hardware::RenderText(job, 48).size(); });
    std::printf("receipt of %d items (%zu bytes of JSON): parse %.3f ms, ESC/POS %.3f ms, text %.3f ms\n", items,
                job.size(), parse * 1e3, escpos * 1e3, text * 1e3);

    const std::string value(300, 'Q');
    const int qrRepeat = 50;
    const double encode = Best(rounds, qrRepeat, [&] {
      QRcode* code = QRcode_encodeData(static_cast<int>(value.size()),
                                       reinterpret_cast<const unsigned char*>(value.data()), 0, QR_ECLEVEL_M);
      if (code == nullptr) throw std::runtime_error("the encoder refused the value");
      gSink += static_cast<size_t>(code->width);
      QRcode_free(code);
    });
    const double raster = Best(rounds, qrRepeat, [&] { gSink += vesmer::hardware::RenderQrRaster(value).size(); });
    std::printf("QR of %zu bytes: encoding %.3f ms, raster block %.3f ms\n", value.size(), encode * 1e3,
                raster * 1e3);

    const double renderRatio = parse / std::max(escpos, text);
    const double rasterRatio = encode / raster;
    std::printf("(checksum %zu)\n", gSink);
    std::printf("%s: parse/render = %.2f (target >= %.1f)\n", renderRatio >= kRenderTarget ? "PASS" : "MISS",
                renderRatio, kRenderTarget);
    std::printf("%s: encode/raster = %.2f (target >= %.1f)\n", rasterRatio >= kRasterTarget ? "PASS" : "MISS",
                rasterRatio, kRasterTarget);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "printer_bench: %s\n", e.what());
    return 1;
  }
}

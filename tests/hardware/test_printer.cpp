// Receipt printers: the text and ESC/POS renderings byte for byte, the raster
// QR code read back by a decoder, the queue, and the printers' outputs.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zbar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hardware/devices/deviceprinter.h"
#include "hardware/veshardcontext.h"
#include "tests/hardware/devicetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::hardware {
namespace {

using namespace std::chrono_literals;
using namespace zbar;
using test::WaitUntil;

// The call runs during static initialization, before any test body starts; the variable is there
// only so that a declaration at namespace scope can make the call.
[[maybe_unused]] auto* gLog = test::UseTestLog("printer.log");

// It takes no start position, so the texts passed to it carry a printer name or content peculiar
// to one test. Where a repeated message would confuse the result, tests note the log's length
// first and search from there.
bool LogHas(const std::string& text) { return test::Logged(text); }

// The line has no ending of its own: the text rendering closes it with CR LF and the ESC/POS one
// with LF alone. The default of 40 is also the width the renderers fall back to.
std::string Hyphens(int width = 40) { return std::string(static_cast<size_t>(width), '-'); }
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Thirty Cyrillic letters: 60 bytes of UTF-8.
const std::string kCyrillic30 = Repeat("\xD0\x96", 30);

// ---------------------------------------------------------------------------
// Text rendering

struct TTextCase {
  const char* Name;
  // Passed to the renderer as raw text, so it need not be valid JSON or even an object.
  std::string Job;
  std::string Expected;
  // Last in the struct, so a table row can leave it out and get 40.
  int Width = 40;
};

// The separators split the receipt: header lines come before the first, items between the two,
// footer lines after the second. A job object without any of these still gives both separators,
// while valid JSON that is not an object gives no text at all.
TEST(RenderText, JobsToText) {
  const std::string H = Hyphens() + "\r\n";
  // Some expected values need working out. 0.125 is an exact tie and goes to the even 0.12; 2.675
  // is stored slightly below its decimal value and gives 2.67; -0.004 keeps its sign as -0.00. The
  // title's 60 bytes are cut after 40, which is 20 two-byte letters, so no letter is split here.
  // At width 3 "abcdef: g" becomes "abc", "def" and ": g". A lone time keeps the space that would
  // follow a date.
  const std::vector<TTextCase> cases = {
      {"empty job", "{}", H + H},
      {"an array", "[1, 2]", ""},
      {"a string", "\"receipt\"", ""},
      {"receipt with total", R"({"meta":{"type":"receipt"},"content":[{"name":"Tea","amount":"2","price":10,"total":20}]})",
       H + "Tea\r\n2 x 10.00 = 20.00\r\n" + H},
      {"receipt without total", R"({"meta":{"type":"receipt"},"content":[{"name":"Tea","amount":"2","price":10}]})",
       H + "Tea\r\n2 x 10.00\r\n" + H},
      {"number amount counts as empty", R"({"meta":{"type":"receipt"},"content":[{"name":"Tea","amount":2,"price":10}]})",
       H + "Tea\r\n x 10.00\r\n" + H},
      {"two decimals rounded as printf rounds",
       R"({"meta":{"type":"receipt"},"content":[{"amount":"1","price":0.125,"total":2.675},{"amount":"3","price":1e20,"total":-0.004}]})",
       H + "\r\n1 x 0.12 = 2.67\r\n\r\n3 x 100000000000000000000.00 = -0.00\r\n" + H},
      {"price of another type", R"({"meta":{"type":"receipt"},"content":[{"amount":"1","price":"9.5","total":null}]})",
       H + "\r\n1 x 0.00 = 0.00\r\n" + H},
      {"Receipt with a capital R is not a receipt",
       R"({"meta":{"type":"Receipt"},"content":[{"name":"Tea","value":"hot","amount":"2","price":10}]})",
       H + "Tea: hot\r\n" + H},
      {"header lines", R"({"header":{"title":"T","rro_orgname":"Org","rro_pointaddr":"Addr","time":"12:00"}})",
       "Org\r\nAddr\r\nT\r\n 12:00\r\n" + H + H},
      {"header of another type", R"({"header":"Org","footer":{"name":"n","value":"v"}})", H + H + "n: v\r\n"},
      {"long title cut by bytes", "{\"header\":{\"title\":\"" + kCyrillic30 + "\"}}",
       kCyrillic30.substr(0, 40) + "\r\n" + kCyrillic30.substr(40) + "\r\n" + H + H},
      {"receipt footer", R"({"meta":{"type":"receipt"},"footer":{"cash":"50.00","card":""}})",
       H + H + "TOTAL: \r\nCASH: 50.00\r\nCARD: \r\n"},
      {"barcode and QR need a footer",
       R"({"header":{"barcode":{"value":4820000000001}},"footer":{"qr":{"value":"https://x/1"}}})",
       H + H + ": \r\nBarcode: 4820000000001\r\nQR: https://x/1\r\n"},
      {"no footer: no barcode", R"({"header":{"barcode":{"value":"123"}}})", H + H},
      {"narrow width", R"({"content":[{"name":"abcdef","value":"g"}]})", "---\r\nabc\r\ndef\r\n: g\r\n---\r\n",
       3},
      {"width below 1 takes 40", "{}", H + H, 0},
      {"an item that is not an object", R"({"content":[{"name":"a","value":"b"}, 7]})",
       "Error formatting job: content item 2 is not an object"},
  };
  for (const auto& c : cases) {
    // Puts the case name into each failure message; the non-fatal check below then lets the
    // remaining cases run.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RenderText(c.Job, c.Width), c.Expected);
  }
}

TEST(RenderText, NotJsonGivesTheParsersMessage) {
  // The text ends right after the colon, so the parser fails at the end of the input.
  const std::string text = RenderText("{\"header\": ", 40);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // check. The same idiom is used in the tests below.
  EXPECT_EQ(text.rfind("Error formatting job: ", 0), 0u) << text;
  EXPECT_NE(text.find("parse error"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// ESC/POS rendering

const std::string kInit = "\x1B\x40";
const std::string kCentre = "\x1B\x61\x01";
// The explicit length is needed because the command ends in a zero byte, at which construction
// from a plain literal would stop. The other constants ending in zero are built the same way.
const std::string kLeft = std::string("\x1B\x61\x00", 3);
const std::string kBoldOn = "\x1B\x45\x01";
const std::string kBoldOff = std::string("\x1B\x45\x00", 3);
const std::string kCut = std::string("\x1D\x56\x42\x00", 4);
// The count is one byte, so only its low 8 bits survive. It is appended as a char and not as a C
// string, which lets Feed(0) keep its zero byte.
std::string Feed(int n) { return std::string("\x1B\x64", 2) + static_cast<char>(n); }
std::string Line(const std::string& text) { return text + "\n"; }
const std::string kHyphenLine = Line(Hyphens());
// Uses kCut, so it must stay below it: these strings are initialized at run time from top to
// bottom of the file. The feed of 3 matches the default settings of the cases below.
const std::string kEnd = Feed(3) + kCut;

struct TEscCase {
  const char* Name;
  std::string Job;
  std::string Expected;
  // In order: the printer name used in log lines, the width, the code page as text, whether QR
  // codes are drawn as a raster, and the lines fed before the cut.
  TEscPosSettings Settings = {"p", 40, "", false, 3};
};

// Rendering appends to its output as it goes, and a failure keeps what is already there. Text that
// is not JSON therefore leaves just the initialization, and a bad second item leaves the first
// item without the closing separator, feed or cut.
TEST(RenderEscPos, JobsToBytes) {
  // With "2 x 10.00", which is 9 bytes, this leaves 40 - 13 - 9 = 18 spaces between code and
  // amount.
  const std::string code13 = "4820000000001";
  // 35 bytes of code and 9 of amount do not fit in 40, so one space joins them and the line is
  // cut: 35 + 5 bytes (" 2 x ") fill the first line and "10.00" goes to the second.
  const std::string code35(35, '7');
  // Its length of 14 is the 0x0E in the expected barcode command. The digits are added from this
  // variable, as digits written straight after a hex escape in one literal would be read as part
  // of the escape.
  const std::string barcode14 = "12345678901234";
  // The command that stores the data counts three bytes of its own as well, so 20 bytes of value
  // give 23, or 0x17, in the low length byte and 0 in the high one.
  const std::string qr20 = "https://qr.test/0001";
  // A member without the surrounding braces; each case adds the braces and any comma.
  const std::string receipt = R"("meta":{"type":"receipt"})";
  const std::vector<TEscCase> cases = {
      {"empty job", "{}", kInit + kHyphenLine + kHyphenLine + kEnd},
      {"code page 17", "{}", kInit + "\x1B\x74\x11" + kHyphenLine + kHyphenLine + kEnd, {"p", 40, "17", false, 3}},
      {"code page not a number", "[]", kInit + std::string("\x1B\x74\x00", 3), {"p", 40, "x", false, 3}},
      {"code page low 8 bits", "[]", kInit + "\x1B\x74\x2C", {"p", 40, "300", false, 3}},
      {"not JSON", "{\"a\":", kInit},
      {"a JSON array", "[{}]", kInit},
      {"header", R"({"header":{"rro_orgname":"Org","title":"Receipt","date":"01.02.2025"}})",
       kInit + kCentre + Line("Org") + kLeft + kBoldOn + kCentre + Line("Receipt") + kLeft + kBoldOff + kCentre +
           Line("01.02.2025 ") + kLeft + kHyphenLine + kHyphenLine + kEnd},
      {"header of another type", R"({"header":["Org"]})", kInit + kHyphenLine + kHyphenLine + kEnd},
      {"code and amount right-aligned",
       "{" + receipt + R"(,"content":[{"name":"Tea","code":")" + code13 + R"(","amount":"2","price":10}]})",
       kInit + kHyphenLine + Line("1. Tea") + Line(code13 + std::string(18, ' ') + "2 x 10.00") + kHyphenLine + kEnd},
      {"code and amount past the width",
       "{" + receipt + R"(,"content":[{"name":"A","code":")" + code35 + R"(","amount":"2","price":10}]})",
       kInit + kHyphenLine + Line("1. A") + Line(code35 + " 2 x ") + Line("10.00") + kHyphenLine + kEnd},
      {"number amount", "{" + receipt + R"(,"content":[{"name":"B","amount":3,"price":1.5,"total":4.5}]})",
       kInit + kHyphenLine + Line("1. B") + Line(std::string(26, ' ') + " x 1.50 = 4.50") + kHyphenLine + kEnd},
      {"non-receipt items and footer", R"({"content":[{"name":"n","value":"v"}],"footer":{"name":"Sum","value":"9"}})",
       kInit + kHyphenLine + Line("n: v") + kHyphenLine + Line("Sum: 9") + kEnd},
      {"receipt footer", "{" + receipt + R"(,"footer":{"total":"20.00","card":"20.00"}})",
       kInit + kHyphenLine + kHyphenLine + kBoldOn + Line("TOTAL: 20.00") + kBoldOff + Line("CARD: 20.00") + kEnd},
      {"barcode of 14 bytes", R"({"header":{"barcode":{"value":")" + barcode14 + R"("}},"footer":{}})",
       kInit + kHyphenLine + kHyphenLine + Line(": ") + kCentre + "\x1D\x6B\x49\x0E" + barcode14 + "\n" + kLeft + kEnd},
      {"native QR of 20 bytes", R"({"footer":{"qr":{"value":")" + qr20 + R"("}}})",
       kInit + kHyphenLine + kHyphenLine + Line(": ") + kCentre + std::string("\x1D\x28\x6B\x03\x00\x31\x43\x04", 8) +
           std::string("\x1D\x28\x6B\x03\x00\x31\x45\x30", 8) + "\x1D\x28\x6B\x17" + std::string(1, '\0') +
           "\x31\x50\x30" + qr20 + std::string("\x1D\x28\x6B\x03\x00\x31\x51\x30", 8) + "\n" + kLeft + kEnd},
      {"no footer: no barcode, no QR", R"({"header":{"barcode":{"value":"1"}},"qr":{"value":"2"}})",
       kInit + kHyphenLine + kHyphenLine + kEnd},
      {"feed 0", "{}", kInit + kHyphenLine + kHyphenLine + Feed(0) + kCut, {"p", 40, "", false, 0}},
      {"feed 300", "{}", kInit + kHyphenLine + kHyphenLine + Feed(0x2C) + kCut, {"p", 40, "", false, 300}},
      {"Cyrillic title cut in bytes", "{\"header\":{\"title\":\"" + kCyrillic30 + "\"}}",
       kInit + kBoldOn + kCentre + Line(kCyrillic30.substr(0, 40)) + Line(kCyrillic30.substr(40)) + kLeft + kBoldOff +
           kHyphenLine + kHyphenLine + kEnd},
      {"control bytes removed from texts",
       R"({"header":{"title":"Shop\u001b@\u001bp\u0000\u0019\u00fa"},"content":[{"name":"T\u007fea\r\n","value":"\u001dV"}]})",
       kInit + kBoldOn + kCentre + Line("Shop@p\xC3\xBA") + kLeft + kBoldOff + kHyphenLine + Line("Tea: V") +
           kHyphenLine + kEnd},
      {"overlong barcode left out, the rest prints",
       R"({"header":{"barcode":{"value":")" + std::string(256, '1') + R"("}},"footer":{"name":"a","value":"b"}})",
       kInit + kHyphenLine + kHyphenLine + Line("a: b") + kEnd},
      {"an item that is not an object stops the rendering",
       "{" + receipt + R"(,"content":[{"name":"A","amount":"1","price":1},"x"],"footer":{}})",
       kInit + kHyphenLine + Line("1. A") + Line(std::string(32, ' ') + "1 x 1.00")},
      {"width below 1 takes 40", "{}", kInit + kHyphenLine + kHyphenLine + kEnd, {"p", -5, "", false, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RenderEscPos(c.Job, c.Settings), c.Expected);
  }
  // Both messages come from cases in the table, so these checks have to follow the loop.
  EXPECT_TRUE(LogHas("ESC/POS printer p: barcode value too long (256 bytes), not printed"));
  EXPECT_TRUE(LogHas("ESC/POS format error for p: content item 2 is not an object"));
}

// The length field has two bytes and includes three bytes of the command itself. 65532 + 3 = 65535
// still fits as FF FF, and one more byte of value does not.
TEST(RenderEscPos, OverlongNativeQrIsLeftOut) {
  const std::string job = R"({"footer":{"qr":{"value":")" + std::string(65533, 'q') + R"("}}})";
  // Only the QR block is missing: the footer's own line, the feed and the cut are still there.
  EXPECT_EQ(RenderEscPos(job, {"big", 40, "", false, 3}), kInit + kHyphenLine + kHyphenLine + Line(": ") + kEnd);
  EXPECT_TRUE(LogHas("ESC/POS printer big: QR value too long (65533 bytes), not printed"));
  // The longest value that fits is printed.
  const std::string longest = R"({"footer":{"qr":{"value":")" + std::string(65532, 'q') + R"("}}})";
  // Looks for the start of the store command with its length FF FF, which is enough to show that
  // the value was not left out.
  EXPECT_NE(RenderEscPos(longest, {"big", 40, "", false, 3}).find(std::string("\x1D\x28\x6B\xFF\xFF\x31\x50\x30", 8)),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Raster QR

struct TRaster {
  // The width is in whole bytes, eight modules each, so it can cover more columns than the symbol
  // has.
  int BytesPerRow = 0;
  int Rows = 0;
  // Rows follow one another from the top; the highest bit of a byte is its leftmost module and a
  // set bit is black.
  std::string Data;
};

// Takes a complete block: centring, raster command, four size bytes, the image, then a line feed
// and left alignment. The checks are non-fatal, so a wrong block is still taken apart and
// returned; one shorter than this frame makes substr throw.
TRaster ParseRaster(const std::string& block) {
  TRaster r;
  const std::string head = kCentre + std::string("\x1D\x76\x30\x00", 4);
  EXPECT_EQ(block.substr(0, head.size()), head);
  // The last four bytes are the line feed and the three bytes of the alignment command.
  EXPECT_EQ(block.substr(block.size() - 4), "\n" + kLeft);
  // Goes through unsigned char because a plain char of 0x80 or more may be negative and would
  // spoil the sums below.
  auto u = [&](size_t i) { return static_cast<unsigned char>(block[i]); };
  // Both sizes are stored low byte first: 03 00 is 3 bytes per row, and 15 00 is 21 rows.
  r.BytesPerRow = u(head.size()) + 256 * u(head.size() + 1);
  r.Rows = u(head.size() + 2) + 256 * u(head.size() + 3);
  // The two fours taken off are the size bytes in front of the image and the closing bytes behind
  // it.
  r.Data = block.substr(head.size() + 4, block.size() - head.size() - 4 - 4);
  // For a 21-module symbol this is 3 * 21 = 63 bytes.
  EXPECT_EQ(r.Data.size(), static_cast<size_t>(r.BytesPerRow * r.Rows));
  return r;
}

// What a decoder reads from the image: scaled up, with a quiet zone.
std::string Decode(const TRaster& r, int modules) {
  const int scale = 4;
  // Four modules of white on every side is the margin the QR standard asks for; the printed image
  // has none of its own.
  const int quiet = 4;
  // For 21 modules: (21 + 8) * 4 = 116 pixels.
  const int side = (modules + 2 * quiet) * scale;
  // Everything starts white, so only the black modules need painting and the margin comes for
  // free.
  std::vector<unsigned char> gray(static_cast<size_t>(side * side), 255);
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x) {
      // With 3 bytes per row, module 10 of row 2 is in byte 2 * 3 + 1 = 7, and the mask below
      // picks bit 0x20 of it.
      const auto byte = static_cast<unsigned char>(r.Data[static_cast<size_t>(y * r.BytesPerRow + x / 8)]);
      if ((byte & (0x80 >> (x % 8))) == 0) continue;
      // Each black module becomes a square of 4 by 4 pixels, shifted right and down by the margin.
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          gray[static_cast<size_t>(((y + quiet) * scale + dy) * side + (x + quiet) * scale + dx)] = 0;
    }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // ZBAR_NONE addresses all symbologies, so this has to come before QR is switched on; in the
  // other order QR would be off as well.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Asks for the stored bytes without any guess at their character set, so that the UTF-8 case
  // compares equal byte for byte.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  // Y800 is one byte of brightness per pixel, the layout of the buffer filled above.
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(side), static_cast<unsigned>(side));
  // No cleanup handler is given, so the image only borrows the vector's memory; the vector must
  // live until the image is destroyed.
  zbar_image_set_data(image, gray.data(), gray.size(), nullptr);
  std::string text;
  // Zero means nothing was found and a negative result is an error. Both leave the text empty,
  // which then fails the caller's comparison.
  if (zbar_scan_image(scanner, image) > 0) {
    const zbar_symbol_t* symbol = zbar_image_first_symbol(image);
    // Copied by length, as binary data may hold zero bytes, and before the image that owns the
    // symbol is destroyed.
    text.assign(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return text;
}

TEST(RenderQrRaster, SizesPaddingAndTheImageReadBack) {
  struct TCase {
    std::string Value;
    // The side of a QR symbol is 17 + 4 * version modules: 21 for version 1, 25 for version 2 and
    // 33 for version 4.
    int Modules;
  };
  // The digit strings show that values are encoded as bytes: in numeric mode 15 digits would still
  // fit version 1. The address has 53 bytes, too many for version 3 at level M, which holds 42,
  // and few enough for version 4, which holds 62.
  const std::vector<TCase> cases = {
      {"12345678901234", 21},          // the most version 1 holds at level M
      {"123456789012345", 25},         // one more byte: version 2
      {"https://check.test/receipt?id=4820000000001&sum=20.00", 33},
      {"\xD0\x9A\xD0\xB2\xD0\xB8\xD1\x82\xD0\xB0\xD0\xBD\xD1\x86\xD1\x96\xD1\x8F", 25},  // UTF-8 bytes as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    const TRaster r = ParseRaster(RenderQrRaster(c.Value));
    EXPECT_EQ(r.Rows, c.Modules);
    // Rounded up to whole bytes: 21 modules take 3 bytes, 25 take 4 and 33 take 5.
    EXPECT_EQ(r.BytesPerRow, (c.Modules + 7) / 8);
    // The bits past the last module of each row are 0.
    const unsigned char padMask = static_cast<unsigned char>(0xFF >> (c.Modules % 8 == 0 ? 8 : c.Modules % 8));
    // For 21 modules, 5 bits of the last byte are used and the mask is 0x07; for 25 and 33 only
    // one is used and the mask is 0x7F. A side divisible by 8 would give a mask of 0.
    for (int y = 0; y < r.Rows; ++y) {
      const auto last = static_cast<unsigned char>(r.Data[static_cast<size_t>(y * r.BytesPerRow + r.BytesPerRow - 1)]);
      // Fatal, so a wrong image reports its first bad row and not one failure for each row.
      ASSERT_EQ(last & padMask, 0) << "row " << y;
    }
    // No quiet zone: the finder pattern starts in the top left module.
    EXPECT_EQ(static_cast<unsigned char>(r.Data[0]) & 0xFE, 0xFE);
    // The real proof that bit order, row order and polarity are right, since the checks above look
    // only at sizes and edges.
    EXPECT_EQ(Decode(r, c.Modules), c.Value);
  }
  // 03 00 and 15 00 are the 3 bytes per row and the 21 rows, written out here without the help of
  // ParseRaster.
  const std::string header21 = kCentre + std::string("\x1D\x76\x30\x00\x03\x00\x15\x00", 8);
  EXPECT_EQ(RenderQrRaster("12345678901234").substr(0, header21.size()), header21);
}

TEST(RenderQrRaster, ValueTheEncoderRefusesGivesAnEmptyImage) {
  // The raster command is still sent, with both sizes 0 and no image bytes, so the alignment is
  // set and restored as usual.
  const std::string empty = kCentre + std::string("\x1D\x76\x30\x00\x00\x00\x00\x00", 8) + "\n" + kLeft;
  // 3000 bytes are more than the largest QR symbol holds at any error correction level.
  EXPECT_EQ(RenderQrRaster(std::string(3000, 'z')), empty);
  EXPECT_EQ(RenderQrRaster(""), empty);
  // Inside a job, soft rendering puts the block where the native one goes.
  const std::string job = R"({"footer":{"qr":{"value":"12345678901234"}}})";
  const std::string bytes = RenderEscPos(job, {"soft", 40, "", true, 3});
  // Only the QR block differs from the native rendering; the footer line before it and the ending
  // after it stay where they were.
  EXPECT_EQ(bytes, kInit + kHyphenLine + kHyphenLine + Line(": ") + RenderQrRaster("12345678901234") + kEnd);
}

// ---------------------------------------------------------------------------
// The queue and the printers

TDeviceConfig Printer(const std::string& name, const std::string& subtype,
                      const std::vector<std::pair<std::string, std::string>>& properties) {
  // The subtype is only a configuration value here: each test picks the printer class itself and
  // must name the matching subtype.
  return vesmer::test::DeviceConfig(name, "printer", subtype, properties);
}

// Directory iteration has no defined order, so the names are sorted; with a time stamp in the
// name, that is the order of printing. A missing directory makes the iterator throw.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrintQueue, JobsArePrintedInOrderEachInAFileOfItsOwn) {
  test::TempDir dir;
  // Neither level exists yet, so the test also covers the printer creating its target directory.
  const std::string target = dir / "out/nested";
  TVeshardAppContext ctx;
  // Declared after the context whose address it is given, so it is destroyed first. The other
  // tests keep this order too.
  TDummyPrinterThread p(Printer("dummy", "dummy", {{"target_dir", target}, {"width", "10"}}), &ctx);
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "dummy").StatusMessage == "Running"; }, 5s));
  EXPECT_EQ(p.Enqueue(R"({"content":[{"name":"first","value":"1"}]})"), TEnqueueResult::Queued);
  EXPECT_EQ(p.Enqueue("[]"), TEnqueueResult::Queued);
  EXPECT_EQ(p.Enqueue("not json"), TEnqueueResult::Queued);
  // Existence is tested first because listing a directory that has not been created yet would
  // throw.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(target) && FilesIn(target).size() == 3; }, 5s));
  const auto files = FilesIn(target);
  // "print_" is 6 characters, date and time 15, an underscore and milliseconds 4, ".txt" 4:
  // together 29, which leaves no room for a number added to the name.
  for (const auto& f : files) EXPECT_TRUE(f.rfind("print_", 0) == 0 && f.size() == 29) << f;
  EXPECT_EQ(test::ReadFile(target + "/" + files[0]), "----------\r\nfirst: 1\r\n----------\r\n");
  // An array renders to nothing, yet the job still gets its file.
  EXPECT_EQ(test::ReadFile(target + "/" + files[1]), "");
  const std::string error = test::ReadFile(target + "/" + files[2]);
  EXPECT_EQ(error.rfind("Error formatting job: ", 0), 0u);
  // The renderer's error text has no line ending; the saved file has exactly one, as the count
  // below confirms.
  EXPECT_EQ(error.substr(error.size() - 2), "\r\n");
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1);
  // A job that could not be parsed counts as well.
  EXPECT_EQ(vesmer::test::Entry(ctx, "dummy").TotalEvents, 3);
  EXPECT_TRUE(LogHas("Dummy printer dummy saved job to " + target + "/" + files[0]));
}

TEST(PrintQueue, AFileNameInUseGetsANumber) {
  test::TempDir dir;
  // Every name the next seconds could give is taken already.
  const auto now = std::chrono::system_clock::now();
  // One name per millisecond, 4200 in all. It starts a little before now and runs almost four
  // seconds ahead, to cover the time spent creating the files and starting the printer.
  for (int ms = -200; ms < 4000; ++ms) {
    const auto t = now + std::chrono::milliseconds(ms);
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&s, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    // The milliseconds come from the time since the epoch, because std::tm holds nothing finer
    // than seconds.
    const int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    char name[64];
    std::snprintf(name, sizeof name, "print_%s_%03d.txt", stamp, millis);
    // Left empty on purpose: the empty content is how the loop below tells these files from the
    // printed one.
    test::WriteFile(dir / name, "");
  }
  // Counted from the directory and not taken from the loop, as a local clock change could make two
  // names equal.
  const size_t before = FilesIn(dir.Path()).size();
  TVeshardAppContext ctx;
  TDummyPrinterThread p(Printer("shared", "dummy", {{"target_dir", dir.Path()}}), &ctx);
  p.Start();
  ASSERT_EQ(p.Enqueue("{}"), TEnqueueResult::Queued);
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(dir.Path()).size() == before + 1; }, 5s));
  std::string numbered;
  for (const auto& f : FilesIn(dir.Path())) {
    const std::string content = test::ReadFile(dir / f);
    if (content.empty()) continue;
    numbered = f;
    EXPECT_EQ(content, Hyphens() + "\r\n" + Hyphens() + "\r\n");
  }
  // The usual 29 characters plus "_1".
  EXPECT_EQ(numbered.size(), 31u) << numbered;
  EXPECT_EQ(numbered.substr(numbered.size() - 6), "_1.txt") << numbered;
}

TEST(PrintQueue, WithoutTargetDirTheJobIsLogged) {
  TVeshardAppContext ctx;
  TDummyPrinterThread p(Printer("nodir", "dummy", {}), &ctx);
  p.Start();
  ASSERT_EQ(p.Enqueue(R"({"footer":{"name":"Logged","value":"yes"}})"), TEnqueueResult::Queued);
  ASSERT_TRUE(WaitUntil([] { return LogHas("Logged: yes"); }, 5s));
  // Checked without waiting, so this heading has to be in the log no later than the job's text
  // awaited above.
  EXPECT_TRUE(LogHas("Dummy printer nodir (no target_dir):"));
}

TEST(PrintQueue, APrinterInErrorRefusesJobs) {
  TVeshardAppContext ctx;
  // Only the width is configured; the missing device property is what puts the printer in error.
  TEscposPrinterThread p(Printer("nodevice", "escpos", {{"width", "32"}}), &ctx);
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "nodevice").Status == framework::stError; }, 5s));
  std::string message;
  // The optional second argument receives the reason for the refusal, here the same configuration
  // error that stopped the printer.
  EXPECT_EQ(p.Enqueue("{}", &message), TEnqueueResult::NotReady);
  EXPECT_EQ(message, "Required property \"device\" not found in config");
  // A refused job leaves no trace in the queue, nor in the event count below.
  EXPECT_EQ(p.QueuedJobs(), 0u);
  EXPECT_EQ(vesmer::test::Entry(ctx, "nodevice").TotalEvents, 0);
}

TEST(PrintQueue, BoundedByJobsAndBytes) {
  TVeshardAppContext ctx;
  {
    // Not started: nothing takes jobs out.
    TDummyPrinterThread p(Printer("count", "dummy", {}), &ctx);
    // An unstarted printer accepts jobs, which lets the test fill the queue to an exact count.
    for (size_t i = 0; i < TQueuedPrinterThread::MaxQueuedJobs; ++i) ASSERT_EQ(p.Enqueue("{}"), TEnqueueResult::Queued);
    EXPECT_EQ(p.Enqueue("{}"), TEnqueueResult::Full);
    EXPECT_EQ(p.QueuedJobs(), TQueuedPrinterThread::MaxQueuedJobs);
  }
  {
    TDummyPrinterThread p(Printer("bytes", "dummy", {}), &ctx);
    // Two of these, 60 MiB, must fit within the byte bound and three, 90 MiB, must not.
    const std::string big(30 * 1024 * 1024, ' ');
    EXPECT_EQ(p.Enqueue(big), TEnqueueResult::Queued);
    EXPECT_EQ(p.Enqueue(big), TEnqueueResult::Queued);
    EXPECT_EQ(p.Enqueue(big), TEnqueueResult::Full);
    // Being full is judged for each job by its size: after a large one is refused, a small one
    // still gets in.
    EXPECT_EQ(p.Enqueue("{}"), TEnqueueResult::Queued);
  }
}

// A queued job counts its text and its parsed form: JSON of many small values
// takes far more memory once parsed than as text.
TEST(PrintQueue, AJobCountsWhatItsParsedFormTakes) {
  // Builds a JSON array of n copies: "[]" three times gives "[[],[],[]]".
  auto repeat = [](const std::string& item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  // The shapes vary how much memory one byte of text turns into, from tiny nested arrays to
  // strings with 40 characters each.
  struct TShape {
    const char* Name;
    std::string Text;
  } shapes[] = {
      {"nested empty arrays", repeat("[]", 200000)},
      {"numbers", repeat("1", 200000)},
      {"short strings", repeat("\"ab\"", 100000)},
      {"long strings", repeat("\"" + std::string(40, 'x') + "\"", 20000)},
      {"objects", repeat(R"({"name":"a","amount":"1","price":2.5})", 20000)},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.Name);
    const size_t estimate = ParsedJsonSizeEstimate(shape.Text);
    EXPECT_EQ(TQueuedPrinterThread::JobMemory(shape.Text), shape.Text.size() + estimate);
    // What the parsed value really takes, where the allocator says.
    const size_t before = mallinfo2().uordblks;
    {
      const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(shape.Text);
      // uordblks is the number of bytes the allocator has handed out, so the difference is what
      // the parsed value holds. It must be read while that value is alive, hence the inner block.
      const size_t used = mallinfo2().uordblks - before;
      // With an allocator that does not feed these counters the difference is 0, and there is
      // nothing to compare with.
      if (used > 0) {
        // The estimate may not fall below the real use, or the queue could hold more memory than
        // its bound; the upper limit below keeps it from refusing jobs far too early.
        EXPECT_GE(estimate, used) << "estimate " << estimate << ", parsed " << used;
        EXPECT_LE(estimate, 3 * used) << "estimate " << estimate << ", parsed " << used;
      }
    }
  }
  // The text is 2 + 2000 + 999 = 3001 bytes, so the estimate has to be at least 60020.
  EXPECT_GE(ParsedJsonSizeEstimate(repeat("[]", 1000)), 20 * repeat("[]", 1000).size());
  // Text that is not JSON counts to where its reading fails.
  EXPECT_EQ(ParsedJsonSizeEstimate("[1,2,"), ParsedJsonSizeEstimate("[1,2]"));
}

// A job that alone takes more than the queue may hold is refused as too large
// (it would never fit); one that would fit later is refused as the queue
// being full.
TEST(PrintQueue, AJobThatCanNeverFitIsTooLarge) {
  TVeshardAppContext ctx;
  TDummyPrinterThread p(Printer("bound", "dummy", {}), &ctx);  // not started: nothing takes jobs out
  std::string arrays = "[";
  for (size_t i = 0; i < 1500000; ++i) arrays += i ? ",[]" : "[]";
  arrays += "]";
  // Makes sure that the text alone is far below the bound, so the refusal that follows can come
  // only from the estimate of the parsed form.
  ASSERT_LT(arrays.size(), TQueuedPrinterThread::MaxQueuedBytes / 10);
  EXPECT_EQ(p.Enqueue(arrays), TEnqueueResult::TooLarge);
  EXPECT_EQ(p.QueuedJobs(), 0u);

  // One such job fits, but two exceed the bound by at least two bytes.
  const std::string half(TQueuedPrinterThread::MaxQueuedBytes / 2 + 1, ' ');
  EXPECT_EQ(p.Enqueue(half), TEnqueueResult::Queued);
  EXPECT_EQ(p.Enqueue(half), TEnqueueResult::Full);
  // Checked while the queue already holds a job: too large must win over full, since waiting would
  // not help.
  EXPECT_EQ(p.Enqueue(std::string(TQueuedPrinterThread::MaxQueuedBytes + 1, ' ')), TEnqueueResult::TooLarge);
}

TEST(PrintQueue, AWidthPastTheBoundTakesTheBound) {
  EXPECT_EQ(RenderText("{}", 1000000000), Hyphens(1000) + "\r\n" + Hyphens(1000) + "\r\n");
  EXPECT_EQ(RenderText("{}", 0), Hyphens(40) + "\r\n" + Hyphens(40) + "\r\n");
  // The other settings keep their defaults, which the expected bytes show to be no code page
  // command and a feed of 3.
  TEscPosSettings wide;
  wide.Width = 1000000000;
  // The final zero byte of the cut command is added separately because a literal joined to a
  // string ends at its first zero.
  EXPECT_EQ(RenderEscPos("{}", wide), "\x1B\x40" + Hyphens(1000) + "\n" + Hyphens(1000) + "\n\x1B\x64\x03\x1D\x56\x42" +
                                          std::string(1, '\0'));
  TVeshardAppContext ctx;
  TDummyPrinterThread p(Printer("wide", "dummy", {{"width", "1000000000"}}), &ctx);
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "wide").StatusMessage == "Running"; }, 30s));
  // The bound applies to the configured width when the printer reads it, not just inside the
  // renderers.
  EXPECT_EQ(p.Width(), 1000);
}

// The disk fills up under the test printer: a receipt that cannot be saved
// leaves no file, is logged and puts the printer in error until one is saved
// again; jobs are still taken meanwhile.
class TFailingDiskPrinter : public TDummyPrinterThread {
 public:
  using TDummyPrinterThread::TDummyPrinterThread;
  // The thread must have ended before this class is taken apart: it calls the override below and
  // reads Full, and both are gone by the time the base destructor runs.
  ~TFailingDiskPrinter() override {
    Terminate();
    WaitFor();
  }
  // Atomic because the test changes it while the printer's thread reads it.
  std::atomic<bool> Full{false};

 protected:
  void WriteReceipt(int fd, const std::string& text) override {
    if (!Full) return TDummyPrinterThread::WriteReceipt(fd, text);
    // Half of the text really reaches the file, so the test can see whether the printer removes a
    // partly written receipt.
    TDummyPrinterThread::WriteReceipt(fd, text.substr(0, text.size() / 2));
    // The same text as a real full disk gives, which lets both variants of the test share their
    // expectations.
    throw std::runtime_error(std::strerror(ENOSPC));
  }
};

TEST(PrintQueue, AReceiptThatCannotBeSavedLeavesNoFileAndPutsThePrinterInError) {
  // The first pass fills a real file system; the second makes the write fail by itself and needs
  // no privileges.
  for (const bool tmpfs : {true, false}) {
    SCOPED_TRACE(tmpfs ? "a small tmpfs" : "a write that fails");
    test::TempDir dir;
    const std::string target = dir / "prints";
    std::filesystem::create_directories(target);
    // Mounting usually needs root, so a refusal skips this pass only. The small size lets the
    // filler use up the space quickly.
    if (tmpfs && ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k") != 0) {
      std::cout << "no tmpfs can be mounted here (" << std::strerror(errno) << "): the write seam only\n";
      continue;
    }
    // Unmounts even when a failed assertion leaves the test early. It is declared between the
    // directory and the printer, so the printer stops first, then the mount goes, and the
    // directory is removed last.
    struct TUnmount {
      std::string Path;
      bool Mounted;
      ~TUnmount() {
        // A lazy unmount, which detaches the mount point even if something on it is still open.
        if (Mounted) ::umount2(Path.c_str(), MNT_DETACH);
      }
    } unmount{target, tmpfs};
    TVeshardAppContext ctx;
    TFailingDiskPrinter p(Printer("full", "dummy", {{"target_dir", target}}), &ctx);
    p.Start();
    ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "full").StatusMessage == "Running"; }, 30s));

    const std::string job = R"({"header":{"title":")" + std::string(200, 'T') + R"("}})";
    auto receipts = [&] {
      size_t n = 0;
      for (const auto& name : FilesIn(target)) n += name.rfind("print_", 0) == 0;
      return n;
    };
    // Fill the disk.
    if (tmpfs) {
      const int fd = ::open((target + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      // A partly filled last block still returns a positive count; the write after it fails and
      // ends the loop.
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    } else {
      p.Full = true;
    }
    // The length of the log so far. Both passes use the same printer name, so the message is
    // searched for only past this point.
    const size_t errorsBefore = test::TestLogText().size();
    ASSERT_EQ(p.Enqueue(job), TEnqueueResult::Queued);
    ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "full").Status == framework::stError; }, 30s));
    EXPECT_EQ(vesmer::test::Entry(ctx, "full").StatusMessage,
              std::string("Cannot save a receipt: ") + std::strerror(ENOSPC));
    EXPECT_EQ(receipts(), 0u);
    // Looks at every name, not just "print_", so a leftover temporary file would be noticed too.
    for (const auto& name : FilesIn(target)) EXPECT_TRUE(name == "filler") << "left behind: " << name;
    const std::string log = test::TestLogText().substr(errorsBefore);
    EXPECT_NE(log.find("[ERROR] Error processing print job for full: Cannot save a receipt in \"" + target +
                       "\": " + std::strerror(ENOSPC)),
              std::string::npos)
        << log;
    // Still taking jobs: the disk may have room again.
    ASSERT_EQ(p.Enqueue(job), TEnqueueResult::Queued);
    // A job leaves the queue when the printer takes it, so an empty queue shows that a printer in
    // error goes on working.
    ASSERT_TRUE(WaitUntil([&] { return p.QueuedJobs() == 0; }, 30s));
    EXPECT_EQ(receipts(), 0u);

    if (tmpfs)
      std::filesystem::remove(target + "/filler");
    else
      p.Full = false;
    ASSERT_EQ(p.Enqueue(job), TEnqueueResult::Queued);
    ASSERT_TRUE(WaitUntil([&] { return receipts() == 1; }, 30s));
    // Waited for separately, as the file may show up before the status changes back.
    ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "full").Status == framework::stOK; }, 30s));
    EXPECT_EQ(vesmer::test::Entry(ctx, "full").StatusMessage, "Running");
    for (const auto& name : FilesIn(target)) {
      if (name.rfind("print_", 0) == 0) {
        // The 200-byte title is cut into five lines of 40 bytes, each 42 with CR LF, and the two
        // separators are 42 each: 294 bytes in all.
        EXPECT_EQ(test::ReadFile(target + "/" + name).size(), 5u * 42 + 2 * 42);
      }
    }
  }
}

// Jobs answered "Job queued" before a stop are printed before the printer
// closes; then it takes no more.
TEST(PrintQueue, JobsQueuedBeforeAStopArePrintedBeforeThePrinterCloses) {
  test::TempDir dir;
  const std::string target = dir / "out";
  TVeshardAppContext ctx;
  auto p = std::make_unique<TDummyPrinterThread>(Printer("stopping", "dummy", {{"target_dir", target}}), &ctx);
  // Queued before the start, so all 40 are still waiting when the stop is requested.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p->Enqueue("{}"), TEnqueueResult::Queued);
  const size_t logBefore = test::TestLogText().size();
  p->Start();
  // Follows the start at once, so the thread may find the stop request before it has printed
  // anything.
  p->Terminate();
  p->WaitFor();
  EXPECT_EQ(FilesIn(target).size(), 40u);
  // The warning that jobs were dropped must not appear; the search starts at the position noted
  // before the start.
  EXPECT_EQ(test::TestLogText().find("Print queue of stopping dropped", logBefore), std::string::npos);
  std::string message;
  EXPECT_EQ(p->Enqueue("{}", &message), TEnqueueResult::NotReady);
  EXPECT_EQ(message, "Printer stopped");
}

// ---------------------------------------------------------------------------
// ESC/POS output

std::unique_ptr<TEscposPrinterThread> StartEscPos(TVeshardAppContext& ctx, const std::string& name,
                                                  const std::string& device) {
  // Returned by pointer, which keeps the printer at one address while its thread runs. The context
  // has to outlive it.
  auto p = std::make_unique<TEscposPrinterThread>(Printer(name, "escpos", {{"device", device}}), &ctx);
  p->Start();
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, name).StatusMessage == "Running"; }, 5s));
  return p;
}

TEST(EscPosOutput, APlainFileHoldsTheLastJobAlone) {
  test::TempDir dir;
  const std::string file = dir / "printer.bin";
  // The file has to exist beforehand, since the printer does not create a missing one.
  test::WriteFile(file, "");
  TVeshardAppContext ctx;
  auto p = StartEscPos(ctx, "file", file);
  // Longer than the job after it, so bytes left over from this one would show in the file.
  const std::string longJob = R"({"content":[{"name":"a","value":"1"},{"name":"b","value":"2"}]})";
  ASSERT_EQ(p->Enqueue(longJob), TEnqueueResult::Queued);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("ESC/POS printer file sent "); }, 5s));
  EXPECT_EQ(test::ReadFile(file), RenderEscPos(longJob, p->Settings()));
  ASSERT_EQ(p->Enqueue("{}"), TEnqueueResult::Queued);
  const std::string shortBytes = RenderEscPos("{}", p->Settings());
  // Waits for the content, because a "sent" line for this printer is already in the log from the
  // first job.
  ASSERT_TRUE(WaitUntil([&] { return test::ReadFile(file) == shortBytes; }, 5s)) << test::ReadFile(file).size();
  // For an empty job this is 91 bytes: 2 to initialize, two separators of 41, 3 to feed and 4 to
  // cut.
  EXPECT_TRUE(LogHas("ESC/POS printer file sent " + std::to_string(shortBytes.size()) + " bytes to " + file));
}

TEST(EscPosOutput, AMissingFileIsNotCreated_AFifoWithoutReaderFailsAtOnce) {
  test::TempDir dir;
  const std::string missing = dir / "missing.bin";
  const std::string fifo = dir / "fifo";
  // Opening a FIFO for writing normally blocks until a reader appears; the printer must report a
  // failure instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TVeshardAppContext ctx;
  // The helper expects "Running" even though this device does not exist: it is opened for each job
  // and not at the start.
  auto a = StartEscPos(ctx, "missing", missing);
  auto b = StartEscPos(ctx, "fifo", fifo);
  ASSERT_EQ(a->Enqueue("{}"), TEnqueueResult::Queued);
  ASSERT_EQ(b->Enqueue("{}"), TEnqueueResult::Queued);
  EXPECT_TRUE(WaitUntil([] { return LogHas("ESC/POS printer missing failed to open device "); }, 5s));
  EXPECT_TRUE(WaitUntil([] { return LogHas("ESC/POS printer fifo failed to open device "); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The printer goes on with the next job.
  ASSERT_EQ(b->Enqueue("{}"), TEnqueueResult::Queued);
  // The second job also leaves the queue, so the failed open did not end the thread.
  EXPECT_TRUE(WaitUntil([&] { return b->QueuedJobs() == 0; }, 5s));
}

// A device that takes nothing once its buffer is full: a FIFO whose reader
// never reads.
struct TStuckDevice {
  TStuckDevice() {
    EXPECT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    // Non-blocking, as opening for reading would otherwise wait for a writer. With this end open
    // the printer can open the FIFO, and its writes succeed until the pipe is full.
    Reader = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(Reader, 0);
  }
  ~TStuckDevice() { ::close(Reader); }
  // Must stay above Path: members are initialized in the order of their declaration, and Path is
  // built from it.
  test::TempDir Dir;
  const std::string Path = Dir / "stuck";
  int Reader = -1;
};

// A job whose ESC/POS bytes (about 200 KB) are more than a pipe holds.
std::string LargeJob() {
  std::string job = R"({"content":[)";
  // Each item prints "item: " and 40 letters, at least 47 bytes with the line feed. 3000 of them
  // come to over 140,000, while a Linux pipe holds 65,536 by default.
  for (int i = 0; i < 3000; ++i) job += std::string(i == 0 ? "" : ",") + R"({"name":"item","value":")" + std::string(40, 'v') + "\"}";
  return job + "]}";
}

TEST(EscPosOutput, ADeviceThatTakesNothingFailsTheWriteAfterItsTimeLimit) {
  TStuckDevice device;
  TVeshardAppContext ctx;
  auto p = StartEscPos(ctx, "stuck", device.Path);
  ASSERT_EQ(p->Enqueue(LargeJob()), TEnqueueResult::Queued);
  // The wait is twice the 10 s limit of the device, to leave time for starting and filling the
  // pipe.
  EXPECT_TRUE(WaitUntil([] { return LogHas("ESC/POS printer stuck failed to write to "); }, 20s));
  EXPECT_TRUE(LogHas("the device took no data for 10 s"));
  EXPECT_FALSE(LogHas("ESC/POS printer stuck sent"));
  // A short write shows in the status too.
  ASSERT_TRUE(WaitUntil([&] { return vesmer::test::Entry(ctx, "stuck").Status == framework::stError; }, 30s));
  // Compared only up to the opening bracket; the details that follow are not fixed by this test.
  EXPECT_EQ(vesmer::test::Entry(ctx, "stuck").StatusMessage.rfind("Cannot print a receipt: the device took no data for 10 s (", 0), 0u)
      << vesmer::test::Entry(ctx, "stuck").StatusMessage;
}

// A printer that takes nothing holds the stop no longer than its grace: the
// job being written gives up then, and the jobs still queued are counted in
// the warning.
TEST(EscPosOutput, AStuckPrinterHoldsTheStopOnlyForItsGraceAndCountsWhatIsLeft) {
  TStuckDevice device;
  TVeshardAppContext ctx;
  auto p = StartEscPos(ctx, "stuck2", device.Path);
  const std::string job = LargeJob();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p->Enqueue(job), TEnqueueResult::Queued);
  // The count covers waiting jobs only, so 2 of 3 means that the first has been taken out and is
  // in the printer's hands.
  ASSERT_TRUE(WaitUntil([&] { return p->QueuedJobs() == 2; }, 30s));  // the first is being written
  const auto stopStart = std::chrono::steady_clock::now();
  p->Terminate();
  p->WaitFor();
  const auto took = std::chrono::steady_clock::now() - stopStart;
  // A second of slack below and five above allow for rough timing. The lower bound shows that the
  // job in progress was given its grace and not cut off at once.
  EXPECT_GE(took, TQueuedPrinterThread::StopGrace - 1s);
  EXPECT_LT(took, TQueuedPrinterThread::StopGrace + 5s);
  // This reason, and not the 10 s without data, shows that the stop is what ended the write.
  EXPECT_TRUE(LogHas("ESC/POS printer stuck2 failed to write to " + device.Path + ": stopped while writing"));
  // The job that was being written is not counted as dropped; it has its own error line.
  EXPECT_TRUE(LogHas("Print queue of stuck2 dropped 2 jobs"));
}

// A printer whose writes fail (a full device) or that is gone (its device
// cannot be opened) says so in its status, as the test printer does, until a
// job is written again; a job is reported sent only when it was written.
TEST(EscPosOutput, AJobThatIsNotWrittenPutsThePrinterInErrorUntilOneIs) {
  test::TempDir dir;
  // A symbolic link, so each step can change what stands behind the configured path while the
  // printer keeps running.
  const std::string device = dir / "printer";
  const std::string file = dir / "printer.bin";
  test::WriteFile(file, "");
  // Opening /dev/full works, and each write to it fails with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", device.c_str()), 0);
  TVeshardAppContext ctx;
  auto p = StartEscPos(ctx, "till", device);
  auto entry = [&] { return vesmer::test::Entry(ctx, "till"); };
  // Neighbouring steps differ in status or at least in message, so each wait below sees a real
  // change and not the state left by the step before. "gone" and "full again" are both errors and
  // differ only in the text.
  struct TStep {
    const char* Name;
    std::string Target;  // where the device path leads; empty: nowhere
    framework::TStatus Status;
    std::string Message;
  } steps[] = {
      {"a full device", "/dev/full", framework::stError, std::string("Cannot print a receipt: ") + std::strerror(ENOSPC)},
      {"written", file, framework::stOK, "Running"},
      {"gone", "", framework::stError,
       "Cannot print a receipt: cannot open " + device + ": " + std::strerror(ENOENT)},
      {"full again", "/dev/full", framework::stError,
       std::string("Cannot print a receipt: ") + std::strerror(ENOSPC)},
      {"written again", file, framework::stOK, "Running"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    ::unlink(device.c_str());
    // With no target the link stays removed, and opening the path fails with ENOENT.
    if (!step.Target.empty()) {
      ASSERT_EQ(::symlink(step.Target.c_str(), device.c_str()), 0);
    }
    // Emptied for each step, so the bytes compared later can only come from this step's job.
    test::WriteFile(file, "");
    const size_t logBefore = test::TestLogText().size();
    const bool written = step.Status == framework::stOK;
    // Searches from this step's start, as an earlier successful step has already logged the same
    // text.
    auto sent = [&] { return test::TestLogText().find("ESC/POS printer till sent ", logBefore) != std::string::npos; };
    ASSERT_EQ(p->Enqueue("{}"), TEnqueueResult::Queued);
    // Each step's status differs from the one before.
    ASSERT_TRUE(WaitUntil(
        [&] { return entry().Status == step.Status && entry().StatusMessage == step.Message && (!written || sent()); },
        30s))
        << entry().StatusMessage;
    // For the failing steps this checks the opposite: no line may claim that the job was sent.
    EXPECT_EQ(sent(), written);
    const std::string log = test::TestLogText().substr(logBefore);
    if (written) {
      EXPECT_EQ(test::ReadFile(file), RenderEscPos("{}", p->Settings()));
    }
    if (step.Target == "/dev/full") {
      // The message names the configured path, not the place the link leads to.
      EXPECT_NE(log.find("[ERROR] ESC/POS printer till failed to write to " + device + ": " + std::strerror(ENOSPC)),
                std::string::npos)
          << log;
    }
    if (step.Target.empty()) {
      EXPECT_NE(log.find("[ERROR] ESC/POS printer till failed to open device " + device), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace vesmer::hardware

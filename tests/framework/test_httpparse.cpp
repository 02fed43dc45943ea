// The byte-level HTTP parsers on their own: chunked bodies split at every
// byte, multipart bodies with awkward data, heads that arrive in pieces and
// framing headers the socket table does not reach.

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/httpparse.h"
#include "framework/httpserver.h"

namespace vesmer::framework {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Chunked bodies

// What a run of the decoder gives: the last result, the body, and the bytes
// it left unconsumed (what the server keeps for the next request).
struct TDecodeRun {
  // Decode feeds at least once, even for empty input, so this starting value is overwritten before
  // a run is returned.
  TChunkedDecoder::TResult Result = TChunkedDecoder::crMore;
  std::string Body;
  // The unconsumed end of the buffer followed by the input that was not fed. Together they give
  // the same bytes wherever the input was cut, so tests can compare Rest without knowing the cuts.
  std::string Rest;
};

// Feeds `input` in pieces the way the server does: new bytes are appended to
// a buffer, the buffer is fed, and the consumed bytes are dropped from it.
// Stops at the first result other than crMore.
TDecodeRun Decode(std::string_view input, const std::vector<size_t>& cuts, uint64_t maxBody) {
  // One decoder serves the whole run. Whatever it has to remember between pieces, such as half a
  // size line or the bytes still due in a chunk, lives in this object, because the consumed bytes
  // are erased from the buffer.
  TChunkedDecoder decoder;
  TDecodeRun run;
  std::string buffer;
  size_t from = 0;
  // Cuts are offsets into the input, in ascending order and not past its end. A smaller cut after
  // a larger one would make `end - from` wrap around, and one past the end would make a later
  // substr throw. The end of the input is added here, so callers leave it out.
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    // Two equal cuts, or a cut at 0, append an empty piece. The decoder is then called with no new
    // bytes and has to cope with that as well.
    buffer.append(input.substr(from, end - from));
    from = end;
    // A junk value, so that a Feed that returns without setting `consumed` trips the check below
    // for any buffer shorter than this, instead of passing as zero bytes taken.
    size_t consumed = 12345;
    run.Result = decoder.Feed(buffer, consumed, run.Body, maxBody);
    EXPECT_LE(consumed, buffer.size());
    // Holds after each piece, not just at the end: the decoder may not write past the limit first
    // and refuse afterwards.
    EXPECT_LE(run.Body.size(), maxBody);
    if (consumed > buffer.size()) consumed = buffer.size();
    buffer.erase(0, consumed);
    if (run.Result != TChunkedDecoder::crMore) break;
  }
  // `from` is the end of the last piece fed, so nothing is counted twice. For "0\r\n\r\nGET" cut
  // at 6, the buffer holds "0\r\n\r\nG", five bytes are consumed, "G" stays, and adding "ET" gives
  // "GET".
  run.Rest = buffer + std::string(input.substr(from));
  return run;
}

// Makes raw request bytes readable in failure messages: CR and LF become \r and \n, other bytes
// outside 0x20 to 0x7E become two hex digits. A backslash in the input is not escaped, so the
// result is for reading and cannot be turned back reliably.
std::string Printable(std::string_view s) {
  std::string out;
  // The bytes must be unsigned. With a signed char, 0xff would be -1, it would count as below
  // 0x20, and `c >> 4` would index before the start of the digit table.
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Encoded and Body are std::string because some cases hold NUL bytes. Such literals need the `s`
// suffix, since building a string from a plain char pointer stops at the first NUL.
struct TChunkedCase {
  const char* Name;
  std::string Encoded;
  std::string Body;
};

// Stands for the next request on the same connection. Appended to a chunked body, it must come
// back untouched as Rest, which shows that the decoder stops exactly at the end of its own body.
const std::string kPipelined = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// Encodings that must decode in full. Sizes are hexadecimal: in the case with line ends inside the
// data, "10" means 16 bytes, so the "0\r\n\r\n" within them is data and not the end of the body.
// Leading zeros count as digits, and fifteen digits is the longest size accepted here; the refusal
// table has the sixteen-digit one.
std::vector<TChunkedCase> ValidChunkedCases() {
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"empty body", "0\r\n\r\n", ""},
      {"extensions and a trailer", "5;ext=1\r\nhello\r\n6 ; a=\"b;c\"\r\n world\r\n0;last\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n",
       "hello world"},
      {"upper and lower case hex, leading zeros", "000A\r\n0123456789\r\nb\r\nabcdefghijk\r\n000000000000000\r\n\r\n",
       "0123456789abcdefghijk"},
      {"fifteen digits", "000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},
      {"bare line feeds", "3\nabc\n2\nde\n0\n\n", "abcde"},
      {"line ends and the end marker inside the data", "10\r\n\r\n0\r\n\r\n--\r\n0\r\n\r\n\r\n1\r\n\n\r\n0\r\n\r\n",
       "\r\n0\r\n\r\n--\r\n0\r\n\r\n\n"},
      {"binary data", "4\r\n\0\xff\r\x7f\r\n0\r\n\r\n"s, "\0\xff\r\x7f"s},
      {"one byte chunks", "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n", "abc"},
  };
}

TEST(ChunkedDecoder, SameBodyWhereverTheInputIsSplit) {
  for (const auto& c : ValidChunkedCases()) {
    SCOPED_TRACE(c.Name);
    // The loops over the whole input therefore also cut inside the following request, where the
    // decoder has already finished and the tail comes from the unfed part.
    const std::string input = c.Encoded + kPipelined;
    auto check = [&](const TDecodeRun& run, const std::string& how) {
      EXPECT_EQ(run.Result, TChunkedDecoder::crDone) << how;
      EXPECT_EQ(run.Body, c.Body) << how;
      EXPECT_EQ(run.Rest, kPipelined) << how;
    };
    check(Decode(input, {}, 1 << 20), "in one piece");
    for (size_t i = 0; i <= input.size(); ++i) {
      check(Decode(input, {i}, 1 << 20), "split at " + std::to_string(i));
    }
    // Two cuts give a number of runs that grows with the square of the length, so this loop stays
    // within the encoded body. Five bytes already make 21 pairs. `j` starts at `i` to keep the
    // cuts ascending, and `i == j` puts an empty piece in the middle.
    for (size_t i = 0; i <= c.Encoded.size(); ++i) {
      for (size_t j = i; j <= c.Encoded.size(); ++j) {
        check(Decode(input, {i, j}, 1 << 20), "split at " + std::to_string(i) + " and " + std::to_string(j));
      }
    }
    std::vector<size_t> everyByte;
    // Starts at 1 because a cut at 0 would only add an empty first piece, and stops before the
    // size because Decode adds that end itself.
    for (size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
    check(Decode(input, everyByte, 1 << 20), "byte by byte");
    // A body of exactly the limit still fits.
    check(Decode(input, {}, c.Body.size()), "limit equal to the body");
  }
}

TEST(ChunkedDecoder, IncompleteInputAsksForMore) {
  for (const auto& c : ValidChunkedCases()) {
    SCOPED_TRACE(c.Name);
    // Runs over the strict prefixes, including the empty one. None of them may be reported as
    // done, not even the one that lacks just the last line feed.
    for (size_t n = 0; n < c.Encoded.size(); ++n) {
      auto run = Decode(std::string_view(c.Encoded).substr(0, n), {}, 1 << 20);
      EXPECT_EQ(run.Result, TChunkedDecoder::crMore) << "first " << n << " bytes";
      // The decoder consumes partial size lines and partial line ends too, and remembers them
      // itself. The caller's buffer therefore does not grow while a body is arriving.
      EXPECT_EQ(run.Rest, "") << "everything is taken while more is due";
      // Cuts the expected body to the decoded length. If too much was decoded, substr gives the
      // full body, which is shorter, and the comparison still fails.
      EXPECT_EQ(run.Body, c.Body.substr(0, run.Body.size())) << "a prefix of the body";
    }
  }
}

TEST(ChunkedDecoder, DoneStaysDone) {
  TChunkedDecoder decoder;
  std::string body;
  size_t consumed = 0;
  ASSERT_EQ(decoder.Feed("0\r\n\r\nrest", consumed, body, 100), TChunkedDecoder::crDone);
  // "0\r\n" and the blank line make five bytes; "rest" belongs to whatever follows.
  EXPECT_EQ(consumed, 5u);
  // After crDone a further Feed takes nothing, so a caller that feeds once too often does not lose
  // bytes of the next request.
  EXPECT_EQ(decoder.Feed("rest", consumed, body, 100), TChunkedDecoder::crDone);
  EXPECT_EQ(consumed, 0u);
  // Without Reset the decoder would keep answering crDone and the second body would not be read.
  // The output string belongs to the caller and is appended to; it is still empty here, so "ab" is
  // the whole of it.
  decoder.Reset();
  EXPECT_EQ(decoder.Feed("2\r\nab\r\n0\r\n\r\n", consumed, body, 100), TChunkedDecoder::crDone);
  EXPECT_EQ(body, "ab");
}

// Result separates bad syntax (crMalformed) from a body over MaxBody (crTooLarge), so each row
// fixes which of the two wins.
struct TBadChunkedCase {
  const char* Name;
  std::string Encoded;
  TChunkedDecoder::TResult Result;
  uint64_t MaxBody;
  std::string Body;  // what was decoded before the refusal
};

TEST(ChunkedDecoder, RefusesMalformedAndOversizedBodies) {
  // Builds a last chunk with the given number of trailer lines. A line is 11 + 100 + 2 = 113
  // bytes, so 200 lines make 22600 bytes, well past the 16384 that a trailer may have.
  auto trailer = [](size_t lines) {
    std::string t = "0\r\n";
    for (size_t i = 0; i < lines; ++i) t += "X-Trailer: " + std::string(100, 't') + "\r\n";
    return t + "\r\n";
  };
  const auto bad = TChunkedDecoder::crMalformed;
  const auto big = TChunkedDecoder::crTooLarge;
  // Rows with UINT64_MAX as the limit cannot fail for size, so their refusal has to come from the
  // number of digits. A chunk that would pass the limit is refused at its size line, before its
  // data: with a limit of 10, "hello" is kept, and the size 6 is refused because 5 + 6 = 11. An
  // overlong size line or trailer line is refused without waiting for its line end.
  const std::vector<TBadChunkedCase> cases = {
      {"letters for the size", "zz\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"hex prefix", "0x3\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"minus sign", "-3\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"plus sign", "+3\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"blank inside the size", "1 0\r\n", bad, 1000, ""},
      {"empty size line", "\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"only an extension", ";ext=1\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"CR inside the size line", "3\r\r\nabc\r\n0\r\n\r\n", bad, 1000, ""},
      {"data longer than its size", "3\r\nabcXY\r\n0\r\n\r\n", bad, 1000, "abc"},
      {"no line end after the data", "3\r\nabc0\r\n\r\n", bad, 1000, "abc"},
      {"CR and a letter after the data", "3\r\nabc\rX\n0\r\n\r\n", bad, 1000, "abc"},
      {"two CRs after the data", "3\r\nabc\r\r\n0\r\n\r\n", bad, 1000, "abc"},
      {"second chunk malformed", "3\r\nabc\r\nq\r\n", bad, 1000, "abc"},
      {"size line past its limit", "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", bad, 1000, ""},
      {"size line past its limit, no line end", "1;" + std::string(5000, 'e'), bad, 1000, ""},
      {"sixteen digits", "0000000000000001\r\nx\r\n0\r\n\r\n", bad, 1000, ""},
      {"sixteen f digits", "ffffffffffffffff\r\n", bad, UINT64_MAX, ""},
      {"twenty digits", "10000000000000000000\r\n", bad, UINT64_MAX, ""},
      {"trailer past its bound", trailer(200), bad, 1000, ""},
      {"one trailer line past the bound", "0\r\nX: " + std::string(20000, 'v'), bad, 1000, ""},
      {"one chunk past the limit", "b\r\n", big, 10, ""},
      {"fifteen f digits", "fffffffffffffff\r\n", big, 1 << 20, ""},
      {"chunks adding up past the limit", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", big, 10, "hello"},
      {"limit reached, then one more byte", "a\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", big, 10, "0123456789"},
      {"nothing allowed", "1\r\nx\r\n0\r\n\r\n", big, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ": " + Printable(c.Encoded.substr(0, 60)));
    auto whole = Decode(c.Encoded, {}, c.MaxBody);
    EXPECT_EQ(whole.Result, c.Result);
    EXPECT_EQ(whole.Body, c.Body);
    // The result and the partly decoded body must not depend on how the bytes arrive, so each row
    // is run again in single bytes and then in two pieces.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.Encoded.size(); ++i) everyByte.push_back(i);
    auto bytes = Decode(c.Encoded, everyByte, c.MaxBody);
    EXPECT_EQ(bytes.Result, c.Result) << "byte by byte";
    EXPECT_EQ(bytes.Body, c.Body) << "byte by byte";
    // Steps of seven keep the long rows affordable: the unfinished size line of 5002 bytes gives
    // 715 runs instead of about 5000, each of which goes through the whole input.
    for (size_t i = 0; i <= c.Encoded.size(); i += 7) {
      auto split = Decode(c.Encoded, {i}, c.MaxBody);
      EXPECT_EQ(split.Result, c.Result) << "split at " << i;
      EXPECT_EQ(split.Body, c.Body) << "split at " << i;
    }
  }
}

TEST(ChunkedDecoder, TrailerUpToItsBoundIsRead) {
  // 16384 bytes of trailer in all, with the closing blank line.
  std::string trailer;
  while (trailer.size() + 200 < 16384) trailer += "X-T: " + std::string(193, 't') + "\r\n";
  // Fills up to the exact bound. The loop above leaves 81 lines of 200 bytes, 16200 in all. The 9
  // stands for "X-L: " and the two closing line ends, so 175 letters are added and 16200 + 184 =
  // 16384.
  trailer += "X-L: " + std::string(16384 - trailer.size() - 9, 'l') + "\r\n\r\n";
  ASSERT_EQ(trailer.size(), 16384u);
  // The ten bytes before the trailer put both cuts inside it, so the bound has to be counted
  // across calls and not per piece.
  auto run = Decode("2\r\nok\r\n0\r\n" + trailer + kPipelined, {100, 5000}, 100);
  EXPECT_EQ(run.Result, TChunkedDecoder::crDone);
  EXPECT_EQ(run.Body, "ok");
  EXPECT_EQ(run.Rest, kPipelined);
  // The extra X just lengthens the first trailer name, so the line stays well formed and the total
  // of 16385 bytes is the one thing wrong.
  run = Decode("2\r\nok\r\n0\r\nX" + trailer, {100, 5000}, 100);
  EXPECT_EQ(run.Result, TChunkedDecoder::crMalformed) << "one byte more";
}

// ---------------------------------------------------------------------------
// Multipart bodies

struct TFile {
  // Holds the parts of THttpFormFile that the tests compare. The defaulted operator== is what lets
  // EXPECT_EQ work on whole vectors of files.
  std::string Field, Name, Type, Data;
  bool operator==(const TFile&) const = default;
};

// Fields and Files are compared just when parsing succeeds, so rows with Ok set to false leave
// them empty and say nothing about what the parser may have stored by then.
struct TMultipartCase {
  const char* Name;
  std::string Body;
  bool Ok;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<TFile> Files;
};

// Writes one part, opening delimiter included. The line end after the data belongs to the next
// delimiter and not to the value, so a part must be followed by another part or by kClose. Header
// lines passed in `more` need their own line ends, as the blank line comes straight after them.
std::string Part(const std::string& disposition, const std::string& data, const std::string& more = "") {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + more + "\r\n" + data + "\r\n";
}

// Has no line end in front, because the part before it already supplies one. On its own it is also
// a valid body without parts.
const std::string kClose = "--XyZ--\r\n";

TEST(Multipart, Table) {
  // Near misses of the delimiter: a line that starts with "--XyX" and one with a single dash
  // before "XyZ". It also ends in two dashes, and the NUL at the front needs the `s` suffix.
  const std::string binary = "\0\r\n--\r\n\r\n--XyX\r\n-XyZ\xff\xfe\r\n\r\n--"s;
  const std::vector<TMultipartCase> cases = {
      {"fields and files in order",
       Part(R"(form-data; name="a")", "1") +
           Part(R"(form-data; name="f"; filename="a.txt")", "file body", "Content-Type: text/plain\r\n") +
           Part(R"(form-data; name="b")", "2") + Part(R"(form-data; name="g"; filename="b.bin")", "") + kClose,
       true,
       {{"a", "1"}, {"b", "2"}},
       {{"f", "a.txt", "text/plain", "file body"}, {"g", "b.bin", "", ""}}},
      {"binary data with line ends and dashes",
       Part(R"(form-data; name="bin"; filename="x.bin")", binary, "Content-Type: application/octet-stream\r\n") +
           Part(R"(form-data; name="text")", binary) + kClose,
       true,
       {{"text", binary}},
       {{"bin", "x.bin", "application/octet-stream", binary}}},
      {"boundary inside data, not after a line end",
       Part(R"(form-data; name="a")", "x--XyZ\r\ny--XyZ--z\n--XyZ\r--XyZ") + kClose,
       true,
       {{"a", "x--XyZ\r\ny--XyZ--z\n--XyZ\r--XyZ"}},
       {}},
      {"quoted and unquoted parameters",
       Part("form-data; name=plain", "1") + Part(R"(form-data;name="with space";filename=un.txt)", "2") +
           Part(R"(form-data; filename="first.txt"; name="after")", "3") +
           Part(R"(form-data; NAME="upper"; FileName="F.TXT")", "4") +
           Part(R"(form-data; name="semi;colon"; filename="a=b;c.txt")", "5") +
           Part("form-data ; name = spaced ; filename = s.txt ", "6") + kClose,
       true,
       {{"plain", "1"}},
       {{"with space", "un.txt", "", "2"},
        {"after", "first.txt", "", "3"},
        {"upper", "F.TXT", "", "4"},
        {"semi;colon", "a=b;c.txt", "", "5"},
        {"spaced", "s.txt", "", "6"}}},
      {"escaped quotes",
       Part(R"(form-data; name="say \"hi\""; filename="q\"uote\\.txt")", "x") + kClose,
       true,
       {},
       {{"say \"hi\"", "q\"uote\\.txt", "", "x"}}},
      {"letter case of part header names",
       "--XyZ\r\ncontent-disposition: form-data; name=\"a\"; filename=f.csv\r\nCONTENT-TYPE: text/csv\r\n\r\nv\r\n" +
           kClose,
       true,
       {},
       {{"a", "f.csv", "text/csv", "v"}}},
      {"empty file name is a file", Part(R"(form-data; name="f"; filename="")", "data") + kClose, true,
       {},
       {{"f", "", "", "data"}}},
      {"empty value and a part without a name",
       Part(R"(form-data; name="empty")", "") + Part("form-data", "anonymous") + kClose, true,
       {{"empty", ""}, {"", "anonymous"}},
       {}},
      {"preamble and epilogue",
       "This preamble mentions --XyZ in passing.\r\n" + Part(R"(form-data; name="a")", "1") +
           "--XyZ--\r\nepilogue\r\n--XyZ\r\n",
       true,
       {{"a", "1"}},
       {}},
      {"blanks after a delimiter", "--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\t\r\n"
                                   "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--",
       true,
       {{"a", "1"}, {"b", "2"}},
       {}},
      {"headers straight before the next delimiter",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--",
       true,
       {{"a", ""}, {"b", "2"}},
       {}},
      {"no parts", "--XyZ--\r\n", true, {}, {}},
      {"missing closing delimiter", Part(R"(form-data; name="a")", "1"), false, {}, {}},
      {"closing delimiter without its dashes", Part(R"(form-data; name="a")", "1") + "--XyZ", false, {}, {}},
      {"data runs to the end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", false, {}, {}},
      {"missing part headers end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n" + kClose, false, {}, {}},
      {"part headers run into the next part",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n" + Part(R"(form-data; name="b")", "2") + kClose,
       false,
       {},
       {}},
      {"part without headers before a good part",
       "--XyZ\r\n\r\nlost\r\n" + Part(R"(form-data; name="b")", "2") + kClose, false, {}, {}},
      {"part without Content-Disposition",
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n" + kClose, false, {}, {}},
      {"delimiter after a line end inside data", Part(R"(form-data; name="a")", "x\r\n--XyZX y") + kClose, false,
       {},
       {}},
      {"no line end after the opening delimiter", "--XyZContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + kClose,
       false,
       {},
       {}},
      {"another boundary", "--Other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--Other--", false, {}, {}},
      {"empty body", "", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // New vectors for each row, so results of one row cannot leak into the comparison of the next.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<THttpFormFile> files;
    bool ok = ParseMultipart(c.Body, "XyZ", fields, files);
    EXPECT_EQ(ok, c.Ok) << Printable(c.Body);
    // A refused body has no result to compare. A body accepted against expectation has already
    // failed above, and comparing it with empty lists would only add noise.
    if (!ok || !c.Ok) continue;
    EXPECT_EQ(fields, c.Fields);
    std::vector<TFile> got;
    for (const auto& f : files) got.push_back({f.FieldName, f.FileName, f.ContentType, f.Data});
    EXPECT_EQ(got, c.Files);
  }
}

TEST(Multipart, ContentTypeOfAFilePart) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<THttpFormFile> files;
  // The type comes before the disposition, so the parser may not rely on the order of part
  // headers. Blanks around the value are dropped, while the parameter and the blank before its
  // semicolon stay.
  ASSERT_TRUE(ParseMultipart("--b\r\nContent-Type:  image/png ; x=y \r\nContent-Disposition: form-data; name=p; "
                             "filename=p.png\r\nX-Other: 1\r\n\r\n\x89PNG\r\n--b--",
                             "b", fields, files));
  // An ASSERT and not an EXPECT, because the next lines index the first file and must not run when
  // there is none.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].ContentType, "image/png ; x=y");
  EXPECT_EQ(files[0].Data, "\x89PNG");
  EXPECT_TRUE(fields.empty());
}

TEST(Multipart, EmptyBoundaryIsRefused) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<THttpFormFile> files;
  EXPECT_FALSE(ParseMultipart("--\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n----", "", fields, files));
}

TEST(Multipart, BoundaryOfTheContentType) {
  // The longest boundary accepted. The rows with one letter more, 201 in all, get no boundary
  // rather than a shortened one, both plain and quoted.
  const std::string longest(200, 'b');
  // The parameter name is matched whole and without regard to letter case, so "BOUNDARY" works and
  // "xboundary" does not. Blanks around the equals sign are dropped, and quotes are removed while
  // an equals sign inside them stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"multipart/form-data;boundary=XyZ", "XyZ"},
      {"multipart/form-data; boundary=\"quoted boundary\"", "quoted boundary"},
      {"multipart/form-data; charset=utf-8; boundary=after", "after"},
      {"multipart/form-data; boundary=first; charset=utf-8", "first"},
      {"multipart/form-data; BOUNDARY = spaced ", "spaced"},
      {"multipart/form-data; boundary=\"a=b\"", "a=b"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=" + longest, longest},
      {"multipart/form-data; boundary=" + longest + "b", ""},
      {"multipart/form-data; boundary=\"" + longest + "b\"", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; charset=utf-8", ""},
      {"multipart/form-data; xboundary=XyZ", ""},
      {"multipart/form-data; boundary", ""},
      {"", ""},
  };
  for (const auto& [type, boundary] : cases) {
    EXPECT_EQ(MultipartBoundary(type), boundary) << type;
  }
}

// ---------------------------------------------------------------------------
// Request heads

TEST(HeadEnd, FoundTheSameWhenTheHeadArrivesInPieces) {
  // The blank line may end in CRLF or a bare line feed, whatever the lines before it use. The last
  // head has stray CRs inside its lines; "\r\r\n" ends a line but is not a blank one.
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\nHost: x\n\n",
      "GET / HTTP/1.1\r\nHost: x\n\r\n",
      "GET / HTTP/1.1\nHost: x\r\n\n",
      "GET / HTTP/1.0\r\n\r\n",
      "POST /api/x HTTP/1.1\r\nContent-Type: a\rb\r\nX: \r\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(Printable(head));
    // The text after the head has blank lines of its own, so a search that skipped the right one
    // would return a later offset instead of failing outright.
    const std::string text = head + "body\r\n\r\nmore\n\n";
    size_t from = 0;
    ASSERT_EQ(FindHeadEnd(text, from), head.size()) << "in one piece";
    for (size_t step = 1; step <= 5; ++step) {
      // Shifts the first piece so that piece borders fall at each position relative to the end of
      // the head. Steps of 1 to 5 make 1 + 2 + 3 + 4 + 5 = 15 runs for one head.
      for (size_t first = 0; first < step; ++first) {
        // Kept from call to call: FindHeadEnd moves it forward so that a later call need not
        // search from the beginning. It must start at 0 for a new head.
        size_t scan = 0;
        size_t found = std::string::npos;
        size_t n = first;
        while (true) {
          // The view starts at the beginning of the text each time and just grows, so the offset
          // found counts from there and not from `scan`.
          found = FindHeadEnd(std::string_view(text).substr(0, n), scan);
          EXPECT_LE(scan, n);
          if (found != std::string::npos || n == text.size()) break;
          n = std::min(text.size(), n + step);
        }
        EXPECT_EQ(found, head.size()) << "steps of " << step << " after " << first;
        // The end may not be reported before the last byte of the head has been seen.
        EXPECT_GE(n, head.size());
      }
    }
  }
}

TEST(HeadEnd, IncompleteHeads) {
  // None of these has a blank line yet. A line holding a space, a lone CR before other text, and a
  // doubled CR at the end of the request line must not be taken for one.
  for (std::string text : {"GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r", "GET / HTTP/1.1\r\r\n",
                           "GET / HTTP/1.1\n\rX\n", "GET / HTTP/1.1\r\n \r\n"}) {
    size_t from = 0;
    EXPECT_EQ(FindHeadEnd(text, from), std::string::npos) << Printable(text);
    EXPECT_LE(from, text.size());
    // The next search starts at the unfinished line, not before it.
    EXPECT_EQ(text.find('\n', from), std::string::npos) << Printable(text);
  }
}

struct THeadCase {
  std::string Head;
  int Status;  // 0 when accepted
};

TEST(RequestHead, Table) {
  // Checks syntax alone, so heads without Host pass here; that rule belongs to CheckRequestHead. A
  // version of one digit, a dot and one digit that is not supported gives 505, while "1.10" or a
  // lower case "http" is malformed and gives 400. Tabs and bytes above 0x7F are allowed in header
  // values; CR, NUL and 0x7F are not.
  const std::vector<THeadCase> cases = {
      {"GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"GET /a HTTP/1.1", 0},
      {"GET * HTTP/1.0\r\n", 0},
      {"M-SEARCH /x HTTP/1.1\r\n\r\n", 0},
      {"GET /a HTTP/1.1\r\nX-Tab:\tv\tw\t\r\nX-Empty:\r\nX-Utf8: \xd0\xb0\r\n\r\n", 0},
      {"GET /a HTTP/1.2\r\n\r\n", 505},
      {"GET /a HTTP/2.0\r\n\r\n", 505},
      {"GET /a HTTP/1.10\r\n\r\n", 400},
      {"GET /a http/1.1\r\n\r\n", 400},
      {"GET /a HTTP/1.1 \r\n\r\n", 400},
      {" GET /a HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"G(T /a HTTP/1.1\r\n\r\n", 400},
      {"GET  HTTP/1.1\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: a\x00z\r\n\r\n"s, 400},
      {"GET /a HTTP/1.1\r\nX Y: a\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\n: a\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\n\tX: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    THttpHead head;
    auto fault = ParseRequestHead(c.Head, head);
    EXPECT_EQ(fault ? fault->Status : 0, c.Status) << Printable(c.Head);
  }
  THttpHead head;
  // Parsing stops at the blank line, so the line after it does not turn up among the headers.
  // Repeated names stay separate entries in their order of arrival, with letter case kept and
  // blanks around the values removed.
  ASSERT_FALSE(ParseRequestHead("PUT /x?y HTTP/1.0\r\nA:  1 \r\nb:2\r\nA: 3\r\n\r\nignored: body\r\n", head));
  EXPECT_EQ(head.Method, "PUT");
  EXPECT_EQ(head.Target, "/x?y");
  EXPECT_EQ(head.Minor, 0);
  const std::vector<std::pair<std::string, std::string>> headers = {{"A", "1"}, {"b", "2"}, {"A", "3"}};
  EXPECT_EQ(head.Headers, headers);
}

// What a well-formed head must also be: one valid Host in HTTP/1.1, at most
// one in HTTP/1.0. Methods pass in any letter case (routes match them
// without it). A target in absolute form becomes its origin form.
struct THostCase {
  std::string Head;
  int Status;          // 0 when accepted
  std::string Target;  // the target then (when accepted)
};

TEST(RequestHead, MethodCaseHostAndAbsoluteForm) {
  const std::vector<THostCase> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a"},
      {"get /a HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a"},
      {"Get /a HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a"},
      {"pOST /a HTTP/1.0\r\n\r\n", 0, "/a"},
      {"M-SEARCH /x HTTP/1.1\r\nhost: x\r\n\r\n", 0, "/x"},
      {"PATCH /x HTTP/1.1\r\nHOST: x\r\n\r\n", 0, "/x"},
      {"GET /a HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nX-Host: x\r\nHosts: y\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.0\r\n\r\n", 0, "/a"},
      {"GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
      // Host values: one host, with an optional port.
      {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: \t \r\n\r\n", 400, ""},
      {"GET /a HTTP/1.0\r\nHost:\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: a,b\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: :80\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x:8o\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x:80:81\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: user@x\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x/y\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: %zz\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: \xd0\xb0\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: localhost:4600\r\n\r\n", 0, "/a"},
      {"GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, "/a"},
      {"GET /a HTTP/1.1\r\nHost: [::1]:4600\r\n\r\n", 0, "/a"},
      {"GET /a HTTP/1.1\r\nHost: shop-1.example.com:\r\n\r\n", 0, "/a"},
      {"GET /a HTTP/1.1\r\nHost: xn--80a%2Dz\r\n\r\n", 0, "/a"},
      // Absolute form: served by its path and query.
      {"GET http://x/api/status HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/api/status"},
      {"GET HTTP://x:4600/api/status?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/api/status?a=1"},
      {"GET https://x/api/status/ HTTP/1.1\r\nHost: y\r\n\r\n", 0, "/api/status/"},
      {"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/"},
      {"GET http://x?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/?q=1"},
      {"GET http://x/a//b?c=http://d/e HTTP/1.0\r\n\r\n", 0, "/a//b?c=http://d/e"},
      {"GET http:///api/status HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET http://u:p@x/api/status HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET http://a,b/api/status HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET http://x/api/status HTTP/1.1\r\n\r\n", 400, ""},
      // Other targets are left as they are (no route has them).
      {"GET ftp://x/api/status HTTP/1.1\r\nHost: x\r\n\r\n", 0, "ftp://x/api/status"},
      {"GET api/status HTTP/1.1\r\nHost: x\r\n\r\n", 0, "api/status"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0, "*"},
  };
  for (const auto& c : cases) {
    THttpHead head;
    // Each head must get through the parser first, so that a status in this table can come from
    // CheckRequestHead and nowhere else.
    ASSERT_FALSE(ParseRequestHead(c.Head, head)) << Printable(c.Head);
    // Copied beforehand because CheckRequestHead works on the head in place, as it does when it
    // rewrites the target.
    const std::string method = head.Method;
    auto fault = CheckRequestHead(head);
    EXPECT_EQ(fault ? fault->Status : 0, c.Status) << Printable(c.Head);
    if (!fault) {
      EXPECT_EQ(head.Target, c.Target) << Printable(c.Head);
      EXPECT_EQ(head.Method, method) << "the method as received";
    }
  }
}

// ---------------------------------------------------------------------------
// Body framing

struct TFramingCase {
  // Chunked and Length matter just for rows with status 0. For chunked bodies Length is expected
  // to be 0, as the size is not known in advance.
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Headers;
  int Status;  // 0 when accepted
  bool Chunked;
  uint64_t Length;
};

TEST(BodyFraming, Table) {
  // The limit is 1000. A number too big for 64 bits is still a valid number, so it gives 413 and
  // not 400. Several lengths are accepted when their values agree: "12" and "012, 0012" all mean
  // 12. A length beside chunked is refused with 400 in either order, even when it is also over the
  // limit, and codings other than a single plain "chunked" give 501.
  const std::vector<TFramingCase> cases = {
      {"no framing", {{"Host", "x"}}, 0, false, 0},
      {"length", {{"Content-Length", "5"}}, 0, false, 5},
      {"leading zeros", {{"Content-Length", "0007"}}, 0, false, 7},
      {"only zeros", {{"Content-Length", "0000"}}, 0, false, 0},
      {"many leading zeros", {{"Content-Length", std::string(100, '0') + "12"}}, 0, false, 12},
      {"leading zeros agreeing", {{"Content-Length", "12"}, {"content-length", "012, 0012"}}, 0, false, 12},
      {"length at the limit", {{"Content-Length", "1000"}}, 0, false, 1000},
      {"length past the limit", {{"Content-Length", "1001"}}, 413, false, 0},
      {"length of 2^64 - 1", {{"Content-Length", "18446744073709551615"}}, 413, false, 0},
      {"twenty-five digits", {{"Content-Length", "9999999999999999999999999"}}, 413, false, 0},
      {"letter case of the name", {{"CONTENT-LENGTH", "3"}}, 0, false, 3},
      {"plus sign", {{"Content-Length", "+5"}}, 400, false, 0},
      {"blank inside", {{"Content-Length", "1 2"}}, 400, false, 0},
      {"hex", {{"Content-Length", "0x10"}}, 400, false, 0},
      {"only commas", {{"Content-Length", ", ,"}}, 400, false, 0},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, 0, true, 0},
      {"Chunked in other letter case", {{"transfer-encoding", "Chunked"}}, 0, true, 0},
      {"CHUNKED with blanks and an empty item", {{"Transfer-Encoding", " CHUNKED , "}}, 0, true, 0},
      {"two Transfer-Encoding headers", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 501, false, 0},
      {"chunked twice in one header", {{"Transfer-Encoding", "chunked, chunked"}}, 501, false, 0},
      {"identity", {{"Transfer-Encoding", "identity"}}, 501, false, 0},
      {"chunked with a parameter", {{"Transfer-Encoding", "chunked;q=1"}}, 501, false, 0},
      {"empty coding", {{"Transfer-Encoding", ""}}, 501, false, 0},
      {"length before chunked", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 400, false, 0},
      {"chunked with a huge length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "99999999"}}, 400, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpHead head;
    head.Method = "POST";
    head.Target = "/";
    head.Headers = c.Headers;
    TBodyFraming framing;
    // Starts with wrong values on purpose, the length at 999 and the flag reversed, so
    // GetBodyFraming has to set both even when the request has no body.
    framing.Length = 999;
    framing.Chunked = !c.Chunked;
    auto fault = GetBodyFraming(head, 1000, framing);
    EXPECT_EQ(fault ? fault->Status : 0, c.Status);
    if (fault) {
      EXPECT_FALSE(fault->Reason.empty());
      // After a refusal the contents of `framing` are not checked, and callers should not read
      // them.
      continue;
    }
    EXPECT_EQ(framing.Chunked, c.Chunked);
    EXPECT_EQ(framing.Length, c.Length);
  }
}

// ---------------------------------------------------------------------------
// Small helpers

TEST(HttpParseHelpers, HexValueAndReasonPhrases) {
  // Goes through the 256 byte values as int, which is what isxdigit needs. Where char is signed,
  // the upper half reaches HexValue as negative numbers and must give -1.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    int v = HexValue(ch);
    if (std::isxdigit(c)) {
      // std::stoi in base 16 serves as an independent reference: 'a' and 'A' must both give 10,
      // and 'F' 15.
      EXPECT_EQ(v, std::stoi(std::string(1, ch), nullptr, 16)) << c;
    } else {
      EXPECT_EQ(v, -1) << c;
    }
  }
  EXPECT_STREQ(HttpReasonPhrase(200), "OK");
  EXPECT_STREQ(HttpReasonPhrase(413), "Content Too Large");
  EXPECT_STREQ(HttpReasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_STREQ(HttpReasonPhrase(502), "Bad Gateway");
  EXPECT_STREQ(HttpReasonPhrase(505), "HTTP Version Not Supported");
  // Codes without a phrase, negative ones included, give a usable string, so a status line can be
  // written without testing for null.
  EXPECT_STREQ(HttpReasonPhrase(299), "Unknown");
  EXPECT_STREQ(HttpReasonPhrase(-1), "Unknown");
}

}  // namespace
}  // namespace vesmer::framework

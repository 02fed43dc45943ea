/*
 * Renders cell values by spreadsheet number format codes. Compile cuts a code into up to four
 * sections, and ParseSection turns each into tokens, counts and a kind. FormatNumber lets Choose
 * pick a section and hands the value to the renderer for its kind, falling back to
 * FormatGeneralNumber where none applies; FormatText does the like for texts through TextSection.
 * Output is appended to the caller's string, with padding as marker bytes until FinishPads settles
 * them. SerialToDateTime and IsoTextToSerial convert between day serials and calendar dates, and
 * must agree on how days are counted.
 */
#include "rest/import/numformat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vesmer::rest {

namespace {

using TTokenKind = TNumberFormat::TTokenKind;
using TSectionKind = TNumberFormat::TSectionKind;
using Token = TNumberFormat::Token;
using Section = TNumberFormat::Section;

// The process-wide regional formats.
constexpr std::string_view kShortDateCode = "yyyy-mm-dd";
// Stands in for a whole section that asks for the system time format; see the end of the token
// loop in ParseSection.
constexpr std::string_view kTimeCode = "hh:mm:ss";
// Padding ("_x") while a text is built: dropped at both ends, a blank inside.
constexpr char kPadMark = '\x01';

constexpr const char* kMonthShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthLong[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first because SerialToDateTime numbers the week days from Sunday = 0.
constexpr const char* kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view prefix) {
  // `pos` must not be beyond the end of `s`, or the unsigned subtraction would wrap round.
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[pos + i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is taken to start in March, which puts the leap day at its very end; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Eras are blocks of 400 years, after which the calendar repeats. The adjustment makes the
  // division round down for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: April is month 1 and gives (153 + 2) / 5 = 31, the
  // length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days. For 1970-01-01 the era is 4 and the day of the era 135080, together
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count first, so that dividing by 365 gives the year within
  // the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so one is added back.
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
}

// The 1900 day count includes a 29 February 1900 that never was. Serials after that day count from
// 30 December 1899, earlier ones from 31 December.
const int64_t kDays18991230 = DaysFromCivil(1899, 12, 30);
const int64_t kDays18991231 = DaysFromCivil(1899, 12, 31);
const int64_t kDays19040101 = DaysFromCivil(1904, 1, 1);

// `width` is the least number of digits, the minus sign not included: -5 with width 2 gives "-05".
void AppendInt(std::string& out, int64_t v, int32_t width = 0) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  const auto len = static_cast<int32_t>(res.ptr - buf);
  if (v < 0) out.push_back('-');
  for (int32_t i = len; i < width; ++i) out.push_back('0');
  out.append(buf, res.ptr);
}

// A non-negative finite number as decimal digits: value = 0.Digits x 10^Exp,
// at most 15 significant digits (as spreadsheet programs keep them), no
// leading or trailing zeros; zero has no digits.
struct TDecimal {
  // 12.5 is held as "125" with Exp 2, and 0.05 as "5" with Exp -1.
  std::string Digits;
  int32_t Exp = 0;

  // 1234.5 prints as 1.23450000000000e+03, so the digits start "12345", Exp becomes 3 + 1 = 4 and
  // Trim drops the zeros. Zero, negative numbers and NaN all fail the first test and come back as
  // zero.
  static TDecimal From(double a) {
    TDecimal d;
    if (!(a > 0)) return d;
    char buf[64];
    // 14 decimals plus the digit before the point make the 15 significant digits.
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = text.find('e');
    for (size_t i = 0; i < e; ++i) {
      if (text[i] != '.') d.Digits.push_back(text[i]);
    }
    int32_t exp10 = 0;
    // std::from_chars does not accept a plus sign, so it is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
    d.Exp = exp10 + 1;
    d.Trim();
    return d;
  }

  void Trim() {
    while (!Digits.empty() && Digits.back() == '0') Digits.pop_back();
    size_t lead = 0;
    while (lead < Digits.size() && Digits[lead] == '0') ++lead;
    if (lead > 0) {
      Digits.erase(0, lead);
      // Each leading zero dropped moves the first digit one place down, so Exp has to fall with
      // it.
      Exp -= static_cast<int32_t>(lead);
    }
    if (Digits.empty()) Exp = 0;
  }

  // Rounds half away from zero to keep `count` leading digits.
  void RoundToDigits(int64_t count) {
    if (Digits.empty()) return;
    // A negative count means that the first digit lies at least one place below the rounding
    // digit, so the number rounds to zero.
    if (count < 0) {
      Digits.clear();
      Exp = 0;
      return;
    }
    if (count >= static_cast<int64_t>(Digits.size())) return;
    // A count of 0 still matters: 0.6 has digits "6" and Exp 0, keeps nothing, and rounds up to
    // "1" with Exp 1, which is 1.
    const bool up = Digits[static_cast<size_t>(count)] >= '5';
    Digits.resize(static_cast<size_t>(count));
    if (up) {
      size_t i = Digits.size();
      while (i > 0 && Digits[i - 1] == '9') {
        Digits[i - 1] = '0';
        --i;
      }
      // Every kept digit was a 9. 9.99 cut to two digits goes from "99" to "00" and then "100",
      // Exp rises from 1 to 2, and Trim leaves "1", which is 10.
      if (i == 0) {
        Digits.insert(Digits.begin(), '1');
        ++Exp;
      } else {
        ++Digits[i - 1];
      }
    }
    Trim();
  }

  // Rounds to `frac` decimal places and splits into the integer digits (no
  // leading zeros, empty for 0) and exactly `frac` fraction digits.
  void Fixed(int32_t frac, std::string& intPart, std::string& fracPart) {
    // Exp counts the digits before the point, so Exp + frac is how many to keep. 12.345 with two
    // places keeps 4 of "12345" and becomes "1235", split into "12" and "35". Digits is changed by
    // this, so the number itself is rounded afterwards.
    RoundToDigits(static_cast<int64_t>(Exp) + frac);
    intPart.clear();
    fracPart.assign(static_cast<size_t>(frac), '0');
    for (int32_t i = 0; i < static_cast<int32_t>(Digits.size()); ++i) {
      const int32_t pos = Exp - 1 - i;  // power of ten of this digit
      if (pos >= 0) {
        continue;
      }
      // Place after the point, from 0. For 0.05 the digit 5 has power -2, so it goes to place 1
      // and gives "05".
      const int32_t f = -pos - 1;
      if (f < frac) fracPart[static_cast<size_t>(f)] = Digits[static_cast<size_t>(i)];
    }
    if (Exp > 0) {
      for (int32_t i = 0; i < Exp; ++i) {
        // Trim removed the trailing zeros, so they are written back here: "12" with Exp 4 gives
        // "1200".
        intPart.push_back(i < static_cast<int32_t>(Digits.size()) ? Digits[static_cast<size_t>(i)] : '0');
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Reading a format code

std::vector<std::string_view> SplitSections(std::string_view code) {
  // A semicolon separates sections only outside quotes and brackets and when no "\", "_" or "*"
  // stands before it. A final semicolon yields an empty last section, so "0;" shows nothing for a
  // negative number.
  std::vector<std::string_view> sections;
  size_t start = 0;
  bool quoted = false;
  bool bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (bracket) {
      if (c == ']') bracket = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Steps over the character that belongs to this mark, which may itself be a semicolon or a
      // quote.
      ++i;
    } else if (c == ';') {
      sections.push_back(code.substr(start, i - start));
      start = i + 1;
      // What follows a fourth semicolon is dropped: there is no use for a fifth section.
      if (sections.size() == 4) return sections;
    }
  }
  sections.push_back(code.substr(std::min(start, code.size())));
  return sections;
}

// Neighbouring literals are joined into one token. The fixed denominator of a fraction depends on
// this: "16" arrives as two single characters, but ParseSection reads it from one token.
void AddLiteral(std::vector<Token>& tokens, std::string_view text) {
  if (text.empty()) return;
  if (!tokens.empty() && tokens.back().Kind == TTokenKind::tkLiteral) {
    tokens.back().Text.append(text);
    return;
  }
  Token t;
  t.Kind = TTokenKind::tkLiteral;
  t.Text.assign(text);
  tokens.push_back(std::move(t));
}

void AddToken(std::vector<Token>& tokens, TTokenKind kind, int32_t count = 0, char ch = 0) {
  Token t;
  t.Kind = kind;
  t.Count = count;
  t.Ch = ch;
  tokens.push_back(std::move(t));
}

// Decides whether a section is a date at all, and which neighbours settle if an "m" means months
// or minutes.
bool IsDateKind(TTokenKind k) {
  switch (k) {
    case TTokenKind::tkYear:
    case TTokenKind::tkMonth:
    case TTokenKind::tkDay:
    case TTokenKind::tkHour:
    case TTokenKind::tkMinute:
    case TTokenKind::tkSecond:
    case TTokenKind::tkSubSecond:
    case TTokenKind::tkAmPm:
    case TTokenKind::tkElapsedHour:
    case TTokenKind::tkElapsedMinute:
    case TTokenKind::tkElapsedSecond:
      return true;
    default:
      return false;
  }
}

// Reads the bracketed item at code[i] == '['; returns the index after "]".
size_t ReadBracket(std::string_view code, size_t i, Section& sec, std::vector<Token>& tokens, bool& systemDate,
                   bool& systemTime) {
  const size_t close = code.find(']', i + 1);
  // Without a closing bracket the item runs to the end of the code.
  const size_t end = close == std::string_view::npos ? code.size() : close;
  const std::string_view item = code.substr(i + 1, end - i - 1);
  const size_t next = close == std::string_view::npos ? code.size() : close + 1;
  if (item.empty()) return next;
  if (item[0] == '$') {
    // [$symbol-locale]: the symbol is shown; the locale F800 / F400 asks for
    // the system's date / time format.
    const size_t dash = item.find('-');
    // "[$kr-414]" adds the text "kr". "[$-409]" has an empty symbol, which AddLiteral ignores.
    AddLiteral(tokens, item.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
    if (dash != std::string_view::npos) {
      std::string locale(item.substr(dash + 1));
      for (auto& c : locale) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (locale.size() >= 4 && locale.compare(locale.size() - 4, 4, "F800") == 0) systemDate = true;
      if (locale.size() >= 4 && locale.compare(locale.size() - 4, 4, "F400") == 0) systemTime = true;
    }
    return next;
  }
  if (item[0] == '<' || item[0] == '>' || item[0] == '=') {
    size_t p = 1;
    // Takes the second character of "<=", ">=" and "<>" into the operator.
    if (p < item.size() && (item[p] == '=' || (item[0] == '<' && item[p] == '>'))) ++p;
    std::string number(item.substr(p));
    char* endp = nullptr;
    const double operand = std::strtod(number.c_str(), &endp);
    // strtod leaves endp at the start when it finds no number; the bracket is then ignored and the
    // section has no condition.
    if (endp != number.c_str()) {
      sec.HasCondition = true;
      sec.Operator.assign(item.substr(0, p));
      sec.Operand = operand;
    }
    return next;
  }
  const char first = Lower(item[0]);
  if (first == 'h' || first == 'm' || first == 's') {
    bool same = true;
    // Only a run of one letter is elapsed time: "[mm]" passes, while a colour such as "[Magenta]"
    // also begins with "m" and must fall through.
    for (char c : item) same = same && Lower(c) == first;
    if (same) {
      const auto kind = first == 'h'   ? TTokenKind::tkElapsedHour
                        : first == 'm' ? TTokenKind::tkElapsedMinute
                                       : TTokenKind::tkElapsedSecond;
      // The count is the least number of digits to show, so a long run is capped at 10.
      AddToken(tokens, kind, static_cast<int32_t>(std::min<size_t>(item.size(), 10)));
      return next;
    }
  }
  // Colours ([Red], [Color10]) and other switches change nothing in a text.
  return next;
}

size_t RunLength(std::string_view code, size_t i) {
  const char c = Lower(code[i]);
  size_t j = i;
  while (j < code.size() && Lower(code[j]) == c) ++j;
  return j - i;
}

// Works in two passes. The first turns characters into tokens without knowing what sort of section
// it is; the second finds the kind and reads the tokens accordingly. Date parts win over digit
// placeholders, these over General, and General over "@". Tokens that mean nothing in the kind
// found become literal text.
Section ParseSection(std::string_view code, int depth = 0) {
  Section sec;
  std::vector<Token>& tokens = sec.Tokens;
  bool systemDate = false;
  bool systemTime = false;
  for (size_t i = 0; i < code.size();) {
    const char c = code[i];
    switch (c) {
      case '"': {
        const size_t close = code.find('"', i + 1);
        const size_t end = close == std::string_view::npos ? code.size() : close;
        AddLiteral(tokens, code.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? code.size() : close + 1;
        continue;
      }
      case '\\':
        if (i + 1 < code.size()) AddLiteral(tokens, code.substr(i + 1, 1));
        i += 2;
        continue;
      case '_':
        // The character after "_" gives the width of a blank in a cell; here it is skipped and one
        // pad mark stands for it.
        AddToken(tokens, TTokenKind::tkPad);
        sec.HasPad = true;
        i += 2;
        continue;
      case '*':
        // "*" repeats the next character to fill the cell. A text has no cell width, so both are
        // dropped.
        i += 2;
        continue;
      case '[':
        i = ReadBracket(code, i, sec, tokens, systemDate, systemTime);
        continue;
      case '0':
      case '#':
      case '?':
        AddToken(tokens, TTokenKind::tkDigit, 1, c);
        ++i;
        continue;
      case '.':
        AddToken(tokens, TTokenKind::tkPoint);
        ++i;
        continue;
      case ',':
        AddToken(tokens, TTokenKind::tkComma);
        ++i;
        continue;
      case '%':
        AddToken(tokens, TTokenKind::tkPercent);
        ++i;
        continue;
      case '/':
        AddToken(tokens, TTokenKind::tkSlash);
        ++i;
        continue;
      case '@':
        AddToken(tokens, TTokenKind::tkTextValue);
        ++i;
        continue;
      default:
        break;
    }
    const char lc = Lower(c);
    // Must be tested before the date letters below, where an "e" without a sign after it means a
    // year.
    if ((lc == 'e') && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      Token t;
      t.Kind = TTokenKind::tkExponent;
      t.Ch = code[i + 1];
      t.Text.assign(1, c);
      tokens.push_back(std::move(t));
      i += 2;
      continue;
    }
    if (lc == 'g' && StartsWithNoCase(code, i, "general")) {
      AddToken(tokens, TTokenKind::tkGeneral);
      i += 7;
      continue;
    }
    if (lc == 'a' && StartsWithNoCase(code, i, "am/pm")) {
      Token t;
      t.Kind = TTokenKind::tkAmPm;
      t.Text = "AM/PM";
      tokens.push_back(std::move(t));
      i += 5;
      continue;
    }
    if (lc == 'a' && StartsWithNoCase(code, i, "a/p")) {
      Token t;
      t.Kind = TTokenKind::tkAmPm;
      // Kept as written, since RenderDateSection shows its first or third character: "a/p" gives
      // "a" or "p". The longer AM/PM form is stored in capitals whatever its spelling.
      t.Text.assign(code.substr(i, 3));
      tokens.push_back(std::move(t));
      i += 3;
      continue;
    }
    if (lc == 'y' || lc == 'e' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      const size_t run = RunLength(code, i);
      const auto n = static_cast<int32_t>(run);
      switch (lc) {
        case 'y':
          // "y" and "yy" show two digits, longer runs four.
          AddToken(tokens, TTokenKind::tkYear, n <= 2 ? 2 : 4);
          break;
        case 'e':
          AddToken(tokens, TTokenKind::tkYear, 4);
          break;
        case 'm':
          // One or two letters are a number, three the short name, four the full name and five its
          // first letter.
          AddToken(tokens, TTokenKind::tkMonth, std::min(n, 5));
          break;
        case 'd':
          AddToken(tokens, TTokenKind::tkDay, std::min(n, 4));
          break;
        case 'h':
          AddToken(tokens, TTokenKind::tkHour, std::min(n, 2));
          break;
        default:
          AddToken(tokens, TTokenKind::tkSecond, std::min(n, 2));
          break;
      }
      i += run;
      continue;
    }
    // Other characters stand for themselves. A UTF-8 character passes through byte by byte, and
    // AddLiteral puts the bytes together again.
    AddLiteral(tokens, code.substr(i, 1));
    ++i;
  }

  // A system date or time format replaces everything else in the section except its condition. The
  // depth of 1 keeps the inner call from replacing again.
  if ((systemDate || systemTime) && depth == 0) {
    Section replaced = ParseSection(systemDate ? kShortDateCode : kTimeCode, 1);
    replaced.HasCondition = sec.HasCondition;
    replaced.Operator = sec.Operator;
    replaced.Operand = sec.Operand;
    return replaced;
  }

  bool hasDate = false;
  bool hasDigit = false;
  bool hasGeneral = false;
  bool hasText = false;
  bool hasExponent = false;
  bool hasSlash = false;
  for (const auto& t : tokens) {
    hasDate = hasDate || IsDateKind(t.Kind);
    hasDigit = hasDigit || t.Kind == TTokenKind::tkDigit;
    hasGeneral = hasGeneral || t.Kind == TTokenKind::tkGeneral;
    hasText = hasText || t.Kind == TTokenKind::tkTextValue;
    hasExponent = hasExponent || t.Kind == TTokenKind::tkExponent;
    hasSlash = hasSlash || t.Kind == TTokenKind::tkSlash;
  }

  auto asLiteral = [](Token& t, std::string_view text) {
    t.Kind = TTokenKind::tkLiteral;
    t.Text.assign(text);
  };

  if (hasDate) {
    sec.Kind = TSectionKind::skDateTime;
    // "m" right after hours or right before seconds is minutes.
    for (size_t i = 0; i < tokens.size(); ++i) {
      // Three or more letters are month names and never minutes.
      if (tokens[i].Kind != TTokenKind::tkMonth || tokens[i].Count > 2) continue;
      bool minute = false;
      // The nearest date part before decides, and if that is not an hour, the nearest one after.
      // In "yyyy-mm-dd hh:mm" the first "mm" stands between year and day and stays a month; the
      // second follows the hour and becomes minutes.
      for (size_t j = i; j-- > 0;) {
        if (!IsDateKind(tokens[j].Kind)) continue;
        minute = tokens[j].Kind == TTokenKind::tkHour || tokens[j].Kind == TTokenKind::tkElapsedHour;
        break;
      }
      for (size_t j = i + 1; !minute && j < tokens.size(); ++j) {
        if (!IsDateKind(tokens[j].Kind)) continue;
        minute = tokens[j].Kind == TTokenKind::tkSecond || tokens[j].Kind == TTokenKind::tkElapsedSecond;
        break;
      }
      if (minute) tokens[i].Kind = TTokenKind::tkMinute;
    }
    std::vector<Token> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      Token t = tokens[i];
      switch (t.Kind) {
        case TTokenKind::tkPoint: {
          size_t j = i + 1;
          while (j < tokens.size() && tokens[j].Kind == TTokenKind::tkDigit && tokens[j].Ch == '0') ++j;
          // A point with zeros behind it is a fraction of a second: "ss.00" gives two digits.
          // Three is the limit, since SerialToDateTime goes no finer than milliseconds.
          if (j > i + 1) {
            const auto digits = static_cast<int32_t>(std::min<size_t>(j - i - 1, 3));
            t.Kind = TTokenKind::tkSubSecond;
            t.Count = digits;
            // The section keeps its finest precision, because the time is rounded once for the
            // whole section.
            sec.SubDigits = std::max(sec.SubDigits, digits);
            // Passes over the zeros just used; the loop adds the last step.
            i = j - 1;
          } else {
            asLiteral(t, ".");
          }
          break;
        }
        case TTokenKind::tkDigit:
          asLiteral(t, std::string(1, t.Ch));
          break;
        case TTokenKind::tkComma:
          asLiteral(t, ",");
          break;
        case TTokenKind::tkPercent:
          asLiteral(t, "%");
          break;
        case TTokenKind::tkSlash:
          asLiteral(t, "/");
          break;
        case TTokenKind::tkTextValue:
          asLiteral(t, "@");
          break;
        case TTokenKind::tkGeneral:
          asLiteral(t, "General");
          break;
        case TTokenKind::tkExponent:
          asLiteral(t, t.Text + t.Ch);
          break;
        case TTokenKind::tkAmPm:
          // Holds for the whole section, so hours written before the AM/PM mark change to the
          // twelve-hour clock too.
          sec.TwelveHour = true;
          break;
        default:
          break;
      }
      // Tokens turned into text can now stand side by side, so they are joined again.
      if (t.Kind == TTokenKind::tkLiteral && !out.empty() && out.back().Kind == TTokenKind::tkLiteral) {
        out.back().Text += t.Text;
      } else {
        out.push_back(std::move(t));
      }
    }
    tokens = std::move(out);
    return sec;
  }

  if (hasDigit) {
    sec.Kind = hasExponent ? TSectionKind::skScientific : TSectionKind::skNumber;
    // Commas: between digit placeholders a thousands separator (not shown);
    // after the last digit placeholder a division by 1000 each.
    std::vector<Token> out;
    bool seenPoint = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      Token& t = tokens[i];
      if (t.Kind == TTokenKind::tkComma) {
        // A run of commas is judged as one, by what stands before its first and after its last
        // comma.
        size_t prev = i;
        while (prev > 0 && tokens[prev - 1].Kind == TTokenKind::tkComma) --prev;
        const bool digitBefore = prev > 0 && tokens[prev - 1].Kind == TTokenKind::tkDigit;
        size_t next = i + 1;
        while (next < tokens.size() && tokens[next].Kind == TTokenKind::tkComma) ++next;
        const bool digitAfter = next < tokens.size() && tokens[next].Kind == TTokenKind::tkDigit && !seenPoint;
        // The comma of "#,##0" is taken out here and no separator is shown: 1234 comes out as
        // "1234".
        if (digitBefore && digitAfter) continue;
        if (digitBefore) {
          // "0,," counts two, so 5000000 is divided by 1000 twice and shows as "5".
          ++sec.Thousands;
          continue;
        }
        asLiteral(t, ",");
      }
      if (t.Kind == TTokenKind::tkPoint) {
        // A second point is plain text, and so is a point in a section with a slash.
        if (seenPoint || hasSlash) {
          asLiteral(t, ".");
        } else {
          seenPoint = true;
        }
      }
      if (t.Kind == TTokenKind::tkTextValue) asLiteral(t, "@");
      if (t.Kind == TTokenKind::tkGeneral) asLiteral(t, "General");
      // Counted for the scaling by 100, while the token stays in the list so that the sign is also
      // shown.
      if (t.Kind == TTokenKind::tkPercent) ++sec.Percent;
      if (t.Kind == TTokenKind::tkExponent && sec.Kind != TSectionKind::skScientific) asLiteral(t, t.Text + t.Ch);
      if (t.Kind == TTokenKind::tkLiteral && !out.empty() && out.back().Kind == TTokenKind::tkLiteral) {
        out.back().Text += t.Text;
      } else {
        out.push_back(std::move(t));
      }
    }
    tokens = std::move(out);

    if (hasSlash && !hasExponent) {
      // Fraction: [whole] numerator / denominator.
      size_t slash = 0;
      while (slash < tokens.size() && tokens[slash].Kind != TTokenKind::tkSlash) ++slash;
      // The numerator is the run of placeholders right before the slash. In "# ?/?" that is the
      // single "?", and the "#" before the blank is left as the whole part.
      size_t numStart = slash;
      while (numStart > 0 && tokens[numStart - 1].Kind == TTokenKind::tkDigit) --numStart;
      size_t denDigits = 0;
      int64_t fixedDen = 0;
      for (size_t j = slash + 1; j < tokens.size(); ++j) {
        if (tokens[j].Kind == TTokenKind::tkDigit) {
          ++denDigits;
          continue;
        }
        if (denDigits == 0 && tokens[j].Kind == TTokenKind::tkLiteral) {
          // A fixed denominator ("# ?/8") is written as digits after the bar.
          std::string& text = tokens[j].Text;
          size_t k = 0;
          // The limit on fixedDen stops the reading after nine digits, well before an overflow.
          while (k < text.size() && text[k] >= '0' && text[k] <= '9' && fixedDen < 100000000) {
            fixedDen = fixedDen * 10 + (text[k] - '0');
            ++k;
          }
          // The digits now live in FixedDen; left in the text they would show a second time after
          // the fraction.
          text.erase(0, k);
        }
        break;
      }
      // A slash without placeholders before it and a denominator after it makes no fraction and
      // ends up as plain text below.
      if (slash < tokens.size() && numStart < slash && (denDigits > 0 || fixedDen > 0)) {
        sec.Kind = TSectionKind::skFraction;
        sec.NumDigits = static_cast<int32_t>(slash - numStart);
        // Seven digits at most, so the search for a denominator stays below ten million.
        sec.DenDigits = static_cast<int32_t>(std::min<size_t>(denDigits, 7));
        sec.FixedDen = denDigits > 0 ? 0 : fixedDen;
        for (size_t j = 0; j < numStart; ++j) {
          if (tokens[j].Kind == TTokenKind::tkDigit) {
            sec.FractionWhole = true;
            ++sec.IntDigits;
          }
        }
        return sec;
      }
    }
    for (auto& t : tokens) {
      if (t.Kind == TTokenKind::tkSlash) asLiteral(t, "/");
    }

    int32_t part = 0;  // 0 integer, 1 fraction, 2 exponent
    for (const auto& t : tokens) {
      if (t.Kind == TTokenKind::tkPoint && part == 0) part = 1;
      if (t.Kind == TTokenKind::tkExponent) part = 2;
      if (t.Kind != TTokenKind::tkDigit) continue;
      if (part == 0) {
        ++sec.IntDigits;
        // A "#" among several integer placeholders makes RenderScientificSection step its exponent
        // in groups.
        sec.IntHasHash = sec.IntHasHash || t.Ch == '#';
      } else if (part == 1) {
        ++sec.FracDigits;
      } else {
        ++sec.ExpDigits;
      }
    }
    sec.FracDigits = std::min(sec.FracDigits, 30);
    return sec;
  }

  // No dates and no digits here, so number marks are plain text: a percent sign beside General is
  // shown but does not scale the value.
  for (auto& t : tokens) {
    switch (t.Kind) {
      case TTokenKind::tkPoint:
        asLiteral(t, ".");
        break;
      case TTokenKind::tkComma:
        asLiteral(t, ",");
        break;
      case TTokenKind::tkPercent:
        asLiteral(t, "%");
        break;
      case TTokenKind::tkSlash:
        asLiteral(t, "/");
        break;
      case TTokenKind::tkExponent:
        asLiteral(t, t.Text + t.Ch);
        break;
      default:
        break;
    }
  }
  if (hasGeneral) {
    sec.Kind = TSectionKind::skGeneral;
  } else if (hasText) {
    sec.Kind = TSectionKind::skText;
  } else {
    sec.Kind = TSectionKind::skLiteral;
  }
  return sec;
}

// ---------------------------------------------------------------------------
// Rendering

void FinishPads(std::string& out, size_t from) {
  // `from` is where this value's text begins, so what the caller had in `out` before is not
  // touched. Marks at either end go, and those left inside become blanks.
  size_t b = from;
  while (b < out.size() && out[b] == kPadMark) ++b;
  out.erase(from, b - from);
  while (out.size() > from && out.back() == kPadMark) out.pop_back();
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == kPadMark) out[i] = ' ';
  }
}

// Serves numbers and texts alike. A number passes no text, so an "@" adds nothing.
void RenderLiteralTokens(const Section& sec, std::string& out, std::string_view text = {}) {
  for (const auto& t : sec.Tokens) {
    if (t.Kind == TTokenKind::tkLiteral) {
      out += t.Text;
    } else if (t.Kind == TTokenKind::tkPad) {
      out.push_back(kPadMark);
    } else if (t.Kind == TTokenKind::tkTextValue) {
      out.append(text);
    }
  }
}

void RenderGeneralSection(const Section& sec, double v, std::string& out) {
  for (const auto& t : sec.Tokens) {
    if (t.Kind == TTokenKind::tkLiteral) {
      out += t.Text;
    } else if (t.Kind == TTokenKind::tkPad) {
      out.push_back(kPadMark);
    } else if (t.Kind == TTokenKind::tkGeneral) {
      FormatGeneralNumber(v, out);
    }
  }
}

// Lets a value that rounds to zero lose its minus sign: -0.001 in "0.00" shows "0.00". An empty
// integer part counts as zero.
bool IsZeroDigits(const std::string& a, const std::string& b) {
  return std::all_of(a.begin(), a.end(), [](char c) { return c == '0'; }) &&
         std::all_of(b.begin(), b.end(), [](char c) { return c == '0'; });
}

// The value is scaled and rounded once, then its digits are dealt out to the placeholders as the
// tokens are walked. In "#,##0.00" the number 1234.5 becomes "1234" and "50" and shows as
// "1234.50".
void RenderNumberSection(const Section& sec, double v, std::string& out) {
  const bool negative = v < 0;
  double a = std::fabs(v);
  for (int32_t i = 0; i < sec.Percent; ++i) a *= 100;
  for (int32_t i = 0; i < sec.Thousands; ++i) a /= 1000;
  TDecimal dec = TDecimal::From(a);
  std::string intPart;
  std::string fracPart;
  dec.Fixed(sec.FracDigits, intPart, fracPart);
  // The sign goes in front of everything, literal text of the section included.
  if (negative && !IsZeroDigits(intPart, fracPart)) out.push_back('-');

  const auto intLen = static_cast<int32_t>(intPart.size());
  // Marks where "#" and "?" stop showing zeros: 1.5 in "0.0##" has the fraction "500", its last
  // non-zero place is 0, and the two "#" add nothing.
  int32_t lastNonZero = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(fracPart.size()); ++i) {
    if (fracPart[static_cast<size_t>(i)] != '0') lastNonZero = i;
  }
  int32_t intIndex = 0;   // integer placeholders seen
  int32_t fracIndex = 0;  // fraction placeholders seen
  bool afterPoint = false;
  for (const auto& t : sec.Tokens) {
    switch (t.Kind) {
      case TTokenKind::tkLiteral:
        out += t.Text;
        break;
      case TTokenKind::tkPad:
        out.push_back(kPadMark);
        break;
      case TTokenKind::tkPercent:
        out.push_back('%');
        break;
      case TTokenKind::tkPoint:
        // A code such as ".00" has no integer placeholder to carry these digits, so 12.5 shows
        // them at the point and gives "12.50".
        if (sec.IntDigits == 0) out += intPart;
        out.push_back('.');
        afterPoint = true;
        break;
      case TTokenKind::tkDigit:
        if (!afterPoint) {
          const int32_t position = sec.IntDigits - 1 - intIndex;  // power of ten of this placeholder
          // The first placeholder also takes the digits there is no room for: with the code "0",
          // 12345 writes "1234" here and the 5 just below.
          if (intIndex == 0 && intLen > sec.IntDigits) out.append(intPart, 0, static_cast<size_t>(intLen - sec.IntDigits));
          // Past the number's own digits a "0" writes a zero, a "?" a blank and a "#" nothing, so
          // 5 in "000" gives "005".
          if (position < intLen) {
            out.push_back(intPart[static_cast<size_t>(intLen - 1 - position)]);
          } else if (t.Ch == '0') {
            out.push_back('0');
          } else if (t.Ch == '?') {
            out.push_back(' ');
          }
          ++intIndex;
        } else {
          if (fracIndex <= lastNonZero || t.Ch == '0') {
            out.push_back(fracPart[static_cast<size_t>(fracIndex)]);
          } else if (t.Ch == '?') {
            out.push_back(' ');
          }
          ++fracIndex;
        }
        break;
      default:
        break;
    }
  }
}

void RenderScientificSection(const Section& sec, double v, std::string& out) {
  const bool negative = v < 0;
  double a = std::fabs(v);
  for (int32_t i = 0; i < sec.Percent; ++i) a *= 100;
  for (int32_t i = 0; i < sec.Thousands; ++i) a /= 1000;
  TDecimal dec = TDecimal::From(a);
  const int32_t intDigits = std::max(sec.IntDigits, 1);
  // With "##0.0E+0" the exponent moves in steps of three, the number of integer placeholders.
  // 12345 has s = 4, so the exponent is 3, two digits stand before the point and the result is
  // "12.3E+3".
  const bool engineering = sec.IntHasHash && sec.IntDigits > 1;
  int32_t exponent = 0;
  int32_t k = 1;  // digits of the mantissa before the point
  auto place = [&]() {
    if (dec.Digits.empty()) {
      exponent = 0;
      k = 0;
      return;
    }
    const int32_t s = dec.Exp - 1;  // a = D.DDD x 10^s
    if (engineering) {
      // Rounds towards the lower multiple for negative powers as well: 0.5 has s = -1, gets the
      // exponent -3 and three integer digits, and shows as "500.0E-3".
      exponent = (s >= 0 ? s / intDigits : -((-s + intDigits - 1) / intDigits)) * intDigits;
    } else {
      exponent = s - (intDigits - 1);
    }
    k = s - exponent + 1;
  };
  place();
  if (!dec.Digits.empty()) {
    const int32_t oldExp = dec.Exp;
    // Keeps the digits before the point and the decimals asked for.
    dec.RoundToDigits(static_cast<int64_t>(k) + sec.FracDigits);
    // A carry can add a digit. 9.996 in "0.00E+00" rounds to 10, Exp goes from 1 to 2, and placing
    // again gives "1.00E+01" instead of a mantissa of 10.
    if (dec.Exp != oldExp) place();
  }
  std::string mantInt;
  std::string mantFrac(static_cast<size_t>(sec.FracDigits), '0');
  for (int32_t i = 0; i < static_cast<int32_t>(dec.Digits.size()); ++i) {
    if (i < k) {
      mantInt.push_back(dec.Digits[static_cast<size_t>(i)]);
    } else if (i - k < sec.FracDigits) {
      mantFrac[static_cast<size_t>(i - k)] = dec.Digits[static_cast<size_t>(i)];
    }
  }
  while (static_cast<int32_t>(mantInt.size()) < k) mantInt.push_back('0');
  if (negative && !dec.Digits.empty()) out.push_back('-');

  const auto intLen = static_cast<int32_t>(mantInt.size());
  int32_t lastNonZero = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(mantFrac.size()); ++i) {
    if (mantFrac[static_cast<size_t>(i)] != '0') lastNonZero = i;
  }
  int32_t part = 0;
  int32_t intIndex = 0;
  int32_t fracIndex = 0;
  int32_t expIndex = 0;
  std::string expText;
  // Written without its sign, which goes out with the "E" token.
  AppendInt(expText, exponent < 0 ? -static_cast<int64_t>(exponent) : exponent);
  const auto expLen = static_cast<int32_t>(expText.size());
  for (const auto& t : sec.Tokens) {
    switch (t.Kind) {
      case TTokenKind::tkLiteral:
        out += t.Text;
        break;
      case TTokenKind::tkPad:
        out.push_back(kPadMark);
        break;
      case TTokenKind::tkPercent:
        out.push_back('%');
        break;
      case TTokenKind::tkPoint:
        if (part == 0) {
          if (sec.IntDigits == 0) out += mantInt;
          part = 1;
        }
        out.push_back('.');
        break;
      case TTokenKind::tkExponent:
        part = 2;
        out += t.Text;
        // "E+" shows the sign in both directions, "E-" only for negative exponents.
        if (exponent < 0) {
          out.push_back('-');
        } else if (t.Ch == '+') {
          out.push_back('+');
        }
        break;
      case TTokenKind::tkDigit:
        if (part == 0) {
          const int32_t position = sec.IntDigits - 1 - intIndex;
          if (intIndex == 0 && intLen > sec.IntDigits) out.append(mantInt, 0, static_cast<size_t>(intLen - sec.IntDigits));
          if (position < intLen) {
            out.push_back(mantInt[static_cast<size_t>(intLen - 1 - position)]);
          } else if (t.Ch == '0') {
            out.push_back('0');
          }
          ++intIndex;
        } else if (part == 1) {
          if (fracIndex <= lastNonZero || t.Ch == '0') out.push_back(mantFrac[static_cast<size_t>(fracIndex)]);
          ++fracIndex;
        } else {
          const int32_t position = sec.ExpDigits - 1 - expIndex;
          // As with integer digits, the first placeholder takes what does not fit, so a
          // three-digit exponent is not cut by "E+00".
          if (expIndex == 0 && expLen > sec.ExpDigits) out.append(expText, 0, static_cast<size_t>(expLen - sec.ExpDigits));
          if (position < expLen) {
            out.push_back(expText[static_cast<size_t>(expLen - 1 - position)]);
          } else if (t.Ch == '0') {
            out.push_back('0');
          }
          ++expIndex;
        }
        break;
      default:
        break;
    }
  }
}

// The closest fraction with a denominator up to maxDen.
void BestFraction(double f, int64_t maxDen, int64_t& num, int64_t& den) {
  if (!(f > 0)) {
    num = 0;
    den = 1;
    return;
  }
  // Walks the continued fraction of f; p1/q1 is the newest approximation and p0/q0 the one before.
  // For 0.333 with a limit of 9 it passes 0/1 and 1/3. The next denominator is about 1000, so it
  // tries 2/7, finds it further off and keeps 1/3.
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = f;
  for (int i = 0; i < 64; ++i) {
    const double fa = std::floor(x);
    // Stops before the value grows too large for the conversion to a 64-bit integer.
    if (fa > 1e15) break;
    const auto ai = static_cast<int64_t>(fa);
    const int64_t p2 = ai * p1 + p0;
    const int64_t q2 = ai * q1 + q0;
    if (q2 > maxDen) {
      // The full step would pass the limit, so the largest part of it that fits is tried; it is
      // taken only if it comes closer than the last approximation.
      const int64_t steps = q1 > 0 ? (maxDen - q0) / q1 : 0;
      const int64_t ps = p0 + steps * p1;
      const int64_t qs = q0 + steps * q1;
      if (q1 == 0 || (qs > 0 && std::fabs(f - static_cast<double>(ps) / static_cast<double>(qs)) <
                                    std::fabs(f - static_cast<double>(p1) / static_cast<double>(q1)))) {
        p1 = ps;
        q1 = qs;
      }
      break;
    }
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const double rest = x - fa;
    // So small a remainder is treated as exact; going on would divide by next to nothing and
    // follow rounding noise.
    if (rest < 1e-12) break;
    x = 1.0 / rest;
  }
  if (q1 <= 0) {
    num = 0;
    den = 1;
    return;
  }
  num = p1;
  den = q1;
}

void RenderFractionSection(const Section& sec, double v, std::string& out) {
  const bool negative = v < 0;
  double a = std::fabs(v);
  for (int32_t i = 0; i < sec.Percent; ++i) a *= 100;
  // Numbers this large take the General form, which also keeps the integer conversions below in
  // range.
  if (a >= 1e15) {
    FormatGeneralNumber(v, out);
    return;
  }
  double whole = 0;
  double frac = a;
  if (sec.FractionWhole) {
    whole = std::floor(a);
    frac = a - whole;
  }
  int64_t num = 0;
  int64_t den = 1;
  if (sec.FixedDen > 0) {
    den = sec.FixedDen;
    // A fixed denominator is not reduced: 0.5 in eighths is 4/8.
    num = std::llround(frac * static_cast<double>(den));
  } else {
    int64_t maxDen = 1;
    for (int32_t i = 0; i < std::max(sec.DenDigits, 1); ++i) maxDen *= 10;
    // Two denominator placeholders give a maxDen of 100 here, so the search goes up to 99.
    BestFraction(frac, maxDen - 1, num, den);
  }
  // The fraction can round up to a whole: 2.97 in "# ?/?" has 1/1 as its nearest fraction, so it
  // becomes 3 without one.
  if (sec.FractionWhole && num >= den) {
    whole += 1;
    num = 0;
  }
  // Text before the first and after the last placeholder stays around it.
  size_t first = sec.Tokens.size();
  size_t last = 0;
  for (size_t i = 0; i < sec.Tokens.size(); ++i) {
    const auto kind = sec.Tokens[i].Kind;
    if (kind == TTokenKind::tkDigit || kind == TTokenKind::tkSlash) {
      first = std::min(first, i);
      last = i;
    }
  }
  auto literals = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < sec.Tokens.size(); ++i) {
      const auto& t = sec.Tokens[i];
      if (t.Kind == TTokenKind::tkLiteral) out += t.Text;
      if (t.Kind == TTokenKind::tkPad) out.push_back(kPadMark);
      if (t.Kind == TTokenKind::tkPercent) out.push_back('%');
    }
  };
  if (negative && (whole > 0 || num > 0)) out.push_back('-');
  literals(0, first);
  // A whole part of 0 is left out beside a fraction, so 0.5 shows "1/2", while 0 itself shows "0".
  const bool showWhole = sec.FractionWhole && (whole > 0 || num == 0);
  if (showWhole) AppendInt(out, static_cast<int64_t>(whole));
  // Without a placeholder for the whole part the fraction carries it all: 1.5 in "?/?" is "3/2".
  if (num > 0 || !sec.FractionWhole) {
    if (showWhole) out.push_back(' ');
    AppendInt(out, num);
    out.push_back('/');
    AppendInt(out, den);
  }
  // For a fixed denominator the last placeholder is the slash itself, and the text after it has
  // already lost its digits.
  literals(last + 1, sec.Tokens.size());
}

bool RenderDateSection(const Section& sec, double v, bool date1904, std::string& out) {
  TSpreadDateTime dt;
  // False for a serial outside the calendar, before anything has been written. Rounding to the
  // section's precision happens in this call, so a carry reaches minutes, hours and the day.
  if (!SerialToDateTime(v, date1904, sec.SubDigits, dt)) return false;
  for (const auto& t : sec.Tokens) {
    switch (t.Kind) {
      case TTokenKind::tkLiteral:
        out += t.Text;
        break;
      case TTokenKind::tkPad:
        out.push_back(kPadMark);
        break;
      case TTokenKind::tkYear:
        if (t.Count == 2) {
          AppendInt(out, dt.Year % 100, 2);
        } else {
          AppendInt(out, dt.Year, 4);
        }
        break;
      case TTokenKind::tkMonth:
        if (t.Count <= 2) {
          AppendInt(out, dt.Month, t.Count);
        } else if (t.Count == 3) {
          out += kMonthShort[dt.Month - 1];
        } else if (t.Count == 4) {
          out += kMonthLong[dt.Month - 1];
        } else {
          out.push_back(kMonthLong[dt.Month - 1][0]);
        }
        break;
      case TTokenKind::tkDay:
        if (t.Count <= 2) {
          AppendInt(out, dt.Day, t.Count);
        } else if (t.Count == 3) {
          out += kDayShort[dt.WeekDay];
        } else {
          out += kDayLong[dt.WeekDay];
        }
        break;
      case TTokenKind::tkHour: {
        int32_t h = dt.Hour;
        if (sec.TwelveHour) {
          // Hour 0 and hour 12 both show as 12, and 13 as 1.
          h %= 12;
          if (h == 0) h = 12;
        }
        AppendInt(out, h, t.Count);
        break;
      }
      case TTokenKind::tkMinute:
        AppendInt(out, dt.Minute, t.Count);
        break;
      case TTokenKind::tkSecond:
        AppendInt(out, dt.Second, t.Count);
        break;
      case TTokenKind::tkSubSecond: {
        int32_t sub = dt.SubSecond;
        // SubSecond is in the section's finest unit. A shorter token drops digits: 250 thousandths
        // shown with one digit give 2.
        for (int32_t i = t.Count; i < sec.SubDigits; ++i) sub /= 10;
        out.push_back('.');
        AppendInt(out, sub, t.Count);
        break;
      }
      case TTokenKind::tkAmPm:
        if (t.Text == "AM/PM") {
          out += dt.Hour < 12 ? "AM" : "PM";
        } else {
          out.push_back(dt.Hour < 12 ? t.Text[0] : t.Text[2]);
        }
        break;
      case TTokenKind::tkElapsedHour:
        // Days count in, so the serial 1.5 shows 36 elapsed hours.
        AppendInt(out, dt.TotalSeconds / 3600, t.Count);
        break;
      case TTokenKind::tkElapsedMinute:
        AppendInt(out, dt.TotalSeconds / 60, t.Count);
        break;
      case TTokenKind::tkElapsedSecond:
        AppendInt(out, dt.TotalSeconds, t.Count);
        break;
      default:
        break;
    }
  }
  return true;
}

bool ConditionHolds(const Section& sec, double v) {
  const std::string& op = sec.Operator;
  if (op == "<") return v < sec.Operand;
  if (op == ">") return v > sec.Operand;
  if (op == "=") return v == sec.Operand;
  if (op == "<=") return v <= sec.Operand;
  if (op == ">=") return v >= sec.Operand;
  if (op == "<>") return v != sec.Operand;
  return false;
}

}  // namespace

bool SerialToDateTime(double serial, bool date1904, int subDigits, TSpreadDateTime& out) {
  // Written as a negation so that NaN fails too. The upper bound is the serial after 31 December
  // 9999 in the 1900 count.
  if (!(serial >= 0) || serial >= 2958466.0) return false;
  subDigits = std::clamp(subDigits, 0, 3);
  int64_t scale = 1;
  for (int i = 0; i < subDigits; ++i) scale *= 10;
  const int64_t perDay = 86400 * scale;
  // Rounds to the smallest unit before splitting, so no field can reach 60 seconds: 0.999999 of a
  // day is 86399.91 seconds, becomes 86400, and reads as midnight of the next day.
  const auto units = static_cast<int64_t>(std::llround(serial * static_cast<double>(perDay)));
  const int64_t days = units / perDay;
  const int64_t rest = units % perDay;
  out.SubSecond = static_cast<int32_t>(rest % scale);
  const int64_t secs = rest / scale;
  out.Hour = static_cast<int32_t>(secs / 3600);
  out.Minute = static_cast<int32_t>(secs / 60 % 60);
  out.Second = static_cast<int32_t>(secs % 60);
  out.TotalSeconds = units / scale;
  if (date1904) {
    CivilFromDays(kDays19040101 + days, out.Year, out.Month, out.Day);
    // Day 0 of this count, 1 January 1904, was a Friday, which is 5.
    out.WeekDay = static_cast<int32_t>((days + 5) % 7);
  } else {
    // Serial 0 is shown as day 0 of January 1900, a date the calendar functions cannot give.
    if (days == 0) {
      out.Year = 1900;
      out.Month = 1;
      out.Day = 0;
    } else if (days == 60) {
      out.Year = 1900;
      out.Month = 2;
      out.Day = 29;
    } else if (days < 60) {
      CivilFromDays(kDays18991231 + days, out.Year, out.Month, out.Day);
    } else {
      // Serial 61 gives 1 March 1900.
      CivilFromDays(kDays18991230 + days, out.Year, out.Month, out.Day);
    }
    // Serial 1 comes out as a Sunday, one day off the real calendar, because the extra day in
    // February is counted. From serial 61 on the week days are right: 61 gives 4, a Thursday.
    out.WeekDay = static_cast<int32_t>((days + 6) % 7);
  }
  // The 1904 count starts later, and rounding can add a day, so the year is tested again. `out` is
  // already filled when this gives false.
  return out.Year <= 9999;
}

// Takes a date, a time, or both joined by "T" or a blank, with an optional "Z" at the end that
// shifts nothing. `serial` is written only on success, and leftover characters make it fail.
bool IsoTextToSerial(std::string_view text, bool date1904, double& serial) {
  auto number = [&](size_t pos, size_t len, int32_t& v) {
    if (pos + len > text.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int32_t y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
  double frac = 0;
  size_t pos = 0;
  bool hasDate = false;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return false;
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    hasDate = true;
    pos = 10;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) ++pos;
  }
  if (pos < text.size() && text[pos] != 'Z') {
    // Hours and minutes are both required; seconds and their fraction may be missing.
    if (!number(pos, 2, hh) || pos + 2 >= text.size() || text[pos + 2] != ':' || !number(pos + 3, 2, mm)) return false;
    pos += 5;
    if (pos < text.size() && text[pos] == ':') {
      if (!number(pos + 1, 2, ss)) return false;
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        double scale = 0.1;
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          frac += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
      }
    }
    // Allows 24 hours and a 60th second: "24:00" gives a whole day.
    if (hh > 24 || mm > 59 || ss > 60) return false;
  }
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  if (pos != text.size()) return false;
  double days = 0;
  if (hasDate) {
    const int64_t civil = DaysFromCivil(y, m, d);
    if (date1904) {
      days = static_cast<double>(civil - kDays19040101);
    } else if (civil < DaysFromCivil(1900, 3, 1)) {
      days = static_cast<double>(civil - kDays18991231);
    } else {
      days = static_cast<double>(civil - kDays18991230);
    }
    // Dates before the start of the count have no serial.
    if (days < 0) return false;
  }
  serial = days + (hh * 3600.0 + mm * 60.0 + ss + frac) / 86400.0;
  return true;
}

// The form used for General and wherever a section cannot show a number. Whole numbers are written
// in full, others with up to 15 significant digits, and very large or very small ones with an
// exponent.
void FormatGeneralNumber(double value, std::string& out) {
  if (std::isnan(value) || std::isinf(value)) {
    out += "#NUM!";
    return;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  const double a = std::fabs(value);
  // Below 1e15 a whole number converts to a 64-bit integer exactly, so no digit needs rounding.
  if (a < 1e15 && value == std::trunc(value)) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    out.append(buf, res.ptr);
    return;
  }
  TDecimal dec = TDecimal::From(a);
  if (dec.Digits.empty()) {
    out.push_back('0');
    return;
  }
  if (value < 0) out.push_back('-');
  const int32_t s = dec.Exp - 1;  // a = D.DDD x 10^s
  const std::string& d = dec.Digits;
  // 1234567890123456789 has s = 18 and shows as "1.23456789012346E+18".
  if (s >= 15 || s < -9) {
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out.append(d, 1, std::string::npos);
    }
    out.push_back('E');
    out.push_back(s < 0 ? '-' : '+');
    AppendInt(out, s < 0 ? -s : s, 2);
    return;
  }
  if (s >= 0) {
    const auto intLen = static_cast<size_t>(s + 1);
    // Trimmed zeros are written back: a value just under 1200 that rounds to "12" with s = 3 still
    // shows as "1200".
    for (size_t i = 0; i < intLen; ++i) out.push_back(i < d.size() ? d[i] : '0');
    if (d.size() > intLen) {
      out.push_back('.');
      out.append(d, intLen, std::string::npos);
    }
  } else {
    out += "0.";
    // 0.05 has s = -2, which puts one zero after the point.
    out.append(static_cast<size_t>(-s - 1), '0');
    out += d;
  }
}

// Numbers missing from the list, such as 23 to 36, give General.
std::string BuiltInNumberFormatCode(uint32_t id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "#,##0_);(#,##0)";
    case 6: return "#,##0_);[Red](#,##0)";
    case 7: return "#,##0.00_);(#,##0.00)";
    case 8: return "#,##0.00_);[Red](#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?" "?/?" "?";
    case 14: return std::string(kShortDateCode);
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return std::string(kShortDateCode) + " h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* (#,##0);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"??_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "General";
  }
}

TNumberFormat::TNumberFormat() = default;

TNumberFormat TNumberFormat::Compile(std::string_view code) {
  TNumberFormat f;
  if (code.empty() || (code.size() == 7 && StartsWithNoCase(code, 0, "general"))) return f;
  for (std::string_view part : SplitSections(code)) f.FSections.push_back(ParseSection(part));
  // A code can come down to General in other ways, for example with a colour in front. Dropping
  // its sections lets FormatNumber and FormatText take their short paths.
  f.FGeneral = f.FSections.size() == 1 && f.FSections[0].Kind == TSectionKind::skGeneral &&
               f.FSections[0].Tokens.size() == 1;
  if (f.FGeneral) f.FSections.clear();
  return f;
}

bool TNumberFormat::IsDateTime() const {
  // The first section alone decides; a date in a later one does not count.
  return !FSections.empty() && FSections[0].Kind == TSectionKind::skDateTime;
}

// Needs at least one section, and a value that is not NaN. Null means that no section suits the
// number and the caller shows it as General. `useAbs` tells the caller to drop the sign, because
// the section chosen shows a negative in its own way, with brackets for example.
const TNumberFormat::Section* TNumberFormat::Choose(double value, bool& useAbs) const {
  useAbs = false;
  const size_t n = FSections.size();
  bool conditional = false;
  // The fourth section is for texts, so it is not looked at here.
  for (size_t i = 0; i < n && i < 3; ++i) conditional = conditional || FSections[i].HasCondition;
  if (conditional) {
    for (size_t i = 0; i < n && i < 3; ++i) {
      const Section& sec = FSections[i];
      if (sec.Kind == TSectionKind::skText) continue;
      if (!sec.HasCondition || ConditionHolds(sec, value)) {
        // A later section without its own condition takes the negatives that
        // the first section's condition left out, without their sign.
        useAbs = i > 0 && !sec.HasCondition && value < 0;
        return &sec;
      }
    }
    return nullptr;
  }
  const Section* sec = nullptr;
  // One section takes every number. With two, the first also takes zero; with three or more, zero
  // has the third to itself.
  if (n == 1 || (n >= 2 && value > 0) || (n == 2 && value == 0)) {
    sec = &FSections[0];
  } else if (value < 0) {
    sec = &FSections[1];
    useAbs = true;
  } else {
    sec = &FSections[2];
  }
  // A section with "@" is meant for texts.
  if (sec->Kind == TSectionKind::skText) return nullptr;
  return sec;
}

void TNumberFormat::FormatNumber(double value, bool date1904, std::string& out) const {
  if (FGeneral || std::isnan(value) || std::isinf(value)) {
    FormatGeneralNumber(value, out);
    return;
  }
  bool useAbs = false;
  const Section* sec = Choose(value, useAbs);
  if (sec == nullptr) {
    FormatGeneralNumber(value, out);
    return;
  }
  const double v = useAbs ? std::fabs(value) : value;
  // Remembers where this value starts, for the undo below and for FinishPads.
  const size_t from = out.size();
  switch (sec->Kind) {
    case TSectionKind::skGeneral:
      RenderGeneralSection(*sec, v, out);
      break;
    case TSectionKind::skLiteral:
      // A section of plain text has no place for a sign, so a negative number sent to it unchanged
      // gets its minus here.
      if (v < 0 && !useAbs) out.push_back('-');
      RenderLiteralTokens(*sec, out);
      break;
    case TSectionKind::skText:
      FormatGeneralNumber(v, out);
      break;
    case TSectionKind::skNumber:
      RenderNumberSection(*sec, v, out);
      break;
    case TSectionKind::skScientific:
      RenderScientificSection(*sec, v, out);
      break;
    case TSectionKind::skFraction:
      RenderFractionSection(*sec, v, out);
      break;
    case TSectionKind::skDateTime:
      if (!RenderDateSection(*sec, v, date1904, out)) {
        out.resize(from);
        // Uses the value with its sign, not `v`, so that a negative number without a date shows as
        // it is.
        FormatGeneralNumber(value, out);
        return;
      }
      break;
  }
  if (sec->HasPad) FinishPads(out, from);
}

// Texts use the fourth section when there are four, otherwise a first section that holds "@". Null
// means the text is shown unchanged.
const TNumberFormat::Section* TNumberFormat::TextSection() const {
  const Section* sec = nullptr;
  if (FSections.size() == 4) {
    sec = &FSections[3];
  } else if (!FSections.empty() && FSections[0].Kind == TSectionKind::skText) {
    sec = &FSections[0];
  }
  // An empty fourth section is of the literal kind and is accepted, so it hides the text.
  if (sec == nullptr || (sec->Kind != TSectionKind::skText && sec->Kind != TSectionKind::skLiteral)) return nullptr;
  return sec;
}

void TNumberFormat::FormatText(std::string_view text, std::string& out) const {
  const Section* sec = TextSection();
  if (sec == nullptr) {
    out.append(text);
    return;
  }
  const size_t from = out.size();
  RenderLiteralTokens(*sec, out, text);
  if (sec->HasPad) FinishPads(out, from);
}

// Gives the size before anything is built, from the length of the text alone. It must follow
// RenderLiteralTokens token by token. Pads count one byte each although FinishPads may remove
// them, so the real text can be shorter but not longer.
size_t TNumberFormat::FormatTextBytes(size_t bytes) const {
  const Section* sec = TextSection();
  if (sec == nullptr) return bytes;
  size_t total = 0;
  for (const auto& t : sec->Tokens) {
    if (t.Kind == TTokenKind::tkLiteral) {
      total += t.Text.size();
    } else if (t.Kind == TTokenKind::tkPad) {
      ++total;
    } else if (t.Kind == TTokenKind::tkTextValue) {
      // Each "@" repeats the whole text, so two of them double its share.
      total += bytes;
    }
  }
  return total;
}

}  // namespace vesmer::rest

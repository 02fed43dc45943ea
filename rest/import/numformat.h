#pragma once
// Display texts of workbook cell values in their number formats, as a
// spreadsheet program shows them, with the process-wide regional settings:
// decimal point ".", no thousands separator, "yyyy-mm-dd" where a format asks
// for the system's short date, "hh:mm:ss" where it asks for the system's time.
//
// A format code is compiled once (per workbook style) and then renders any
// number of values. Compiling never fails: what cannot be understood is shown
// as literal text, and a value a format cannot show (a negative date) falls
// back to the general format.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesmer::rest {

// Date and time parts of a serial day number (whole days since the epoch of
// the workbook's date system, fraction = time of day).
struct TSpreadDateTime {
  int32_t Year = 0;
  int32_t Month = 0;    // 1..12
  int32_t Day = 0;      // 1..31; 0 for serial 0 of the 1900 system ("1900-01-00")
  int32_t WeekDay = 0;  // 0 = Sunday
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t SubSecond = 0;   // in units of 10^-SubDigits seconds
  int64_t TotalSeconds = 0;  // whole seconds since the epoch, for elapsed-time formats
};

// Splits a serial into date and time, rounding the time to whole seconds or,
// with subDigits 1 to 3, to that many decimal places of a second. The 1900
// system keeps the spreadsheet programs' fictitious 1900-02-29 (serial 60);
// the 1904 system counts from 1904-01-01. False for values no date can have
// (negative, or after 9999-12-31).
bool SerialToDateTime(double serial, bool date1904, int subDigits, TSpreadDateTime& out);

// The serial of an ISO 8601 date or date-time text ("2024-03-15",
// "2024-03-15T10:30:00"); false when the text is not one.
bool IsoTextToSerial(std::string_view text, bool date1904, double& serial);

// The general format: whole numbers as they are (up to 15 digits), others
// with up to 15 significant digits, no trailing zeros; very large and very
// small magnitudes in scientific notation ("1.5E+20").
void FormatGeneralNumber(double value, std::string& out);

// The code of a built-in number format, "General" for an unknown id. Id 14
// (and the short-date part of id 22) is the system's short date.
std::string BuiltInNumberFormatCode(uint32_t id);

class TNumberFormat {
 public:
  // The general format.
  TNumberFormat();
  static TNumberFormat Compile(std::string_view code);

  // Appends the display text of a number.
  void FormatNumber(double value, bool date1904, std::string& out) const;
  // Appends the display text of a text cell (the text section, when the
  // format has one; otherwise the text itself).
  void FormatText(std::string_view text, std::string& out) const;
  // The length FormatText gives a text of `bytes` bytes, at most: a text
  // section may show the text more than once.
  size_t FormatTextBytes(size_t bytes) const;

  bool IsGeneral() const { return FGeneral; }
  // The first section shows dates or times.
  bool IsDateTime() const;

  enum class TTokenKind : uint8_t {
    tkLiteral,     // Text as it stands
    tkPad,         // "_x": room for a character; a blank inside the text, nothing at its ends
    tkDigit,       // "0", "#" or "?" (Ch)
    tkPoint,       // the decimal point
    tkPercent,     // "%": the value times 100
    tkExponent,    // "E+" / "E-" (Ch is the sign character, Text the letter)
    tkSlash,       // fraction bar
    tkTextValue,   // "@"
    tkGeneral,     // "General" inside a section
    tkYear,        // Count 2 or 4
    tkMonth,       // Count 1..5
    tkDay,         // Count 1..4
    tkHour,        // Count 1, 2
    tkMinute,      // Count 1, 2
    tkSecond,      // Count 1, 2
    tkSubSecond,   // Count 1..3 digits
    tkAmPm,        // Text "AM/PM" or "A/P" as written
    tkElapsedHour,    // [h]: Count digits at least
    tkElapsedMinute,  // [m]
    tkElapsedSecond,  // [s]
    tkComma,          // "," while a section is read: grouping (dropped) or scaling
  };

  struct Token {
    TTokenKind Kind = TTokenKind::tkLiteral;
    char Ch = 0;
    int32_t Count = 0;
    std::string Text;
  };

  enum class TSectionKind : uint8_t { skGeneral, skNumber, skScientific, skFraction, skDateTime, skText, skLiteral };

  struct Section {
    TSectionKind Kind = TSectionKind::skGeneral;
    std::vector<Token> Tokens;
    // "[>100]" and the like; without one the section's place decides.
    bool HasCondition = false;
    std::string Operator;
    double Operand = 0;
    // Numbers: scaling and layout.
    int32_t Percent = 0;       // count of "%"
    int32_t Thousands = 0;     // count of scaling commas (value / 1000 each)
    int32_t IntDigits = 0;     // placeholders before the point (or the exponent / fraction)
    int32_t FracDigits = 0;    // placeholders after the point
    bool IntHasHash = false;   // an integer placeholder "#": engineering exponent
    int32_t ExpDigits = 0;     // placeholders after the exponent
    // Fractions: placeholders of the numerator and denominator, or a fixed denominator.
    int32_t NumDigits = 0;
    int32_t DenDigits = 0;
    int64_t FixedDen = 0;
    bool FractionWhole = false;  // "# ?/?": a whole part before the fraction
    // Dates and times.
    bool TwelveHour = false;
    int32_t SubDigits = 0;
    bool HasPad = false;
  };

 private:
  const Section* Choose(double value, bool& useAbs) const;
  // The section that shows texts, or nothing when a text shows as it is.
  const Section* TextSection() const;

  std::vector<Section> FSections;
  bool FGeneral = true;
};

}  // namespace vesmer::rest

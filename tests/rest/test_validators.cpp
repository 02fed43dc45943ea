// Checks of payloads, paging and stock-report parameters, and the integer
// conversion beneath them.

#include <climits>

#include <gtest/gtest.h>

#include "rest/validators.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::ordered_json;

// The tests compare these texts for equality, so a change of wording in the validators has to be
// made here too. One text covers the different ways a value can be refused: not a whole number,
// out of range or, for the page, an offset that is too large.
const char* const kPage = "Invalid parameter: page must be a positive integer";
const char* const kLimit = "Invalid parameter: limit must be between 1 and 1000";
const char* const kGroup = "Invalid parameter: groupId must be a non-negative integer";
const char* const kStorage = "Invalid parameter: storageId must be a non-negative integer";

// ---- ParseInt32 ----------------------------------------------------------------------

struct IntCase {
  const char* Text;
  // nullopt means the text must be refused. Zero is a successful result of its own, as for "0" and
  // "-0", so it can't stand for failure.
  std::optional<int32_t> Value;
};

// Leading blanks, one sign and leading zeros are accepted, but anything after the last digit
// refuses the text, even a blank: " 5" gives 5 and "5 " gives nothing. The out-of-range rows catch
// a conversion that wraps. 4294967308 is 2^32 + 12 and would come out as 12 if cut to 32 bits, and
// 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(ParseInt32, Table) {
  const IntCase cases[] = {
      {"0", 0},
      {"1", 1},
      {"42", 42},
      {"-1", -1},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"+2147483647", INT32_MAX},
      {" 5", 5},
      {"   -12", -12},
      {"\t9", 9},
      {"0000000000000000000000012", 12},
      // Out of range.
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967308", std::nullopt},
      {"99999999999", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      // Not a whole number.
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"x", std::nullopt},
      {"1x", std::nullopt},
      {"x1", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"1 2", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
      {"٣", std::nullopt},   // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the quotes make
    // blanks in the text visible.
    EXPECT_EQ(ParseInt32(c.Text), c.Value) << "\"" << c.Text << "\"";
  }
  // A text with a NUL inside is not a number.
  EXPECT_EQ(ParseInt32(std::string("12\0", 3)), std::nullopt);
}

// ---- ValidatePagination --------------------------------------------------------------

struct PageCase {
  const char* Page;
  const char* Limit;
  bool Ok;
  int32_t OutPage;   // when Ok
  int32_t OutLimit;  // when Ok
  // nullptr in the accepted rows, where it must not be compared with a string; those rows expect
  // an empty message instead.
  const char* Message;  // when not Ok
};

// An empty page means 1 and an empty limit means 100, whereas a blank is refused as a malformed
// number. Besides the two ranges, the offset (page - 1) * limit must fit 32 bits, and a breach is
// reported as a page error. With limit 2, page 1073741824 gives 2147483646 and passes, while page
// 1073741825 gives 2147483648, one above INT32_MAX. The default limit takes part in this too: page
// 21474838 gives 2147483700 and is refused.
TEST(ValidatePagination, Table) {
  const PageCase cases[] = {
      {"", "", true, 1, 100, nullptr},
      {"1", "", true, 1, 100, nullptr},
      {"", "20", true, 1, 20, nullptr},
      {"3", "20", true, 3, 20, nullptr},
      {"+3", "+20", true, 3, 20, nullptr},
      {" 3", " 20", true, 3, 20, nullptr},
      {"", "1", true, 1, 1, nullptr},
      {"", "1000", true, 1, 1000, nullptr},
      {"2147483647", "1", true, INT32_MAX, 1, nullptr},
      {"2147484", "1000", true, 2147484, 1000, nullptr},  // offset 2147483000
      {"1", "1000", true, 1, 1000, nullptr},
      // The page.
      {"0", "", false, 0, 0, kPage},
      {"-1", "", false, 0, 0, kPage},
      {"-2147483648", "", false, 0, 0, kPage},
      {"x", "", false, 0, 0, kPage},
      {"1x", "", false, 0, 0, kPage},
      {"1.5", "", false, 0, 0, kPage},
      {" ", "", false, 0, 0, kPage},
      {"2147483648", "", false, 0, 0, kPage},
      {"99999999999", "", false, 0, 0, kPage},
      // The limit.
      {"", "0", false, 0, 0, kLimit},
      {"", "-1", false, 0, 0, kLimit},
      {"", "1001", false, 0, 0, kLimit},
      {"", "x", false, 0, 0, kLimit},
      {"", "100x", false, 0, 0, kLimit},
      {"", "4294967396", false, 0, 0, kLimit},  // 2^32 + 100
      {"", " ", false, 0, 0, kLimit},
      {"1", "2147483647", false, 0, 0, kLimit},
      // Both wrong: the page decides.
      {"0", "0", false, 0, 0, kPage},
      {"x", "x", false, 0, 0, kPage},
      {"-5", "5000", false, 0, 0, kPage},
      // An offset beyond 32 bits.
      {"3000000", "1000", false, 0, 0, kPage},
      {"2147485", "1000", false, 0, 0, kPage},
      {"2147483647", "2", false, 0, 0, kPage},
      {"1073741825", "2", false, 0, 0, kPage},
      {"1073741824", "2", true, 1073741824, 2, nullptr},  // offset 2147483646
      {"3000000", "", true, 3000000, 100, nullptr},  // default limit 100: offset 299999900
      {"21474837", "", true, 21474837, 100, nullptr},  // offset 2147483600
      {"21474838", "", false, 0, 0, kPage},
  };
  for (const auto& c : cases) {
    // No row expects -99, so a validator that reports success without setting both outputs fails
    // the comparison.
    int32_t page = -99, limit = -99;
    // Success must clear the message left by an earlier call, which an initially empty string
    // could not show.
    std::string message = "stale";
    bool ok = ValidatePagination(c.Page, c.Limit, page, limit, message);
    EXPECT_EQ(ok, c.Ok) << "page \"" << c.Page << "\" limit \"" << c.Limit << "\"";
    // The outputs are compared only after success; what they hold after a refusal is left open
    // here.
    if (c.Ok) {
      EXPECT_EQ(page, c.OutPage) << "page \"" << c.Page << "\"";
      EXPECT_EQ(limit, c.OutLimit) << "limit \"" << c.Limit << "\"";
      EXPECT_EQ(message, "") << "page \"" << c.Page << "\" limit \"" << c.Limit << "\"";
      // The cast comes before the multiplication so that the product is formed in 64 bits. In 32
      // bits it would overflow, and the comparison would prove nothing.
      EXPECT_LE(static_cast<int64_t>(page - 1) * limit, INT32_MAX);
    } else {
      EXPECT_EQ(message, c.Message) << "page \"" << c.Page << "\" limit \"" << c.Limit << "\"";
    }
  }
  // Ties the constant to the upper bound spelled out in the limit message and to the 1000 and 1001
  // rows.
  EXPECT_EQ(kMaxPageLimit, 1000);
}

// ---- ValidateStockParams -------------------------------------------------------------

struct StockCase {
  const char* Group;
  const char* Storage;
  bool Ok;
  int32_t OutGroup;
  int32_t OutStorage;
  // Compared only in the refused rows, so nullptr is allowed in the others.
  const char* Message;
};

// Both parameters are optional and an empty one becomes 0, which makes it indistinguishable from
// an explicit "0". Unlike the page, 0 is valid here and the range runs up to INT32_MAX. The group
// is checked first: "-1" with "-1" reports groupId, while "3" with "3x" gets past the group and
// reports storageId.
TEST(ValidateStockParams, Table) {
  const StockCase cases[] = {
      {"", "", true, 0, 0, nullptr},
      {"0", "0", true, 0, 0, nullptr},
      {"5", "", true, 5, 0, nullptr},
      {"", "7", true, 0, 7, nullptr},
      {"12", "3", true, 12, 3, nullptr},
      {"+12", " 3", true, 12, 3, nullptr},
      {"2147483647", "2147483647", true, INT32_MAX, INT32_MAX, nullptr},
      {"-0", "", true, 0, 0, nullptr},
      {"-1", "", false, 0, 0, kGroup},
      {"x", "", false, 0, 0, kGroup},
      {"1.5", "", false, 0, 0, kGroup},
      {"2147483648", "", false, 0, 0, kGroup},
      {" ", "", false, 0, 0, kGroup},
      {"", "-1", false, 0, 0, kStorage},
      {"", "abc", false, 0, 0, kStorage},
      {"", "99999999999", false, 0, 0, kStorage},
      {"3", "3x", false, 0, 0, kStorage},
      // Both wrong: the group decides.
      {"-1", "-1", false, 0, 0, kGroup},
      {"x", "y", false, 0, 0, kGroup},
  };
  for (const auto& c : cases) {
    // Values that no row expects, so an output left unset shows up, above all where the expected
    // result is the default 0.
    int32_t group = -99, storage = -99;
    // Has to be emptied by a successful call.
    std::string message = "stale";
    bool ok = ValidateStockParams(c.Group, c.Storage, group, storage, message);
    EXPECT_EQ(ok, c.Ok) << "groupId \"" << c.Group << "\" storageId \"" << c.Storage << "\"";
    if (c.Ok) {
      EXPECT_EQ(group, c.OutGroup) << c.Group;
      EXPECT_EQ(storage, c.OutStorage) << c.Storage;
      EXPECT_EQ(message, "");
    } else {
      // Both inputs are printed because the same message is expected from many different pairs.
      EXPECT_EQ(message, c.Message) << "groupId \"" << c.Group << "\" storageId \"" << c.Storage << "\"";
    }
  }
}

// ---- ValidatePayload and ValidateRequiredFields --------------------------------------

struct PayloadCase {
  // nullopt stands for no payload at all, which is different from an optional that holds a JSON
  // null.
  std::optional<json> Payload;
  // Used by the required-fields test only; the plain payload test leaves it empty and doesn't read
  // it.
  std::vector<std::string> Required;
  bool Ok;
  // An empty string on success, not nullptr as in the other tables, because the loops compare it
  // in accepted and refused rows alike.
  const char* Message;
};

// Only the presence of a field counts: a null value, an empty array and even an empty field name
// make a valid payload. A missing payload and an empty object have separate messages.
TEST(ValidatePayload, Table) {
  const std::vector<PayloadCase> cases = {
      {std::nullopt, {}, false, "Payload is required"},
      {json::object(), {}, false, "Payload must contain at least one field"},
      {json{{"NAME", "x"}}, {}, true, ""},
      {json{{"NAME", nullptr}}, {}, true, ""},
      {json{{"", 1}}, {}, true, ""},
      {json{{"a", 1}, {"b", json::array()}}, {}, true, ""},
  };
  for (const auto& c : cases) {
    std::string message = "stale";
    // dump() may be called only when the optional holds a value, hence the substitute word.
    EXPECT_EQ(ValidatePayload(c.Payload, message), c.Ok) << (c.Payload ? c.Payload->dump() : "nothing");
    EXPECT_EQ(message, c.Message) << (c.Payload ? c.Payload->dump() : "nothing");
  }
  // A value that is no object is no payload.
  for (const json& notObject : {json::array(), json::array({1}), json(42), json("NAME"), json(true), json(nullptr)}) {
    // Starts empty, so the check below proves that the refusal wrote some text. The wording is
    // left open for these values, which include a JSON null.
    std::string message;
    EXPECT_FALSE(ValidatePayload(notObject, message)) << notObject.dump();
    EXPECT_FALSE(message.empty()) << notObject.dump();
  }
}

// The payload checks come first, so an empty object gets its own message even when nothing is
// required. Then the names are looked up in the order of the list, not of the payload, and the
// first absent one is reported: {"OTHER": 1} lacks all three and reports NAME. Names must match
// exactly, including case and trailing blanks; extra fields are ignored and null counts as
// present.
TEST(ValidateRequiredFields, Table) {
  // The order matters to the expected messages, since the first missing name in this list is the
  // one reported.
  const std::vector<std::string> contragent = {"NAME", "ALIAS", "CTYPE"};
  const std::vector<std::string> worker = {"LOGIN", "PASS", "RIGHTS"};
  const std::vector<PayloadCase> cases = {
      {std::nullopt, contragent, false, "Payload is required"},
      {json::object(), contragent, false, "Payload must contain at least one field"},
      {json::object(), {}, false, "Payload must contain at least one field"},
      {json{{"NAME", "a"}, {"ALIAS", "b"}, {"CTYPE", 1}}, contragent, true, ""},
      {json{{"CTYPE", 1}, {"ALIAS", "b"}, {"NAME", "a"}, {"EXTRA", 5}}, contragent, true, ""},
      {json{{"NAME", "a"}, {"ALIAS", "b"}}, contragent, false, "Required field missing: CTYPE"},
      {json{{"NAME", "a"}, {"ALIAS", "b"}, {"ctype", 1}}, contragent, false, "Required field missing: CTYPE"},
      {json{{"NAME", "a"}, {"ALIAS", "b"}, {"Ctype", 1}}, contragent, false, "Required field missing: CTYPE"},
      {json{{"NAME", "a"}, {"ALIAS", "b"}, {"CTYPE ", 1}}, contragent, false, "Required field missing: CTYPE"},
      {json{{"ALIAS", "b"}}, contragent, false, "Required field missing: NAME"},
      {json{{"OTHER", 1}}, contragent, false, "Required field missing: NAME"},  // the first in list order
      {json{{"NAME", "a"}, {"CTYPE", 1}}, contragent, false, "Required field missing: ALIAS"},
      {json{{"NAME", nullptr}, {"ALIAS", nullptr}, {"CTYPE", nullptr}}, contragent, true, ""},  // null is present
      {json{{"LOGIN", "x"}, {"PASS", "y"}, {"RIGHTS", 0}}, worker, true, ""},
      {json{{"LOGIN", "x"}, {"pass", "y"}, {"RIGHTS", 0}}, worker, false, "Required field missing: PASS"},
      {json{{"LOGIN", "x"}, {"PASS", "y"}}, worker, false, "Required field missing: RIGHTS"},
      {json{{"ANY", 1}}, {}, true, ""},
  };
  for (const auto& c : cases) {
    std::string message = "stale";
    // Built once because both checks print it.
    std::string shown = c.Payload ? c.Payload->dump() : "nothing";
    EXPECT_EQ(ValidateRequiredFields(c.Payload, c.Required, message), c.Ok) << shown;
    EXPECT_EQ(message, c.Message) << shown;
  }
}

}  // namespace
}  // namespace vesmer::rest

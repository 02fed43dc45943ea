#include "fb/fbdatabase.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "fb/fbinternal.h"
#include "fb/fbsql.h"
#include "platform/encoding.h"

namespace vesmer::fb {

using Firebird::IAttachment;
using Firebird::IBlob;
using Firebird::IMessageMetadata;
using Firebird::IMetadataBuilder;
using Firebird::IResultSet;
using Firebird::IStatement;
using Firebird::IStatus;
using Firebird::ITransaction;
using Firebird::IXpbBuilder;

using detail::Master;
using detail::SameText;
using detail::TRef;
using detail::TStatus;
using detail::Upper;
using detail::Util;

static_assert(kSqlVarying == SQL_VARYING && kSqlText == SQL_TEXT && kSqlDouble == SQL_DOUBLE &&
              kSqlFloat == SQL_FLOAT && kSqlLong == SQL_LONG && kSqlShort == SQL_SHORT &&
              kSqlTimestamp == SQL_TIMESTAMP && kSqlBlob == SQL_BLOB && kSqlDFloat == SQL_D_FLOAT &&
              kSqlArray == SQL_ARRAY && kSqlTime == SQL_TYPE_TIME && kSqlDate == SQL_TYPE_DATE &&
              kSqlInt64 == SQL_INT64 && kSqlBoolean == SQL_BOOLEAN && kSqlNull == SQL_NULL);

namespace detail {

// The output message as this layer fetches it: text converted to UTF-8
// VARCHAR, other types as the server describes them.
struct TOutputLayout {
  struct TSlot {
    unsigned Type = 0;
    int SubType = 0;
    int Scale = 0;
    unsigned Length = 0;
    unsigned Offset = 0;
    unsigned NullOffset = 0;
    bool TextBlob = false;  // read as UTF-8 text
  };
  std::vector<TFbColumn> Columns;
  std::vector<TSlot> Slots;
  IMessageMetadata* Meta = nullptr;  // null when the statement has no output
  unsigned Length = 0;

  TOutputLayout() = default;
  TOutputLayout(const TOutputLayout&) = delete;
  TOutputLayout& operator=(const TOutputLayout&) = delete;
  ~TOutputLayout() {
    if (Meta != nullptr) Meta->release();
  }
};

}  // namespace detail

namespace {

constexpr unsigned kMaxVarchar = 32765;
constexpr unsigned kBlobChunk = 32768;

// Whether text in the character set is converted (to or from UTF-8) or passes
// as raw bytes.
bool IsConvertedCharset(unsigned charset) {
  return charset != detail::kCharsetNone && charset != detail::kCharsetOctets;
}

// Most bytes one character takes in a character set (RDB$CHARACTER_SETS).
unsigned BytesPerChar(unsigned charset) {
  switch (charset) {
    case 3:  // UNICODE_FSS
      return 3;
    case 4:   // UTF8
    case 69:  // GB18030
      return 4;
    case 5:   // SJIS_0208
    case 6:   // EUCJ_0208
    case 44:  // KSC_5601
    case 56:  // BIG_5
    case 57:  // GB_2312
    case 67:  // GBK
    case 68:  // CP943C
      return 2;
    default:
      return 1;
  }
}

bool IsKnownType(unsigned type) {
  switch (type) {
    case SQL_VARYING:
    case SQL_TEXT:
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_D_FLOAT:
    case SQL_LONG:
    case SQL_SHORT:
    case SQL_INT64:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_BLOB:
    case SQL_ARRAY:
    case SQL_BOOLEAN:
    case SQL_NULL:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<const detail::TOutputLayout> MakeLayout(TStatus& st, IMessageMetadata* described) {
  auto layout = std::make_shared<detail::TOutputLayout>();
  unsigned count = described->getCount(st.Ptr());
  if (count == 0) return layout;
  TRef<IMetadataBuilder> builder(described->getBuilder(st.Ptr()));
  for (unsigned i = 0; i < count; ++i) {
    TFbColumn c;
    c.Name = described->getField(st.Ptr(), i);
    c.Alias = described->getAlias(st.Ptr(), i);
    c.Relation = described->getRelation(st.Ptr(), i);
    c.SqlType = described->getType(st.Ptr(), i) & ~1u;
    c.SubType = described->getSubType(st.Ptr(), i);
    c.Scale = described->getScale(st.Ptr(), i);
    c.Length = described->getLength(st.Ptr(), i);
    c.CharsetId = described->getCharSet(st.Ptr(), i);
    c.Nullable = described->isNullable(st.Ptr(), i);
    if ((c.SqlType == SQL_TEXT || c.SqlType == SQL_VARYING) && IsConvertedCharset(c.CharsetId)) {
      // CHAR becomes VARCHAR too, so a CHAR(n) keeps its n characters instead
      // of being padded to the byte length of the UTF-8 form.
      unsigned chars = c.Length / BytesPerChar(c.CharsetId);
      builder->setType(st.Ptr(), i, SQL_VARYING);
      builder->setCharSet(st.Ptr(), i, detail::kCharsetUtf8);
      builder->setLength(st.Ptr(), i, std::max(1u, std::min(kMaxVarchar, chars * 4)));
    } else if (!IsKnownType(c.SqlType)) {
      // Types newer than this client library: their text form.
      builder->setType(st.Ptr(), i, SQL_VARYING);
      builder->setSubType(st.Ptr(), i, 0);
      builder->setScale(st.Ptr(), i, 0);
      builder->setCharSet(st.Ptr(), i, detail::kCharsetUtf8);
      builder->setLength(st.Ptr(), i, 256);
    }
    layout->Columns.push_back(std::move(c));
  }
  layout->Meta = builder->getMetadata(st.Ptr());
  layout->Length = layout->Meta->getMessageLength(st.Ptr());
  for (unsigned i = 0; i < count; ++i) {
    detail::TOutputLayout::TSlot s;
    s.Type = layout->Meta->getType(st.Ptr(), i) & ~1u;
    s.SubType = layout->Meta->getSubType(st.Ptr(), i);
    s.Scale = layout->Meta->getScale(st.Ptr(), i);
    s.Length = layout->Meta->getLength(st.Ptr(), i);
    s.Offset = layout->Meta->getOffset(st.Ptr(), i);
    s.NullOffset = layout->Meta->getNullOffset(st.Ptr(), i);
    s.TextBlob = s.Type == SQL_BLOB && s.SubType == isc_blob_text && IsConvertedCharset(layout->Columns[i].CharsetId);
    layout->Slots.push_back(s);
  }
  return layout;
}

template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// `charset` is the character set the statement describes the blob column in:
// the server hands text blobs over in the connection's character set (the
// column's own on a NONE connection), and a filter takes them on to UTF-8.
std::string ReadBlob(TStatus& st, IAttachment* attachment, ITransaction* transaction, ISC_QUAD id, bool asText,
                     unsigned charset) {
  const unsigned char textBpb[] = {isc_bpb_version1,
                                   isc_bpb_source_type,
                                   1,
                                   isc_blob_text,
                                   isc_bpb_source_interp,
                                   1,
                                   static_cast<unsigned char>(charset),
                                   isc_bpb_target_type,
                                   1,
                                   isc_blob_text,
                                   isc_bpb_target_interp,
                                   1,
                                   detail::kCharsetUtf8};
  bool filter = asText && charset != detail::kCharsetUtf8;
  TRef<IBlob> blob(
      attachment->openBlob(st.Ptr(), transaction, &id, filter ? sizeof textBpb : 0, filter ? textBpb : nullptr));
  std::string data;
  std::vector<char> buf(kBlobChunk);
  for (;;) {
    unsigned got = 0;
    int rc = blob->getSegment(st.Ptr(), static_cast<unsigned>(buf.size()), buf.data(), &got);
    if (rc != IStatus::RESULT_OK && rc != IStatus::RESULT_SEGMENT) break;
    data.append(buf.data(), got);
  }
  blob->close(st.Ptr());
  blob.Take();  // close released it
  return data;
}

ISC_QUAD WriteBlob(TStatus& st, IAttachment* attachment, ITransaction* transaction, std::string_view data,
                   bool asText, unsigned targetCharset) {
  // The text arrives as UTF-8 and is stored in the parameter's character set.
  const unsigned char textBpb[] = {isc_bpb_version1,
                                   isc_bpb_source_type,
                                   1,
                                   isc_blob_text,
                                   isc_bpb_source_interp,
                                   1,
                                   detail::kCharsetUtf8,
                                   isc_bpb_target_type,
                                   1,
                                   isc_blob_text,
                                   isc_bpb_target_interp,
                                   1,
                                   static_cast<unsigned char>(targetCharset)};
  ISC_QUAD id{};
  TRef<IBlob> blob(attachment->createBlob(st.Ptr(), transaction, &id, asText ? sizeof textBpb : 0,
                                          asText ? textBpb : nullptr));
  for (size_t pos = 0; pos < data.size(); pos += kBlobChunk) {
    size_t n = std::min<size_t>(kBlobChunk, data.size() - pos);
    blob->putSegment(st.Ptr(), static_cast<unsigned>(n), data.data() + pos);
  }
  blob->close(st.Ptr());
  blob.Take();
  return id;
}

void DecodeRow(TStatus& st, const detail::TOutputLayout& layout, const unsigned char* buf, IAttachment* attachment,
               ITransaction* transaction, std::vector<TFbCell>& cells) {
  cells.clear();
  cells.reserve(layout.Slots.size());
  for (const auto& s : layout.Slots) {
    const unsigned char* p = buf + s.Offset;
    if (Load<int16_t>(buf + s.NullOffset) != 0 || s.Type == SQL_NULL) {
      cells.emplace_back(std::monostate{});
      continue;
    }
    switch (s.Type) {
      case SQL_SHORT:
        cells.emplace_back(int64_t{Load<int16_t>(p)});
        break;
      case SQL_LONG:
        cells.emplace_back(int64_t{Load<int32_t>(p)});
        break;
      case SQL_INT64:
        cells.emplace_back(Load<int64_t>(p));
        break;
      case SQL_FLOAT:
        cells.emplace_back(double{Load<float>(p)});
        break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        cells.emplace_back(Load<double>(p));
        break;
      case SQL_BOOLEAN:
        cells.emplace_back(Load<FB_BOOLEAN>(p) != 0);
        break;
      case SQL_TYPE_DATE: {
        TFbDate d;
        Util()->decodeDate(Load<ISC_DATE>(p), &d.Year, &d.Month, &d.Day);
        cells.emplace_back(d);
        break;
      }
      case SQL_TYPE_TIME: {
        TFbTime t;
        Util()->decodeTime(Load<ISC_TIME>(p), &t.Hour, &t.Minute, &t.Second, &t.Fraction);
        cells.emplace_back(t);
        break;
      }
      case SQL_TIMESTAMP: {
        auto ts = Load<ISC_TIMESTAMP>(p);
        TFbTimestamp v;
        Util()->decodeDate(ts.timestamp_date, &v.Date.Year, &v.Date.Month, &v.Date.Day);
        Util()->decodeTime(ts.timestamp_time, &v.Time.Hour, &v.Time.Minute, &v.Time.Second, &v.Time.Fraction);
        cells.emplace_back(v);
        break;
      }
      case SQL_VARYING:
        cells.emplace_back(std::string(reinterpret_cast<const char*>(p) + 2, Load<uint16_t>(p)));
        break;
      case SQL_TEXT:
        cells.emplace_back(std::string(reinterpret_cast<const char*>(p), s.Length));
        break;
      case SQL_BLOB:
        cells.emplace_back(ReadBlob(st, attachment, transaction, Load<ISC_QUAD>(p), s.TextBlob,
                                    layout.Columns[cells.size()].CharsetId));
        break;
      default:  // arrays
        throw TFbError("column " + layout.Columns[cells.size()].Alias + ": arrays are not supported");
    }
  }
}

std::string Pad(unsigned v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string DateText(const TFbDate& d) { return Pad(d.Year, 4) + "-" + Pad(d.Month, 2) + "-" + Pad(d.Day, 2); }

std::string TimeText(const TFbTime& t) { return Pad(t.Hour, 2) + ":" + Pad(t.Minute, 2) + ":" + Pad(t.Second, 2); }

// An unscaled integer with the column's scale as exact decimal text.
std::string ScaledText(int64_t value, int scale) {
  if (scale >= 0) {
    std::string s = std::to_string(value);
    if (value != 0) s.append(static_cast<size_t>(scale), '0');
    return s;
  }
  bool negative = value < 0;
  // Magnitude as unsigned, so that INT64_MIN has one too.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  size_t decimals = static_cast<size_t>(-scale);
  if (digits.size() <= decimals) digits.insert(0, decimals - digits.size() + 1, '0');
  digits.insert(digits.size() - decimals, ".");
  return negative ? "-" + digits : digits;
}

uint64_t PowerOf10(int n) {
  uint64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

template <class T>
std::string ShortestText(T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

TFbError KindError(const TFbColumn& column, const char* wanted) {
  return TFbError("column " + column.Alias + ": the value cannot be read as " + wanted);
}

void ReleaseQuietly(Firebird::IReferenceCounted* p) noexcept {
  if (p != nullptr) p->release();
}

}  // namespace

// --- TFbField -----------------------------------------------------------------

int64_t TFbField::AsInt64() const {
  const TFbCell& v = *FValue;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (FColumn->Scale >= 0) return *i * static_cast<int64_t>(PowerOf10(FColumn->Scale));
    int64_t p = static_cast<int64_t>(PowerOf10(-FColumn->Scale));
    int64_t q = *i / p;
    int64_t r = *i % p;
    if (r * 2 >= p) ++q;
    if (r * 2 <= -p) --q;
    return q;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    double r = std::round(*d);
    if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) throw KindError(*FColumn, "a 64-bit integer");
    return static_cast<int64_t>(r);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = TrimSpaces(*s);
    int64_t out = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) throw KindError(*FColumn, "an integer");
    return out;
  }
  if (IsNull()) return 0;
  throw KindError(*FColumn, "an integer");
}

double TFbField::AsDouble() const {
  const TFbCell& v = *FValue;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (FColumn->Scale >= 0) return static_cast<double>(*i) * static_cast<double>(PowerOf10(FColumn->Scale));
    return static_cast<double>(*i) / static_cast<double>(PowerOf10(-FColumn->Scale));
  }
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = TrimSpaces(*s);
    double out = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) throw KindError(*FColumn, "a number");
    return out;
  }
  if (IsNull()) return 0;
  throw KindError(*FColumn, "a number");
}

bool TFbField::AsBool() const {
  const TFbCell& v = *FValue;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = TrimSpaces(*s);
    if (SameText(t, "TRUE") || t == "1") return true;
    if (SameText(t, "FALSE") || t == "0") return false;
    throw KindError(*FColumn, "a boolean");
  }
  if (IsNull()) return false;
  throw KindError(*FColumn, "a boolean");
}

std::string TFbField::AsText() const {
  struct TVisitor {
    const TFbColumn& Column;
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t v) const { return ScaledText(v, Column.Scale); }
    std::string operator()(double v) const {
      return Column.SqlType == SQL_FLOAT ? ShortestText(static_cast<float>(v)) : ShortestText(v);
    }
    std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const TFbDate& v) const { return DateText(v); }
    std::string operator()(const TFbTime& v) const { return TimeText(v); }
    std::string operator()(const TFbTimestamp& v) const { return DateText(v.Date) + " " + TimeText(v.Time); }
  };
  return std::visit(TVisitor{*FColumn}, *FValue);
}

// --- TFbRow -------------------------------------------------------------------

const std::vector<TFbColumn>& TFbRow::Columns() const {
  static const std::vector<TFbColumn> kNone;
  return FLayout ? FLayout->Columns : kNone;
}

TFbField TFbRow::operator[](size_t index) const {
  if (index >= FCells.size()) throw TFbError("column index " + std::to_string(index) + " is out of range");
  return TFbField(FLayout->Columns[index], FCells[index]);
}

int TFbRow::IndexOf(std::string_view name) const {
  const auto& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (SameText(columns[i].Alias, name)) return static_cast<int>(i);
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (SameText(columns[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

TFbField TFbRow::operator[](std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) throw TFbError("no column " + std::string(name) + " in the row");
  return (*this)[static_cast<size_t>(i)];
}

// --- TFbTransaction -----------------------------------------------------------

TFbTransaction::~TFbTransaction() { RollbackIfActive(); }

void TFbTransaction::RollbackIfActive() noexcept {
  if (FTransaction == nullptr) return;
  try {
    TStatus st(&FTextEncoding);
    FTransaction->rollback(st.Ptr());
    FTransaction = nullptr;
  } catch (...) {
    ReleaseQuietly(std::exchange(FTransaction, nullptr));
  }
}

TFbTransaction::TFbTransaction(TFbTransaction&& other) noexcept
    : FTransaction(std::exchange(other.FTransaction, nullptr)), FTextEncoding(std::move(other.FTextEncoding)) {}

TFbTransaction& TFbTransaction::operator=(TFbTransaction&& other) noexcept {
  if (this != &other) {
    TFbTransaction old(std::move(*this));
    FTransaction = std::exchange(other.FTransaction, nullptr);
    FTextEncoding = std::move(other.FTextEncoding);
  }
  return *this;
}

ITransaction* TFbTransaction::ActiveHandle() const {
  if (FTransaction == nullptr) throw TFbError("the transaction is not active");
  return FTransaction;
}

void TFbTransaction::Commit() {
  TStatus st(&FTextEncoding);
  ActiveHandle()->commit(st.Ptr());
  FTransaction = nullptr;  // released by the successful commit
}

void TFbTransaction::Rollback() {
  TStatus st(&FTextEncoding);
  ActiveHandle()->rollback(st.Ptr());
  FTransaction = nullptr;
}

void TFbTransaction::CommitRetaining() {
  TStatus st(&FTextEncoding);
  ActiveHandle()->commitRetaining(st.Ptr());
}

void TFbTransaction::RollbackRetaining() {
  TStatus st(&FTextEncoding);
  ActiveHandle()->rollbackRetaining(st.Ptr());
}

// --- TFbResultSet -------------------------------------------------------------

TFbResultSet::~TFbResultSet() { Release(); }

TFbResultSet::TFbResultSet(TFbResultSet&& other) noexcept
    : FAttachment(std::exchange(other.FAttachment, nullptr)),
      FTransaction(std::exchange(other.FTransaction, nullptr)),
      FCursor(std::exchange(other.FCursor, nullptr)),
      FTextEncoding(std::move(other.FTextEncoding)),
      FLayout(std::move(other.FLayout)),
      FBuffer(std::move(other.FBuffer)),
      FRow(std::move(other.FRow)) {}

TFbResultSet& TFbResultSet::operator=(TFbResultSet&& other) noexcept {
  if (this != &other) {
    Release();
    FAttachment = std::exchange(other.FAttachment, nullptr);
    FTransaction = std::exchange(other.FTransaction, nullptr);
    FCursor = std::exchange(other.FCursor, nullptr);
    FTextEncoding = std::move(other.FTextEncoding);
    FLayout = std::move(other.FLayout);
    FBuffer = std::move(other.FBuffer);
    FRow = std::move(other.FRow);
  }
  return *this;
}

void TFbResultSet::Release() noexcept {
  if (FCursor != nullptr) {
    try {
      TStatus st(&FTextEncoding);
      FCursor->close(st.Ptr());
      FCursor = nullptr;
    } catch (const TFbError&) {
      ReleaseQuietly(std::exchange(FCursor, nullptr));
    }
  }
  ReleaseQuietly(std::exchange(FTransaction, nullptr));
  ReleaseQuietly(std::exchange(FAttachment, nullptr));
}

const std::vector<TFbColumn>& TFbResultSet::Columns() const { return FRow.Columns(); }

bool TFbResultSet::Next() {
  if (FCursor == nullptr) return false;
  TStatus st(&FTextEncoding);
  int rc = FCursor->fetchNext(st.Ptr(), FBuffer.data());
  if (rc != IStatus::RESULT_OK) {
    FRow.FCells.clear();
    Close();
    return false;
  }
  DecodeRow(st, *FLayout, FBuffer.data(), FAttachment, FTransaction, FRow.FCells);
  return true;
}

void TFbResultSet::Close() {
  if (FCursor == nullptr) return;
  TStatus st(&FTextEncoding);
  try {
    FCursor->close(st.Ptr());
    FCursor = nullptr;
  } catch (const TFbError&) {
    ReleaseQuietly(std::exchange(FCursor, nullptr));
    throw;
  }
}

// --- TFbStatement -------------------------------------------------------------

struct TFbStatement::TInput {
  TRef<IMessageMetadata> Meta;
  std::vector<unsigned char> Buffer;
};

TFbStatement::~TFbStatement() { Release(); }

TFbStatement::TFbStatement(TFbStatement&& other) noexcept
    : FAttachment(std::exchange(other.FAttachment, nullptr)),
      FStatement(std::exchange(other.FStatement, nullptr)),
      FTextEncoding(std::move(other.FTextEncoding)),
      FSql(std::move(other.FSql)),
      FPositions(std::move(other.FPositions)),
      FNames(std::move(other.FNames)),
      FValues(std::move(other.FValues)),
      FInputMeta(std::exchange(other.FInputMeta, nullptr)),
      FParams(std::move(other.FParams)),
      FLayout(std::move(other.FLayout)) {}

TFbStatement& TFbStatement::operator=(TFbStatement&& other) noexcept {
  if (this != &other) {
    Release();
    FAttachment = std::exchange(other.FAttachment, nullptr);
    FStatement = std::exchange(other.FStatement, nullptr);
    FTextEncoding = std::move(other.FTextEncoding);
    FSql = std::move(other.FSql);
    FPositions = std::move(other.FPositions);
    FNames = std::move(other.FNames);
    FValues = std::move(other.FValues);
    FInputMeta = std::exchange(other.FInputMeta, nullptr);
    FParams = std::move(other.FParams);
    FLayout = std::move(other.FLayout);
  }
  return *this;
}

void TFbStatement::Release() noexcept {
  if (FStatement != nullptr) {
    try {
      TStatus st(&FTextEncoding);
      FStatement->free(st.Ptr());
      FStatement = nullptr;
    } catch (const TFbError&) {
      ReleaseQuietly(std::exchange(FStatement, nullptr));
    }
  }
  ReleaseQuietly(std::exchange(FInputMeta, nullptr));
  ReleaseQuietly(std::exchange(FAttachment, nullptr));
  FLayout.reset();
}

const std::vector<TFbColumn>& TFbStatement::Columns() const {
  static const std::vector<TFbColumn> kNone;
  return FLayout ? FLayout->Columns : kNone;
}

void TFbStatement::Set(std::string_view name, TFbValue value) {
  std::string key = Upper(name);
  if (!key.empty() && key.front() == ':') key.erase(0, 1);
  auto it = std::find(FNames.begin(), FNames.end(), key);
  if (it == FNames.end()) throw TFbError("the statement has no parameter :" + key);
  FValues[static_cast<size_t>(it - FNames.begin())] = std::move(value);
}

void TFbStatement::ClearParams() {
  for (auto& v : FValues) v.reset();
}

TFbStatement::TInput TFbStatement::BuildInput(ITransaction* transaction) {
  TInput in;
  if (FStatement == nullptr) throw TFbError("the statement is not prepared");
  if (FPositions.empty()) return in;
  std::vector<const TFbValue*> values;
  for (const auto& name : FPositions) {
    size_t k = static_cast<size_t>(std::find(FNames.begin(), FNames.end(), name) - FNames.begin());
    if (!FValues[k]) throw TFbError("parameter :" + name + " has no value");
    values.push_back(&*FValues[k]);
  }

  // The message is the prepared one with each bound value's own type; the
  // server converts to the parameter's type. A NULL keeps the prepared type.
  TStatus st(&FTextEncoding);
  TRef<IMetadataBuilder> builder(FInputMeta->getBuilder(st.Ptr()));
  std::vector<bool> toBlob(values.size(), false);
  for (unsigned i = 0; i < values.size(); ++i) {
    unsigned prepared = FInputMeta->getType(st.Ptr(), i) & ~1u;
    auto set = [&](unsigned type, unsigned length, unsigned charset = 0, int subType = 0) {
      builder->setType(st.Ptr(), i, type);
      builder->setSubType(st.Ptr(), i, subType);
      builder->setScale(st.Ptr(), i, 0);
      builder->setCharSet(st.Ptr(), i, charset);
      builder->setLength(st.Ptr(), i, length);
    };
    const TFbValue& v = *values[i];
    switch (v.index()) {
      case 0:  // NULL
        break;
      case 1:
        set(SQL_BOOLEAN, sizeof(FB_BOOLEAN));
        break;
      case 2:
        set(SQL_LONG, sizeof(int32_t));
        break;
      case 3:
        set(SQL_INT64, sizeof(int64_t));
        break;
      case 4:
        set(SQL_DOUBLE, sizeof(double));
        break;
      case 5: {
        const auto& text = std::get<std::string>(v);
        unsigned charset = FInputMeta->getCharSet(st.Ptr(), i);
        if (prepared == SQL_BLOB) {
          toBlob[i] = true;
          set(SQL_BLOB, sizeof(ISC_QUAD), charset, FInputMeta->getSubType(st.Ptr(), i));
        } else {
          if (text.size() > kMaxVarchar)
            throw TFbError("parameter :" + FPositions[i] + ": a text of " + std::to_string(text.size()) +
                           " bytes goes only into a BLOB");
          set(SQL_VARYING, std::max<unsigned>(1, static_cast<unsigned>(text.size())),
              charset == detail::kCharsetOctets ? detail::kCharsetOctets : detail::kCharsetUtf8);
        }
        break;
      }
    }
  }
  in.Meta.Reset(builder->getMetadata(st.Ptr()));
  in.Buffer.assign(in.Meta->getMessageLength(st.Ptr()), 0);
  for (unsigned i = 0; i < values.size(); ++i) {
    unsigned char* p = in.Buffer.data() + in.Meta->getOffset(st.Ptr(), i);
    unsigned char* null = in.Buffer.data() + in.Meta->getNullOffset(st.Ptr(), i);
    const TFbValue& v = *values[i];
    Store<int16_t>(null, v.index() == 0 ? -1 : 0);
    if (const auto* b = std::get_if<bool>(&v)) Store<FB_BOOLEAN>(p, *b ? FB_TRUE : FB_FALSE);
    if (const auto* n = std::get_if<int32_t>(&v)) Store(p, *n);
    if (const auto* n = std::get_if<int64_t>(&v)) Store(p, *n);
    if (const auto* d = std::get_if<double>(&v)) Store(p, *d);
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (toBlob[i]) {
        int subType = FInputMeta->getSubType(st.Ptr(), i);
        unsigned charset = FInputMeta->getCharSet(st.Ptr(), i);
        bool asText = subType == isc_blob_text && IsConvertedCharset(charset);
        Store(p, WriteBlob(st, FAttachment, transaction, *s, asText, charset));
      } else {
        Store<uint16_t>(p, static_cast<uint16_t>(s->size()));
        std::memcpy(p + 2, s->data(), s->size());
      }
    }
  }
  return in;
}

uint64_t TFbStatement::Execute(TFbTransaction& transaction) {
  ExecuteUncounted(transaction);
  TStatus st(&FTextEncoding);
  return FStatement->getAffectedRecords(st.Ptr());
}

void TFbStatement::ExecuteUncounted(TFbTransaction& transaction) {
  ITransaction* tra = transaction.ActiveHandle();
  TInput in = BuildInput(tra);
  TStatus st(&FTextEncoding);
  std::vector<unsigned char> out(FLayout->Length);
  FStatement->execute(st.Ptr(), tra, in.Meta.Get(), in.Buffer.empty() ? nullptr : in.Buffer.data(), FLayout->Meta,
                      out.empty() ? nullptr : out.data());
}

TFbRow TFbStatement::ExecuteReturning(TFbTransaction& transaction) {
  ITransaction* tra = transaction.ActiveHandle();
  TInput in = BuildInput(tra);
  if (FLayout->Meta == nullptr) throw TFbError("the statement returns no row");
  TStatus st(&FTextEncoding);
  std::vector<unsigned char> out(FLayout->Length);
  FStatement->execute(st.Ptr(), tra, in.Meta.Get(), in.Buffer.empty() ? nullptr : in.Buffer.data(), FLayout->Meta,
                      out.data());
  TFbRow row;
  row.FLayout = FLayout;
  DecodeRow(st, *FLayout, out.data(), FAttachment, tra, row.FCells);
  return row;
}

TFbResultSet TFbStatement::Open(TFbTransaction& transaction) {
  ITransaction* tra = transaction.ActiveHandle();
  TInput in = BuildInput(tra);
  if (FLayout->Meta == nullptr) throw TFbError("the statement returns no rows");
  TStatus st(&FTextEncoding);
  TFbResultSet rs;
  rs.FTextEncoding = FTextEncoding;
  rs.FLayout = FLayout;
  rs.FRow.FLayout = FLayout;
  rs.FBuffer.assign(FLayout->Length, 0);
  rs.FCursor = FStatement->openCursor(st.Ptr(), tra, in.Meta.Get(), in.Buffer.empty() ? nullptr : in.Buffer.data(),
                                      FLayout->Meta, 0);
  FAttachment->addRef();
  rs.FAttachment = FAttachment;
  tra->addRef();
  rs.FTransaction = tra;
  return rs;
}

// --- TFbAttachment ------------------------------------------------------------

namespace {

TRef<IXpbBuilder> MakeDpb(TStatus& st, const TFbConnectParams& params) {
  TRef<IXpbBuilder> dpb(Util()->getXpbBuilder(st.Ptr(), IXpbBuilder::DPB, nullptr, 0));
  if (!params.User.empty()) dpb->insertString(st.Ptr(), isc_dpb_user_name, params.User.c_str());
  if (!params.Password.empty()) dpb->insertString(st.Ptr(), isc_dpb_password, params.Password.c_str());
  if (!params.Charset.empty()) dpb->insertString(st.Ptr(), isc_dpb_lc_ctype, params.Charset.c_str());
  if (!params.Role.empty()) dpb->insertString(st.Ptr(), isc_dpb_sql_role_name, params.Role.c_str());
  if (params.ConnectTimeout > 0) dpb->insertInt(st.Ptr(), isc_dpb_connect_timeout, params.ConnectTimeout);
  return dpb;
}

}  // namespace

TFbAttachment::~TFbAttachment() {
  try {
    Detach();
  } catch (const TFbError&) {
  }
}

TFbAttachment::TFbAttachment(TFbAttachment&& other) noexcept
    : FAttachment(std::exchange(other.FAttachment, nullptr)), FTextEncoding(std::move(other.FTextEncoding)) {}

TFbAttachment& TFbAttachment::operator=(TFbAttachment&& other) noexcept {
  if (this != &other) {
    TFbAttachment old(std::move(*this));
    FAttachment = std::exchange(other.FAttachment, nullptr);
    FTextEncoding = std::move(other.FTextEncoding);
  }
  return *this;
}

std::string TextEncodingOf(const std::string& charset) {
  std::string name = detail::Upper(charset);
  auto numbered = [&](const char* prefix, const char* iconvPrefix) -> std::string {
    size_t n = std::char_traits<char>::length(prefix);
    if (name.size() > n && name.compare(0, n, prefix) == 0 &&
        name.find_first_not_of("0123456789", n) == std::string::npos)
      return iconvPrefix + name.substr(n);
    return {};
  };
  for (auto [prefix, iconvPrefix] : {std::pair{"WIN", "CP"}, std::pair{"DOS", "CP"}, std::pair{"ISO8859_", "ISO-8859-"}}) {
    std::string encoding = numbered(prefix, iconvPrefix);
    if (!encoding.empty()) return encoding;
  }
  if (name == "KOI8R") return "KOI8-R";
  if (name == "KOI8U") return "KOI8-U";
  return {};
}


TFbAttachment::TFbAttachment(Firebird::IAttachment* attachment, const std::string& charset)
    : FAttachment(attachment), FTextEncoding(TextEncodingOf(charset)) {}

std::string TFbAttachment::StatementText(std::string_view sql) const {
  if (FTextEncoding.empty()) return std::string(sql);
  std::string out;
  size_t at = std::string::npos;
  if (!platform::ConvertEncoding(sql, FTextEncoding.c_str(), "UTF-8", out, false, &at)) return std::string(sql);
  if (at != std::string::npos)
    throw TFbError("The statement text cannot be sent in the connection's character set (" + FTextEncoding +
                   ") from byte " + std::to_string(at) + " on");
  return out;
}

TFbAttachment TFbAttachment::Connect(const TFbConnectParams& params) {
  const std::string encoding = TextEncodingOf(params.Charset);
  TStatus st(&encoding);
  TRef<IXpbBuilder> dpb = MakeDpb(st, params);
  TRef<Firebird::IProvider> provider(Master()->getDispatcher());
  IAttachment* att = provider->attachDatabase(st.Ptr(), params.Database.c_str(), dpb->getBufferLength(st.Ptr()),
                                              dpb->getBuffer(st.Ptr()));
  return TFbAttachment(att, params.Charset);
}

TFbAttachment TFbAttachment::Create(const TFbConnectParams& params, const TFbCreateOptions& options) {
  const std::string encoding = TextEncodingOf(params.Charset);
  TStatus st(&encoding);
  TRef<IXpbBuilder> dpb = MakeDpb(st, params);
  dpb->insertInt(st.Ptr(), isc_dpb_sql_dialect, SQL_DIALECT_V6);
  if (!options.DefaultCharset.empty()) {
    dpb->insertString(st.Ptr(), isc_dpb_set_db_charset, options.DefaultCharset.c_str());
  }
  if (options.PageSize > 0) dpb->insertInt(st.Ptr(), isc_dpb_page_size, options.PageSize);
  TRef<Firebird::IProvider> provider(Master()->getDispatcher());
  IAttachment* att = provider->createDatabase(st.Ptr(), params.Database.c_str(), dpb->getBufferLength(st.Ptr()),
                                              dpb->getBuffer(st.Ptr()));
  return TFbAttachment(att, params.Charset);
}

IAttachment* TFbAttachment::ActiveHandle() const {
  if (FAttachment == nullptr) throw TFbError("not attached to a database");
  return FAttachment;
}

void TFbAttachment::Detach() {
  if (FAttachment == nullptr) return;
  IAttachment* att = std::exchange(FAttachment, nullptr);
  try {
    TStatus st(&FTextEncoding);
    att->detach(st.Ptr());  // releases the interface on success
  } catch (const TFbError&) {
    att->release();
    throw;
  }
}

void TFbAttachment::DropDatabase() {
  TStatus st(&FTextEncoding);
  ActiveHandle()->dropDatabase(st.Ptr());
  FAttachment = nullptr;
}

void TFbAttachment::Ping() {
  TStatus st(&FTextEncoding);
  ActiveHandle()->ping(st.Ptr());
}

namespace {

bool CancelOn(IAttachment* attachment, bool abort) noexcept {
  if (attachment == nullptr) return false;
  try {
    TStatus st;
    attachment->cancelOperation(st.Ptr(), abort ? fb_cancel_abort : fb_cancel_raise);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool TFbAttachment::Cancel(bool abort) noexcept { return CancelOn(FAttachment, abort); }

TFbCancelHandle TFbAttachment::CancelHandle() const { return TFbCancelHandle(FAttachment); }

TFbCancelHandle::TFbCancelHandle(IAttachment* attachment) : FAttachment(attachment) {
  if (FAttachment != nullptr) FAttachment->addRef();
}

TFbCancelHandle::~TFbCancelHandle() {
  if (FAttachment != nullptr) FAttachment->release();
}

TFbCancelHandle::TFbCancelHandle(TFbCancelHandle&& other) noexcept
    : FAttachment(std::exchange(other.FAttachment, nullptr)) {}

TFbCancelHandle& TFbCancelHandle::operator=(TFbCancelHandle&& other) noexcept {
  if (this != &other) {
    if (FAttachment != nullptr) FAttachment->release();
    FAttachment = std::exchange(other.FAttachment, nullptr);
  }
  return *this;
}

bool TFbCancelHandle::Cancel(bool abort) noexcept { return CancelOn(FAttachment, abort); }

TFbTransaction TFbAttachment::StartTransaction(const TFbTransactionOptions& options) {
  TStatus st(&FTextEncoding);
  TRef<IXpbBuilder> tpb(Util()->getXpbBuilder(st.Ptr(), IXpbBuilder::TPB, nullptr, 0));
  if (options.Isolation == TFbIsolation::ReadCommitted) {
    tpb->insertTag(st.Ptr(), isc_tpb_read_committed);
    tpb->insertTag(st.Ptr(), options.RecordVersion ? isc_tpb_rec_version : isc_tpb_no_rec_version);
  } else {
    tpb->insertTag(st.Ptr(), isc_tpb_concurrency);
  }
  tpb->insertTag(st.Ptr(), options.ReadOnly ? isc_tpb_read : isc_tpb_write);
  if (options.Wait) {
    tpb->insertTag(st.Ptr(), isc_tpb_wait);
    if (options.LockTimeout > 0) tpb->insertInt(st.Ptr(), isc_tpb_lock_timeout, options.LockTimeout);
  } else {
    tpb->insertTag(st.Ptr(), isc_tpb_nowait);
  }
  ITransaction* tra =
      ActiveHandle()->startTransaction(st.Ptr(), tpb->getBufferLength(st.Ptr()), tpb->getBuffer(st.Ptr()));
  return TFbTransaction(tra, FTextEncoding);
}

void TFbAttachment::ExecuteImmediate(TFbTransaction& transaction, const std::string& sql) {
  IAttachment* att = ActiveHandle();
  std::string text = StatementText(sql);
  TStatus st(&FTextEncoding);
  att->execute(st.Ptr(), transaction.ActiveHandle(), 0, text.c_str(), SQL_DIALECT_V6, nullptr, nullptr, nullptr,
               nullptr);
}

void TFbAttachment::ExecuteBytes(TFbTransaction& transaction, std::string_view sql,
                                 const std::vector<std::string_view>& blobs) {
  IAttachment* att = ActiveHandle();
  ITransaction* tra = transaction.ActiveHandle();
  // A length of 0 would have the server read up to a NUL byte.
  if (sql.empty()) throw TFbError("the statement is empty");
  if (sql.size() > std::numeric_limits<unsigned>::max()) throw TFbError("the statement is too long");
  const unsigned length = static_cast<unsigned>(sql.size());
  TStatus st(&FTextEncoding);
  if (blobs.empty()) {
    att->execute(st.Ptr(), tra, length, sql.data(), SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // Held as any prepared statement, which frees it on every path.
  TFbStatement owner;
  owner.FTextEncoding = FTextEncoding;
  owner.FStatement = att->prepare(st.Ptr(), tra, length, sql.data(), SQL_DIALECT_V6, 0);
  owner.FInputMeta = owner.FStatement->getInputMetadata(st.Ptr());
  IMessageMetadata* meta = owner.FInputMeta;
  const unsigned count = meta->getCount(st.Ptr());
  if (count != blobs.size())
    throw TFbError("the statement takes " + std::to_string(count) + " parameters, " + std::to_string(blobs.size()) +
                   " values are given");
  std::vector<unsigned char> buffer(meta->getMessageLength(st.Ptr()), 0);
  for (unsigned i = 0; i < count; ++i) {
    if ((meta->getType(st.Ptr(), i) & ~1u) != SQL_BLOB)
      throw TFbError("parameter " + std::to_string(i + 1) + " of the statement is not a BLOB");
    Store(buffer.data() + meta->getOffset(st.Ptr(), i), WriteBlob(st, att, tra, blobs[i], false, 0));
    Store<int16_t>(buffer.data() + meta->getNullOffset(st.Ptr(), i), 0);
  }
  owner.FStatement->execute(st.Ptr(), tra, meta, buffer.data(), nullptr, nullptr);
}

TFbStatement TFbAttachment::Prepare(TFbTransaction& transaction, std::string_view sql) {
  IAttachment* att = ActiveHandle();
  TFbParsedSql parsed = TranslateNamedParams(sql);
  TStatus st(&FTextEncoding);
  TFbStatement stmt;
  stmt.FTextEncoding = FTextEncoding;
  stmt.FSql = std::move(parsed.Sql);
  stmt.FPositions = std::move(parsed.Positions);
  stmt.FNames = std::move(parsed.Names);
  stmt.FValues.resize(stmt.FNames.size());
  att->addRef();
  stmt.FAttachment = att;
  // From here on the statement object owns what it holds, also when a step fails.
  stmt.FStatement = att->prepare(st.Ptr(), transaction.ActiveHandle(), 0, StatementText(stmt.FSql).c_str(),
                                 SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
  stmt.FInputMeta = stmt.FStatement->getInputMetadata(st.Ptr());
  unsigned inputs = stmt.FInputMeta->getCount(st.Ptr());
  if (inputs != stmt.FPositions.size())
    throw TFbError("the statement takes " + std::to_string(inputs) + " parameters but names " +
                   std::to_string(stmt.FPositions.size()));
  for (unsigned i = 0; i < inputs; ++i) {
    TFbColumn c;
    c.Name = stmt.FPositions[i];
    c.SqlType = stmt.FInputMeta->getType(st.Ptr(), i) & ~1u;
    c.SubType = stmt.FInputMeta->getSubType(st.Ptr(), i);
    c.Scale = stmt.FInputMeta->getScale(st.Ptr(), i);
    c.Length = stmt.FInputMeta->getLength(st.Ptr(), i);
    c.CharsetId = stmt.FInputMeta->getCharSet(st.Ptr(), i);
    c.Nullable = stmt.FInputMeta->isNullable(st.Ptr(), i);
    stmt.FParams.push_back(std::move(c));
  }
  TRef<IMessageMetadata> output(stmt.FStatement->getOutputMetadata(st.Ptr()));
  stmt.FLayout = MakeLayout(st, output.Get());
  return stmt;
}

}  // namespace vesmer::fb

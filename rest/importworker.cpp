/*
 * Imports an uploaded document on a thread of its own and reports progress and outcome through the
 * job store. Run loads and checks the configuration, then Process inserts the document header,
 * reads the file once to count its rows and a second time to import them. ImportLines turns each
 * row into a line: group headings are remembered for the rows below, cells are mapped to fields,
 * rules and tags are applied, and the line is inserted. A bad row is noted and skipped, while
 * other failures end the job but keep the lines already committed. The registry at the end owns
 * the running threads, reaps finished ones and stops them all at shutdown.
 */
#include "rest/importworker.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "framework/logger.h"
#include "rest/import/numbertext.h"
#include "rest/validators.h"

namespace vesmer::rest {

using json = nlohmann::ordered_json;
using framework::Logger;

// What sets an invoice apart from a pricelist, so that Process and ImportLines can serve both: the
// table the field names are checked against, the member that takes the document's id, the failure
// text and the two insert methods as member pointers.
const TImportWorkerThread::TKind TImportWorkerThread::kInvoice{
    "INC_DELIVERYBODY", "DELIVERY_ID", "Failed to create delivery header", &TImportDatabase::InsertDeliveryHeader,
    &TImportDatabase::InsertDeliveryLine};
const TImportWorkerThread::TKind TImportWorkerThread::kPricelist{
    "INC_PRICEBODY", "PRICE_ID", "Failed to create pricelist header", &TImportDatabase::InsertPriceHeader,
    &TImportDatabase::InsertPriceLine};

namespace {

// What a job cut short by the service stop says.
const char* const kStopMessage = "Import stopped: the service is shutting down";

// A job that ends before its rows do.
class TJobFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure once the header is in says what the document keeps.
std::string WithLinesKept(const std::string& why, int32_t committed) {
  // With 1 committed line the text ends in "(the document keeps 1 line)", with 0 or 5 in "0
  // lines)" or "5 lines)".
  return why + " (the document keeps " + std::to_string(committed) + (committed == 1 ? " line)" : " lines)");
}

std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Cuts blanks, tabs, line ends and other control bytes from both ends. The casts to unsigned
// matter: as signed chars the bytes of UTF-8 letters would be negative and be cut as well.
std::string TrimControl(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

int32_t WholeNumber(const std::string& text, int32_t fallback) {
  auto v = ParseInt32(text);
  return v ? *v : fallback;
}

// A rule's id or type that goes to the database: a text that is no number
// gives the fallback, but a number no 32-bit integer holds as that number
// (too large, a fraction) fails the rule rather than go as another one.
int32_t RuleWholeNumber(const std::string& text, int32_t fallback, const std::string& name) {
  // ReadExactNumber checks a text against a column's type, so it is given a 32-bit integer column
  // here. Only texts that ParseInt32 did not take get that far.
  static const fb::TFbColumn kInteger{"", "", "", fb::kSqlLong};
  if (auto v = ParseInt32(text)) return *v;
  auto exact = ReadExactNumber(text, kInteger, name);
  return exact ? static_cast<int32_t>(*exact) : fallback;
}

std::string ParamValue(const TProcessingRule& rule, const char* name) {
  return rule.Params ? rule.Params->Value(name) : std::string();
}

// The date is that of the machine's local time zone. localtime_r fills a struct of the caller's,
// since several imports may ask at once and localtime would share one buffer between them.
std::string Today() {
  std::time_t t = std::time(nullptr);
  struct tm lt {};
  ::localtime_r(&t, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return buf;
}

// Every significant digit, no trailing zeros, "." as separator; exponent
// form ("1E20", "1.5E-7") from 1E15 up and below 1E-5.
std::string NumberText(const TDecimal& d) {
  if (d.IsZero()) return "0";
  const int64_t magnitude = d.Magnitude();
  // The magnitude is the power of ten of the first digit: 123.45 has 2 and is written plainly,
  // while the digits 12345 with magnitude 17 become "1.2345E17" below. A single digit gets no
  // point.
  if (magnitude >= -5 && magnitude < 15) return d.Plain();
  std::string out = d.Negative ? "-" : "";
  out += d.Digits[0];
  if (d.Digits.size() > 1) out.append(".").append(d.Digits, 1);
  return out.append("E").append(std::to_string(magnitude));
}

}  // namespace

// The job is shared and the file is owned, but the database worker and the job store are plain
// pointers that must outlive the thread. Nothing runs until Start is called.
TImportWorkerThread::TImportWorkerThread(std::shared_ptr<TImportJob> job, std::string stream, std::string blockId,
                                         std::optional<json> headerData, TImportDatabase* dbWorker,
                                         TImportJobStore* jobStore)
    : Job(std::move(job)),
      JobStore(jobStore),
      Stream(std::move(stream)),
      BlockId(std::move(blockId)),
      DBWorker(dbWorker),
      HeaderData(std::move(headerData)) {}

// The thread uses the members of this object, so it has to end before they are destroyed. It
// notices the request between rows, so destruction may wait for the row in hand.
TImportWorkerThread::~TImportWorkerThread() {
  Terminate();
  WaitFor();
}

void TImportWorkerThread::Execute() {
  // The import's waits for the database are its own, not a request's.
  TDBWorkerThread::TBackgroundScope background;
  Run();
  // The file goes when the import ends, not when the finished thread is
  // reaped (at the next upload).
  std::string().swap(Stream);
  // Comes after the swap, so that what Memory holds is given back only once the file's bytes are
  // gone.
  Memory.Release();
}

// Called once to count and once to import, so a ReaderFactory must give a reader that starts at
// the first row each time.
std::unique_ptr<TDocumentReader> TImportWorkerThread::CreateReader(const TImportConfig& config) {
  if (ReaderFactory) return ReaderFactory(config);
  return CreateDocumentReader(config.FileType, Stream, config.Sheet);
}

// Every way out that is caught here ends in FinishJob with a failure; success is reported by
// Process itself, as its last step.
void TImportWorkerThread::Run() {
  JobStore->MarkRunning(*Job);
  try {
    std::string text = DBWorker->GetImportConfig(BlockId);
    if (text.empty()) throw TJobFailure("Import configuration not found: " + BlockId);
    TImportConfig config;
    config.Parse(text);
    std::string message;
    if (config.ImportType == "invoice") {
      // Checked before Process inserts the header, so a misspelt field name leaves no empty
      // document behind.
      if (!ValidateConfig(config, kInvoice.LineTable, message)) throw TJobFailure(message);
      ProcessInvoice(config);
    } else if (config.ImportType == "pricelist") {
      if (!ValidateConfig(config, kPricelist.LineTable, message)) throw TJobFailure(message);
      ProcessPricelist(config);
    } else {
      throw TJobFailure("Unknown import type: " + config.ImportType);
    }
  } catch (const TJobFailure& e) {
    // An expected end, told to the user but not logged as an error. This handler must stand before
    // the next one, which would otherwise catch TJobFailure too, as it derives from
    // std::runtime_error.
    JobStore->FinishJob(*Job, ijsFailed, e.what());
  } catch (const std::exception& e) {
    Logger().LogFmt(framework::llError, "Import job %s error: %s", Job->Id.c_str(), e.what());
    JobStore->FinishJob(*Job, ijsFailed, e.what());
  }
}

bool TImportWorkerThread::ValidateConfig(const TImportConfig& config, const std::string& table, std::string& message) {
  message.clear();
  auto columns = DBWorker->GetTableSchema(table);
  // With no schema to compare with, the check is passed over and the import goes on.
  if (!columns) return true;
  std::vector<std::string> names;
  config.GetMappedTargets(names);
  config.GetProcessingFields(names);
  std::string failed, valid;
  for (const auto& name : names) {
    if (config.IsVirtualField(name)) continue;
    // The "=" belongs to the prefix so that the whole name is compared: "PRICE=" does not match an
    // entry "PRICE_ID=...".
    std::string prefix = UpperAscii(name) + "=";
    bool known = false;
    for (const auto& c : *columns) {
      if (c.compare(0, prefix.size(), prefix) == 0) {
        known = true;
        break;
      }
    }
    if (!known) failed += (failed.empty() ? "" : ", ") + name;
  }
  if (failed.empty()) return true;
  for (const auto& c : *columns) valid += (valid.empty() ? "" : ", ") + c.substr(0, c.find('='));
  message = "Unknown field(s) in import config: " + failed + ". Valid fields: " + valid;
  return false;
}

void TImportWorkerThread::ProcessInvoice(const TImportConfig& config) { Process(config, kInvoice); }

void TImportWorkerThread::ProcessPricelist(const TImportConfig& config) { Process(config, kPricelist); }

// Reads up to and including the first row that holds every mapped source name, in whatever order,
// and leaves the reader at the first data row. Names are compared exactly, blanks and letter case
// included. Rows above the header, such as a title, are dropped.
bool TImportWorkerThread::FindHeaderRow(TDocumentReader& reader, const TImportConfig& config, TCSVRow& headerRow) {
  std::vector<std::string> sources;
  config.GetMappedSources(sources);
  TCSVRow row;
  // With nothing mapped from a column there is no name to look for, so the first row is taken as
  // the header.
  if (sources.empty()) {
    if (!reader.ReadRow(row)) return false;
    headerRow = std::move(row);
    return true;
  }
  while (reader.ReadRow(row)) {
    bool all = true;
    for (const auto& s : sources) {
      if (std::find(row.begin(), row.end(), s) == row.end()) {
        all = false;
        break;
      }
    }
    if (all) {
      headerRow = std::move(row);
      return true;
    }
  }
  return false;
}

// Makes a full pass with its own reader to learn the total for the progress display. A missing
// header gives 0 here, and Process then fails on it in its own pass.
int32_t TImportWorkerThread::CountDataRows(const TImportConfig& config) {
  auto reader = CreateReader(config);
  if (!reader) throw TJobFailure("Unsupported file type: " + config.FileType);
  TCSVRow header;
  if (!FindHeaderRow(*reader, config, header)) return 0;
  int32_t count = 0;
  TCSVRow row;
  // A stop ends the count early; Process tells it.
  while (!Terminated() && reader->ReadRow(row)) {
    bool group = false;
    for (const auto& rule : config.HierarchyRules) {
      if (IsGroupRow(*reader, row, rule)) {
        group = true;
        break;
      }
    }
    // Group headings are told apart by the same test as in ImportLines, so the total matches the
    // rows that will be numbered: 100 rows with 8 headings give 92.
    if (!group) ++count;
  }
  return count;
}

void TImportWorkerThread::Process(const TImportConfig& config, const TKind& kind) {
  // The header is inserted before the import work begins, so it stays even when no line can be
  // imported.
  int32_t documentId = (DBWorker->*kind.InsertHeader)(HeaderData);
  if (documentId <= 0) throw TJobFailure(kind.HeaderFailure);
  JobStore->SetTotal(*Job, CountDataRows(config));
  // No line has been read for import yet, so the stop is reported at row 2, the first below the
  // header.
  if (Terminated()) StopForServiceStop(documentId, 2);
  std::vector<std::string> ruleFields;
  config.GetProcessingFields(ruleFields);
  auto reader = CreateReader(config);
  if (!reader) throw TJobFailure("Unsupported file type: " + config.FileType);
  TCSVRow header;
  if (!FindHeaderRow(*reader, config, header)) throw TJobFailure("Header row not found");
  std::vector<std::string> targets;
  targets.reserve(header.size());
  // Targets are kept by column position, so each later cell finds its field by index instead of by
  // the header's name.
  for (const auto& cell : header) targets.push_back(config.GetTargetForSource(cell));

  // The lines go into one transaction committed in blocks, each row under a
  // savepoint; whatever ends the import, the rows kept so far stay. The job
  // counts a line as imported once it is committed.
  DBWorker->BeginImportWork();
  bool workOpen = true;
  int32_t committed = 0;
  // Receives the number of lines a call has just committed. It is 0 while a block is still open,
  // and then the job store is left alone.
  auto addCommitted = [&](int32_t n) {
    if (n <= 0) return;
    committed += n;
    JobStore->AddImported(*Job, n);
  };
  auto endWork = [&] {
    // Cleared before the call: if EndImportWork itself throws, the handler below must not end the
    // work a second time.
    workOpen = false;
    addCommitted(DBWorker->EndImportWork());
  };
  int32_t stoppedAt = 0;
  try {
    ImportLines(config, kind, documentId, ruleFields, targets, *reader, stoppedAt, addCommitted);
    endWork();
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (workOpen) {
      try {
        // Commits what was kept before the failure, and adds it to the count that the message
        // gives. An exception from here is dropped so that the first reason is the one reported.
        endWork();
      } catch (const std::exception&) {
        // Logged by the database worker; the block is gone.
      }
    }
    // The document keeps the lines imported so far: the log tells which.
    if (stoppedAt > 0) LogServiceStop(documentId, committed, stoppedAt);
    why = WithLinesKept(why, committed);
    // The text changes, so a new exception is thrown, but of the same kind: Run logs an error only
    // for those that are not a TJobFailure.
    if (dynamic_cast<const TJobFailure*>(&e) != nullptr) throw TJobFailure(why);
    throw std::runtime_error(why);
  }
  // Reached only after endWork has counted the last block, so a completed job already shows all
  // its imported lines.
  JobStore->FinishJob(*Job, ijsCompleted, "");
}

void TImportWorkerThread::ImportLines(const TImportConfig& config, const TKind& kind, int32_t documentId,
                                      const std::vector<std::string>& ruleFields,
                                      const std::vector<std::string>& targets, TDocumentReader& reader,
                                      int32_t& stoppedAt, const std::function<void(int32_t)>& committed) {
  // Drops the row's work and then records the reason, and the import goes on with the next row. It
  // needs the BeginRow of the same row before it.
  auto rowError = [&](int32_t number, const std::string& reason) {
    DBWorker->EndRow(false);
    JobStore->AddRowError(*Job, number, reason);
  };

  // Processing rules and tag rules may run statements of their own before
  // the line's insert; without them a row is that one insert.
  const bool severalStatements = !ruleFields.empty() || !config.TagRules.empty();
  // Lives across rows: a heading sets its value once, and the lines below take it until another
  // heading changes it.
  TNameValueList groupValues;
  // The header counts as row 1, so the first line is row 2. Headings are not counted, and rows
  // dropped above the header are not either, so the number can differ from the row in the file.
  int32_t rowNumber = 1;
  TCSVRow row;
  while (reader.ReadRow(row)) {
    if (Terminated()) {
      stoppedAt = rowNumber + 1;
      throw TJobFailure(kStopMessage);
    }
    // a. group headings
    bool heading = false;
    for (size_t i = 0; i < config.HierarchyRules.size(); ++i) {
      const auto& rule = config.HierarchyRules[i];
      if (!IsGroupRow(reader, row, rule)) continue;
      groupValues.Set(rule.GroupField, GetCellValue(row, rule.DetectColumn));
      // The rules run from the outer level to the inner one. When a new heading of level 0
      // appears, the subgroup left from the previous group is cleared, or the next lines would
      // carry it under the wrong group.
      for (size_t j = i + 1; j < config.HierarchyRules.size(); ++j) groupValues.Set(config.HierarchyRules[j].GroupField, "");
      heading = true;
      break;
    }
    if (heading) continue;
    ++rowNumber;
    DBWorker->BeginRow(severalStatements);
    // c. mapping, d. group values
    TNameValueList values;
    // Cells beyond the header's width have no target and are ignored; a short row just leaves its
    // last fields unset.
    for (size_t c = 0; c < row.size() && c < targets.size(); ++c) {
      if (!targets[c].empty()) values.Set(targets[c], row[c]);
    }
    for (const auto& g : groupValues) {
      if (!g.Value.empty()) values.Set(g.Name, g.Value);
    }
    if (values.Empty()) {
      rowError(rowNumber, "No mapped fields found");
      continue;
    }
    // f. processing rules
    bool failed = false;
    for (const auto& field : ruleFields) {
      const TProcessingRule* rule = config.GetProcessingRule(field);
      if (rule == nullptr) continue;
      try {
        // Each result is put back into the row before the next rule runs, so the order of
        // ruleFields matters: a group id from resolve_group_path can serve a find_or_create_item
        // that comes later.
        values.Set(field, ApplyProcessingRule(values.Value(field), *rule, values));
      } catch (const std::exception& e) {
        rowError(rowNumber, "Rule " + rule->Rule + " failed for field " + field + ": " + e.what());
        failed = true;
        break;
      }
    }
    // The continue needed here could not be made inside the loop over the rules, where it would
    // only go on to the next field.
    if (failed) continue;
    // g. tags
    ApplyTagRules(config, values);
    // h. the line
    json line = json::object();
    line[kind.IdMember] = documentId;
    for (const auto& v : values) {
      // Virtual fields serve the rules and tags above and have no column, so they stay out of the
      // insert.
      if (v.Name.empty() || config.IsVirtualField(v.Name)) continue;
      std::string name = UpperAscii(v.Name);
      // Names that differ only in letter case, such as "Price" and "PRICE", meet here, as does a
      // field named like the document's id. This throws past the row handling and ends the whole
      // import.
      if (line.contains(name)) throw std::runtime_error("Duplicate field " + name + " in the line");
      line[name] = v.Value;
    }
    // i. insert; a value its column would store as another number is the
    // row's error, refused before the statement runs
    bool inserted = false;
    try {
      inserted = (DBWorker->*kind.InsertLine)(line);
    } catch (const TValueError& e) {
      rowError(rowNumber, e.what());
      continue;
    }
    if (inserted) {
      // EndRow keeps the row and returns how many lines that has committed, which goes straight
      // into the job's count.
      committed(DBWorker->EndRow(true));
    } else {
      rowError(rowNumber, "Database insert failed");
    }
  }
}

void TImportWorkerThread::LogServiceStop(int32_t documentId, int32_t committed, int32_t row) {
  Logger().LogFmt(framework::llWarn,
                  "Import %s stopped by the service stop: document %d, %d rows imported, stopped at row %d",
                  Job->Id.c_str(), documentId, committed, row);
}

void TImportWorkerThread::StopForServiceStop(int32_t documentId, int32_t row) {
  // Before any line: the document keeps its header alone.
  LogServiceStop(documentId, 0, row);
  throw TJobFailure(WithLinesKept(kStopMessage, 0));
}

// ---- processing rules ----------------------------------------------------------

std::string TImportWorkerThread::ApplyProcessingRule(const std::string& current, const TProcessingRule& rule,
                                                     const TNameValueList& row) {
  if (rule.Rule == "ensure_number") return RuleEnsureNumber(current);
  if (rule.Rule == "translate") return RuleTranslate(current, rule.Params);
  if (rule.Rule == "find_or_create_item") return RuleFindOrCreateItem(row, rule);
  if (rule.Rule == "resolve_group_path") return RuleResolveGroupPath(row, rule);
  if (rule.Rule == "current_date") return Today();
  if (rule.Rule == "constant") return rule.Params ? rule.Params->Value("value") : current;
  // A rule name that matches none of the above leaves the value as it was.
  return current;
}

// Blanks are dropped and a comma becomes a point, so "1 234,50" is read as 1234.50 and written as
// "1234.5". A text that is no number, an empty one included, gives "0".
std::string TImportWorkerThread::RuleEnsureNumber(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    s.push_back(c == ',' ? '.' : c);
  }
  // Read exactly: the number written back is the number read.
  auto number = ReadDecimal(s);
  return number ? NumberText(*number) : "0";
}

std::string TImportWorkerThread::RuleTranslate(const std::string& text, const std::optional<TNameValueList>&) {
  return text;
}

std::string TImportWorkerThread::RuleFindOrCreateItem(const TNameValueList& row, const TProcessingRule& rule) {
  if (!rule.Params) return {};
  // The parameters name fields rather than hold values: with name_field set to "NAME", the item's
  // name is the row's value of NAME. A parameter that is not set gives an empty text.
  auto field = [&](const char* param) {
    std::string name = ParamValue(rule, param);
    return name.empty() ? std::string() : row.Value(name);
  };
  std::string name = field("name_field");
  std::string barcode = field("ean13_field");
  std::string article = field("article_field");
  int32_t groupId = RuleWholeNumber(field("group_field"), 0, ParamValue(rule, "group_field"));
  // Unlike the fields above, the type is written in the configuration itself and is the same for
  // every row; left out, it is 1.
  std::string typeText = ParamValue(rule, "tovar_type");
  int32_t goodsType = typeText.empty() ? 1 : RuleWholeNumber(typeText, 1, "tovar_type");
  int32_t contragentId = 0;
  if (HeaderData && HeaderData->contains("EXT_CONTRAGENT")) {
    const json& v = (*HeaderData)["EXT_CONTRAGENT"];
    // The header may carry the contragent as a number or as text. A missing member means 0, but
    // one that is there and is no integer fails the rule, and so the row.
    if (v.is_number_integer()) {
      contragentId = v.get<int32_t>();
    } else {
      auto parsed = v.is_string() ? ParseInt32(v.get<std::string>()) : std::nullopt;
      if (!parsed) throw std::runtime_error("EXT_CONTRAGENT is not an integer");
      contragentId = *parsed;
    }
  }
  int32_t id = DBWorker->FindItem(barcode, name, article, contragentId);
  if (id <= 0) {
    // Only an item that was not found is created. With a group it gets its article, bar code and
    // type as well; without one just the name is stored, and an empty name creates nothing.
    id = groupId >= 1 ? DBWorker->SetItem(groupId, name, "", "", article, barcode, contragentId, goodsType)
                      : DBWorker->CreateItem(name);
  }
  // No item gives an empty text, not "0": the tag rules then skip the row, and a pricelist line
  // stores NULL.
  return id >= 1 ? std::to_string(id) : std::string();
}

std::string TImportWorkerThread::RuleResolveGroupPath(const TNameValueList& row, const TProcessingRule& rule) {
  std::string fields = ParamValue(rule, "fields");
  if (fields.empty()) return "0";
  std::vector<std::string> path;
  size_t pos = 0;
  // Splits the list at semicolons: "GROUP; SUBGROUP" gives GROUP and, once trimmed, SUBGROUP. The
  // last piece has no semicolon after it, so the loop ends only after taking it. Fields that are
  // blank in the row are skipped by ResolveGroupPath.
  while (true) {
    auto semi = fields.find(';', pos);
    std::string piece = TrimControl(fields.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    path.push_back(row.Value(piece));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  std::string rootText = ParamValue(rule, "root_group_id");
  int32_t id = DBWorker->ResolveGroupPath(path, rootText.empty() ? 0 : RuleWholeNumber(rootText, 0, "root_group_id"));
  return id >= 1 ? std::to_string(id) : "0";
}

// ---- group rows and tags -----------------------------------------------------------

bool TImportWorkerThread::IsGroupRow(TDocumentReader& reader, const TCSVRow& row, const THierarchyRule& rule) {
  if (row.empty()) return false;
  // The reader is asked about the row it has just read, so this test must run before the next
  // ReadRow.
  bool candidate = rule.DetectMethod == "merged_cells" && reader.IsMergedCell(rule.DetectColumn);
  if (!candidate) {
    int filled = 0;
    for (const auto& cell : row) {
      if (!TrimControl(cell).empty()) ++filled;
    }
    // Used for every detection method when no merged cell was found: {"Tea", "", ""} may be a
    // heading, {"Tea", "5", ""} may not. A row of blanks alone qualifies too.
    candidate = filled <= 1;
  }
  if (!candidate) return false;
  bool styled = !rule.BgColor.empty() || !rule.FontColor.empty() || !rule.FontSize.empty() ||
                !rule.FontName.empty() || !rule.Bold.empty() || !rule.Italic.empty();
  // Style wishes only narrow the choice: they can turn a candidate down but never make a heading
  // of a row with several filled cells.
  return !styled || MatchCellStyle(reader.GetCellAttributes(rule.DetectColumn), rule);
}

bool TImportWorkerThread::MatchCellStyle(const TCellAttributes& attributes, const THierarchyRule& rule) {
  // Brings a configured colour to six capital digits, the form the reader's value is compared in:
  // "ffc0c0c0" loses its first two digits and becomes "C0C0C0".
  auto colour = [](std::string c) {
    c = UpperAscii(c);
    if (c.size() == 8) c.erase(0, 2);
    return c;
  };
  auto wish = [](const std::string& t) { return t == "true" || t == "yes" || t == "1"; };
  if (!rule.BgColor.empty() && colour(rule.BgColor) != attributes.BgColor) return false;
  if (!rule.FontColor.empty() && colour(rule.FontColor) != attributes.FontColor) return false;
  if (!rule.FontSize.empty()) {
    std::string text = rule.FontSize;
    for (char& c : text) {
      if (c == ',') c = '.';
    }
    double size = 0;
    // from_chars takes no leading plus sign, so it is stepped over. A text that is no number
    // leaves the size at 0, which matches no ordinary font.
    if (IsDecimalNumber(text)) std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), size);
    // Sizes that differ by less than a hundredth of a point are the same size.
    if (std::fabs(size - attributes.FontSize) > 0.01 + 1e-9) return false;
  }
  if (!rule.FontName.empty() && UpperAscii(rule.FontName) != UpperAscii(attributes.FontName)) return false;
  if (!rule.Bold.empty() && wish(rule.Bold) != attributes.Bold) return false;
  if (!rule.Italic.empty() && wish(rule.Italic) != attributes.Italic) return false;
  return true;
}

// The configured column comes first, but the heading may stand elsewhere in the row, so the first
// filled cell is the fallback: column 0 of {"", " Tea "} gives "Tea". A column outside the row is
// handled the same way.
std::string TImportWorkerThread::GetCellValue(const TCSVRow& row, int32_t column) {
  if (column >= 0 && static_cast<size_t>(column) < row.size()) {
    std::string cell = TrimControl(row[static_cast<size_t>(column)]);
    if (!cell.empty()) return cell;
  }
  for (const auto& cell : row) {
    std::string t = TrimControl(cell);
    if (!t.empty()) return t;
  }
  return {};
}

// Must run after the processing rules, since TOVAR_ID may be the result of one. The links are
// written inside the row's work, before the line itself, and are dropped with it if the insert
// fails.
void TImportWorkerThread::ApplyTagRules(const TImportConfig& config, const TNameValueList& row) {
  int32_t goodsId = WholeNumber(row.Value("TOVAR_ID"), 0);
  if (goodsId < 1) return;
  for (const auto& tag : config.TagRules) {
    std::string value = row.Value(tag.SourceField);
    if (!value.empty()) DBWorker->SetItemTag(goodsId, tag.TagName, value);
  }
}

// ---- running imports ------------------------------------------------------------------

void TImportThreadRegistry::Reap() {
  // The caller must hold FLock, as the list changes here. erase returns the element after the
  // removed one, so the iterator moves on only in the other branch.
  for (auto it = FThreads.begin(); it != FThreads.end();) {
    if ((*it)->Finished()) {
      (*it)->WaitFor();
      it = FThreads.erase(it);
    } else {
      ++it;
    }
  }
}

void TImportThreadRegistry::Start(std::unique_ptr<TImportWorkerThread> thread) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FStopping) throw std::runtime_error("The service is shutting down");
  Reap();
  // Started before it joins the list, so a thread that could not start is never listed.
  thread->Start();
  FThreads.push_back(std::move(thread));
}

void TImportThreadRegistry::StopAll() {
  std::vector<std::unique_ptr<TImportWorkerThread>> threads;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    // The threads are taken out under the lock and waited for without it, so other calls to the
    // registry are not held up for as long as the imports need to end.
    threads.swap(FThreads);
  }
  // All are told to stop before the first is waited for, so they wind down side by side and the
  // wait is about that of the slowest.
  for (auto& t : threads) t->Terminate();
  for (auto& t : threads) t->WaitFor();
  threads.clear();
  std::lock_guard<std::mutex> lock(FLock);
  // Until here Start has refused new imports; from now on the registry can be used again.
  FStopping = false;
}

size_t TImportThreadRegistry::Running() {
  std::lock_guard<std::mutex> lock(FLock);
  // Finished threads stay in the list until someone reaps them, so this must come before the size
  // is taken.
  Reap();
  return FThreads.size();
}

TImportThreadRegistry& ImportThreads() {
  static TImportThreadRegistry registry;
  return registry;
}

}  // namespace vesmer::rest

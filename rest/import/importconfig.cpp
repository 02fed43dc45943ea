/*
 * Reads the import configuration text into rule lists and answers look-ups over them. Parse takes
 * one line at a time: GetIndent and ParseKeyValue break it up, and a TParseState tells which
 * section and item a nested line belongs to. A key line at indent 0 resets that state, and the
 * first nested key line of a section fixes the indent its items must have. The look-ups read what
 * Parse left behind; pointers and references they return point into those lists and do not outlive
 * the next Parse.
 */
#include "rest/import/importconfig.h"

#include <charconv>
#include <stdexcept>

#include "framework/inifile.h"

namespace vesmer::rest {

using framework::SameText;
using framework::Trim;

// --- TNameValueList --------------------------------------------------------

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A single hash look-up both finds and adds: try_emplace leaves an existing index alone and
// reports it through `added`. Set("Qty", "A") followed by Set("qty", "B") leaves one entry, named
// Qty, with the value B.
void TNameValueList::Set(std::string_view name, std::string_view value) {
  // The size is read before the push_back below, so it is the index the new entry is about to get.
  auto [it, added] = FIndex.try_emplace(LowerAscii(name), FEntries.size());
  if (added) {
    FEntries.push_back({std::string(name), std::string(value)});
  } else {
    FEntries[it->second].Value.assign(value);
  }
}

int TNameValueList::IndexOf(std::string_view name) const {
  auto it = FIndex.find(LowerAscii(name));
  return it == FIndex.end() ? -1 : static_cast<int>(it->second);
}

void TNameValueList::Clear() {
  // Entries and index have to be emptied together: an index left behind would send Find past the
  // end of the vector.
  FEntries.clear();
  FIndex.clear();
}

// Returns a copy, and gives the same empty text for an absent name and for an empty value; Find
// tells the two apart.
std::string TNameValueList::Value(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

// The pointer leads into FEntries, so a Set that appends a name, or a Clear, can leave it
// dangling.
const std::string* TNameValueList::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i >= 0 ? &FEntries[static_cast<size_t>(i)].Value : nullptr;
}

// --- parsing -----------------------------------------------------------------

namespace {

// None also covers top-level keys that open no section; Parse drops the lines nested under them.
enum class TSection { None, Mapping, Processing, Hierarchy, Virtual, Tag };

bool StartsWithDashSpace(std::string_view s) { return s.size() >= 2 && s[0] == '-' && s[1] == ' '; }

// Optional sign and decimal digits within 32 bits; anything else gives 0.
int32_t WholeNumberOrZero(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars reads a minus sign but no plus sign, so the plus is taken off by hand. The
  // digit test after it keeps "+-5" from being read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  }
  int32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "12px" stops before the end of the text and 99999999999 does not fit 32 bits; both give 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

// Key names are matched exactly, letter case included, and an unknown key changes nothing. A key
// given twice in one item keeps its last value.
void ApplyHierarchyKey(THierarchyRule& rule, std::string_view key, std::string_view value) {
  if (key == "group_field") {
    rule.GroupField.assign(value);
  } else if (key == "detect_column") {
    rule.DetectColumn = WholeNumberOrZero(value);
  } else if (key == "detect_method") {
    rule.DetectMethod.assign(value);
  } else if (key == "bg_color") {
    rule.BgColor.assign(value);
  } else if (key == "font_color") {
    rule.FontColor.assign(value);
  } else if (key == "font_size") {
    rule.FontSize.assign(value);
  } else if (key == "font_name") {
    rule.FontName.assign(value);
  } else if (key == "bold") {
    rule.Bold.assign(value);
  } else if (key == "italic") {
    rule.Italic.assign(value);
  }
}

void ApplyTagKey(TTagRule& rule, std::string_view key, std::string_view value) {
  if (key == "tag_name") {
    rule.TagName.assign(value);
  } else if (key == "source_field") {
    rule.SourceField.assign(value);
  }
}

// The text after "- " on a list item line, split at its first colon.
void SplitItem(std::string_view trimmed, std::string_view& key, std::string_view& value) {
  // Needs a text that passed StartsWithDashSpace; the two characters cut off here are the dash and
  // the blank.
  std::string_view rest = trimmed.substr(2);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) {
    key = Trim(rest);
    value = {};
  } else {
    key = Trim(rest.substr(0, colon));
    value = Trim(rest.substr(colon + 1));
  }
}

// The reading state; everything but the rules read so far.
struct TParseState {
  TSection Section = TSection::None;
  // Indent of the first key line in the section, -1 until one is seen.
  int ItemIndent = -1;
  // processing_rules: the long-form rule that deeper lines belong to (-1: none)
  int CurrentRule = -1;
  // Indent of the first line nested under the current rule; its other keys must match it.
  int RuleKeyIndent = -1;
  // Indent of the first parameter line, which the later parameters must match.
  int ParamIndent = -1;
  // True while deeper lines go into the Params of CurrentRule. It is set only after Params has
  // been created.
  bool ParamsOpen = false;
  // list sections: the item that deeper lines belong to (-1: none)
  int CurrentHierarchyRule = -1;
  int CurrentTagRule = -1;

  // Assigning a fresh state drops every indent and item index at once, so nothing learned in one
  // section can steer the next.
  void OpenSection(TSection section) {
    *this = TParseState();
    Section = section;
  }
};

}  // namespace

// A tab is not counted, so a line indented with a tab has indent 0 and Parse treats it as a
// top-level line.
int TImportConfig::GetIndent(std::string_view line) {
  int n = 0;
  for (char c : line) {
    if (c != ' ') break;
    ++n;
  }
  return n;
}

// Both outputs are cleared first, so they are empty whenever the result is false. Only the first
// colon splits: "a: b:c" gives the key "a" and the value "b:c".
bool TImportConfig::ParseKeyValue(std::string_view line, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  std::string_view t = Trim(line);
  if (t.empty() || t == "---" || t == "..." || t.front() == '#') return false;
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view k = Trim(t.substr(0, colon));
  if (k.empty()) return false;
  key.assign(k);
  value.assign(Trim(t.substr(colon + 1)));
  return true;
}

// A section that appears twice adds to the same list, because opening a section resets the reading
// state and not the rules.
bool TImportConfig::Parse(std::string_view text) {
  *this = TImportConfig();
  // A byte-order mark left by an editor is not part of the first key.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  TParseState st;
  std::string key, value;
  size_t pos = 0;
  while (pos < text.size()) {
    // One line, ended by CR LF, LF or CR (or the end of the text).
    size_t eol = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (eol == std::string_view::npos) {
      pos = text.size();
    } else {
      pos = eol + 1;
      if (text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }

    const int indent = GetIndent(line);
    const std::string_view trimmed = Trim(line);

    // This comes before ParseKeyValue because a virtual field is a bare name, which has no colon
    // and would be skipped there. It also comes before the indent test, so these items may stand
    // at indent 0.
    if (st.Section == TSection::Virtual && StartsWithDashSpace(trimmed)) {
      VirtualFields.emplace_back(Trim(trimmed.substr(2)));
      continue;
    }
    if (!ParseKeyValue(line, key, value)) continue;

    if (indent == 0) {
      // Closes the previous section even when the key is a plain value or unknown; only the
      // section names below open a new one.
      st.OpenSection(TSection::None);
      if (key == "import_type") {
        ImportType = value;
      } else if (key == "file_type") {
        FileType = value;
      } else if (key == "sheet") {
        Sheet = value;
      } else if (key == "mapping_rules") {
        st.Section = TSection::Mapping;
      } else if (key == "processing_rules") {
        st.Section = TSection::Processing;
      } else if (key == "hierarchy_rules") {
        st.Section = TSection::Hierarchy;
      } else if (key == "virtual_fields") {
        st.Section = TSection::Virtual;
      } else if (key == "tag_rules") {
        st.Section = TSection::Tag;
      }
      continue;
    }

    if (st.Section == TSection::None) continue;
    if (st.ItemIndent < 0) st.ItemIndent = indent;

    switch (st.Section) {
      case TSection::Mapping:
        // A line at another indent than the first mapping is skipped, not taken as a mapping.
        if (indent == st.ItemIndent) MappingRules.Set(key, value);
        break;

      case TSection::Processing:
        if (indent == st.ItemIndent) {
          // A repeated field gets another entry instead of replacing the first, and
          // GetProcessingRule then returns the earliest.
          ProcessingRules.push_back({key, TProcessingRule()});
          st.RuleKeyIndent = -1;
          st.ParamIndent = -1;
          st.ParamsOpen = false;
          // An empty value starts the long form, whose rule name and parameters follow on deeper
          // lines.
          if (value.empty()) {
            st.CurrentRule = static_cast<int>(ProcessingRules.size()) - 1;
          } else {
            ProcessingRules.back().Rule.Rule = value;  // short form: no nested lines
            st.CurrentRule = -1;
          }
        } else if (indent > st.ItemIndent && st.CurrentRule >= 0) {
          // CurrentRule is kept as an index because push_back may move the rules; this reference
          // is good for the current line only.
          TProcessingRule& rule = ProcessingRules[static_cast<size_t>(st.CurrentRule)].Rule;
          if (st.RuleKeyIndent < 0) st.RuleKeyIndent = indent;
          if (indent == st.RuleKeyIndent) {
            if (key == "rule") {
              rule.Rule = value;
            } else if (key == "params") {
              // Makes a new empty list, so "params:" with nothing below it differs from no params
              // at all, and a second block starts over.
              rule.Params.emplace();
              st.ParamsOpen = true;
            } else {
              // Another key ends the block, so lines nested under it do not end up among the
              // parameters.
              st.ParamsOpen = false;
            }
          } else if (indent > st.RuleKeyIndent && st.ParamsOpen) {
            if (st.ParamIndent < 0) st.ParamIndent = indent;
            if (indent == st.ParamIndent) rule.Params->Set(key, value);
          }
        }
        break;

      case TSection::Hierarchy:
      case TSection::Tag: {
        const bool hierarchy = st.Section == TSection::Hierarchy;
        int& current = hierarchy ? st.CurrentHierarchyRule : st.CurrentTagRule;
        std::string_view k = key, v = value;
        if (indent == st.ItemIndent) {
          // A line at item indent without a dash is skipped, and the item before it stays current
          // for deeper lines.
          if (!StartsWithDashSpace(trimmed)) break;
          // ParseKeyValue left the dash in the key ("- tag_name"), so the line is split again
          // without it.
          SplitItem(trimmed, k, v);
          if (hierarchy) {
            HierarchyRules.emplace_back();
            current = static_cast<int>(HierarchyRules.size()) - 1;
          } else {
            TagRules.emplace_back();
            current = static_cast<int>(TagRules.size()) - 1;
          }
        } else if (indent < st.ItemIndent || current < 0) {
          break;
        }
        if (hierarchy) {
          ApplyHierarchyKey(HierarchyRules[static_cast<size_t>(current)], k, v);
        } else {
          ApplyTagKey(TagRules[static_cast<size_t>(current)], k, v);
        }
        break;
      }

      case TSection::Virtual:
      case TSection::None:
        break;
    }
  }
  return true;
}

// --- look-ups ----------------------------------------------------------------

std::string TImportConfig::GetTargetForSource(std::string_view source) const {
  // A linear scan, since the list's index is built on targets and not on sources.
  for (const auto& e : MappingRules) {
    if (e.Value == source) return e.Name;
  }
  return std::string();
}

const TProcessingRule* TImportConfig::GetProcessingRule(std::string_view field) const {
  for (const auto& r : ProcessingRules) {
    if (SameText(r.Field, field)) return &r.Rule;
  }
  return nullptr;
}

void TImportConfig::GetProcessingFields(std::vector<std::string>& list) const {
  for (const auto& r : ProcessingRules) list.push_back(r.Field);
}

void TImportConfig::GetMappedSources(std::vector<std::string>& list) const {
  for (const auto& e : MappingRules) list.push_back(e.Value);
}

void TImportConfig::GetMappedTargets(std::vector<std::string>& list) const {
  for (const auto& e : MappingRules) list.push_back(e.Name);
}

bool TImportConfig::IsVirtualField(std::string_view name) const {
  for (const auto& f : VirtualFields) {
    if (SameText(f, name)) return true;
  }
  return false;
}

const THierarchyRule& TImportConfig::GetHierarchyRule(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= HierarchyRules.size()) {
    throw std::out_of_range("Hierarchy rule index out of range: " + std::to_string(index));
  }
  return HierarchyRules[static_cast<size_t>(index)];
}

const TTagRule& TImportConfig::GetTagRule(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= TagRules.size()) {
    throw std::out_of_range("Tag rule index out of range: " + std::to_string(index));
  }
  return TagRules[static_cast<size_t>(index)];
}

}  // namespace vesmer::rest

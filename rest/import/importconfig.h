#pragma once
// The import configuration: what kind of document a file holds, how to read
// it, which file column feeds which line field, how field values are rewritten
// before insertion, how group heading rows are recognised, which values become
// goods tags and which fields live only within the row.
//
// The text is our own small subset of YAML, stored in S_BLOCKYAML. It is read
// line by line; indentation counts spaces only; there is no quoting, no escape,
// no multi-line value, no flow collection; "#" starts a comment only as the
// first character of a line. The parser never rejects a text: lines it does
// not understand are skipped, and the import checks field names afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesmer::rest {

// An ordered list of name -> value entries. Names are looked up without
// regard to ASCII letter case; setting a name that is present replaces its
// value in place (the name keeps its first spelling), a new name is appended.
class TNameValueList {
 public:
  struct TEntry {
    std::string Name;
    std::string Value;
  };

  void Set(std::string_view name, std::string_view value);
  // Index of the entry, or -1.
  int IndexOf(std::string_view name) const;
  bool Contains(std::string_view name) const { return IndexOf(name) >= 0; }
  // The value, or the empty text when the name is absent.
  std::string Value(std::string_view name) const;
  // The value, or nothing when the name is absent.
  const std::string* Find(std::string_view name) const;

  size_t Count() const { return FEntries.size(); }
  bool Empty() const { return FEntries.empty(); }
  const TEntry& operator[](size_t index) const { return FEntries.at(index); }
  std::vector<TEntry>::const_iterator begin() const { return FEntries.begin(); }
  std::vector<TEntry>::const_iterator end() const { return FEntries.end(); }
  void Clear();

 private:
  std::vector<TEntry> FEntries;
  std::unordered_map<std::string, size_t> FIndex;  // ASCII lower-case name -> entry
};

struct TProcessingRule {
  std::string Rule;  // the rule name; empty until given
  // Parameter name -> value; nothing when the rule has no "params:" block.
  std::optional<TNameValueList> Params;
};

// One processing rule with the field it rewrites.
struct TFieldRule {
  std::string Field;
  TProcessingRule Rule;
};

struct THierarchyRule {
  std::string GroupField;
  int32_t DetectColumn = 0;
  std::string DetectMethod = "single_value";
  // Style keys, kept as written; empty when not given.
  std::string BgColor;
  std::string FontColor;
  std::string FontSize;
  std::string FontName;
  std::string Bold;
  std::string Italic;
};

struct TTagRule {
  std::string TagName;
  std::string SourceField;
};

class TImportConfig {
 public:
  // Target field -> source header, in declaration order.
  TNameValueList MappingRules;
  // In declaration order; a field may have more than one rule.
  std::vector<TFieldRule> ProcessingRules;
  // In declaration order: the first is the top group level.
  std::vector<THierarchyRule> HierarchyRules;
  std::vector<std::string> VirtualFields;
  std::vector<TTagRule> TagRules;
  std::string ImportType;
  std::string FileType;
  std::string Sheet;

  // Fills the configuration from the text, replacing anything read before.
  // Always true: nothing in a text is an error.
  bool Parse(std::string_view text);

  // Spaces (U+0020) at the start of the line; a tab ends the indentation.
  static int GetIndent(std::string_view line);
  // A key line: its trimmed text is not empty, not "---" or "...", does not
  // begin with "#", and holds a colon with a non-empty key before it. The key
  // is the trimmed text before the first colon, the value the trimmed rest.
  static bool ParseKeyValue(std::string_view line, std::string& key, std::string& value);

  // The target of the first mapping whose source header equals the text
  // exactly (letter case and spaces included); empty when none does.
  std::string GetTargetForSource(std::string_view source) const;
  // The first rule declared for the field (letter case ignored), or nothing.
  const TProcessingRule* GetProcessingRule(std::string_view field) const;
  // These append to the list, in declaration order, without clearing it.
  void GetProcessingFields(std::vector<std::string>& list) const;
  void GetMappedSources(std::vector<std::string>& list) const;
  void GetMappedTargets(std::vector<std::string>& list) const;
  bool IsVirtualField(std::string_view name) const;

  int HierarchyRuleCount() const { return static_cast<int>(HierarchyRules.size()); }
  // Throws std::out_of_range for an index outside 0 .. count - 1.
  const THierarchyRule& GetHierarchyRule(int index) const;
  int TagRuleCount() const { return static_cast<int>(TagRules.size()); }
  const TTagRule& GetTagRule(int index) const;
};

}  // namespace vesmer::rest

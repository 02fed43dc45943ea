// Any text must parse (the parser never rejects one) and every look-up must
// work on the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rest/import/importconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vesmer::rest::TImportConfig;
  TImportConfig config;
  if (!config.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();

  std::vector<std::string> fields, sources, targets;
  config.GetProcessingFields(fields);
  config.GetMappedSources(sources);
  config.GetMappedTargets(targets);
  if (sources.size() != targets.size() || fields.size() != config.ProcessingRules.size()) __builtin_trap();
  for (const auto& f : fields) {
    if (config.GetProcessingRule(f) == nullptr) __builtin_trap();
  }
  // Every source header leads back to a target (the first that names it).
  for (const auto& s : sources) {
    if (config.GetTargetForSource(s).empty()) __builtin_trap();
  }
  for (const auto& v : config.VirtualFields) {
    if (!config.IsVirtualField(v)) __builtin_trap();
  }
  for (int i = 0; i < config.HierarchyRuleCount(); ++i) (void)config.GetHierarchyRule(i).GroupField.size();
  for (int i = 0; i < config.TagRuleCount(); ++i) (void)config.GetTagRule(i).TagName.size();
  return 0;
}

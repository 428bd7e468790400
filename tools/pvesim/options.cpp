/*
 * Splits a pvesh command line's option words into a map from name, without its leading dashes, to
 * value, and then answers lookups of one name as text or as an integer. Parse builds the map once,
 * and the other methods only read it.
 */
#include "tools/pvesim/options.hpp"

#include <fmt/format.h>

#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

std::expected<Options, std::string> Options::Parse(std::span<const std::string> words) {
  Options options;
  // Words are taken in pairs. For example {"--type", "vm", "--output-format", "json"} gives
  // type→vm and output-format→json.
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& word = words[i];
    // A bare "--" is rejected because its name would be empty.
    if (!word.starts_with("--") || word.size() == 2) {
      return std::unexpected(fmt::format("expected an option, not '{}'", word));
    }
    // An odd word count leaves the last option with no value.
    if (i + 1 == words.size()) return std::unexpected(fmt::format("option '{}' needs a value", word));
    // emplace keeps the first value and reports false for a name already present, so a repeat
    // fails instead of overwriting.
    if (!options.values.emplace(word.substr(2), words[i + 1]).second) {
      return std::unexpected(fmt::format("option '{}' given twice", word));
    }
  }
  return options;
}

// An empty map passes any `allowed`.
bool Options::OnlyFrom(const std::set<std::string>& allowed) const {
  for (const auto& [name, value] : values) {
    if (!allowed.contains(name)) return false;
  }
  return true;
}

std::optional<std::string> Options::Text(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<std::optional<int64_t>, std::string> Options::Number(const std::string& name) const {
  std::optional<std::string> text = Text(name);
  if (!text) return std::nullopt;
  std::optional<int64_t> number = ParseInt(*text);
  if (!number) return std::unexpected(fmt::format("value '{}' of --{} is not an integer", *text, name));
  return number;
}

}  // namespace idlewarden::pvesim

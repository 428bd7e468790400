// The options of a pvesh command line: "--name value" pairs in any order,
// each name at most once, as the real tool takes them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace idlewarden::pvesim {

class Options {
 public:
  // Fails on a word that is not "--name", a name without a value, or a name
  // given twice.
  static std::expected<Options, std::string> Parse(std::span<const std::string> words);

  // True when every given name is one of `allowed`.
  bool OnlyFrom(const std::set<std::string>& allowed) const;

  std::optional<std::string> Text(const std::string& name) const;
  // Absent: none; present but not a whole number: an error.
  std::expected<std::optional<int64_t>, std::string> Number(const std::string& name) const;

 private:
  std::map<std::string, std::string> values;
};

}  // namespace idlewarden::pvesim

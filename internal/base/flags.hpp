// Command-line options with the conventional rules of the service: one or
// two dashes, "name=value", a text option takes the next argument when it
// has no "=", switches take only an "=" value, "--" or the first non-option
// ends the options, the last of repeated options wins, -h/-help ask for the
// usage listing. Parsing reports what a caller prints; it prints nothing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace idlewarden::base {

struct FlagSpec {
  std::string Name;
  bool IsSwitch = false;
  std::string Default;  // "false" for switches
  std::string Usage;
};

struct ParsedFlags {
  std::map<std::string, std::string> Values;  // every option, default or given
  std::set<std::string> Given;                // options named on the command line
  std::vector<std::string> Rest;              // the arguments after the options

  bool Switch(const std::string& name) const { return Values.at(name) == "true"; }
  const std::string& Text(const std::string& name) const { return Values.at(name); }
};

enum class FlagOutcome { Parsed, Help, Error };

struct FlagResult {
  FlagOutcome Outcome = FlagOutcome::Parsed;
  ParsedFlags Flags;      // for FlagOutcome::Parsed
  std::string ErrorLine;  // for FlagOutcome::Error, e.g. "flag needs an argument: -config"
};

// `args` are the arguments after the program name.
FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);

// "Usage of <program>:" and two lines per option, in alphabetical order.
std::string FormatUsage(std::string_view program, const std::vector<FlagSpec>& specs);

}  // namespace idlewarden::base

/*
 * Parses command-line arguments against a list of option specs, and formats the usage listing.
 * ParseFlags first gives every spec its default. It then walks the arguments until endsOptions
 * says the options have ended. For each argument it strips the dashes, splits off any "=" value
 * and looks the name up. A value comes from the "=", from the next argument for a text option, or
 * is "true" for a bare switch. The first problem returns at once through stopped with empty Flags,
 * so a caller reads Flags only when Outcome is Parsed.
 */
#include "internal/base/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/base/quote.hpp"

namespace idlewarden::base {

namespace {

bool endsOptions(std::string_view arg);
std::string_view withoutDashes(std::string_view arg);
std::optional<std::string_view> cutValue(std::string_view& name);
const FlagSpec* findSpec(const std::vector<FlagSpec>& specs, std::string_view name);
std::optional<std::string> switchValue(std::string_view text);
FlagResult stopped(FlagOutcome outcome, std::string errorLine = "");

}  // namespace

FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  FlagResult result;
  // Defaults go in first, so Values holds every option whether given or not. A later assignment
  // overwrites, so the last of repeated options wins.
  for (const FlagSpec& option : specs) result.Flags.Values[option.Name] = option.Default;

  size_t next = 0;
  while (next < args.size() && !endsOptions(args[next])) {
    const std::string& arg = args[next++];
    std::string_view name = withoutDashes(arg);
    // Only two dashes are stripped, so "---once" leaves "-once" and "-=x" leaves "=x", and both
    // are rejected here. Because of this check, cutValue never sees a name that starts with "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return stopped(FlagOutcome::Error, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value = cutValue(name);
    const FlagSpec* option = findSpec(specs, name);
    // Help is recognised only when no spec is named "h" or "help", and before any value is
    // checked, so "-help=x" still asks for help. An undefined option earlier on the line stops
    // parsing first, so "--bogus=1 -h" is an error.
    if (option == nullptr && (name == "h" || name == "help")) return stopped(FlagOutcome::Help);
    if (option == nullptr) {
      return stopped(FlagOutcome::Error, fmt::format("flag provided but not defined: -{}", name));
    }

    std::string setting;
    if (option->IsSwitch) {
      // A switch never takes the next argument. With "--dry-run false", dry-run becomes "true" and
      // "false" ends the options.
      std::optional<std::string> on = value ? switchValue(*value) : "true";
      if (!on) {
        return stopped(FlagOutcome::Error, fmt::format("invalid boolean value {} for -{}: parse error",
                                                       Quote(*value), name));
      }
      setting = *on;
    } else if (value) {
      setting = *value;
    } else if (next < args.size()) {
      // A text option takes the next argument even when it starts with a dash: "--config --once"
      // sets config to "--once".
      setting = args[next++];
    } else {
      return stopped(FlagOutcome::Error, fmt::format("flag needs an argument: -{}", name));
    }
    result.Flags.Values[option->Name] = std::move(setting);
    result.Flags.Given.insert(option->Name);
  }
  // The loop stops at "--" without consuming it. Only that one "--" is dropped, so "--once -- -x"
  // leaves Rest as ["-x"].
  if (next < args.size() && args[next] == "--") ++next;
  result.Flags.Rest.assign(args.begin() + static_cast<long>(next), args.end());
  return result;
}

std::string FormatUsage(std::string_view program, const std::vector<FlagSpec>& specs) {
  std::vector<FlagSpec> sorted = specs;
  // The specs are sorted as a copy, by Name through the projection, so the caller's order is
  // untouched.
  std::ranges::sort(sorted, {}, &FlagSpec::Name);
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagSpec& option : sorted) {
    if (option.IsSwitch) {
      out += fmt::format("  -{}\n    \t{}\n", option.Name, option.Usage);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", option.Name, option.Usage);
    // An empty text default is left out of the listing. A switch's default is never shown.
    if (!option.Default.empty()) out += fmt::format(" (default {})", Quote(option.Default));
    out += "\n";
  }
  return out;
}

namespace {

// A lone "-" and anything without a leading dash are the first non-option
// arguments; "--" marks the end explicitly.
bool endsOptions(std::string_view arg) { return arg.size() < 2 || arg[0] != '-' || arg == "--"; }

// endsOptions ensures that arg starts with "-" and has at least two characters. This removes one
// dash and at most one more.
std::string_view withoutDashes(std::string_view arg) {
  arg.remove_prefix(1);
  if (arg.starts_with('-')) arg.remove_prefix(1);
  return arg;
}

// Splits "name=value" at its first "="; the name's first character is never
// taken for the separator.
std::optional<std::string_view> cutValue(std::string_view& name) {
  size_t at = name.find('=', 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = name.substr(at + 1);
  // "config=a=b" splits at its first "=", giving the name "config" and the value "a=b".
  name = name.substr(0, at);
  return value;
}

const FlagSpec* findSpec(const std::vector<FlagSpec>& specs, std::string_view name) {
  // The name must match exactly, case included, so "-Once" is not defined.
  auto it = std::ranges::find(specs, name, &FlagSpec::Name);
  return it == specs.end() ? nullptr : &*it;
}

// The spellings of on and off that switches accept after "=".
std::optional<std::string> switchValue(std::string_view text) {
  constexpr std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kOn, text) != std::end(kOn)) return "true";
  if (std::ranges::find(kOff, text) != std::end(kOff)) return "false";
  return std::nullopt;
}

// Flags stays empty here. Only Outcome and ErrorLine carry the result.
FlagResult stopped(FlagOutcome outcome, std::string errorLine) {
  FlagResult result;
  result.Outcome = outcome;
  result.ErrorLine = std::move(errorLine);
  return result;
}

}  // namespace

}  // namespace idlewarden::base

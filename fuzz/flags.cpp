// The command line: the input is the argument list, split at NUL bytes,
// read with the service's own options. A parse that succeeds holds
// every option, switches as "true" or "false"; a failure says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/idlewarden/options.hpp"
#include "fuzz/require.hpp"
#include "fuzz/split.hpp"
#include "internal/base/flags.hpp"

namespace base = idlewarden::base;
using idlewarden::fuzz::Require;

namespace {

// The arguments as NUL bytes separate them.
std::vector<std::string> argumentsOf(std::string_view input) {
  std::vector<std::string> args;
  for (std::string_view piece : idlewarden::fuzz::SplitAt(input, '\0')) args.emplace_back(piece);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FlagResult r = base::ParseFlags(idlewarden::kOptions, argumentsOf({reinterpret_cast<const char*>(data), size}));
  if (r.Outcome == base::FlagOutcome::Error) {
    Require(!r.ErrorLine.empty(), "a failure says why");
    return 0;
  }
  if (r.Outcome == base::FlagOutcome::Help) return 0;

  Require(r.Flags.Values.size() == idlewarden::kOptions.size(), "exactly the defined options have values");
  for (const base::FlagSpec& option : idlewarden::kOptions) {
    Require(r.Flags.Values.contains(option.Name), "every option has a value");
    if (option.IsSwitch) Require(r.Flags.Switch(option.Name) || r.Flags.Text(option.Name) == "false", "a switch is on or off");
    if (!r.Flags.Given.contains(option.Name)) Require(r.Flags.Text(option.Name) == option.Default, "an option not given keeps its default");
  }
  for (const std::string& name : r.Flags.Given) Require(r.Flags.Values.contains(name), "only defined options are given");
  return 0;
}

// The command line: the input is the argument list, split at NUL bytes,
// read with the service's kinds of options. A parse that succeeds holds
// every option, switches as "true" or "false"; a failure says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.hpp"
#include "internal/base/flags.hpp"

namespace base = idlewarden::base;
using idlewarden::fuzz::Require;

namespace {

const std::vector<base::FlagSpec> kSpecs = {
    {"config", false, "/etc/idlewarden/config.yaml", "configuration file"},
    {"jobs-file", false, "/etc/pve/jobs.cfg", "job file"},
    {"dry-run", true, "false", "change nothing"},
    {"once", true, "false", "one pass"},
    {"version", true, "false", "print the version"},
};

std::vector<std::string> argumentsOf(std::string_view input) {
  std::vector<std::string> args;
  while (!input.empty()) {
    size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FlagResult r = base::ParseFlags(kSpecs, argumentsOf({reinterpret_cast<const char*>(data), size}));
  if (r.Outcome == base::FlagOutcome::Error) {
    Require(!r.ErrorLine.empty(), "a failure says why");
    return 0;
  }
  if (r.Outcome == base::FlagOutcome::Help) return 0;

  Require(r.Flags.Values.size() == kSpecs.size(), "exactly the defined options have values");
  for (const base::FlagSpec& spec : kSpecs) {
    Require(r.Flags.Values.contains(spec.Name), "every option has a value");
    if (spec.IsSwitch) Require(r.Flags.Switch(spec.Name) || r.Flags.Text(spec.Name) == "false", "a switch is on or off");
    if (!r.Flags.Given.contains(spec.Name)) Require(r.Flags.Text(spec.Name) == spec.Default, "an option not given keeps its default");
  }
  for (const std::string& name : r.Flags.Given) Require(r.Flags.Values.contains(name), "only defined options are given");
  return 0;
}

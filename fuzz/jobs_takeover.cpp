// The takeover of the job file: it changes only "enabled" lines (rewritten
// as "enabled 0", or one added right after a section's header), it switches
// off exactly the tagged jobs without flaws that were enabled and leaves
// every other record as it was, and a second takeover of its text changes
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.hpp"
#include "fuzz/split.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/jobs/takeover.hpp"

namespace {

using idlewarden::fuzz::Require;
using idlewarden::jobs::Job;

constexpr std::string_view kTag = "#idle-warden";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A property line whose key is "enabled": what stands before the key, and
// what follows its value (trailing white space and a "\r").
struct EnabledLine {
  std::string_view indent;
  std::string_view tail;
};

std::optional<EnabledLine> enabledLine(std::string_view line) {
  if (line.empty() || !isSpace(line.front())) return std::nullopt;
  auto firstOther = std::ranges::find_if(line, [](char c) { return !isSpace(c); });
  const size_t keyBegin = static_cast<size_t>(firstOther - line.begin());
  if (keyBegin == line.size()) return std::nullopt;
  auto keyEndAt = std::find_if(firstOther, line.end(), isSpace);
  if (std::string_view(firstOther, keyEndAt) != "enabled") return std::nullopt;
  size_t end = line.size();
  while (isSpace(line[end - 1])) --end;
  return EnabledLine{line.substr(0, keyBegin), line.substr(end)};
}

// `after` is `before` with enabled lines switched to "enabled 0" and lines
// "\tenabled 0" added after header lines, each keeping its line's "\r".
void requireOnlyEnabledLinesChanged(std::string_view before, std::string_view after) {
  std::vector<std::string_view> old = idlewarden::fuzz::SplitAt(before, '\n');
  std::vector<std::string_view> now = idlewarden::fuzz::SplitAt(after, '\n');
  size_t o = 0;
  for (size_t n = 0; n < now.size(); ++n) {
    if (o < old.size() && now[n] == old[o]) {
      ++o;
      continue;
    }
    std::string_view cr = now[n].ends_with('\r') ? "\r" : "";
    if (o < old.size()) {
      if (auto line = enabledLine(old[o])) {
        Require(now[n] == std::string(line->indent) + "enabled 0" + std::string(line->tail),
                "an enabled line becomes \"enabled 0\" with its indentation and line break");
        ++o;
        continue;
      }
    }
    Require(now[n] == std::string("\tenabled 0") + std::string(cr), "an added line is \"\\tenabled 0\"");
    Require(n > 0 && o > 0 && now[n - 1] == old[o - 1], "a line is added only after an unchanged line");
  }
  Require(o == old.size(), "no line is removed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = idlewarden::jobs::ParseJobsCfg(text);
  Require(before.has_value(), "any text reads");
  idlewarden::jobs::Takeover taken = idlewarden::jobs::TakeOver(text, kTag);
  std::vector<Job> tagged;
  for (const Job& job : *before) {
    if (job.HasIdleWardenTag(kTag)) tagged.push_back(job);
  }
  Require(taken.Managed == tagged, "the takeover reads the text as the parser does");
  if (taken.SwitchedOff.empty()) {
    Require(taken.NewText.empty(), "nothing switched off, nothing written");
    return 0;
  }

  requireOnlyEnabledLinesChanged(text, taken.NewText);
  auto after = idlewarden::jobs::ParseJobsCfg(taken.NewText);
  Require(after.has_value() && after->size() == before->size(), "the new text has the same jobs");
  for (size_t i = 0; i < before->size(); ++i) {
    Job expected = (*before)[i];
    Job got = (*after)[i];
    if (expected.HasIdleWardenTag(kTag) && expected.Enabled && expected.Flaws.empty()) {
      expected.Enabled = false;
      expected.RawProperties["enabled"] = "0";
      // Which enabled line counts may change (one whose value failed its
      // check now reads "enabled 0" too); the other lines keep their order.
      auto isEnabled = [](const auto& line) { return line.first == "enabled"; };
      Require(std::ranges::count_if(got.Properties, isEnabled) == 1, "one enabled line counts");
      std::erase_if(expected.Properties, isEnabled);
      std::erase_if(got.Properties, isEnabled);
    }
    Require(got == expected, "only the tagged enabled jobs change, and only to disabled");
  }

  auto again = idlewarden::jobs::TakeOver(taken.NewText, kTag);
  Require(again.SwitchedOff.empty() && again.NewText.empty(), "a second takeover changes nothing");
  return 0;
}

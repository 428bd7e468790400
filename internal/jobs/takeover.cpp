#include "internal/jobs/takeover.hpp"

#include "internal/jobs/scan.hpp"

namespace idlewarden::jobs {

namespace {

// The old text, byte for byte, except that in each given section every
// "enabled" line reads "enabled 0" (indentation and line break kept), and a
// section without one gets "\tenabled 0" right after its header line.
std::string switchOff(std::string_view text, const std::vector<const ScannedSection*>& sections) {
  std::string out;
  out.reserve(text.size() + 16 * sections.size());
  size_t copied = 0;
  auto copyUpTo = [&](size_t offset) {
    out.append(text.substr(copied, offset - copied));
    copied = offset;
  };
  for (const ScannedSection* s : sections) {
    if (s->enabledLines.empty()) {
      std::string_view lineBreak = text.substr(s->headerBreak.begin, s->headerBreak.end - s->headerBreak.begin);
      copyUpTo(s->headerBreak.end);
      if (!lineBreak.ends_with('\n')) out += '\n';
      out += "\tenabled 0";
      out += lineBreak.starts_with('\r') ? "\r\n" : "\n";
      continue;
    }
    for (const TextSpan& line : s->enabledLines) {
      copyUpTo(line.begin);
      out += "enabled 0";
      copied = line.end;
    }
  }
  copyUpTo(text.size());
  return out;
}

}  // namespace

std::expected<Takeover, base::Error> TakeOver(std::string_view text, std::string_view tag) {
  auto sections = scanJobsCfg(text);
  if (!sections) return std::unexpected(sections.error());
  Takeover t;
  std::vector<const ScannedSection*> toSwitchOff;
  for (ScannedSection& s : *sections) {
    if (!s.job.HasIdleWardenTag(tag)) continue;
    if (s.job.Enabled) {
      t.SwitchedOff.push_back(s.job.ID);
      toSwitchOff.push_back(&s);
    }
    t.Managed.push_back(std::move(s.job));
  }
  if (!toSwitchOff.empty()) t.NewText = switchOff(text, toSwitchOff);
  return t;
}

}  // namespace idlewarden::jobs

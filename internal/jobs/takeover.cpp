#include "internal/jobs/takeover.hpp"

#include "internal/jobs/properties.hpp"
#include "internal/jobs/scan.hpp"

namespace idlewarden::jobs {

namespace {

// A change of the text: the bytes [at.begin, at.end) become `with`.
struct Edit {
  TextSpan at;
  std::string_view with;
};

// Every "enabled 0" line of a section given back reads "enabled 1", so that
// whichever counts says so; since the section counts as switched off, it
// has at least one. A line whose value the hypervisor drops stays as it is.
void addGiveBack(const ScannedSection& section, std::vector<Edit>& edits) {
  for (const PropertyLine& p : section.properties) {
    if (p.key == "enabled" && p.value == "0") edits.push_back({p.fromKey, "enabled 1"});
  }
}

// Just the fields that decide whether the policy is asked, so that the full
// record is built only for the jobs it is asked about.
Job takeoverProbe(const ScannedSection& section) {
  Job probe;
  CountedLines counted;
  for (const PropertyLine& p : section.properties) {
    if (p.key != "comment" && p.key != "enabled") continue;
    if (counted.Counts(p.key, p.value)) setTypedField(probe, p.key, p.value);
  }
  return probe;
}

// Ends like the header line; a last header without a line feed gets one.
std::string_view addedEnabledLine(std::string_view headerBreak) {
  bool crlf = headerBreak.starts_with('\r');
  if (headerBreak.ends_with('\n')) return crlf ? "\tenabled 0\r\n" : "\tenabled 0\n";
  return crlf ? "\n\tenabled 0\r\n" : "\n\tenabled 0\n";
}

// The section's "enabled" line reads "enabled 0", indentation and line
// break kept (a job with flaws is never switched off, so it has at most one,
// and a valid one); a section without one gets "\tenabled 0" right after its
// header line, in the header's line-break style.
void addSwitchOff(std::string_view text, const ScannedSection& section, std::vector<Edit>& edits) {
  bool hadEnabledLine = false;
  for (const PropertyLine& p : section.properties) {
    if (p.key != "enabled") continue;
    edits.push_back({p.fromKey, "enabled 0"});
    hadEnabledLine = true;
  }
  if (hadEnabledLine) return;
  const TextSpan& h = section.headerBreak;
  edits.push_back({{h.end, h.end}, addedEnabledLine(text.substr(h.begin, h.end - h.begin))});
}

// The text with the edits, which are in text order, and every other byte kept.
std::string applyEdits(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  out.reserve(text.size() + 16 * edits.size());
  size_t copied = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(copied, e.at.begin - copied));
    out.append(e.with);
    copied = e.at.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Wish TakeEveryTaggedJob(const Job& job, bool tagged) {
  return tagged && job.Enabled && job.Flaws.empty() ? Wish::SwitchOff : Wish::Leave;
}

Takeover TakeOver(std::string_view text, std::string_view tag, const Policy& policy) {
  Takeover t;
  std::vector<Edit> edits;
  for (const ScannedSection& s : scanJobsCfg(text)) {
    Job probe = takeoverProbe(s);
    const bool tagged = probe.HasIdleWardenTag(tag);
    // An untagged job the hypervisor runs is none of the service's business.
    if (!tagged && probe.Enabled) continue;
    Job job = buildJob(s);
    const Wish wish = policy(job, tagged);
    if (probe.Enabled && wish == Wish::SwitchOff && job.Flaws.empty()) {
      t.SwitchedOff.emplace_back(s.id);
      addSwitchOff(text, s, edits);
    } else if (!probe.Enabled && wish == Wish::GiveBack) {
      t.GivenBack.emplace_back(s.id);
      addGiveBack(s, edits);
    }
    if (tagged) t.Managed.push_back(std::move(job));
  }
  if (!edits.empty()) t.NewText = applyEdits(text, edits);
  return t;
}

}  // namespace idlewarden::jobs

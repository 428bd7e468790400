/*
 * Releases tagged vzdump jobs by editing the jobs.cfg text in place rather than rebuilding it.
 * ReleaseTagged scans the sections, keeps those matching jobID, and builds each one's Job to test
 * it for the tag. releaseEdits then gives the section's edits: each enabled line becomes "enabled
 * 1", and the counting comment line is either rewritten without the tag or removed. All edits are
 * sorted by position and spliced into a copy of the original, leaving every other byte as it was.
 */
#include "internal/jobs/release.hpp"

#include <algorithm>
#include <tuple>

#include "internal/base/text.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/jobs/properties.hpp"
#include "internal/jobs/scan.hpp"

namespace idlewarden::jobs {

namespace {

// Replaces the bytes of `at` with `with`; an empty `with` deletes them.
struct Edit {
  TextSpan at;
  std::string with;
};

// The whole line around `span`, its line break included.
TextSpan wholeLine(std::string_view text, TextSpan span) {
  // Searches back from the byte before the span, so a span starting right after a line break keeps
  // its own line; in "a\nb c\n" a span {2, 3} gives {2, 6}.
  size_t begin = text.rfind('\n', span.begin == 0 ? 0 : span.begin - 1);
  begin = (begin == std::string_view::npos || span.begin == 0) ? 0 : begin + 1;
  size_t end = text.find('\n', span.end);
  end = end == std::string_view::npos ? text.size() : end + 1;
  return {begin, end};
}

// The position and length of the first occurrence of the tag, full or
// without its "#", as HasIdleWardenTag finds it; length 0 when none.
std::pair<size_t, size_t> findTag(std::string_view comment, std::string_view tag) {
  // The full tag is tried before the bare one, so "#idle" in a comment is found whole rather than
  // leaving its "#" behind; an empty tag finds nothing.
  const std::string lower = base::ToLower(comment);
  const std::string wanted = base::ToLower(base::TrimSpace(tag));
  std::string_view bare = wanted;
  if (bare.starts_with('#')) bare.remove_prefix(1);
  for (std::string_view needle : {std::string_view(wanted), bare}) {
    if (needle.empty()) continue;
    if (size_t at = lower.find(needle); at != std::string::npos) return {at, needle.size()};
  }
  return {0, 0};
}

// The section's edits: every "enabled" line, and the comment line that
// counts, whose edit the caller completes once the new comment is known.
std::vector<Edit> releaseEdits(const ScannedSection& s, ReleasedJob& released) {
  std::vector<Edit> edits;
  CountedLines counted;
  for (const PropertyLine& p : s.properties) {
    // Every line goes through Counts so repeats are judged in file order. Only the counting
    // enabled line sets WasEnabled, but every enabled line is rewritten.
    const bool counts = counted.Counts(p.key, p.value);
    if (p.key == "enabled") {
      if (counts) released.WasEnabled = parseBool(p.value).value_or(true);
      edits.push_back({p.fromKey, "enabled 1"});
    } else if (p.key == "comment" && counts) {
      released.Comment = p.value;
      edits.push_back({p.fromKey, ""});
    }
  }
  return edits;
}

}  // namespace

std::string WithoutTag(std::string_view comment, std::string_view tag) {
  std::string out(comment);
  // Searches again after each removal, so every occurrence goes. With tag "#idle", "nightly #idle
  // run" first becomes "nightly  run", then the doubled blank is dropped to give "nightly run".
  for (auto [at, length] = findTag(out, tag); length > 0; std::tie(at, length) = findTag(out, tag)) {
    out.erase(at, length);
    const bool blankBefore = at > 0 && out[at - 1] == ' ';
    const bool blankAfter = at < out.size() && out[at] == ' ';
    if (blankBefore && (blankAfter || at == out.size())) {
      out.erase(at - 1, 1);
    } else if (at == 0 && blankAfter) {
      out.erase(0, 1);
    }
  }
  return std::string(base::TrimSpace(out));
}

Release ReleaseTagged(std::string_view text, std::string_view tag, std::string_view jobID) {
  Release r;
  std::vector<Edit> edits;
  for (const ScannedSection& s : scanJobsCfg(text)) {
    // An empty jobID selects every section; NamedFound records that at least one section passed
    // this filter, tagged or not.
    if (!jobID.empty() && s.id != jobID) continue;
    r.NamedFound = true;
    Job probe = buildJob(s);
    if (!probe.HasIdleWardenTag(tag)) continue;
    ReleasedJob released{std::string(s.id)};
    // Stays true when no enabled line counts, the same default setTypedField gives enabled.
    released.WasEnabled = true;
    std::vector<Edit> section = releaseEdits(s, released);
    released.NewComment = WithoutTag(released.Comment, tag);
    for (Edit& e : section) {
      // At this point only the comment edit has an empty replacement.
      if (!e.with.empty()) continue;
      if (released.NewComment.empty()) {
        // With nothing left of the comment, its whole line and line break are deleted rather than
        // leaving a bare comment key.
        e.at = wholeLine(text, e.at);
      } else {
        e.with = "comment " + released.NewComment;
      }
    }
    edits.insert(edits.end(), section.begin(), section.end());
    r.Jobs.push_back(std::move(released));
  }
  // With no released job, NewText stays empty.
  if (r.Jobs.empty()) return r;
  // Edits are applied front to back, copying the untouched text between them, which relies on
  // their spans not overlapping.
  std::ranges::sort(edits, {}, [](const Edit& e) { return e.at.begin; });
  size_t copied = 0;
  for (const Edit& e : edits) {
    r.NewText.append(text.substr(copied, e.at.begin - copied));
    r.NewText.append(e.with);
    copied = e.at.end;
  }
  r.NewText.append(text.substr(copied));
  return r;
}

}  // namespace idlewarden::jobs

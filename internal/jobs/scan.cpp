#include "internal/jobs/scan.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "internal/jobs/properties.hpp"

namespace idlewarden::jobs {

namespace {

struct Line {
  std::string_view text;  // without its line feed; a carriage return stays
  size_t begin;           // of the text
  TextSpan lineBreak;     // "\r\n", "\n", a last lone "\r", or empty at the end
};

// Cuts lines one by one at line feeds.
class LineCutter {
 public:
  explicit LineCutter(std::string_view data) : data(data) {}

  bool Done() const { return pos >= data.size(); }
  Line Next() {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    size_t next = end < data.size() ? end + 1 : end;
    size_t breakBegin = (end > pos && data[end - 1] == '\r') ? end - 1 : end;
    Line line{data.substr(pos, end - pos), pos, {breakBegin, next}};
    pos = next;
    return line;
  }

 private:
  std::string_view data;
  size_t pos = 0;
};

// White space as the hypervisor's regular expressions know it (\s).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t findSpace(std::string_view s) {
  auto found = std::ranges::find_if(s, isSpace);
  return found == s.end() ? std::string_view::npos : static_cast<size_t>(found - s.begin());
}

// Nothing at all between two line feeds; the hypervisor's reader also stops
// at a line of just "0", which its language takes for false.
bool isEmpty(std::string_view line) { return line.empty() || line == "0"; }

bool isComment(std::string_view line) { return trimLeft(line).starts_with('#'); }

struct Header {
  std::string_view type;
  std::string_view id;
};

// The line as ^(\S+):\s*(\S+)\s*$ reads it: the type runs up to the colon
// before the ID, which is the last colon with something after it when no
// white space separates them.
std::optional<Header> parseHeader(std::string_view line) {
  if (line.empty() || isSpace(line.front())) return std::nullopt;
  std::string_view t = trimRight(line);
  size_t space = findSpace(t);
  if (space == std::string_view::npos) {
    if (t.size() < 3) return std::nullopt;
    size_t colon = t.rfind(':', t.size() - 2);
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return Header{t.substr(0, colon), t.substr(colon + 1)};
  }
  std::string_view typePart = t.substr(0, space);
  std::string_view id = trimLeft(t.substr(space));
  if (findSpace(id) != std::string_view::npos) return std::nullopt;
  if (typePart.size() < 2 || !typePart.ends_with(':')) return std::nullopt;
  return Header{typePart.substr(0, typePart.size() - 1), id};
}

// A line of the open section that begins with white space and has
// something else: `^\s+(\S+)(\s+(.*\S))?\s*$`.
std::optional<PropertyLine> parseProperty(const Line& line) {
  if (line.text.empty() || !isSpace(line.text.front())) return std::nullopt;
  std::string_view rest = trimLeft(line.text);
  if (rest.empty()) return std::nullopt;
  std::string_view key = rest.substr(0, findSpace(rest));
  std::string_view value = trimRight(trimLeft(rest.substr(key.size())));
  const size_t keyBegin = line.begin + static_cast<size_t>(key.data() - line.text.data());
  const size_t end = value.empty() ? keyBegin + key.size()
                                   : line.begin + static_cast<size_t>(value.data() + value.size() - line.text.data());
  return PropertyLine{key, value, {keyBegin, end}};
}

// Of sections that share an ID, the hypervisor keeps the last.
void keepLastOfEachID(std::vector<ScannedSection>& sections) {
  std::unordered_set<std::string_view> later;
  std::vector<ScannedSection> kept;
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    if (later.insert(it->id).second) kept.push_back(std::move(*it));
  }
  std::ranges::reverse(kept);
  sections = std::move(kept);
}

}  // namespace

std::vector<ScannedSection> scanJobsCfg(std::string_view data) {
  enum class Open { None, Vzdump, Other };
  std::vector<ScannedSection> sections;
  Open open = Open::None;
  for (LineCutter cutter(data); !cutter.Done();) {
    const Line line = cutter.Next();
    if (isComment(line.text)) continue;
    if (open == Open::None) {
      auto header = parseHeader(line.text);
      if (!header) continue;
      if (header->type != "vzdump") {
        open = Open::Other;
        continue;
      }
      open = Open::Vzdump;
      sections.push_back({header->id, line.lineBreak, {}, {}});
      continue;
    }
    if (isEmpty(line.text)) {
      open = Open::None;
      continue;
    }
    if (open == Open::Other) continue;
    ScannedSection& section = sections.back();
    if (auto property = parseProperty(line)) {
      section.properties.push_back(*property);
    } else if (std::string_view stray = trimRight(line.text); !trimLeft(stray).empty()) {
      section.strayLines.push_back(stray);
    }
  }
  keepLastOfEachID(sections);
  return sections;
}

namespace {

// Why the hypervisor would refuse the job that the lines that count make.
void addRefusals(Job& job) {
  if (job.Schedule.empty()) job.Flaws.push_back({FlawKind::NoSchedule});
  const bool listed = !job.VMIDs.empty();
  const bool pool = !job.Pool.empty();
  if (!listed && !job.All && !pool && job.Exclude.empty()) job.Flaws.push_back({FlawKind::NoSelection});
  if (listed && job.All) job.Flaws.push_back({FlawKind::VMIDsWithAll});
  if (listed && pool) job.Flaws.push_back({FlawKind::VMIDsWithPool});
  if (job.ID.size() > kMaxJobIDLength) job.Flaws.push_back({FlawKind::LongID, "", job.ID});
}

}  // namespace

Job buildJob(const ScannedSection& section) {
  Job job;
  job.ID = section.id;
  for (std::string_view stray : section.strayLines) job.Flaws.push_back({FlawKind::StrayLine, "", std::string(stray)});
  CountedLines counted;
  for (const PropertyLine& p : section.properties) {
    switch (counted.Judge(p.key, p.value)) {
      case LineVerdict::Counts:
        applyProperty(job, p.key, p.value);
        break;
      case LineVerdict::UnknownKey:
        job.Flaws.push_back({FlawKind::UnknownKey, std::string(p.key), std::string(p.value)});
        break;
      case LineVerdict::BadValue:
        job.Flaws.push_back({FlawKind::BadValue, std::string(p.key), std::string(p.value)});
        break;
      case LineVerdict::Repeated:
        job.Flaws.push_back({FlawKind::RepeatedKey, std::string(p.key), std::string(p.value)});
        break;
    }
  }
  addRefusals(job);
  return job;
}

}  // namespace idlewarden::jobs

#include "internal/jobs/scan.hpp"

#include <optional>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/jobs/properties.hpp"

namespace idlewarden::jobs {

namespace {

struct Line {
  std::string_view text;  // without its line feed and a carriage return before it
  TextSpan lineBreak;
};

// Cuts lines one by one; a carriage return before the line feed, or at the
// very end of the text, belongs to the line break.
class LineCutter {
 public:
  explicit LineCutter(std::string_view data) : data(data) {}

  bool Done() const { return pos >= data.size(); }
  Line Next() {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    size_t next = end < data.size() ? end + 1 : end;
    size_t textEnd = (end > pos && data[end - 1] == '\r') ? end - 1 : end;
    Line line{data.substr(pos, textEnd - pos), {textEnd, next}};
    pos = next;
    return line;
  }

 private:
  std::string_view data;
  size_t pos = 0;
};

enum class LineKind { Comment, Empty, Header, Property };

// Only blanks and tabs indent; any other first character, white space of
// another kind included, starts a header line.
LineKind classify(std::string_view text, std::string_view trimmed) {
  bool indented = text.starts_with(' ') || text.starts_with('\t');
  if (trimmed.starts_with('#') && (indented || text.starts_with('#'))) return LineKind::Comment;
  // Ending a section early only hides lines that come after the ones that
  // count, so a line of odd white space is taken for empty.
  if (trimmed.empty()) return LineKind::Empty;
  return indented ? LineKind::Property : LineKind::Header;
}

// The ID when the header names type "vzdump" (lower case only).
std::optional<std::string_view> vzdumpSectionID(std::string_view trimmed) {
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (base::TrimSpace(trimmed.substr(0, colon)) != "vzdump") return std::nullopt;
  return base::TrimSpace(trimmed.substr(colon + 1));
}

}  // namespace

void scanJobsCfg(std::string_view data, const SectionHandler& handle) {
  std::optional<ScannedSection> current;
  std::vector<PropertyLine> properties;  // the current section's, reused
  auto finishSection = [&] {
    if (!current) return;
    current->properties = properties;
    handle(*current);
    current.reset();
    properties.clear();
  };

  for (LineCutter cutter(data); !cutter.Done();) {
    Line line = cutter.Next();
    std::string_view trimmed = base::TrimSpace(line.text);
    switch (classify(line.text, trimmed)) {
      case LineKind::Comment:
        break;
      case LineKind::Empty:
        finishSection();
        break;
      case LineKind::Header:
        finishSection();
        if (auto id = vzdumpSectionID(trimmed)) current = ScannedSection{*id, line.lineBreak, {}};
        break;
      case LineKind::Property: {
        if (!current) break;
        // Key and value part at the first blank or tab, as the hypervisor
        // reads them.
        size_t space = trimmed.find_first_of(" \t");
        std::string_view key = base::TrimSpace(trimmed.substr(0, space));
        std::string_view value = space == std::string_view::npos ? "" : base::TrimSpace(trimmed.substr(space + 1));
        size_t keyBegin = static_cast<size_t>(trimmed.data() - data.data());
        properties.push_back({key, value, {keyBegin, line.lineBreak.begin}});
        break;
      }
    }
  }
  finishSection();
}

Job buildJob(const ScannedSection& section) {
  Job job;
  job.ID = section.id;
  CountedLines counted;
  for (const PropertyLine& p : section.properties) {
    if (counted.Counts(p.key, p.value)) applyProperty(job, p.key, p.value);
  }
  return job;
}

}  // namespace idlewarden::jobs

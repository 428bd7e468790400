#include "internal/jobs/scan.hpp"

#include <optional>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/jobs/properties.hpp"

namespace idlewarden::jobs {

namespace {

constexpr size_t kMaxLineLength = 65535;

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
  size_t NextLength() const {
    size_t nl = data.find('\n', pos);
    return (nl == std::string_view::npos ? data.size() : nl) - pos;
  }
  Line Next() {
    size_t end = pos + NextLength();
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

bool isHeaderLine(std::string_view line) { return line.front() != ' ' && line.front() != '\t'; }

// The ID when the header names type "vzdump" (lower case only).
std::optional<std::string_view> vzdumpSectionID(std::string_view trimmed) {
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (base::TrimSpace(trimmed.substr(0, colon)) != "vzdump") return std::nullopt;
  return base::TrimSpace(trimmed.substr(colon + 1));
}

base::Error lineTooLong(int64_t linesRead) {
  base::Error cause("Zeile laenger als 65535 Bytes");
  return base::Wrapf(cause, "fehler beim Lesen der jobs.cfg (Zeile {}): {}", linesRead, cause);
}

}  // namespace

std::expected<void, base::Error> scanJobsCfg(std::string_view data, const SectionHandler& handle) {
  std::optional<ScannedSection> current;
  std::vector<PropertyLine> properties;  // the current section's, reused
  auto finishSection = [&] {
    if (!current) return;
    current->properties = properties;
    handle(*current);
    current.reset();
    properties.clear();
  };

  int64_t linesRead = 0;
  for (LineCutter cutter(data); !cutter.Done(); ++linesRead) {
    if (cutter.NextLength() > kMaxLineLength) return std::unexpected(lineTooLong(linesRead));
    Line line = cutter.Next();
    std::string_view trimmed = base::TrimSpace(line.text);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    if (isHeaderLine(line.text)) {
      finishSection();
      if (auto id = vzdumpSectionID(trimmed)) current = ScannedSection{*id, line.lineBreak, {}};
      continue;
    }
    if (!current) continue;

    size_t space = trimmed.find(' ');
    std::string_view key = base::TrimSpace(trimmed.substr(0, space));
    std::string_view value = space == std::string_view::npos ? "" : base::TrimSpace(trimmed.substr(space + 1));
    size_t keyBegin = static_cast<size_t>(trimmed.data() - data.data());
    properties.push_back({key, value, {keyBegin, line.lineBreak.begin}});
  }
  finishSection();
  return {};
}

Job buildJob(const ScannedSection& section) {
  Job job;
  job.ID = section.id;
  for (const PropertyLine& p : section.properties) applyProperty(job, p.key, p.value);
  return job;
}

}  // namespace idlewarden::jobs

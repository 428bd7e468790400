#include "internal/jobs/scan.hpp"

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

// Starts a section when the header names type "vzdump" (lower case only).
bool startsVzdumpSection(std::string_view trimmed, std::string& id) {
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  if (base::TrimSpace(trimmed.substr(0, colon)) != "vzdump") return false;
  id = base::TrimSpace(trimmed.substr(colon + 1));
  return true;
}

}  // namespace

std::expected<std::vector<ScannedSection>, base::Error> scanJobsCfg(std::string_view data) {
  std::vector<ScannedSection> sections;
  bool collecting = false;
  int64_t linesRead = 0;
  for (LineCutter cutter(data); !cutter.Done(); ++linesRead) {
    if (cutter.NextLength() > kMaxLineLength) {
      base::Error cause("Zeile laenger als 65535 Bytes");
      return std::unexpected(base::Wrapf(cause, "fehler beim Lesen der jobs.cfg (Zeile {}): {}", linesRead, cause));
    }
    Line line = cutter.Next();
    std::string_view trimmed = base::TrimSpace(line.text);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    if (isHeaderLine(line.text)) {
      std::string id;
      collecting = startsVzdumpSection(trimmed, id);
      if (collecting) {
        ScannedSection& s = sections.emplace_back();
        s.job.ID = std::move(id);
        s.headerBreak = line.lineBreak;
      }
      continue;
    }
    if (!collecting) continue;

    size_t space = trimmed.find(' ');
    std::string_view key = base::TrimSpace(trimmed.substr(0, space));
    std::string_view value = space == std::string_view::npos ? "" : base::TrimSpace(trimmed.substr(space + 1));
    ScannedSection& s = sections.back();
    applyProperty(s.job, key, value);
    if (key == "enabled") {
      size_t keyBegin = static_cast<size_t>(trimmed.data() - data.data());
      s.enabledLines.push_back({keyBegin, line.lineBreak.begin});
    }
  }
  return sections;
}

}  // namespace idlewarden::jobs

// The job-file reader proper, shared by ParseJobsCfg and the takeover: it
// cuts the text into lines, classifies them and reads each vzdump section
// into a Job, and it remembers where the lines that a takeover edits lie,
// so that a rewrite can change them and keep every other byte.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// Byte offsets [begin, end) into the scanned text.
struct TextSpan {
  size_t begin;
  size_t end;
};

struct ScannedSection {
  Job job;
  // The header line's line break: "\n", "\r\n", or "" (or a lone "\r") when
  // the header is the last line and has no line feed.
  TextSpan headerBreak;
  // Every "enabled" property line, from its key's first byte to the end of
  // the line before its line break; what precedes is its indentation.
  std::vector<TextSpan> enabledLines;
};

// The vzdump sections in file order; fails only on a line longer than
// 65,535 bytes before its line feed.
std::expected<std::vector<ScannedSection>, base::Error> scanJobsCfg(std::string_view data);

}  // namespace idlewarden::jobs

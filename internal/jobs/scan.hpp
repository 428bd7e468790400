// The job-file reader proper, shared by ParseJobsCfg and the takeover: it
// cuts the text into lines, classifies them as the hypervisor does and hands
// each vzdump section, with its property lines split into key and value, to
// a handler. It also tells where the lines that a takeover edits lie, so
// that a rewrite can change them and keep every other byte. The handler
// decides what to build, which lets the takeover skip the full record of a
// job it does not manage.
//
// A section is a header line `<type>: <id>` (a line that does not begin
// with a blank or a tab) and the property lines (those that do) after it,
// up to the first empty line, the next header or the end of the text. A
// line of nothing but white space counts as empty. A line that begins with
// "#", or with a blank or a tab and has "#" as its first character other
// than white space, is a comment: skipped anywhere, it ends nothing.
// Property lines after a section's empty line belong to no section. Lines
// may be of any length.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// Byte offsets [begin, end) into the scanned text.
struct TextSpan {
  size_t begin;
  size_t end;
};

struct PropertyLine {
  std::string_view key;    // split and trimmed
  std::string_view value;  // split and trimmed, possibly empty
  // From the key's first byte to the end of the line before its line break;
  // what precedes it on the line is its indentation.
  TextSpan fromKey;
};

struct ScannedSection {
  std::string_view id;
  // The header line's line break: "\n", "\r\n", or "" (or a lone "\r") when
  // the header is the last line and has no line feed.
  TextSpan headerBreak;
  // Every property line of the section, those that do not count included.
  // Valid only while the handler runs; the texts point into the data.
  std::span<const PropertyLine> properties;
};

using SectionHandler = std::function<void(const ScannedSection&)>;

// Calls `handle` for each vzdump section in file order, once its last line
// is read.
void scanJobsCfg(std::string_view data, const SectionHandler& handle);

// The record of a section, built from the property lines that count.
Job buildJob(const ScannedSection& section);

}  // namespace idlewarden::jobs

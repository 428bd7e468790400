// The job-file reader proper, shared by ParseJobsCfg and the takeover: it
// cuts the text into lines, classifies them and hands each vzdump section,
// with its property lines split into key and value, to a handler. It also
// tells where the lines that a takeover edits lie, so that a rewrite can
// change them and keep every other byte. The handler decides what to build,
// which lets the takeover skip the full record of a job it does not manage.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.hpp"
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
  // Valid only while the handler runs; the texts point into the data.
  std::span<const PropertyLine> properties;
};

using SectionHandler = std::function<void(const ScannedSection&)>;

// Calls `handle` for each vzdump section in file order, once its last line
// is read. Fails only on a line longer than 65,535 bytes before its line
// feed; sections before that line have been handed out by then.
std::expected<void, base::Error> scanJobsCfg(std::string_view data, const SectionHandler& handle);

// The record of a section, every property line applied in order.
Job buildJob(const ScannedSection& section);

}  // namespace idlewarden::jobs

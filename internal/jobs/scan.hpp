// The job-file reader proper, shared by ParseJobsCfg, the takeover and the
// release: it cuts the text into lines and sections as the hypervisor's
// reader does, and tells where the lines that a rewrite edits lie, so that
// it can change them and keep every other byte.
//
// The hypervisor cuts the text at each line feed; a carriage return stays
// in the line. A line whose first character other than white space is "#"
// is a comment, skipped anywhere; it ends nothing. White space is the
// blank, \t, \n, \v, \f and \r.
//
// Where no section is open, a header line `<type>:<id>` (the whole line
// matching ^(\S+):\s*(\S+)\s*$) opens one; any other line is ignored. An
// open section ends at the first empty line, one with nothing at all
// before its line feed (or just "0"), or at the end of the text. Inside it
// a line that begins with white space and has something else is a property
// line: key up to the first white space, value from the next non-blank to
// the last non-blank; every other line (one of only white space, a lone
// "\r" of a CRLF file's empty line, a header line) is ignored, and the
// property lines after it still belong to the section. Lines may be of any
// length. Only sections of type "vzdump" (in lower case) are handed on; of
// those that share an ID, only the last, which is the one the hypervisor
// counts.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// Byte offsets [begin, end) into the scanned text.
struct TextSpan {
  size_t begin;
  size_t end;
};

struct PropertyLine {
  std::string_view key;
  std::string_view value;  // possibly empty
  // From the key's first byte to the value's last (the key's, without a
  // value); what precedes it on the line is its indentation, what follows
  // it trailing white space and the line break.
  TextSpan fromKey;
};

struct ScannedSection {
  std::string_view id;
  // The header line's line break: "\n", "\r\n", or "" (or a lone "\r") when
  // the header is the last line and has no line feed.
  TextSpan headerBreak;
  // Every property line of the section, those that do not count included.
  // The texts point into the data.
  std::vector<PropertyLine> properties;
  // The lines of the section that are neither property lines nor of only
  // white space, without their trailing white space.
  std::vector<std::string_view> strayLines;
};

// The vzdump sections that the hypervisor counts, in file order.
std::vector<ScannedSection> scanJobsCfg(std::string_view data);

// The record of a section: the property lines that count, and its flaws.
Job buildJob(const ScannedSection& section);

}  // namespace idlewarden::jobs

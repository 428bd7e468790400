// Whether a configuration text is well-formed YAML, judged by libyaml, the
// reference parser. yaml-cpp, which decodes the file, is more lenient: it
// lets an unterminated quoted scalar swallow the lines after it and reads
// only the first of several documents. A text that passes here is one
// document (or none), so that yaml-cpp sees what libyaml saw.
#pragma once

#include <expected>
#include <string_view>

#include "internal/base/error.hpp"

namespace idlewarden::config {

// The error names the place (line and column, from 1) and libyaml's reason.
std::expected<void, base::Error> checkYamlSyntax(std::string_view text);

}  // namespace idlewarden::config

// Decoding of the YAML configuration text onto a Config: the keys that stand
// in the file replace the record's values one by one; every other field
// keeps what it had. The text must be one well-formed YAML document
// (checkYamlSyntax); yaml-cpp's exceptions end here.
#pragma once

#include <expected>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace idlewarden::config {

// The error explains what is wrong with the text (reader message, repeated
// key, unusable value); the caller names the file.
std::expected<void, base::Error> decodeYaml(std::string_view text, Config& cfg);

}  // namespace idlewarden::config

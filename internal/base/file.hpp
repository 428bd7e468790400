// Reading whole files. The error's text is the system's explanation
// (strerror), so that callers can put their own message with the path in
// front of it; its SystemCode() is the errno value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace idlewarden::base {

// Reads a regular file. Anything else at the path (a directory, a FIFO, a
// device) fails at once instead of blocking or reading forever.
std::expected<std::string, Error> ReadFile(const std::string& path);

// Replaces the file at `path` with `text` in one rename: a temporary file
// beside it (never followed if it is a link) is written and flushed, renamed
// over `path`, and the directory flushed. A failed step leaves the old file
// as it was. The new file has mode 0644 (the umask applies).
std::expected<void, Error> ReplaceFile(const std::string& path, std::string_view text);

// The system's explanation of an errno value, as an Error.
Error SystemError(int errnum);

}  // namespace idlewarden::base

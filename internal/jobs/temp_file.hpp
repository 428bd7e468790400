// The durable steps of replacing a file: writing the new content beside it
// and making the rename last.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace idlewarden::jobs {

// Creates `path` with mode 0640 (the umask applies) or empties it, writes
// `text` whole and flushes it to disk. A symbolic link at `path` is not
// followed: the open fails instead, so a planted link cannot redirect the
// write. The error names the path and the system's explanation.
std::expected<void, base::Error> writeTempFile(const std::string& path, std::string_view text);

// Flushes the directory's entries, so that a rename in it survives a crash.
// Best effort: not every file system can sync a directory.
void syncDirectory(const std::string& dir);

}  // namespace idlewarden::jobs

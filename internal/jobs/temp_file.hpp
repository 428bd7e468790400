// The durable steps of replacing the job file: writing the new content into
// a temporary file of this process beside it, clearing away temporary files
// that killed writers left, and making the rename last.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace idlewarden::jobs {

// The temporary file of this process in `dir` ("" for the working
// directory, else ending in "/"): ".jobs.cfg.tmp.<pid>", whatever the job
// file is called.
std::string tempFilePath(const std::string& dir);

// Creates `path` as a new file with mode 0640 (the umask applies), writes
// `text` whole and flushes it to disk. Anything already at `path` (a file,
// a hard link, a symbolic link, even a dangling one) makes it fail with
// "File exists" instead of being written through, so clear the name first.
// A file it created is removed again when a later step fails. The error
// names the path and explains the failure as clusterFsError does.
std::expected<void, base::Error> writeTempFile(const std::string& path, std::string_view text);

// Removes every ".jobs.cfg.tmp.*" entry in `dir` (as tempFilePath's) that
// is not a directory. Only safe while no other writer can be at work there,
// that is while the job file's lock is held. Best effort.
void removeTempFiles(const std::string& dir);

// Flushes the directory's entries, so that a rename in it survives a crash.
// Best effort: not every file system can sync a directory.
void syncDirectory(const std::string& dir);

}  // namespace idlewarden::jobs

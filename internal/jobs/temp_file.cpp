#include "internal/jobs/temp_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/jobs/cluster_fs.hpp"

namespace idlewarden::jobs {

namespace {

constexpr std::string_view kTempPrefix = ".jobs.cfg.tmp.";

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

base::Error fileError(const std::string& path, int errnum) {
  base::Error cause = clusterFsError(errnum);
  return base::Wrapf(cause, "{}: {}", path, cause);
}

}  // namespace

std::string tempFilePath(const std::string& dir) {
  return fmt::format("{}{}{}", dir, kTempPrefix, ::getpid());
}

std::expected<void, base::Error> writeTempFile(const std::string& path, std::string_view text) {
  // O_EXCL refuses any existing name, a symbolic link included, so nothing
  // planted there is opened; O_NOFOLLOW says the same for the reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(fileError(path, errno));
  int err = writeAll(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Linux frees the descriptor even when close is interrupted.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    // A half-written copy would only take space on every node.
    ::unlink(path.c_str());
    return std::unexpected(fileError(path, err));
  }
  return {};
}

void removeTempFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator entries(dir.empty() ? "." : dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& p = entries->path();
    if (!p.filename().string().starts_with(kTempPrefix)) continue;
    // unlink, not remove: a directory of that name is nobody's temporary
    // file and stays.
    ::unlink(p.c_str());
  }
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace idlewarden::jobs

/*
 * Appends one line per simulator run, the role and its joined arguments, to the call log, opening
 * and closing the file on every call.
 */
#include "tools/pvesim/call_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

std::expected<void, std::string> AppendCall(const std::string& path, std::string_view role,
                                            const std::vector<std::string>& args) {
  std::string line = args.empty() ? fmt::format("{}\n", role) : fmt::format("{} {}\n", role, Join(args));
  // O_APPEND places every write at the current end, even while other processes append to the same
  // log.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot open call log {}: {}", path, std::strerror(errno)));
  ssize_t written = write(fd, line.data(), line.size());
  // errno is saved first because close may overwrite it.
  int err = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    return std::unexpected(fmt::format("cannot write call log {}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace idlewarden::pvesim

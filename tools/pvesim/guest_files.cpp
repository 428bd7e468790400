/*
 * Builds lists of file changes from guest state and carries them out under a root directory.
 * WriteOf, MoveOf and RemovalOf fill FileChange values; ConfigPath and FirewallPath give paths
 * relative to the root. GuestFileWrites combines them with ConfigOf and FirewallOf.
 * ApplyFileChanges maps each path onto the disk, turning "nodes/@local/" into the local node, and
 * dispatches to write, move or remove. Each helper reports failure as an error string holding the
 * system's reason.
 */
#include "tools/pvesim/guest_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/pvesim/guest_config.hpp"

namespace idlewarden::pvesim {

namespace {

using Done = std::expected<void, std::string>;

// Only a leading "nodes/@local/" is rewritten: with root "/r" and node "n1",
// "nodes/@local/lxc/126.conf" becomes "/r/nodes/n1/lxc/126.conf".
std::string onDisk(const std::string& root, std::string path, const std::string& localNode) {
  const std::string local = "nodes/@local/";
  if (path.starts_with(local)) path = "nodes/" + localNode + "/" + path.substr(local.size());
  return root + "/" + path;
}

// Reads errno when it is called, so it must come right after the call that failed.
Done failed(const std::string& what, const std::string& path) {
  return std::unexpected(fmt::format("cannot {} {}: {}", what, path, std::strerror(errno)));
}

Done makeParent(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot make the directory of {}: {}", path, ec.message()));
  return {};
}

// Sets both the access and the modification time to `at` whole seconds; a relative path resolves
// against the working directory.
Done setTime(const std::string& path, int64_t at) {
  const timespec times[2] = {{.tv_sec = at, .tv_nsec = 0}, {.tv_sec = at, .tv_nsec = 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return failed("set the time of", path);
  return {};
}

Done write(const std::string& path, const std::string& text, int64_t at) {
  if (auto made = makeParent(path); !made) return made;
  // The process id in the name keeps two processes that write the same path from sharing one
  // temporary file.
  std::string temp = fmt::format("{}.tmp.{}", path, getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is checked after close, so errors in flushing buffered text are caught too.
    if (!out) {
      std::remove(temp.c_str());
      return failed("write", temp);
    }
  }
  // The time is set on the temporary file before the rename, so the final file never appears with
  // the wrong time. Any failure removes the temporary file.
  Done timed = setTime(temp, at);
  if (timed && std::rename(temp.c_str(), path.c_str()) != 0) timed = failed("replace", path);
  if (!timed) std::remove(temp.c_str());
  return timed;
}

Done move(const std::string& from, const std::string& to, const std::string& text, int64_t at) {
  // A missing source is not an error: the destination is written from Text instead.
  if (access(from.c_str(), F_OK) != 0) return write(to, text, at);
  if (auto made = makeParent(to); !made) return made;
  if (std::rename(from.c_str(), to.c_str()) != 0) return failed("move", from);
  return setTime(to, at);
}

// A file that is already gone counts as removed.
Done remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove", path);
  return {};
}

}  // namespace

FileChange WriteOf(std::string path, std::string text, int64_t at) {
  FileChange change;
  change.Path = std::move(path);
  change.Text = std::move(text);
  change.At = at;
  return change;
}

FileChange MoveOf(std::string from, std::string to, std::string text, int64_t at) {
  FileChange change = WriteOf(std::move(to), std::move(text), at);
  change.What = FileChange::Kind::Move;
  change.From = std::move(from);
  return change;
}

FileChange RemovalOf(std::string path) {
  FileChange change;
  change.What = FileChange::Kind::Remove;
  change.Path = std::move(path);
  return change;
}

// Any type other than "lxc" maps to "qemu-server": ("@local", "qemu", 120) gives
// "nodes/@local/qemu-server/120.conf".
std::string ConfigPath(std::string_view node, std::string_view type, int64_t vmid) {
  return fmt::format("nodes/{}/{}/{}.conf", node, type == "lxc" ? "lxc" : "qemu-server", vmid);
}

std::string FirewallPath(int64_t vmid) { return fmt::format("firewall/{}.fw", vmid); }

std::string ConfigOf(const Json& guest) {
  // A present "config" wins even when it is empty. Missing fields fall back to 0 and empty
  // strings, which DefaultConfig treats as a nameless VM.
  if (guest.contains("config")) return guest["config"].get<std::string>();
  return DefaultConfig(guest.value("vmid", int64_t{0}), guest.value("type", ""), guest.value("name", ""));
}

std::string FirewallOf(const Json& guest) { return guest.value("firewall", ""); }

FileChanges GuestFileWrites(const Json& guest, int64_t at) {
  int64_t vmid = guest.value("vmid", int64_t{0});
  // The configuration goes under the guest's "node", or "@local" when none is given. The firewall
  // path carries no node.
  FileChanges changes = {WriteOf(ConfigPath(guest.value("node", "@local"), guest.value("type", ""), vmid),
                                 ConfigOf(guest), at)};
  std::string firewall = FirewallOf(guest);
  // A guest with an empty firewall text gets no ".fw" write.
  if (!firewall.empty()) {
    changes.push_back(WriteOf(FirewallPath(vmid), firewall, at));
  }
  return changes;
}

std::expected<void, std::string> ApplyFileChanges(const FileChanges& changes, const std::string& root,
                                                  const std::string& localNode) {
  // Changes already applied stay in place when a later one fails.
  for (const FileChange& c : changes) {
    std::string path = onDisk(root, c.Path, localNode);
    Done done;
    switch (c.What) {
      case FileChange::Kind::Write: done = write(path, c.Text, c.At); break;
      case FileChange::Kind::Move: done = move(onDisk(root, c.From, localNode), path, c.Text, c.At); break;
      case FileChange::Kind::Remove: done = remove(path); break;
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace idlewarden::pvesim

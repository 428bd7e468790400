/*
 * Answers simulated pvesh queries from a State. RunPvesh hands the words to answer, which requires
 * "get", applies the state's fail prefixes and the json output format, splits the path and
 * dispatches to clusterQuery or nodeQuery. Those match the remaining path parts and the allowed
 * options to a builder, here or in the resource and task code. Every builder yields an Answer: a
 * JSON value printed on standard output with status 0, or a message printed on standard error with
 * status 2. A command line that no branch takes is reported as unsupported, with the whole line
 * quoted.
 */
#include "tools/pvesim/pvesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "tools/pvesim/options.hpp"
#include "tools/pvesim/resources.hpp"
#include "tools/pvesim/task_list.hpp"
#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

using Words = std::span<const std::string>;
using Parts = std::span<const std::string_view>;

// Declared ahead so that RunPvesh can sit above the helpers it uses.
Answer answer(Words args, const State& state);
std::optional<Answer> clusterQuery(Parts parts, const Options& options, const State& state);
std::optional<Answer> nodeQuery(Parts parts, const Options& options, const State& state);
Answer storageContent(const State& state, const std::string& storage, std::optional<int64_t> vmid);
Answer extractConfig(const State& state, const std::string& volid);

}  // namespace

// A failed Answer becomes status 2 with its message on standard error. A value is printed as
// compact JSON on one line with status 0.
int RunPvesh(const std::vector<std::string>& args, const State& state) {
  Answer result = answer(args, state);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 2;
  }
  fmt::print("{}\n", result->dump());
  return 0;
}

namespace {

// Empty segments are dropped. Tracing "/nodes/pve2/tasks": the leading slash is skipped, then
// "nodes" and "pve2" are pushed, and "tasks" ends the loop; "a//b/" gives {"a", "b"}. The views
// point into `path`, which must outlive the result.
std::vector<std::string_view> pathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string unsupported(Words args) { return fmt::format("pvesim cannot answer: pvesh {}", Join(args)); }

// Every query is "get <path> [--<option> <value>]..." with "--output-format json".
Answer answer(Words args, const State& state) {
  // The size test comes first, so an empty or one-word line never reads past args.
  if (args.size() < 2 || args[0] != "get") return std::unexpected(unsupported(args));
  const std::string& path = args[1];
  // Fail prefixes are compared with the raw path before options are parsed. A matching prefix
  // therefore fails the query even when its options would be rejected, and a prefix of a path also
  // covers everything below it.
  for (const std::string& prefix : state.Fail) {
    if (path.starts_with(prefix)) return std::unexpected(fmt::format("simulated failure of '{}'", path));
  }
  auto options = Options::Parse(args.subspan(2));
  // A parse error and a missing or different output format all collapse into the same unsupported
  // message.
  if (!options || options->Text("output-format") != "json") return std::unexpected(unsupported(args));
  std::vector<std::string_view> parts = pathParts(path);
  std::optional<Answer> result;
  // At least two parts are required, so clusterQuery sees one or more parts and nodeQuery can read
  // parts[0] as the node.
  if (parts.size() >= 2 && parts[0] == "cluster") result = clusterQuery(Parts(parts).subspan(1), *options, state);
  if (parts.size() >= 2 && parts[0] == "nodes") result = nodeQuery(Parts(parts).subspan(1), *options, state);
  if (!result) return std::unexpected(unsupported(args));
  return *result;
}

// Only "/cluster/resources" with a type of vm or node is answered. A missing or other type returns
// nullopt, which answer turns into unsupported.
std::optional<Answer> clusterQuery(Parts parts, const Options& options, const State& state) {
  if (parts.size() != 1 || parts[0] != "resources" || !options.OnlyFrom({"type", "output-format"})) {
    return std::nullopt;
  }
  std::optional<std::string> type = options.Text("type");
  if (type == "vm") return ClusterGuests(state);
  if (type == "node") return ClusterNodes(state);
  return std::nullopt;
}

// A query below /nodes/<node>, or none when it is none of those answered.
std::optional<Answer> nodeQuery(Parts parts, const Options& options, const State& state) {
  const std::string node(parts[0]);
  const Node* known = state.FindNode(node);
  if (known == nullptr) {
    return std::unexpected(fmt::format(
        "hostname lookup '{}' failed - failed to get address info for: {}: Name or service not known",
        node, node));
  }
  if (!known->Online) return std::unexpected(fmt::format("node '{}' is offline: no route to host", node));
  // output-format is always allowed, because answer has already required it.
  auto only = [&](std::initializer_list<std::string> names) {
    std::set<std::string> allowed(names);
    allowed.insert("output-format");
    return options.OnlyFrom(allowed);
  };
  // A vmid that does not parse as an integer, such as "abc", falls through to nullopt and so to
  // unsupported.
  if (parts.size() == 5 && (parts[1] == "qemu" || parts[1] == "lxc") && parts[3] == "status" &&
      parts[4] == "current" && only({})) {
    if (std::optional<int64_t> vmid = ParseInt(parts[2])) return GuestStatus(state, node, parts[1], *vmid);
  }
  // --content must be exactly "backup". Without it the query is unsupported.
  if (parts.size() == 4 && parts[1] == "storage" && parts[3] == "content" && only({"content", "vmid"}) &&
      options.Text("content") == "backup") {
    // A present but non-integer --vmid is reported as Number's error, not as unsupported.
    auto vmid = options.Number("vmid");
    if (!vmid) return std::unexpected(vmid.error());
    return storageContent(state, std::string(parts[2]), *vmid);
  }
  if (parts.size() == 2 && parts[1] == "tasks" &&
      only({"limit", "start", "vmid", "typefilter", "since", "until", "source", "errors", "statusfilter",
            "userfilter"})) {
    return ListTasks(state, node, options);
  }
  if (parts.size() == 4 && parts[1] == "tasks" && parts[3] == "log" && only({"start", "limit"})) {
    return TaskLog(state, node, std::string(parts[2]), options);
  }
  // A missing --volume falls through to unsupported.
  if (parts.size() == 3 && parts[1] == "vzdump" && parts[2] == "extractconfig" && only({"volume"})) {
    if (std::optional<std::string> volume = options.Text("volume")) return extractConfig(state, *volume);
  }
  return std::nullopt;
}

// Without a vmid the storage's list is returned as stored in the state. With one, a backup that
// has no vmid member compares as 0.
Answer storageContent(const State& state, const std::string& storage, std::optional<int64_t> vmid) {
  auto it = state.Storages.find(storage);
  if (it == state.Storages.end()) return std::unexpected(fmt::format("storage '{}' does not exist", storage));
  if (!vmid) return it->second;
  Json list = Json::array();
  for (const Json& backup : it->second) {
    if (backup.value("vmid", int64_t{0}) == *vmid) list.push_back(backup);
  }
  return list;
}

// The checks run in this order: the volid must parse, its storage must exist, the storage must
// list the exact volid, and a configuration must be stored for it. "local:backup/x" names storage
// "local"; "no-storage" has no colon and ":x" has an empty storage, so both fail to parse.
Answer extractConfig(const State& state, const std::string& volid) {
  size_t colon = volid.find(':');
  if (colon == std::string::npos || colon == 0) {
    return std::unexpected(fmt::format("unable to parse volume ID '{}'", volid));
  }
  const std::string storage = volid.substr(0, colon);
  auto it = state.Storages.find(storage);
  if (it == state.Storages.end()) return std::unexpected(fmt::format("storage '{}' does not exist", storage));
  bool listed = std::ranges::any_of(it->second, [&](const Json& b) { return b["volid"] == volid; });
  if (!listed) return std::unexpected(fmt::format("volume '{}' does not exist", volid));
  auto stored = state.StoredConfigs.find(volid);
  if (stored == state.StoredConfigs.end()) {
    return std::unexpected(fmt::format("unable to extract configuration from backup '{}'", volid));
  }
  // The configuration becomes a JSON string, so its newlines print escaped as \n.
  return Json(stored->second);
}

}  // namespace

}  // namespace idlewarden::pvesim

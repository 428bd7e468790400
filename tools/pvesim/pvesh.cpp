#include "tools/pvesim/pvesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

using Answer = std::expected<Json, std::string>;
using Words = std::span<const std::string>;

constexpr int64_t kGiB = int64_t{1} << 30;

Answer answer(Words args, const State& state);
std::optional<Answer> nodeQuery(std::span<const std::string_view> parts, Words options, const State& state);
Json clusterResources(const State& state);
Answer guestStatus(const State& state, const std::string& node, std::string_view type, int64_t vmid);
Answer storageContent(const State& state, const std::string& storage);
Json nodeTasks(const State& state, const std::string& node, int64_t since);

}  // namespace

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

template <typename Range>
bool wordsAre(const Range& words, std::initializer_list<std::string_view> expected) {
  return std::ranges::equal(words, expected);
}

std::string unsupported(Words args) { return fmt::format("pvesim cannot answer: pvesh {}", Join(args)); }

// Every query is "get <path> [options] --output-format json".
Answer answer(Words args, const State& state) {
  if (args.size() < 2 || args[0] != "get") return std::unexpected(unsupported(args));
  const std::string& path = args[1];
  for (const std::string& prefix : state.Fail) {
    if (path.starts_with(prefix)) return std::unexpected(fmt::format("simulated failure of '{}'", path));
  }
  Words options = args.subspan(2);
  if (options.size() < 2 || !wordsAre(options.last(2), {"--output-format", "json"})) {
    return std::unexpected(unsupported(args));
  }
  options = options.first(options.size() - 2);
  std::vector<std::string_view> parts = pathParts(path);
  if (wordsAre(parts, {"cluster", "resources"}) && wordsAre(options, {"--type", "vm"})) {
    return clusterResources(state);
  }
  if (parts.size() >= 2 && parts[0] == "nodes") {
    if (auto result = nodeQuery(std::span(parts).subspan(1), options, state)) return *result;
  }
  return std::unexpected(unsupported(args));
}

// A query below /nodes/<node>, or none when it is none of those answered.
std::optional<Answer> nodeQuery(std::span<const std::string_view> parts, Words options, const State& state) {
  const std::string node(parts[0]);
  if (!state.HasNode(node)) {
    return std::unexpected(fmt::format(
        "hostname lookup '{}' failed - failed to get address info for: {}: Name or service not known",
        node, node));
  }
  if (parts.size() == 5 && (parts[1] == "qemu" || parts[1] == "lxc") && parts[3] == "status" &&
      parts[4] == "current" && options.empty()) {
    if (std::optional<int64_t> vmid = ParseInt(parts[2])) return guestStatus(state, node, parts[1], *vmid);
  }
  if (parts.size() == 4 && parts[1] == "storage" && parts[3] == "content" &&
      wordsAre(options, {"--content", "backup"})) {
    return storageContent(state, std::string(parts[2]));
  }
  if (parts.size() == 2 && parts[1] == "tasks" && options.size() == 2 && options[0] == "--since") {
    if (std::optional<int64_t> since = ParseInt(options[1])) return nodeTasks(state, node, *since);
  }
  return std::nullopt;
}

int64_t maxMemory(const Guest& guest) { return guest.Type == "lxc" ? kGiB / 2 : 4 * kGiB; }

Json clusterResources(const State& state) {
  Json list = Json::array();
  for (const Guest& guest : state.Guests) {
    bool running = guest.Status == "running";
    list.push_back({
        {"id", fmt::format("{}/{}", guest.Type, guest.VMID)},
        {"vmid", guest.VMID},
        {"name", guest.Name},
        {"type", guest.Type},
        {"status", guest.Status},
        {"uptime", guest.Uptime},
        {"node", guest.Node},
        {"maxcpu", 2},
        {"cpu", running ? 0.0213 : 0.0},
        {"maxmem", maxMemory(guest)},
        {"mem", running ? maxMemory(guest) / 3 : 0},
        {"maxdisk", 32 * kGiB},
        {"disk", 0},
        {"template", 0},
    });
  }
  return list;
}

Answer guestStatus(const State& state, const std::string& node, std::string_view type, int64_t vmid) {
  const Guest* guest = state.FindGuest(vmid);
  if (guest == nullptr || guest->Node != node || guest->Type != type) {
    return std::unexpected(fmt::format("Configuration file 'nodes/{}/{}/{}.conf' does not exist", node,
                                       type == "qemu" ? "qemu-server" : "lxc", vmid));
  }
  bool running = guest->Status == "running";
  Json status = {
      {"vmid", guest->VMID},
      {"name", guest->Name},
      {"status", guest->Status},
      {"uptime", guest->Uptime},
      {"cpus", 2},
      {"cpu", running ? 0.0213 : 0.0},
      {"maxmem", maxMemory(*guest)},
      {"mem", running ? maxMemory(*guest) / 3 : 0},
      {"ha", {{"managed", 0}}},
  };
  if (type == "qemu") {
    status["qmpstatus"] = guest->Status;
  } else {
    status["type"] = "lxc";
  }
  return status;
}

Answer storageContent(const State& state, const std::string& storage) {
  auto it = state.Storages.find(storage);
  if (it == state.Storages.end()) return std::unexpected(fmt::format("storage '{}' does not exist", storage));
  return it->second;
}

// Newest first, as the real task list comes.
Json nodeTasks(const State& state, const std::string& node, int64_t since) {
  std::vector<Json> tasks;
  for (const Json& task : state.Tasks) {
    if (task["node"] == node && task["starttime"].get<int64_t>() >= since) tasks.push_back(task);
  }
  std::ranges::stable_sort(tasks, std::ranges::greater(),
                           [](const Json& task) { return task["starttime"].get<int64_t>(); });
  return Json(tasks);
}

}  // namespace

}  // namespace idlewarden::pvesim

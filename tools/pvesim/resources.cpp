/*
 * Builds the JSON answers for the cluster's guest and node listings and for one guest's current
 * status, all from a loaded State. Usage figures are not measured. They are fixed numbers chosen
 * by the guest's type and by whether it runs, and a guest runs whenever its status is anything but
 * "stopped".
 */
#include "tools/pvesim/resources.hpp"

#include <fmt/format.h>

namespace idlewarden::pvesim {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// An lxc guest gets half a GiB (536870912) and any other type 4 GiB. A running guest's "mem" is a
// third of that by integer division, e.g. 4294967296 / 3 = 1431655765.
int64_t maxMemory(const Guest& guest) { return guest.Type == "lxc" ? kGiB / 2 : 4 * kGiB; }

bool onOnlineNode(const State& state, const Guest& guest) {
  const Node* node = state.FindNode(guest.Node);
  // A guest whose node is absent from the state's node list counts as online and is listed in
  // full. Only a known node marked offline cuts it down to the "unknown" entry.
  return node == nullptr || node->Online;
}

}  // namespace

Json ClusterGuests(const State& state) {
  Json list = Json::array();
  for (const Guest& guest : state.Guests) {
    std::string id = fmt::format("{}/{}", guest.Type, guest.VMID);
    if (!onOnlineNode(state, guest)) {
      list.push_back(
          {{"id", id}, {"node", guest.Node}, {"type", guest.Type}, {"vmid", guest.VMID}, {"status", "unknown"}});
      continue;
    }
    bool running = guest.Status != "stopped";
    Json entry = {
        {"id", id},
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
        {"template", guest.Template},
    };
    // update replaces same-named keys, so "pool", "lock" and "tags" from the state are added here
    // or override what was built above.
    entry.update(guest.Listed);
    list.push_back(std::move(entry));
  }
  return list;
}

Json ClusterNodes(const State& state) {
  Json list = Json::array();
  for (const Node& node : state.Nodes) {
    list.push_back({{"id", "node/" + node.Name},
                    {"node", node.Name},
                    {"type", "node"},
                    {"status", node.Online ? "online" : "offline"}});
  }
  return list;
}

Answer GuestStatus(const State& state, const std::string& node, std::string_view type, int64_t vmid) {
  const Guest* guest = state.FindGuest(vmid);
  // A guest found under another node or another type answers the same missing-configuration error
  // as an unknown VMID. "qemu" maps to the qemu-server directory and any other type to lxc.
  if (guest == nullptr || guest->Node != node || guest->Type != type) {
    return std::unexpected(fmt::format("Configuration file 'nodes/{}/{}/{}.conf' does not exist", node,
                                       type == "qemu" ? "qemu-server" : "lxc", vmid));
  }
  bool running = guest->Status != "stopped";
  Json status = {
      {"vmid", guest->VMID},
      {"name", guest->Name},
      {"status", running ? "running" : "stopped"},
      {"uptime", guest->Uptime},
      {"cpus", 2},
      {"cpu", running ? 0.0213 : 0.0},
      {"maxmem", maxMemory(*guest)},
      {"mem", running ? maxMemory(*guest) / 3 : 0},
      {"ha", {{"managed", 0}}},
  };
  // "qmpstatus" keeps the raw status such as "paused", while "status" above is collapsed to
  // running or stopped.
  if (type == "qemu") {
    status["qmpstatus"] = guest->Status;
  } else {
    status["type"] = "lxc";
  }
  return status;
}

}  // namespace idlewarden::pvesim

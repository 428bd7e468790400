// The cluster's guests and nodes, as pvesh answers them:
//
//   get /cluster/resources --type vm      one entry per guest
//   get /cluster/resources --type node    one entry per node
//   get /nodes/<node>/<qemu|lxc>/<vmid>/status/current
//
// A guest lists "id" ("qemu/100"), "vmid", "name", "type", "status",
// "uptime", "node", "template" (0/1), a few usage counters, and "pool",
// "lock" and "tags" when set. A guest of an offline node shows only "id",
// "node", "type", "vmid" and "status" "unknown". A node lists "id"
// ("node/<name>"), "node", "type" "node" and "status" "online" or
// "offline". A guest's status is found only on its own node and under its
// own type; "status" is "running" for any VM state but "stopped", and
// "qmpstatus" tells the VM's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/pvesim/json.hpp"
#include "tools/pvesim/state.hpp"

namespace idlewarden::pvesim {

Json ClusterGuests(const State& state);
Json ClusterNodes(const State& state);
Answer GuestStatus(const State& state, const std::string& node, std::string_view type, int64_t vmid);

}  // namespace idlewarden::pvesim

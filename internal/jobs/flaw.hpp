// Why a vzdump job stays with the hypervisor: a line of its section that the
// hypervisor drops while it reads the file, or a reason for which it would
// refuse the job at its start. Such a job is run as the hypervisor reads it
// only by the hypervisor itself, so the service never switches it off and
// never runs it. A flaw is a value with a kind; its German words are made
// by Describe alone.
#pragma once

#include <string>

namespace idlewarden::jobs {

enum class FlawKind {
  // Read from the file (ParseJobsCfg):
  UnknownKey,   // Key, Value: a key the job does not have (keys are case-sensitive)
  BadValue,     // Key, Value: a value that fails the key's check
  RepeatedKey,  // Key, Value: a second line of a key that is no list; the first counts
  StrayLine,    // Value: a line under the section's header that is no property line,
                // such as a header line; the property lines below it count for this job
  NoSchedule,   // no schedule: the hypervisor does not read the section as a job
  NoSelection,  // neither vmid, all 1, exclude nor pool
  VMIDsWithAll,
  VMIDsWithPool,
  LongID,  // Value: the ID, longer than vzdump takes
  // Judged against the cluster's guests (the daemon):
  NoGuest,  // Value: the pool when the job selects one, else empty
};

struct Flaw {
  FlawKind Kind;
  std::string Key{};
  std::string Value{};

  bool operator==(const Flaw&) const = default;
};

// The longest job ID vzdump starts a job with.
inline constexpr size_t kMaxJobIDLength = 50;

// "unbekannte Eigenschaft 'VMID' (Wert '101') verwirft Proxmox", ...
std::string Describe(const Flaw& flaw);

}  // namespace idlewarden::jobs

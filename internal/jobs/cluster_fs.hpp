// The explanation of a failed write to the cluster file system under
// /etc/pve, where the job file and its lock live. A node that has lost
// quorum has its writes refused (EACCES from the cluster file system, EROFS
// where it is mounted read-only), and the system's own words for that do
// not say why; every step that writes there (making a directory,
// the temporary file, the rename) explains its failure through this.
#pragma once

#include "internal/base/error.hpp"

namespace idlewarden::jobs {

// The system's explanation of `errnum` (base::SystemError); for EACCES and
// EROFS, an error wrapping it that adds what it means on a node.
base::Error clusterFsError(int errnum);

}  // namespace idlewarden::jobs

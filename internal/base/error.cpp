/*
 * Builds the two special errors and walks the cause chain for their marks; each query stops at the
 * first error in the chain that carries one.
 */
#include "internal/base/error.hpp"

#include <cerrno>

namespace idlewarden::base {

Error Error::Canceled() {
  Error e("context canceled");
  e.canceled = true;
  return e;
}

Error Error::System(int errnum, std::string text) {
  Error e(std::move(text));
  e.systemCode = errnum;
  return e;
}

int Error::SystemCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->systemCode != 0) return e->systemCode;
  }
  return 0;
}

// Only the first system error in the chain is compared with ENOENT.
bool Error::IsNotFound() const { return SystemCode() == ENOENT; }

bool Error::IsCanceled() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->canceled) return true;
  }
  return false;
}

}  // namespace idlewarden::base

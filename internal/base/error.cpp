#include "internal/base/error.hpp"

namespace idlewarden::base {

Error Error::Canceled() {
  Error e("context canceled");
  e.canceled = true;
  return e;
}

bool Error::IsCanceled() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->canceled) return true;
  }
  return false;
}

}  // namespace idlewarden::base

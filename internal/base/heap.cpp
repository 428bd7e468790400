/*
 * Tunes glibc's malloc so freed heap memory stays mapped between passes.
 */
#include "internal/base/heap.hpp"

#include <malloc.h>

namespace idlewarden::base {

void KeepHeapForNextPass() { mallopt(M_TOP_PAD, 16 << 20); }

}  // namespace idlewarden::base

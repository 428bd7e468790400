// The service's heap policy. Every pass of the service builds and drops about
// the same amount of memory (the job file, its records, the answers of
// pvesh); returning that memory to the kernel after each pass and faulting
// it in again, page by page, at the next one costs more than the parsing.
#pragma once

namespace idlewarden::base {

// Keeps up to 16 MiB of freed memory at the top of the heap for the next
// pass. Call once at start-up, before the work begins.
void KeepHeapForNextPass();

}  // namespace idlewarden::base

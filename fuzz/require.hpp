// What a fuzz target demands of the code beyond "no crash": a property that
// fails aborts, so that libFuzzer saves the input and the replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace idlewarden::fuzz {

inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

}  // namespace idlewarden::fuzz

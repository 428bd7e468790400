// Runs the benchmarks with the heap policy that the service itself uses.
#include <benchmark/benchmark.h>

#include "internal/base/heap.hpp"

int main(int argc, char** argv) {
  idlewarden::base::KeepHeapForNextPass();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Parse-plus-takeover of a large job file, the work of one pass minus the
// disk: 10,000 vzdump sections among sync sections and comments, half of
// them tagged and still enabled.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/jobs/takeover.hpp"

namespace {

std::string generateJobFile(int sections) {
  std::string text = "# jobs of a large cluster\n\n";
  for (int i = 0; i < sections; ++i) {
    if (i % 10 == 0) {
      text += "sync: pull-" + std::to_string(i) + "\n\tschedule hourly\n\tenabled 1\n\tremote r1\n\n";
    }
    text += "vzdump: backup-" + std::to_string(i) + "\n";
    text += "\t# nightly run\n";
    text += "\tschedule 21:00\n\tstorage pbs\n\tmode snapshot\n";
    text += "\tvmid " + std::to_string(100 + i) + "," + std::to_string(10100 + i) + "\n";
    text += "\tbwlimit 50000\n\tprune-backups keep-daily=7,keep-weekly=4\n";
    if (i % 3 != 0) text += "\tenabled 1\n";
    text += i % 2 == 0 ? "\tcomment Nacht #idle-warden\n" : "\tcomment von Hand\n";
    text += "\trepeat-missed 0\n\n";
  }
  return text;
}

void BM_ParseAndTakeOver(benchmark::State& state) {
  const std::string text = generateJobFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = idlewarden::jobs::TakeOver(text, "#idle-warden");
    if (t.NewText.empty()) state.SkipWithError("takeover found nothing to do");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndTakeOver)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

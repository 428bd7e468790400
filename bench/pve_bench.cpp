// A large storage listing: 100,000 backups of 1,000 guests (about 15 MB of
// JSON) decoded as ListStorageBackups does, then the newest backup picked for
// every guest. Goal: under 150 ms for both together.
//
// Answers full of numbers beyond a double in members nobody reads, from
// 64 KB to 4 MB: the time per byte must stay the same (BigO near N).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <string_view>

#include "internal/pve/decode.hpp"
#include "internal/pve/storage.hpp"

namespace {

using namespace idlewarden;

constexpr int kItems = 100000;
constexpr int kGuests = 1000;
constexpr int64_t kFirstVMID = 100;

// Every other item has its vmid and ctime in the answer; the rest (ctime 0
// or none, no vmid) name both only in a vzdump file name, which the decoding
// has to read.
std::string storageListing() {
  std::string json = "[";
  for (int i = 0; i < kItems; ++i) {
    int64_t vmid = kFirstVMID + i % kGuests;
    int day = 1 + (i / kGuests) % 28;
    int hour = (i / kGuests / 28) % 24;
    std::string volid = fmt::format("local:backup/vzdump-qemu-{}-2024_05_{:02d}-{:02d}_30_00.vma.zst",
                                    vmid, day, hour);
    if (i > 0) json += ",\n";
    if (i % 2 == 0) {
      json += fmt::format(
          R"({{"volid":"{}","vmid":{},"ctime":{},"size":{},"format":"vma.zst","content":"backup"}})",
          volid, vmid, 1714530000 + i, 1073741824 + i);
    } else {
      std::string_view ctime = i % 4 == 1 ? R"("ctime":0,)" : "";
      json += fmt::format(
          R"({{"volid":"{}",{}"size":{},"format":"vma.zst","content":"backup","notes":"nightly"}})",
          volid, ctime, 1073741824 + i);
    }
  }
  return json + "]";
}

void useBerlinTime() {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
}

void BM_DecodeListing(benchmark::State& state) {
  useBerlinTime();
  const std::string json = storageListing();
  for (auto _ : state) {
    auto items = pve::DecodeStorageBackups(json);
    if (!items || items->size() != kItems) state.SkipWithError("listing did not decode");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeListing)->Unit(benchmark::kMillisecond);

void BM_PickNewestForEveryGuest(benchmark::State& state) {
  useBerlinTime();
  auto items = pve::DecodeStorageBackups(storageListing());
  if (!items) return state.SkipWithError("listing did not decode");
  for (auto _ : state) {
    const pve::GuestIndex index(*items);
    for (int64_t vmid = kFirstVMID; vmid < kFirstVMID + kGuests; ++vmid) {
      benchmark::DoNotOptimize(pve::GetLatestBackup(*items, index, vmid));
    }
  }
}
BENCHMARK(BM_PickNewestForEveryGuest)->Unit(benchmark::kMillisecond);

// The goal: one listing decoded and one pick per guest.
void BM_DecodeAndPick(benchmark::State& state) {
  useBerlinTime();
  const std::string json = storageListing();
  for (auto _ : state) {
    auto items = pve::DecodeStorageBackups(json);
    if (!items) return state.SkipWithError("listing did not decode");
    const pve::GuestIndex index(*items);
    for (int64_t vmid = kFirstVMID; vmid < kFirstVMID + kGuests; ++vmid) {
      pve::BackupItem* newest = pve::GetLatestBackup(*items, index, vmid);
      if (newest == nullptr || newest->CreatedAt.IsZero()) return state.SkipWithError("no backup");
      benchmark::DoNotOptimize(newest);
    }
  }
}
BENCHMARK(BM_DecodeAndPick)->Unit(benchmark::kMillisecond);

// One node's task history as pvesh lists it: 1,400 tasks with every member
// a real listing has. A check on a 32-node cluster decodes 32 of them; the
// goal for those 32 is well below 100 ms.
std::string taskHistory() {
  std::string json = "[";
  for (int i = 0; i < 1400; ++i) {
    const int start = 1714530000 - i * 600;
    json += fmt::format(
        R"({}{{"upid":"UPID:pve1:{:08X}:{:08X}:{:08X}:vncproxy:{}:root@pam:","node":"pve1","type":"vncproxy",)"
        R"("id":"{}","user":"root@pam","pid":{},"pstart":{},"starttime":{},"endtime":{},"status":"OK"}})",
        i > 0 ? "," : "", 4096 + i, 7 * (4096 + i), start, 100 + i % 1000, 100 + i % 1000, 4096 + i,
        7 * (4096 + i), start, start + 30);
  }
  return json + "]";
}

void BM_DecodeTaskHistory(benchmark::State& state) {
  const std::string json = taskHistory();
  for (auto _ : state) {
    auto tasks = pve::DecodeTasks(json);
    if (!tasks || tasks->size() != 1400) return state.SkipWithError("history did not decode");
    benchmark::DoNotOptimize(tasks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeTaskHistory)->Unit(benchmark::kMicrosecond);

// Elements whose skipped members hold numbers no double can hold.
std::string overflowingAnswer(size_t bytes) {
  const std::string huge(400, '9');
  std::string json = "[";
  for (int i = 0; json.size() < bytes; ++i) {
    if (i > 0) json += ",";
    json += fmt::format(R"({{"vmid":{},"maxmem":1e999,"disk":{},"cpu":-1E+400}})", 100 + i, huge);
  }
  return json + "]";
}

void BM_DecodeNumbersBeyondADouble(benchmark::State& state) {
  const std::string json = overflowingAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto guests = pve::DecodeClusterGuests(json);
    if (!guests || guests->empty()) return state.SkipWithError("answer did not decode");
    benchmark::DoNotOptimize(guests);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
  state.SetComplexityN(static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeNumbersBeyondADouble)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

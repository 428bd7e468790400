// Peak memory of one large storage listing: a fake pvesh prints about 50 MB
// of JSON (146,000 backups with the members a real listing has), and
// ListStorageBackups reads it. Prints the answer's size, the peak resident
// memory of the process before and after, and the records' count.
//   answer_memory [streamed|whole]
// "whole" collects the answer first and decodes the text, as the client did
// before it streamed; run each mode in a process of its own, since the peak
// is the process's. Goal for "streamed": a peak, records included, of at
// most 1.3 times the answer's size.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/heap.hpp"
#include "internal/base/process.hpp"
#include "internal/pve/client.hpp"
#include "internal/pve/decode.hpp"

namespace {

using namespace idlewarden;

constexpr int kItems = 146000;

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Written item by item, so that the listing is never in this process.
size_t writeListing(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return 0;
  std::fputs("[", out);
  for (int i = 0; i < kItems; ++i) {
    int vmid = 100 + i % 1000;
    std::string volid = fmt::format("local:backup/vzdump-qemu-{}-2024_05_{:02d}-{:02d}_30_00.vma.zst", vmid,
                                    1 + (i / 1000) % 28, (i / 28000) % 24);
    std::fputs(fmt::format(R"({}{{"content":"backup","ctime":{},"format":"vma.zst","notes":"nightly {}",)"
                           R"("protected":0,"size":{},"subtype":"qemu",)"
                           R"("verification":{{"state":"ok","upid":"UPID:pve1:{:08X}:{:08X}:6632{:04X}:verify:{}:root@pam:"}},)"
                           R"("vmid":{},"volid":"{}"}})",
                           i > 0 ? "," : "", 1714530000 + i, vmid, 1073741824 + i, i, i * 7, i % 65536,
                           volid, vmid, volid)
                   .c_str(),
               out);
  }
  std::fputs("]\n", out);
  long size = std::ftell(out);
  std::fclose(out);
  return static_cast<size_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "streamed";
  if (mode != "streamed" && mode != "whole") {
    std::fprintf(stderr, "usage: %s [streamed|whole]\n", argv[0]);
    return 2;
  }
  base::KeepHeapForNextPass();
  char dir[] = "/tmp/answer-memory-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string listing = std::string(dir) + "/listing.json";
  const std::string pvesh = std::string(dir) + "/pvesh";
  size_t size = writeListing(listing);
  FILE* script = std::fopen(pvesh.c_str(), "w");
  std::fprintf(script, "#!/bin/sh\nexec cat '%s'\n", listing.c_str());
  std::fclose(script);
  chmod(pvesh.c_str(), 0700);

  double before = peakMiB();
  size_t items = 0;
  if (mode == "streamed") {
    auto got = pve::NewCLIClient(pvesh).ListStorageBackups("pve1", "local");
    items = got ? got->size() : 0;
  } else {
    base::CaptureResult run = base::RunCapture({pvesh, {}});
    auto got = pve::DecodeStorageBackups(run.Output);
    items = got ? got->size() : 0;
  }
  double after = peakMiB();

  unlink(listing.c_str());
  unlink(pvesh.c_str());
  rmdir(dir);
  std::printf("%s: answer %.1f MiB, %zu records, peak RSS %.1f MiB before, %.1f MiB after (+%.1f MiB)\n",
              std::string(mode).c_str(), static_cast<double>(size) / (1 << 20), items, before, after,
              after - before);
  return items == kItems ? 0 : 1;
}

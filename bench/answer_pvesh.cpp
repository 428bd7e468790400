// An instant pvesh for bench/scale_bench.sh: every answer is a file made
// beforehand, so that a benchmark counts the service's own time and not a
// simulator's. The answer to "pvesh ARGS..." is the file
// $PVESH_ANSWERS/<key>.json, where <key> is the 64-bit FNV-1a hash, in
// sixteen lower-case hex digits, of the arguments joined by single spaces.
// An argument list without a file fails with exit status 1 and says so on
// standard error. With PVESH_CALLS set, each run appends the line
// "pvesh ARGS..." to that file (the call log that spawn_driver replays).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  if (const char* calls = std::getenv("PVESH_CALLS")) {
    std::string line = "pvesh " + joined + "\n";
    int fd = open(calls, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, line.data(), line.size())) {
      std::fprintf(stderr, "answer_pvesh: cannot write call log %s: %s\n", calls, std::strerror(errno));
      return 1;
    }
    close(fd);
  }
  const char* dir = std::getenv("PVESH_ANSWERS");
  if (dir == nullptr) {
    std::fprintf(stderr, "answer_pvesh: PVESH_ANSWERS is not set\n");
    return 1;
  }
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : joined) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx.json", static_cast<unsigned long long>(hash));
  const std::string path = dir + std::string(name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "answer_pvesh: no answer prepared for: pvesh %s\n", joined.c_str());
    return 1;
  }
  static char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "answer_pvesh: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    if (!writeAll(1, buffer, static_cast<size_t>(n))) return 1;
  }
  return 0;
}

#include "tools/pvesim/environment.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::expected<int64_t, std::string> now() {
  const char* fixed = std::getenv("PVESIM_NOW");
  if (fixed == nullptr || *fixed == '\0') return static_cast<int64_t>(std::time(nullptr));
  std::optional<int64_t> seconds = ParseInt(fixed);
  if (!seconds) return std::unexpected(fmt::format("PVESIM_NOW is not a number of seconds: '{}'", fixed));
  return *seconds;
}

}  // namespace

std::expected<Environment, std::string> ReadEnvironment() {
  auto seconds = now();
  if (!seconds) return std::unexpected(seconds.error());
  const char* etc = std::getenv("PVESIM_ETC");
  return Environment{.Now = *seconds, .LocalNode = LocalNodeName(), .EtcDir = etc == nullptr ? "" : etc};
}

std::string LocalNodeName() {
  std::ifstream file("/etc/nodename", std::ios::binary);
  if (file) {
    std::string name = trimmed(std::string(std::istreambuf_iterator<char>(file), {}));
    if (!name.empty()) return name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) == 0 && host[0] != '\0') return host;
  return "localhost";
}

}  // namespace idlewarden::pvesim

/*
 * Gathers what the simulator reads from the machine: the clock unless PVESIM_NOW fixes it, the
 * pve-manager release from PVESIM_PVE_MANAGER or its default, the node name, and PVESIM_ETC.
 * ReadEnvironment stops at the first variable that does not parse and returns its message.
 */
#include "tools/pvesim/environment.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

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
  // An unset and an empty PVESIM_NOW both mean the real clock.
  if (fixed == nullptr || *fixed == '\0') return static_cast<int64_t>(std::time(nullptr));
  std::optional<int64_t> seconds = ParseInt(fixed);
  if (!seconds) return std::unexpected(fmt::format("PVESIM_NOW is not a number of seconds: '{}'", fixed));
  return *seconds;
}

std::expected<std::array<int, 3>, std::string> pveManager() {
  const char* given = std::getenv("PVESIM_PVE_MANAGER");
  const std::string text = given == nullptr || *given == '\0' ? kCurrentPveManager : given;
  std::array<int, 3> release{};
  std::string_view rest = text;
  for (size_t i = 0; i < release.size(); ++i) {
    // The first two parts end at a dot, and the last takes whatever remains. So "8.2.4" gives 8,
    // 2, 4, while "8.2" fails: no dot follows the 2, find returns npos, and the check below
    // rejects it.
    const size_t dot = i + 1 < release.size() ? rest.find('.') : rest.size();
    std::optional<int64_t> number = ParseInt(rest.substr(0, dot));
    if (dot == std::string_view::npos || !number || *number < 0 || *number > 999) {
      return std::unexpected(fmt::format("PVESIM_PVE_MANAGER is not a release such as 8.2.4: '{}'", text));
    }
    release[i] = static_cast<int>(*number);
    // On the last part dot equals rest.size(), so min keeps remove_prefix from going past the end.
    rest.remove_prefix(std::min(dot + 1, rest.size()));
  }
  return release;
}

}  // namespace

std::expected<Environment, std::string> ReadEnvironment() {
  auto seconds = now();
  if (!seconds) return std::unexpected(seconds.error());
  auto release = pveManager();
  if (!release) return std::unexpected(release.error());
  const char* etc = std::getenv("PVESIM_ETC");
  return Environment{
      .Now = *seconds, .LocalNode = LocalNodeName(), .EtcDir = etc == nullptr ? "" : etc, .PveManager = *release};
}

std::string LocalNodeName() {
  std::ifstream file("/etc/nodename", std::ios::binary);
  if (file) {
    // The whole file is read, and only white space at both ends is trimmed.
    std::string name = trimmed(std::string(std::istreambuf_iterator<char>(file), {}));
    if (!name.empty()) return name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  // A failing gethostname or an empty result falls through to "localhost".
  if (gethostname(host, sizeof host) == 0 && host[0] != '\0') return host;
  return "localhost";
}

}  // namespace idlewarden::pvesim

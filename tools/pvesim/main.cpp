// pvesim stands in for the hypervisor's pvesh and vzdump during development,
// tests and the demo. It takes its role from the name it is called by (a
// link named pvesh or vzdump), or from its first argument; the role "event"
// changes the simulated cluster for scripts. See README.md.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/pvesim/call_log.hpp"
#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/event_cli.hpp"
#include "tools/pvesim/pvesh.hpp"
#include "tools/pvesim/state.hpp"
#include "tools/pvesim/vzdump.hpp"

namespace {

using namespace idlewarden::pvesim;

bool isRole(std::string_view name) { return name == "pvesh" || name == "vzdump" || name == "event"; }

// PVESIM_DELAY (seconds, decimal) models a real node, where starting pvesh
// costs about half a second. For benchmarks only.
std::expected<void, std::string> startupDelay() {
  const char* text = std::getenv("PVESIM_DELAY");
  if (text == nullptr || *text == '\0') return {};
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0)) return std::unexpected(fmt::format("PVESIM_DELAY is not a number of seconds: '{}'", text));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return {};
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int run(const std::string& role, const std::vector<std::string>& args) {
  if (role == "pvesh") {
    if (auto slept = startupDelay(); !slept) {
      fmt::print(stderr, "{}: {}\n", role, slept.error());
      return 2;
    }
  }
  if (const char* calls = std::getenv("PVESIM_CALLS"); calls != nullptr && *calls != '\0') {
    if (auto logged = AppendCall(calls, role, args); !logged) {
      fmt::print(stderr, "{}: {}\n", role, logged.error());
      return 2;
    }
  }
  auto env = ReadEnvironment();
  if (!env) {
    fmt::print(stderr, "{}: {}\n", role, env.error());
    return 2;
  }
  // vzdump's usage comes from its own schema; it reads nothing of the cluster.
  if (role == "vzdump" && args == std::vector<std::string>{"help"}) return VzdumpHelp(*env);
  const char* statePath = std::getenv("PVESIM_STATE");
  if (statePath == nullptr || *statePath == '\0') {
    fmt::print(stderr, "{}: PVESIM_STATE is not set; it names the simulated cluster's state file\n", role);
    return 2;
  }
  if (role == "event") return RunEvent(args, *env, statePath);
  auto state = LoadState(statePath, *env);
  if (!state) {
    fmt::print(stderr, "{}: {}\n", role, state.error());
    return 2;
  }
  return role == "pvesh" ? RunPvesh(args, *state) : RunVzdump(args, *state, *env, statePath);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string role = baseName(argc > 0 ? argv[0] : "");
  if (!isRole(role)) {
    if (args.empty() || !isRole(args.front())) {
      fmt::print(stderr, "usage: pvesim pvesh|vzdump|event ARGS... (or call it through a link named pvesh or vzdump)\n");
      return 2;
    }
    role = args.front();
    args.erase(args.begin());
  }
  return run(role, args);
}

#include "tools/pvesim/event_cli.hpp"

#include <fmt/format.h>

#include <optional>

#include "tools/pvesim/events.hpp"
#include "tools/pvesim/state.hpp"
#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

std::expected<void, std::string> apply(const std::vector<std::string>& args, Json& doc, int64_t now) {
  if (args.size() >= 3 && args.size() <= 4 && args[0] == "noise") {
    AddNoise(doc, args[1], args[2], args.size() == 4 ? args[3] : "", now);
    return {};
  }
  std::optional<Event> event = args.empty() ? std::nullopt : EventNamed(args[0]);
  size_t wanted = event == Event::Migrate ? 3 : 2;
  std::optional<int64_t> vmid = args.size() == wanted ? ParseInt(args[1]) : std::nullopt;
  if (!event || !vmid) return std::unexpected("usage: pvesim event <event> <vmid> [<target node>] | noise <node> <type> [<id>]");
  return ApplyEvent(doc, *event, *vmid, now, wanted == 3 ? args[2] : "");
}

}  // namespace

int RunEvent(const std::vector<std::string>& args, const Environment& env, const std::string& statePath) {
  auto doc = LoadDocument(statePath);
  std::expected<void, std::string> done = doc ? apply(args, *doc, env.Now) : std::unexpected(doc.error());
  if (done) done = SaveDocument(statePath, *doc);
  if (!done) {
    fmt::print(stderr, "event: {}\n", done.error());
    return 2;
  }
  return 0;
}

}  // namespace idlewarden::pvesim

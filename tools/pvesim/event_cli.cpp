/*
 * Runs one "event" command: it loads the state, applies the event or a noise task, saves the
 * state, then writes guest files when PVESIM_ETC is set. Each step runs only if the one before
 * succeeded, and the first error is printed and ends the run with status 2.
 */
#include "tools/pvesim/event_cli.hpp"

#include <fmt/format.h>

#include <optional>

#include "tools/pvesim/events.hpp"
#include "tools/pvesim/state.hpp"
#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

std::expected<FileChanges, std::string> apply(const std::vector<std::string>& args, Json& doc, int64_t now) {
  if (args.size() >= 3 && args.size() <= 4 && args[0] == "noise") {
    AddNoise(doc, args[1], args[2], args.size() == 4 ? args[3] : "", now);
    return FileChanges{};
  }
  std::optional<Event> event = args.empty() ? std::nullopt : EventNamed(args[0]);
  // wanted counts the event name, the VMID and the rule's extra words, so "migrate 101 node2"
  // needs 3. A wrong count, an unknown name or a VMID that does not parse all give the usage text.
  size_t wanted = event ? 2 + static_cast<size_t>(ArgumentWords(*event)) : 0;
  std::optional<int64_t> vmid = event && args.size() == wanted ? ParseInt(args[1]) : std::nullopt;
  if (!vmid) {
    return std::unexpected(
        "usage: pvesim event <event> <vmid> [<target node> | <option> <value> | <target vmid> | <name> | <storage>]"
        " | noise <node> <type> [<id>]");
  }
  // A set's option and value make one configuration line.
  std::string argument = wanted == 4 ? args[2] + ": " + args[3] : wanted == 3 ? args[2] : "";
  return ApplyEvent(doc, *event, *vmid, now, argument);
}

}  // namespace

int RunEvent(const std::vector<std::string>& args, const Environment& env, const std::string& statePath) {
  auto doc = LoadDocument(statePath);
  std::expected<FileChanges, std::string> changes = doc ? apply(args, *doc, env.Now) : std::unexpected(doc.error());
  std::expected<void, std::string> done = changes ? SaveDocument(statePath, *doc) : std::unexpected(changes.error());
  // Guest files are written only after the state was saved, so a failed save leaves them
  // untouched.
  if (done && !env.EtcDir.empty()) done = ApplyFileChanges(*changes, env.EtcDir, env.LocalNode);
  if (!done) {
    fmt::print(stderr, "event: {}\n", done.error());
    return 2;
  }
  return 0;
}

}  // namespace idlewarden::pvesim

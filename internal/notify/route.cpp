/*
 * Reads "key: value" settings files, lays a job's routing options over the node's defaults, and
 * turns them into a route and a sender. MergeOptions feeds RouteFor, where splitList and
 * safeAddress sort the mailto entries into recipients and refused ones. safeAddress also vets the
 * email_from that SenderFrom takes.
 */
#include "internal/notify/route.hpp"

#include <string_view>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::notify {

namespace {

std::vector<std::string_view> splitList(std::string_view text);
bool safeAddress(std::string_view address);

}  // namespace

std::expected<Settings, base::Error> ReadSettings(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file gives empty settings; any other read error is passed on.
    if (text.error().IsNotFound()) return Settings{};
    return std::unexpected(text.error());
  }
  Settings settings;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = line.find(':');
    // Only the first colon splits the line, so a value may hold colons. A later line with the same
    // key replaces an earlier one.
    if (line.empty() || line.front() == '#' || colon == std::string_view::npos) continue;
    settings[std::string(base::TrimSpace(line.substr(0, colon)))] =
        std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return settings;
}

Options MergeOptions(const jobs::Job& job, const Settings& nodeDefaults) {
  auto pick = [&](const char* key, std::string fallback) {
    // A key the job sets wins even when its value is empty.
    if (auto own = job.RawProperties.find(key); own != job.RawProperties.end()) return own->second;
    if (auto node = nodeDefaults.find(key); node != nodeDefaults.end()) return node->second;
    return fallback;
  };
  return {.Mode = pick("notification-mode", "auto"),
          .MailTo = pick("mailto", ""),
          .MailNotification = pick("mailnotification", ""),
          .Target = pick("notification-target", "")};
}

Route RouteFor(const Options& options, Severity severity) {
  Route route;
  // Entries are sorted even when the route ends up System.
  for (std::string_view entry : splitList(options.MailTo)) {
    (safeAddress(entry) ? route.Recipients : route.Refused).emplace_back(entry);
  }
  const bool mail =
      options.Mode == "legacy-sendmail" || (options.Mode == "auto" && !options.MailTo.empty());
  if (!mail) {
    // Any other mode, an unknown one included, goes to the notification system.
    route.Via = Way::System;
    return route;
  }
  const bool onlyFailures = options.MailNotification == "failure";
  // Only Error gets past "failure"; Info then gets None.
  route.Via = onlyFailures && severity != Severity::Error ? Way::None : Way::Mail;
  return route;
}

std::string SenderFrom(const Settings& datacenter, std::string& refused) {
  auto from = datacenter.find("email_from");
  // An absent or empty email_from leaves refused untouched.
  if (from == datacenter.end() || from->second.empty()) return "root";
  if (safeAddress(from->second)) return from->second;
  refused = from->second;
  return "root";
}

std::string SeverityName(Severity severity) { return severity == Severity::Error ? "error" : "info"; }

namespace {

// mailto is a list separated by commas, semicolons or white space.
std::vector<std::string_view> splitList(std::string_view text) {
  constexpr std::string_view kSeparators = ",; \t\r\n";
  std::vector<std::string_view> entries;
  size_t start = text.find_first_not_of(kSeparators);
  while (start != std::string_view::npos) {
    size_t end = text.find_first_of(kSeparators, start);
    // "a@x, b;c" gives "a@x", "b" and "c". The last entry runs to the end of the text.
    entries.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    start = text.find_first_not_of(kSeparators, end);
  }
  return entries;
}

// An address or a local user name, as sendmail takes it on its command
// line: printable ASCII without the characters that make a list, a comment
// or a quoted part, and no leading "-" that would read as an option.
bool safeAddress(std::string_view address) {
  constexpr std::string_view kSpecial = "<>()[],;:\\\"";
  if (address.empty() || address.size() > 254 || address.front() == '-') return false;
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes, DEL and everything above it are refused, along with the special
    // characters.
    if (byte <= 0x20 || byte >= 0x7f || kSpecial.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

}  // namespace idlewarden::notify

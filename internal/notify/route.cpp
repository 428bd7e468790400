#include "internal/notify/route.hpp"

#include <string_view>

namespace idlewarden::notify {

namespace {

std::vector<std::string_view> splitList(std::string_view text);
bool safeAddress(std::string_view address);

}  // namespace

Route RouteFor(const jobs::Job& job, Severity severity) {
  auto mode = job.RawProperties.find("notification-mode");
  const std::string_view way = mode == job.RawProperties.end() ? "auto" : std::string_view(mode->second);
  Route route;
  for (std::string_view entry : splitList(job.MailTo)) {
    (safeAddress(entry) ? route.Recipients : route.Refused).emplace_back(entry);
  }
  const bool mail = way == "legacy-sendmail" || (way == "auto" && !job.MailTo.empty());
  if (!mail) {
    route.Via = Way::System;
    return route;
  }
  const bool onlyFailures = job.MailNotification == "failure";
  route.Via = onlyFailures && severity != Severity::Error ? Way::None : Way::Mail;
  return route;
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
    if (byte <= 0x20 || byte >= 0x7f || kSpecial.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

}  // namespace idlewarden::notify

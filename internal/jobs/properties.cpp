#include "internal/jobs/properties.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "internal/base/integer.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::jobs {

namespace {

struct TextKey {
  std::string_view key;
  std::string Job::*field;
};

constexpr TextKey kTextKeys[] = {
    {"schedule", &Job::Schedule},
    {"storage", &Job::Storage},
    {"mode", &Job::Mode},
    {"compress", &Job::Compress},
    {"notes-template", &Job::NotesTemplate},
    {"prune-backups", &Job::PruneBackups},
    {"mailnotification", &Job::MailNotification},
    {"mailto", &Job::MailTo},
    {"comment", &Job::Comment},
    {"node", &Job::Node},
    {"pool", &Job::Pool},
};

constexpr std::string_view kArrayKeys[] = {"exclude-path"};

constexpr std::string_view kBooleanKeys[] = {"enabled", "all", "repeat-missed"};

constexpr std::string_view kKnownKeys[] = {
    "schedule", "storage", "vmid", "all", "exclude", "mode", "bwlimit", "compress",
    "notes-template", "prune-backups", "mailnotification", "mailto", "node", "enabled", "comment",
};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool isListSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool isOneOf(std::string_view key, std::span<const std::string_view> keys) {
  return std::ranges::find(keys, key) != keys.end();
}

bool passesCheck(std::string_view key, std::string_view value) {
  return !isOneOf(key, kBooleanKeys) || parseBool(value).has_value();
}

}  // namespace

bool CountedLines::Counts(std::string_view key, std::string_view value) {
  if (isOneOf(key, kArrayKeys)) return true;
  if (counted.contains(key) || !passesCheck(key, value)) return false;
  counted.insert(key);
  return true;
}

void applyProperty(Job& job, std::string_view key, std::string_view value) {
  job.RawProperties.emplace(std::string(key), std::string(value));
  job.Properties.emplace_back(key, value);
  setTypedField(job, key, value);
}

void setTypedField(Job& job, std::string_view key, std::string_view value) {
  for (const auto& t : kTextKeys) {
    if (key == t.key) {
      job.*t.field = value;
      return;
    }
  }
  if (key == "vmid") {
    job.VMIDs = parseIDList(value);
  } else if (key == "exclude") {
    job.Exclude = parseIDList(value);
  } else if (key == "all") {
    job.All = parseBool(value).value_or(false);
  } else if (key == "enabled") {
    job.Enabled = parseBool(value).value_or(true);
  } else if (key == "repeat-missed") {
    job.RepeatMissed = parseBool(value).value_or(false);
  } else if (key == "bwlimit") {
    if (auto n = base::ParseInt64(value)) job.BWLimit = *n;
  }
}

std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view yes : {"1", "on", "yes", "true"}) {
    if (equalsIgnoringAsciiCase(value, yes)) return true;
  }
  for (std::string_view no : {"0", "off", "no", "false"}) {
    if (equalsIgnoringAsciiCase(value, no)) return false;
  }
  return std::nullopt;
}

bool isKnownKey(std::string_view key) { return isOneOf(key, kKnownKeys); }

std::vector<int64_t> parseIDList(std::string_view text) {
  std::vector<int64_t> ids;
  while (!text.empty()) {
    auto entryEnd = std::ranges::find_if(text, isListSeparator);
    std::string_view entry = base::TrimSpace(text.substr(0, static_cast<size_t>(entryEnd - text.begin())));
    if (auto n = base::ParseInt64(entry)) ids.push_back(*n);
    text.remove_prefix(static_cast<size_t>(entryEnd - text.begin()));
    if (!text.empty()) text.remove_prefix(1);
  }
  return ids;
}

std::string formatIDList(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace idlewarden::jobs

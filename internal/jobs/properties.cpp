/*
 * Decides which property lines of a vzdump job section count, and turns the counted lines into the
 * Job record's fields. CountedLines::Judge looks each key up in kKeys, rejects repeats of keys
 * that are no list, and runs the key's value test through passes. applyProperty then records the
 * line raw and in order and hands it to setTypedField. setTypedField fills a string member through
 * kTextKeys or stores a parsed list, boolean or integer. parseIDList and formatIDList convert
 * guest lists between text and IDs.
 */
#include "internal/jobs/properties.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <string>

#include "internal/base/integer.hpp"

namespace idlewarden::jobs {

namespace {

// Which value test passes applies to a key; Any accepts every value.
enum class Check { Any, Boolean, GuestList, Integer, Mode, PruneBackups };

// One row of kKeys: a key, its value test, and whether every valid line of it counts rather than
// only the first.
struct KeyRule {
  std::string_view key;
  Check check = Check::Any;
  bool list = false;  // every line counts
};

// The keys of a vzdump job in jobs.cfg, from Proxmox VE 8.0 to 9.x: the
// job's own, the guest selection and vzdump's options. A key of another
// release only is dropped by the releases that lack it; a job that has one
// stays with the hypervisor, which knows which release it is.
constexpr KeyRule kKeys[] = {
    {"schedule"},
    {"enabled", Check::Boolean},
    {"comment"},
    {"repeat-missed", Check::Boolean},
    {"vmid", Check::GuestList},
    {"all", Check::Boolean},
    {"exclude", Check::GuestList},
    {"pool"},
    {"node"},
    {"storage"},
    {"mode", Check::Mode},
    {"compress"},
    {"zstd"},
    {"pigz"},
    {"bwlimit", Check::Integer},
    {"ionice"},
    {"lockwait"},
    {"stopwait"},
    {"mailto"},
    {"mailnotification"},
    {"notification-mode"},
    {"notification-policy"},
    {"notification-target"},
    {"notes-template"},
    {"prune-backups", Check::PruneBackups},
    {"maxfiles"},
    {"remove", Check::Boolean},
    {"protected", Check::Boolean},
    {"fleecing"},
    {"performance"},
    {"pbs-change-detection-mode"},
    {"exclude-path", Check::Any, true},
    {"stdexcludes", Check::Boolean},
    {"tmpdir"},
    {"dumpdir"},
    {"script"},
    {"quiet", Check::Boolean},
    {"stop", Check::Boolean},
    {"size"},
};

// Keys whose value setTypedField copies verbatim into a string member of Job, reached through the
// member pointer.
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

constexpr std::string_view kKnownKeys[] = {
    "schedule", "storage", "vmid", "all", "exclude", "mode", "bwlimit", "compress",
    "notes-template", "prune-backups", "mailnotification", "mailto", "node", "enabled", "comment",
};

constexpr std::string_view kModes[] = {"snapshot", "suspend", "stop"};

constexpr std::string_view kPruneCounts[] = {"keep-last",   "keep-hourly",  "keep-daily",
                                             "keep-weekly", "keep-monthly", "keep-yearly"};

// Linear search; the tables are small, and since their keys are distinct, their order does not
// change any result.
bool isOneOf(std::string_view key, std::span<const std::string_view> keys) {
  return std::ranges::find(keys, key) != keys.end();
}

// Null for a key not in kKeys, so any difference in case or spacing makes a key unknown.
const KeyRule* ruleOf(std::string_view key) {
  auto found = std::ranges::find(kKeys, key, &KeyRule::key);
  return found == std::end(kKeys) ? nullptr : &*found;
}

// At least one character and only ASCII digits, so signs, blanks and the empty string fail.
bool isDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// An optional "-" and digits, within the signed 64-bit range.
bool isInteger(std::string_view text) {
  // The sign is stripped only for the digit test; ParseInt64 sees the whole text and rejects
  // values outside int64. "-" alone and "+5" fail, "-12" passes.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  return isDigits(digits) && base::ParseInt64(text).has_value();
}

// Example: "keep-last=3,keep-daily=7" passes, while "keep-last=3,keep-last=4" fails on the
// repeated name. A trailing or doubled comma fails because the empty option has no "=". Each count
// other than keep-all's must be digits that fit in int64.
bool isPruneBackups(std::string_view text) {
  std::unordered_set<std::string_view> seen;
  if (text.empty()) return false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view option = text.substr(0, comma);
    size_t eq = option.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = option.substr(0, eq);
    std::string_view count = option.substr(eq + 1);
    if (!seen.insert(name).second) return false;
    if (name == "keep-all") {
      if (count != "0" && count != "1") return false;
    } else if (!isOneOf(name, kPruneCounts) || !isDigits(count) || !base::ParseInt64(count)) {
      return false;
    }
    // The last option has been checked; otherwise drop this option and its comma and go on with
    // the rest.
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool passes(Check check, std::string_view value) {
  switch (check) {
    case Check::Any:
      return true;
    case Check::Boolean:
      // parseBool accepts an empty value, so a bare boolean key passes.
      return parseBool(value).has_value();
    case Check::GuestList:
      return parseIDList(value).has_value();
    case Check::Integer:
      return isInteger(value);
    case Check::Mode:
      return isOneOf(value, kModes);
    case Check::PruneBackups:
      return isPruneBackups(value);
  }
  // Reached only for a Check value outside the listed enumerators.
  return false;
}

// The separators of the hypervisor's lists: ",", ";" and white space as its
// regular expressions know it.
bool isListSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<int64_t> guestID(std::string_view entry) {
  constexpr int64_t kLowest = 100;
  constexpr int64_t kHighest = 999'999'999;
  // Leading zeros and more than nine digits are rejected before converting, so from_chars cannot
  // overflow. The range check then drops small IDs: "99" fails on range and "0100" on its leading
  // zero.
  if (!isDigits(entry) || entry.front() == '0' || entry.size() > 9) return std::nullopt;
  int64_t id = 0;
  std::from_chars(entry.data(), entry.data() + entry.size(), id);
  if (id < kLowest || id > kHighest) return std::nullopt;
  return id;
}

}  // namespace

// The repeat test comes before the value test, and a bad value is not remembered. So "mode foo"
// then "mode stop" gives BadValue then Counts, while a second valid mode line is Repeated whatever
// its value.
LineVerdict CountedLines::Judge(std::string_view key, std::string_view value) {
  const KeyRule* rule = ruleOf(key);
  if (rule == nullptr) return LineVerdict::UnknownKey;
  if (!rule->list && counted.contains(key)) return LineVerdict::Repeated;
  if (!passes(rule->check, value)) return LineVerdict::BadValue;
  counted.insert(key);
  return LineVerdict::Counts;
}

void applyProperty(Job& job, std::string_view key, std::string_view value) {
  job.RawProperties.emplace(std::string(key), std::string(value));
  job.Properties.emplace_back(key, value);
  setTypedField(job, key, value);
}

// The first match in kTextKeys returns at once, so mode and prune-backups are stored as text. For
// parsed keys a failed parse falls back to an empty list, to false, or to true for enabled.
// bwlimit is left unchanged when it does not parse.
void setTypedField(Job& job, std::string_view key, std::string_view value) {
  for (const auto& t : kTextKeys) {
    if (key == t.key) {
      job.*t.field = value;
      return;
    }
  }
  if (key == "vmid") {
    job.VMIDs = parseIDList(value).value_or(std::vector<int64_t>{});
  } else if (key == "exclude") {
    job.Exclude = parseIDList(value).value_or(std::vector<int64_t>{});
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

// A boolean written without a value is true.
std::optional<bool> parseBool(std::string_view value) {
  if (value == "1" || value.empty()) return true;
  if (value == "0") return false;
  return std::nullopt;
}

bool isKnownKey(std::string_view key) { return isOneOf(key, kKnownKeys); }

// Example: "100, 101;;102" yields [100, 101, 102], since runs of separators leave empty entries
// that are skipped. One bad entry fails the whole list, and so does text with no entries at all.
std::optional<std::vector<int64_t>> parseIDList(std::string_view text) {
  std::vector<int64_t> ids;
  while (!text.empty()) {
    auto entryEnd = std::ranges::find_if(text, isListSeparator);
    std::string_view entry = text.substr(0, static_cast<size_t>(entryEnd - text.begin()));
    if (!entry.empty()) {
      auto id = guestID(entry);
      if (!id) return std::nullopt;
      ids.push_back(*id);
    }
    // Drop the entry and at most one separator; a following separator becomes an empty entry on
    // the next pass.
    text.remove_prefix(entry.size());
    if (!text.empty()) text.remove_prefix(1);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Joins with bare commas so that parseIDList reads the result back; an empty vector gives an empty
// string.
std::string formatIDList(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace idlewarden::jobs

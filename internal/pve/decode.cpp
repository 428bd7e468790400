/*
 * Turns pvesh's JSON answers into the client's records. Each list answer is read by readRecords
 * against a table that maps member names to struct fields. The storage listing adds
 * VerificationReader for its nested "verification" object and then completes each item. A task log
 * is read as records of n and t, and only the texts are kept. A stored configuration must be a
 * single JSON string, which is scanned and checked before simdjson unescapes it. Each stream
 * decoder has a string_view overload that runs it over the text in place.
 */
#include "internal/pve/decode.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <spanstream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pve/json_reader.hpp"
#include "internal/pve/storage.hpp"

namespace idlewarden::pve {

namespace {

// Maps JSON member names to GuestStatus fields; members not listed here do not reach the record.
constexpr Member<GuestStatus> kGuestMembers[] = {
    {"vmid", &GuestStatus::VMID},     {"name", &GuestStatus::Name},
    {"type", &GuestStatus::Type},     {"status", &GuestStatus::Status},
    {"uptime", &GuestStatus::Uptime}, {"node", &GuestStatus::Node},
    {"pool", &GuestStatus::Pool},     {"lock", &GuestStatus::Lock},
};

constexpr Member<ClusterNode> kNodeMembers[] = {
    {"node", &ClusterNode::Name},
    {"status", &ClusterNode::Status},
};

// One line of a task log: its number and its text.
struct LogLine {
  int64_t N = 0;
  std::string T;
};

constexpr Member<LogLine> kLogMembers[] = {
    {"n", &LogLine::N},
    {"t", &LogLine::T},
};

constexpr Member<BackupItem> kBackupMembers[] = {
    {"volid", &BackupItem::VolID}, {"vmid", &BackupItem::VMID},     {"ctime", &BackupItem::CTime},
    {"size", &BackupItem::Size},   {"format", &BackupItem::Format}, {"notes", &BackupItem::Notes},
};

constexpr Member<TaskItem> kTaskMembers[] = {
    {"upid", &TaskItem::UPID},           {"node", &TaskItem::Node},
    {"type", &TaskItem::Type},           {"id", &TaskItem::ID},
    {"starttime", &TaskItem::StartTime}, {"endtime", &TaskItem::EndTime},
    {"status", &TaskItem::Status},
};

// Runs a stream decoder over a text held whole.
template <typename Decode>
auto fromText(std::string_view json, Decode decode) {
  // ispanstream reads the view without copying it, which is sound because decode finishes before
  // the view goes away.
  std::ispanstream in(json);
  return decode(in);
}


// The storage listing's extra: the state in a record's "verification"
// object, the one member of any answer whose value holds members of its
// own. Its members match by the rules of every other member; a
// verification of another shape is none, and it never fails the answer.
struct VerificationReader {
  // Rank of the best "verification" candidate seen in the current record; Begin resets it so that
  // one record's rank never carries into the next.
  Match recordRank = Match::None;  // of the record's verification so far

  void Begin() { recordRank = Match::None; }

  // Members whose names do not match "verification" return at once. A matching one yields the
  // state text found inside it, or empty, and replaces the record's Verification only if it ranks
  // at least as high as earlier candidates.
  simdjson::error_code Other(BackupItem& record, std::string_view name, simdjson::ondemand::value& value) {
    const Match member = MatchName(name, "verification");
    if (member == Match::None) return simdjson::SUCCESS;
    std::string state;
    simdjson::ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object object;
      if (auto error = value.get_object().get(object)) return error;
      Match stateRank = Match::None;
      for (auto field : object) {
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) return error;
        const Match m = MatchName(key, "state");
        // Keys that are not "state", or that rank below the best so far, are skipped; an equal
        // rank replaces, so the later key wins.
        if (m == Match::None || m < stateRank) continue;
        stateRank = m;
        simdjson::ondemand::value stateValue;
        if (auto error = field.value().get(stateValue)) return error;
        if (auto error = stateValue.type().get(type)) return error;
        std::string_view text;
        // A state that is not a string leaves text empty, so the state becomes empty rather than
        // failing the answer.
        if (type == simdjson::ondemand::json_type::string) {
          if (auto error = stateValue.get_string().get(text)) return error;
        }
        state.assign(text);
      }
    }
    // Of two equal candidates the later counts.
    if (member < recordRank) return simdjson::SUCCESS;
    recordRank = member;
    record.Verification = std::move(state);
    return simdjson::SUCCESS;
  }
};

}  // namespace

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::istream& json) {
  return readRecords<GuestStatus>(json, kGuestMembers);
}

std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::istream& json) {
  return readRecords<ClusterNode>(json, kNodeMembers);
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::istream& json) {
  // VerificationReader handles the nested "verification" member that the flat member table cannot.
  auto items = readRecords<BackupItem, VerificationReader>(json, kBackupMembers);
  // A failed or empty list is returned untouched.
  if (!items || items->empty()) return items;
  // Fills in what the answer left out, such as a missing or zero vmid and the creation instant,
  // from the volume ID.
  for (BackupItem& item : *items) completeBackupItem(item);
  return items;
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::istream& json) {
  return readRecords<TaskItem>(json, kTaskMembers);
}

// The lines in the order given; an empty log is one line "no content",
// which is kept as it comes.
std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::istream& json) {
  // Each log line must be an object, so a log given as plain strings fails here.
  auto lines = readRecords<LogLine>(json, kLogMembers);
  if (!lines) return std::unexpected(lines.error());
  std::vector<std::string> texts;
  texts.reserve(lines->size());
  for (LogLine& line : *lines) texts.push_back(std::move(line.T));
  return texts;
}

// The first value decides: a string, or the kind that fails it.
std::expected<std::string, base::Error> DecodeBackupConfig(std::istream& json) {
  // The answer is scanned straight from the stream's buffer, so the value is checked before it is
  // parsed.
  AnswerScanner answer(*json.rdbuf());
  // A byte-order mark fails the answer, as does an answer that is nothing but whitespace on the
  // next line.
  if (answer.StartsWithBOM()) return std::unexpected(base::Error("Byte-Order-Mark vor dem JSON-Wert"));
  if (!answer.SkipWhitespace()) return std::unexpected(answer.Unexpected("einen JSON-Wert"));
  const char first = answer.Peek();
  // An object or array is rejected from its first character, without reading it.
  if (first == '{' || first == '[') {
    return std::unexpected(base::Errorf("die Antwort ist {}, erwartet wird ein Text",
                                        KindName(first == '{' ? Kind::Object : Kind::Array, "")));
  }
  BatchText value;
  std::string& token = value.Text();
  // Collects exactly one JSON value into token, the buffer that simdjson parses below.
  if (auto failure = answer.ScanValue(token)) return std::unexpected(*failure);
  // A number, boolean or null fails with its kind named.
  if (Kind kind = ScalarKind(token); kind != Kind::Text) {
    return std::unexpected(base::Errorf("die Antwort ist {}, erwartet wird ein Text", KindName(kind, token)));
  }
  // Anything but whitespace after the value fails, keeping the answer to one JSON value.
  if (answer.SkipWhitespace()) return std::unexpected(answer.Unexpected("das Ende nach dem JSON-Wert"));
  simdjson::ondemand::document doc;
  std::string_view text;
  // Parsing the scanned token unescapes the string, so that \n in the JSON becomes a newline in
  // the result.
  if (auto error = value.Iterate().get(doc)) return std::unexpected(ParserError(error));
  if (auto error = doc.get_string().get(text)) return std::unexpected(ParserError(error));
  return std::string(text);
}

// The string_view overloads below run the stream decoders over a text held whole.
std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeClusterGuests(in); });
}

std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeClusterNodes(in); });
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeStorageBackups(in); });
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeTasks(in); });
}

std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeTaskLog(in); });
}

std::expected<std::string, base::Error> DecodeBackupConfig(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeBackupConfig(in); });
}


}  // namespace idlewarden::pve

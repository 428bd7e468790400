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
  std::ispanstream in(json);
  return decode(in);
}


// How a member's name matched the one sought: ranked as RecordReader ranks
// them, so that "verification" and its "state" follow the rules of every
// other member.
enum class Match : uint8_t { None, Folded, Exact };

Match matchName(std::string_view name, std::string_view lower);

// The storage listing's reader: the records of kBackupMembers as any answer
// reads them, and beside them the state in a record's "verification" object,
// the one member of any answer whose value holds members of its own. Every
// event goes to the record reader first, so the answer passes or fails as
// it would without this; the verification itself never fails it.
class BackupListingReader {
 public:
  BackupListingReader(std::span<const Member<BackupItem>> members, AnswerFilter& answer)
      : reader(members, answer), records(reader.records), failure(reader.failure) {}

  RecordReader<BackupItem> reader;
  std::vector<BackupItem>& records;
  std::optional<base::Error>& failure;

  // The SAX interface.
  bool null() { return reader.null() && value(false); }
  bool boolean(bool b) { return reader.boolean(b) && value(false); }
  bool number_integer(int64_t v) { return reader.number_integer(v) && value(false); }
  bool number_unsigned(uint64_t v) { return reader.number_unsigned(v) && value(false); }
  bool number_float(double v, const std::string& raw) {
    return reader.number_float(v, raw) && value(false);
  }
  bool string(std::string& s) { return reader.string(s) && value(false, s); }
  bool binary(nlohmann::json::binary_t& b) { return reader.binary(b) && value(false); }
  bool start_object(std::size_t n) { return reader.start_object(n) && open(true); }
  bool start_array(std::size_t n) { return reader.start_array(n) && open(false); }
  bool end_object() { return reader.end_object() && close(); }
  bool end_array() { return reader.end_array() && close(); }
  bool key(std::string& name) {
    if (!reader.key(name)) return false;
    if (depth == kRecordDepth) verificationKey = matchName(name, "verification");
    if (depth == kRecordDepth + 1 && inVerification) stateKey = matchName(name, "state");
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::json::exception& e) {
    return reader.parse_error(position, token, e);
  }

 private:
  // Members of a record stand at this depth, those of its verification one
  // deeper.
  static constexpr int kRecordDepth = 2;

  // Every value starts here, containers included, before they are entered;
  // `text` is that of a string.
  bool value(bool object, std::optional<std::string_view> text = std::nullopt) {
    if (depth == kRecordDepth - 1) recordRank = Match::None;
    if (depth == kRecordDepth) {
      Match member = std::exchange(verificationKey, Match::None);
      if (member == Match::None) return true;
      if (object) {
        inVerification = true;
        verificationRank = member;
        state.clear();
        stateRank = Match::None;
      } else {
        settle(member, "");
      }
    }
    if (depth == kRecordDepth + 1 && inVerification) {
      Match member = std::exchange(stateKey, Match::None);
      if (member != Match::None && member >= stateRank) {
        state.assign(text.value_or(""));
        stateRank = member;
      }
    }
    return true;
  }

  bool open(bool object) {
    value(object);
    ++depth;
    return true;
  }

  bool close() {
    --depth;
    if (depth == kRecordDepth && inVerification) {
      inVerification = false;
      settle(verificationRank, state);
    }
    return true;
  }

  // Of two equal candidates for the record's verification the later counts.
  void settle(Match rank, std::string_view verification) {
    if (rank < recordRank) return;
    recordRank = rank;
    records.back().Verification.assign(verification);
  }

  int depth = 0;
  Match verificationKey = Match::None;  // the member whose value comes next
  Match recordRank = Match::None;       // of the record's verification so far
  bool inVerification = false;
  Match verificationRank = Match::None;
  Match stateKey = Match::None;
  std::string state;
  Match stateRank = Match::None;
};

// How a member's name matched: ranked as RecordReader ranks them.
Match matchName(std::string_view name, std::string_view lower) {
  if (name == lower) return Match::Exact;
  return EqualFold(name, lower) ? Match::Folded : Match::None;
}

// The reader of an answer that is one string: the first value decides, and
// the parser itself rejects anything after it.
class TextReader {
 public:
  explicit TextReader(AnswerFilter& answer) : answer(answer) {}

  std::string text;
  std::optional<base::Error> failure;

  // The SAX interface.
  bool null() { return fail("null"); }
  bool boolean(bool) { return fail("ein Wahrheitswert"); }
  bool number_integer(int64_t) { return number("eine Zahl"); }
  bool number_unsigned(uint64_t) { return number("eine Zahl"); }
  bool number_float(double, const std::string& raw) { return number("die Zahl " + raw); }
  bool string(std::string& s) {
    text = std::move(s);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return fail("Binaerdaten"); }
  bool start_object(std::size_t) { return fail("ein Objekt"); }
  bool start_array(std::size_t) { return fail("ein Array"); }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool key(std::string&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    if (!failure) failure = base::Error(syntaxErrorText(e));
    return false;
  }

 private:
  // A number beyond a double reaches the parser as a 0; the message shows
  // the number as it was written.
  bool number(std::string kind) {
    if (auto original = answer.ReplacedNumber(0)) kind = "die Zahl " + *original;
    return fail(kind);
  }

  bool fail(std::string_view kind) {
    failure = base::Errorf("die Antwort ist {}, erwartet wird ein Text", kind);
    return false;
  }

  AnswerFilter& answer;
};


}  // namespace

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::istream& json) {
  return readRecords<GuestStatus>(json, kGuestMembers);
}

std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::istream& json) {
  return readRecords<ClusterNode>(json, kNodeMembers);
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::istream& json) {
  auto items = readRecords<BackupItem, BackupListingReader>(json, kBackupMembers);
  if (!items || items->empty()) return items;
  for (BackupItem& item : *items) completeBackupItem(item);
  return items;
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::istream& json) {
  return readRecords<TaskItem>(json, kTaskMembers);
}

// The lines in the order given; an empty log is one line "no content",
// which is kept as it comes.
std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::istream& json) {
  auto lines = readRecords<LogLine>(json, kLogMembers);
  if (!lines) return std::unexpected(lines.error());
  std::vector<std::string> texts;
  texts.reserve(lines->size());
  for (LogLine& line : *lines) texts.push_back(std::move(line.T));
  return texts;
}

std::expected<std::string, base::Error> DecodeBackupConfig(std::istream& json) {
  AnswerFilter answer(*json.rdbuf());
  if (answer.StartsWithBOM()) return std::unexpected(base::Error("Byte-Order-Mark vor dem JSON-Wert"));
  std::istream filtered(&answer);
  TextReader reader(answer);
  try {
    if (nlohmann::json::sax_parse(filtered, &reader)) return std::move(reader.text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(syntaxErrorText(e)));
  }
  return std::unexpected(reader.failure.value_or(base::Error("JSON nicht lesbar")));
}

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

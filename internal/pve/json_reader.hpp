// Package pve, inside: the strict reader behind every answer. The answer
// arrives in chunks and passes once through AnswerScanner, which checks it
// against JSON's grammar and cuts the top-level array into its elements
// without building anything; the elements are then read in batches by
// simdjson's On-Demand parser, which touches only the members asked for.
// So an answer is read in one pass and never held whole, and members nobody
// reads cost no allocation. The rules are those stated in decode.hpp.
#pragma once

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace idlewarden::pve {

// One field of a record and the lower-case name of the member it is read from.
template <typename Record>
struct Member {
  constexpr Member(std::string_view name, int64_t Record::*integer) : name(name), integer(integer) {}
  constexpr Member(std::string_view name, std::string Record::*text) : name(name), text(text) {}

  std::string_view name;
  int64_t Record::*integer = nullptr;
  std::string Record::*text = nullptr;
};

// The answer as it arrives from a stream, checked byte by byte against
// JSON's grammar (RFC 8259) and nothing more. Bytes of 0x80 and above are
// only passed on: inside a string they are text, whose invalid UTF-8
// BatchText replaces; anywhere else the grammar refuses them. Nesting has
// no limit and costs one bit a level. Syntax errors name the byte offset
// in the answer.
class AnswerScanner {
 public:
  explicit AnswerScanner(std::streambuf& source);

  // Whether the answer starts with a byte-order mark. Asked before the
  // reading starts.
  bool StartsWithBOM();

  // Skips white space; false at the end of the answer.
  bool SkipWhitespace();
  // The next byte; only after SkipWhitespace gave true.
  char Peek() const { return in[pos]; }
  // Consumes the byte Peek gave.
  void Take() { ++pos; }

  // Checks one whole value from here on and appends its text to `keep`.
  std::optional<base::Error> ScanValue(std::string& keep);

  // A syntax error at the next byte: what was found there, or the end.
  base::Error Unexpected(std::string_view expected) const;

 private:
  bool fill();
  bool more(std::string& keep, size_t& from);
  base::Error syntaxError(std::string_view what) const;

  std::streambuf& source;
  std::vector<char> in;
  size_t pos = 0;
  size_t end = 0;
  uint64_t consumed = 0;  // bytes of the answer before in[0]
  std::vector<bool> nesting;  // per open container: whether it is an object
};

// The kinds a value can have, as the messages name them.
enum class Kind : uint8_t { Null, Boolean, Integer, NotWhole, Text, Object, Array };

// The kind of a scalar value's checked text; a number is an Integer when it
// is whole as written and fits 64 bits.
Kind ScalarKind(std::string_view token);
// The kind in words; `number` is the text of a NotWhole.
std::string KindName(Kind kind, std::string_view number);
// The whole number a checked Integer's text holds.
int64_t IntegerValue(std::string_view token);

// The text of a batch of checked values, and the parser that reads it. The
// text gets the padding simdjson reads past its end, and U+FFFD for each
// byte that is not part of valid UTF-8.
class BatchText {
 public:
  std::string& Text() { return text; }
  // Makes the text ready and starts reading it; the document lives until
  // the next call.
  simdjson::simdjson_result<simdjson::ondemand::document> Iterate();

 private:
  std::string text;
};

// A failure of simdjson on text that the scanner passed, which its limits
// alone can cause.
base::Error ParserError(simdjson::error_code error);

// Case folding against an ASCII lower-case name: besides the ASCII capitals
// only the long s (U+017F) and the Kelvin sign (U+212A) fold to its letters.
inline bool EqualFold(std::string_view a, std::string_view lower) {
  size_t i = 0;
  for (char want : lower) {
    if (i >= a.size()) return false;
    if (want == 's' && a.substr(i).starts_with("\u017F")) {
      i += 2;
      continue;
    }
    if (want == 'k' && a.substr(i).starts_with("\u212A")) {
      i += 3;
      continue;
    }
    char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != want) return false;
    ++i;
  }
  return i == a.size();
}

// How a member's name matched the one sought; an exact match outranks a
// folded one.
enum class Match : uint8_t { None, Folded, Exact };

inline Match MatchName(std::string_view name, std::string_view lower) {
  if (name == lower) return Match::Exact;
  return EqualFold(name, lower) ? Match::Folded : Match::None;
}

// The kind of an On-Demand value, and for a number its text.
struct ValueKind {
  Kind kind;
  std::string_view token;  // a number's text
};

inline simdjson::simdjson_result<ValueKind> KindOf(simdjson::ondemand::value& value) {
  using simdjson::ondemand::json_type;
  json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case json_type::null: return ValueKind{Kind::Null, {}};
    case json_type::boolean: return ValueKind{Kind::Boolean, {}};
    case json_type::string: return ValueKind{Kind::Text, {}};
    case json_type::object: return ValueKind{Kind::Object, {}};
    case json_type::array: return ValueKind{Kind::Array, {}};
    default: break;  // newer simdjson knows more kinds than these
  }
  if (type != json_type::number) return simdjson::INCORRECT_TYPE;
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return ValueKind{ScalarKind(token), token};
}

// Reads the members of one record after another. `Extra` sees every member
// that is none of `members`, to read what has no field of its own.
template <typename Record>
struct NoExtra {
  void Begin() {}
  simdjson::error_code Other(Record&, std::string_view, simdjson::ondemand::value&) {
    return simdjson::SUCCESS;
  }
};

template <typename Record, typename Extra>
class RecordReader {
 public:
  explicit RecordReader(std::span<const Member<Record>> members) : members(members), ranks(members.size()) {}

  std::vector<Record> records;

  // Reads the elements of a batch, all objects, "[...]".
  std::optional<base::Error> ReadBatch(BatchText& batch) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::array elements;
    if (auto error = batch.Iterate().get(doc)) return ParserError(error);
    if (auto error = doc.get_array().get(elements)) return ParserError(error);
    for (auto element : elements) {
      simdjson::ondemand::object object;
      if (auto error = element.get_object().get(object)) return ParserError(error);
      if (auto failure = readRecord(object)) return failure;
    }
    return std::nullopt;
  }

 private:
  std::optional<base::Error> readRecord(simdjson::ondemand::object& object) {
    Record& r = records.emplace_back();
    std::fill(ranks.begin(), ranks.end(), Match::None);
    extra.Begin();
    for (auto field : object) {
      std::string_view name;
      if (auto error = field.unescaped_key().get(name)) return ParserError(error);
      simdjson::ondemand::value value;
      if (auto error = field.value().get(value)) return ParserError(error);
      auto [member, rank] = match(name);
      if (member == members.size()) {
        if (auto error = extra.Other(r, name, value)) return ParserError(error);
        continue;
      }
      if (auto failure = assign(r, member, rank, value)) return failure;
    }
    return std::nullopt;
  }

  // A member of the wrong kind fails even when a later one would replace it.
  std::optional<base::Error> assign(Record& r, size_t member, Match rank, simdjson::ondemand::value& value) {
    const Member<Record>& m = members[member];
    ValueKind kind;
    if (auto error = KindOf(value).get(kind)) return ParserError(error);
    if (kind.kind != Kind::Null && kind.kind != (m.integer ? Kind::Integer : Kind::Text)) {
      return base::Errorf("Mitglied \"{}\" ist {}, erwartet wird {}", m.name, KindName(kind.kind, kind.token),
                          m.integer ? "eine ganze Zahl" : "ein Text");
    }
    if (rank < ranks[member]) return std::nullopt;
    ranks[member] = rank;
    if (m.integer) {
      r.*m.integer = kind.kind == Kind::Null ? 0 : IntegerValue(kind.token);
    } else if (kind.kind == Kind::Null) {
      (r.*m.text).clear();
    } else {
      std::string_view text;
      if (auto error = value.get_string().get(text)) return ParserError(error);
      (r.*m.text).assign(text);
    }
    return std::nullopt;
  }

  // The member a name reads, members.size() for none.
  std::pair<size_t, Match> match(std::string_view name) const {
    for (size_t i = 0; i < members.size(); ++i) {
      if (name == members[i].name) return {i, Match::Exact};
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (EqualFold(name, members[i].name)) return {i, Match::Folded};
    }
    return {members.size(), Match::None};
  }

  std::span<const Member<Record>> members;
  std::vector<Match> ranks;  // of the current record, by member
  Extra extra;
};

// Elements gathered before they are read: large enough that a batch costs
// little beyond its bytes, small enough that it adds little to the records.
inline constexpr size_t kBatchBytes = 128 * 1024;

// Reads the records of one answer: all elements of the array, none for
// null. The answer is read as far as needed to fail, or to its end. Of two
// failures the one earlier in the answer counts, except that a syntax error
// inside an element counts before a wrong kind in the same element.
template <typename Record, typename Extra = NoExtra<Record>>
std::expected<std::vector<Record>, base::Error> readRecords(std::istream& json,
                                                            std::span<const Member<Record>> members) {
  AnswerScanner answer(*json.rdbuf());
  if (answer.StartsWithBOM()) return std::unexpected(base::Error("Byte-Order-Mark vor dem JSON-Wert"));
  if (!answer.SkipWhitespace()) return std::unexpected(answer.Unexpected("einen JSON-Wert"));
  RecordReader<Record, Extra> reader(members);
  std::string token;
  const char first = answer.Peek();
  if (first == '{') return std::unexpected(base::Error("die Antwort ist ein Objekt, erwartet wird ein Array"));
  if (first != '[') {
    if (auto failure = answer.ScanValue(token)) return std::unexpected(*failure);
    Kind kind = ScalarKind(token);
    if (kind != Kind::Null) {
      return std::unexpected(base::Errorf("die Antwort ist {}, erwartet wird ein Array", KindName(kind, token)));
    }
  } else {
    answer.Take();
    BatchText batch;
    std::string& text = batch.Text();
    text = "[";
    // Reads what the batch holds, so that an earlier failure counts first.
    auto flush = [&]() -> std::optional<base::Error> {
      if (text.size() == 1) return std::nullopt;
      text += ']';
      auto failure = reader.ReadBatch(batch);
      text = "[";
      return failure;
    };
    size_t elements = 0;
    bool empty = answer.SkipWhitespace() && answer.Peek() == ']';
    if (empty) answer.Take();
    while (!empty) {
      if (!answer.SkipWhitespace()) {
        if (auto failure = flush()) return std::unexpected(*failure);
        return std::unexpected(answer.Unexpected("ein Element"));
      }
      ++elements;
      const char c = answer.Peek();
      if (c == '{') {
        const size_t before = text.size();
        if (before > 1) text += ',';
        if (auto failure = answer.ScanValue(text)) {
          text.resize(before);
          if (auto earlier = flush()) return std::unexpected(*earlier);
          return std::unexpected(*failure);
        }
      } else {
        if (auto failure = flush()) return std::unexpected(*failure);
        if (c == '[') {
          return std::unexpected(base::Errorf("Element {} ist ein Array, erwartet wird ein Objekt", elements));
        }
        token.clear();
        if (auto failure = answer.ScanValue(token)) return std::unexpected(*failure);
        return std::unexpected(base::Errorf("Element {} ist {}, erwartet wird ein Objekt", elements,
                                            KindName(ScalarKind(token), token)));
      }
      if (text.size() >= kBatchBytes) {
        if (auto failure = flush()) return std::unexpected(*failure);
      }
      if (answer.SkipWhitespace() && answer.Peek() == ',') {
        answer.Take();
        continue;
      }
      if (answer.SkipWhitespace() && answer.Peek() == ']') {
        answer.Take();
        break;
      }
      if (auto failure = flush()) return std::unexpected(*failure);
      return std::unexpected(answer.Unexpected("',' oder ']'"));
    }
    if (auto failure = flush()) return std::unexpected(*failure);
  }
  if (answer.SkipWhitespace()) return std::unexpected(answer.Unexpected("das Ende nach dem JSON-Wert"));
  return std::move(reader.records);
}

}  // namespace idlewarden::pve

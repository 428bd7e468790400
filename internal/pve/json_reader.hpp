// Package pve, inside: the strict reader behind every answer. It follows the
// JSON events of nlohmann's SAX parser instead of building a document, so
// that members nobody reads cost no allocation and a wrong kind stops the
// reading at once. The rules are those stated in decode.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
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

enum class Shape { List, Single };

// Replaces every byte that is not part of valid UTF-8 with U+FFFD; none when
// the text is valid already (the usual case, which then costs no copy).
std::optional<std::string> repairUTF8(std::string_view text);

// Strips nlohmann's "[json.exception.parse_error.101] " tag from its message.
std::string syntaxErrorText(const nlohmann::json::exception& e);

template <typename Record>
class RecordReader {
 public:
  RecordReader(std::span<const Member<Record>> members, Shape shape)
      : members(members), recordDepth(shape == Shape::List ? 2 : 1), shape(shape),
        ranks(members.size(), kUnset) {}

  std::vector<Record> records;
  std::optional<base::Error> failure;
  // Where a number beyond the range of a double stopped the parser in a
  // member nobody reads: the offset just past it and its text.
  std::optional<std::pair<size_t, std::string>> unreadOverflow;

  // The SAX interface.
  bool null() { return value(Kind::Null); }
  bool boolean(bool) { return value(Kind::Boolean); }
  bool number_integer(int64_t v) { return value(Kind::Integer, v); }
  bool number_unsigned(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return value(Kind::NotWhole, 0, std::to_string(v));
    }
    return value(Kind::Integer, static_cast<int64_t>(v));
  }
  bool number_float(double, const std::string& raw) { return value(Kind::NotWhole, 0, raw); }
  bool string(std::string& s) { return value(Kind::Text, 0, s); }
  bool binary(nlohmann::json::binary_t&) { return value(Kind::Binary); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth == recordDepth) pending = match(name);
    return true;
  }
  bool parse_error(std::size_t end, const std::string& token, const nlohmann::json::exception& e) {
    if (failure) return false;
    // nlohmann stops at such a number even where it is valid JSON and would
    // only be skipped; the caller then reads a copy without it.
    if (e.id == kNumberOverflow) {
      if (value(Kind::NotWhole, 0, token)) unreadOverflow.emplace(end, token);
      return false;
    }
    failure = base::Error(syntaxErrorText(e));
    return false;
  }

 private:
  static constexpr int kNumberOverflow = 406;
  enum class Kind { Null, Boolean, Integer, NotWhole, Text, Binary, Object, Array };
  enum Rank : uint8_t { kUnset, kFolded, kExact };
  struct Pending {
    size_t member;
    Rank rank;
  };

  bool open(Kind kind) {
    if (!value(kind)) return false;
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }

  // Every value starts here, containers included, before they are entered.
  // `text` holds a string, or a number that is no 64-bit whole number as
  // written.
  bool value(Kind kind, int64_t integer = 0, std::string_view text = {}) {
    if (depth == 0) return top(kind, text);
    if (shape == Shape::List && depth == 1) return element(kind, text);
    if (depth != recordDepth) return true;  // inside a member nobody reads
    std::optional<Pending> target = std::exchange(pending, std::nullopt);
    return !target || assign(*target, kind, integer, text);
  }

  bool top(Kind kind, std::string_view number) {
    if (kind == Kind::Null) return true;
    if (shape == Shape::List && kind == Kind::Array) return true;
    if (shape == Shape::Single && kind == Kind::Object) return beginRecord();
    return fail("die Antwort ist {}, erwartet wird {}", kindName(kind, number),
                shape == Shape::List ? "ein Array" : "ein Objekt");
  }

  bool element(Kind kind, std::string_view number) {
    if (kind == Kind::Object) return beginRecord();
    return fail("Element {} ist {}, erwartet wird ein Objekt", records.size() + 1,
                kindName(kind, number));
  }

  bool beginRecord() {
    records.emplace_back();
    std::fill(ranks.begin(), ranks.end(), kUnset);
    pending.reset();
    return true;
  }

  bool assign(const Pending& target, Kind kind, int64_t integer, std::string_view text) {
    const Member<Record>& m = members[target.member];
    bool wanted = kind == Kind::Null || kind == (m.integer ? Kind::Integer : Kind::Text);
    if (!wanted) {
      return fail("Mitglied \"{}\" ist {}, erwartet wird {}", m.name, kindName(kind, text),
                  m.integer ? "eine ganze Zahl" : "ein Text");
    }
    if (target.rank < ranks[target.member]) return true;
    ranks[target.member] = target.rank;
    Record& r = records.back();
    if (m.integer) {
      r.*m.integer = integer;
    } else {
      (r.*m.text).assign(text);
    }
    return true;
  }

  std::optional<Pending> match(std::string_view name) const {
    for (size_t i = 0; i < members.size(); ++i) {
      if (name == members[i].name) return Pending{i, kExact};
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (equalFold(name, members[i].name)) return Pending{i, kFolded};
    }
    return std::nullopt;
  }

  // Case folding against an ASCII lower-case name: besides the ASCII capitals
  // only the long s (U+017F) and the Kelvin sign (U+212A) fold to its letters.
  static bool equalFold(std::string_view a, std::string_view lower) {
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

  static std::string kindName(Kind kind, std::string_view number) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return "ein Wahrheitswert";
      case Kind::Integer: return "eine Zahl";
      case Kind::NotWhole: return fmt::format("die Zahl {}", number);
      case Kind::Text: return "ein Text";
      case Kind::Binary: return "Binaerdaten";
      case Kind::Object: return "ein Objekt";
      case Kind::Array: return "ein Array";
    }
    return "";
  }

  template <typename... Args>
  bool fail(fmt::format_string<Args...> format, Args&&... args) {
    failure = base::Errorf(format, std::forward<Args>(args)...);
    return false;
  }

  std::span<const Member<Record>> members;
  int recordDepth;
  Shape shape;
  int depth = 0;
  std::optional<Pending> pending;
  std::vector<Rank> ranks;  // of the current record, by member
};

// Reads the records of one answer: all elements of the array for Shape::List,
// the one object (or none for null) for Shape::Single.
template <typename Record>
std::expected<std::vector<Record>, base::Error> readRecords(std::string_view json,
                                                            std::span<const Member<Record>> members,
                                                            Shape shape) {
  // nlohmann would skip a byte-order mark; it is no white space.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(base::Error("Byte-Order-Mark vor dem JSON-Wert"));
  }
  std::optional<std::string> copy = repairUTF8(json);
  if (copy) json = *copy;
  // Room for all elements at once, since growing a long list costs more
  // than reading it: each element has its own "{". The cap keeps braces
  // inside strings from reserving much more than the text's own size.
  const size_t expected =
      shape == Shape::List
          ? std::min(static_cast<size_t>(std::count(json.begin(), json.end(), '{')), json.size() / 64)
          : 0;
  for (;;) {
    RecordReader<Record> reader(members, shape);
    reader.records.reserve(expected);
    try {
      if (nlohmann::json::sax_parse(json.begin(), json.end(), &reader)) {
        return std::move(reader.records);
      }
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(base::Error(syntaxErrorText(e)));
    }
    if (!reader.unreadOverflow) {
      return std::unexpected(reader.failure.value_or(base::Error("JSON nicht lesbar")));
    }
    // The skipped number becomes a 0 padded with blanks, which keeps every
    // other offset, and the answer is read again from its start.
    if (!copy) json = copy.emplace(json);
    auto [end, token] = *reader.unreadOverflow;
    copy->replace(end - token.size(), token.size(), "0" + std::string(token.size() - 1, ' '));
  }
}

}  // namespace idlewarden::pve

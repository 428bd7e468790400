// Package pve, inside: the strict reader behind every answer. It follows the
// JSON events of nlohmann's SAX parser instead of building a document, so
// that members nobody reads cost no allocation and a wrong kind stops the
// reading at once. The answer passes once through AnswerFilter on its way
// in, so that it is read in one pass and never held whole. The rules are
// those stated in decode.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <istream>
#include <limits>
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

// The answer as nlohmann's parser reads it, made from the raw answer in one
// pass. Bytes that are not part of valid UTF-8 become U+FFFD each, since
// nlohmann rejects them. A number beyond the range of a double, outside
// strings, becomes a 0 padded with blanks to the same length: nlohmann stops
// at such a number even in a member that is only skipped, while the blanks
// keep every later offset of its messages. The reader asks for the number's
// text when it meets the 0.
class AnswerFilter : public std::streambuf {
 public:
  explicit AnswerFilter(std::streambuf& source);

  // Whether the answer starts with a byte-order mark, which nlohmann would
  // skip although it is no white space. Asked before the reading starts.
  bool StartsWithBOM();

  // The text of the answer's number-th number (counted from 0, in the order
  // of the text) when it was replaced. Asked once per number, in order.
  std::optional<std::string> ReplacedNumber(uint64_t number);

 protected:
  int_type underflow() override;

 private:
  enum class Number : uint8_t { None, Minus, Zero, Whole, Dot, Fraction, E, ExponentSign, Exponent };

  bool fill();
  void filter(bool sourceEnded);
  size_t takeMultiByte(size_t at, bool sourceEnded);
  bool extendNumber(char c);
  void endNumber();

  struct Replaced {
    uint64_t number;
    std::string text;
  };

  std::streambuf& source;
  std::vector<char> in;  // raw bytes; [inPos, inEnd) still to filter
  size_t inPos = 0;
  size_t inEnd = 0;
  bool ended = false;
  std::string out;  // the filtered bytes handed to the parser
  bool inString = false;
  bool escaped = false;
  Number number = Number::None;
  std::string numberText;
  uint64_t numbers = 0;  // numbers begun so far
  std::deque<Replaced> replaced;
};

// Strips nlohmann's "[json.exception.parse_error.101] " tag from its message.
std::string syntaxErrorText(const nlohmann::json::exception& e);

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

template <typename Record>
class RecordReader {
 public:
  RecordReader(std::span<const Member<Record>> members, AnswerFilter& answer)
      : members(members),
        ranks(members.size(), kUnset), answer(answer) {}

  std::vector<Record> records;
  std::optional<base::Error> failure;

  // The SAX interface.
  bool null() { return value(Kind::Null); }
  bool boolean(bool) { return value(Kind::Boolean); }
  bool number_integer(int64_t v) { return number(Kind::Integer, v); }
  bool number_unsigned(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return number(Kind::NotWhole, 0, std::to_string(v));
    }
    return number(Kind::Integer, static_cast<int64_t>(v));
  }
  bool number_float(double, const std::string& raw) { return number(Kind::NotWhole, 0, raw); }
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    if (!failure) failure = base::Error(syntaxErrorText(e));
    return false;
  }

 private:
  enum class Kind { Null, Boolean, Integer, NotWhole, Text, Binary, Object, Array };
  enum Rank : uint8_t { kUnset, kFolded, kExact };
  struct Pending {
    size_t member;
    Rank rank;
  };

  // A number that the filter replaced reads as the number it was.
  bool number(Kind kind, int64_t integer, std::string_view text = {}) {
    if (auto original = answer.ReplacedNumber(numbers++)) return value(Kind::NotWhole, 0, *original);
    return value(kind, integer, text);
  }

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
    if (depth == 1) return element(kind, text);
    if (depth != recordDepth) return true;  // inside a member nobody reads
    std::optional<Pending> target = std::exchange(pending, std::nullopt);
    return !target || assign(*target, kind, integer, text);
  }

  bool top(Kind kind, std::string_view number) {
    if (kind == Kind::Null) return true;
    if (kind == Kind::Array) return true;
    return fail("die Antwort ist {}, erwartet wird ein Array", kindName(kind, number));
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
      if (EqualFold(name, members[i].name)) return Pending{i, kFolded};
    }
    return std::nullopt;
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
  // Members of a record stand inside an element of the top-level array.
  static constexpr int recordDepth = 2;
  int depth = 0;
  std::optional<Pending> pending;
  std::vector<Rank> ranks;  // of the current record, by member
  AnswerFilter& answer;
  uint64_t numbers = 0;  // numbers read so far
};

// Reads the records of one answer: all elements of the array, none for
// null. The answer is read as far as needed to fail, or to its end. A reader
// of its own (Reader) may look at more than the members; it is made from the
// members and the filter and hands out `records` and `failure` as
// RecordReader does.
template <typename Record, typename Reader = RecordReader<Record>>
std::expected<std::vector<Record>, base::Error> readRecords(std::istream& json,
                                                            std::span<const Member<Record>> members) {
  AnswerFilter answer(*json.rdbuf());
  if (answer.StartsWithBOM()) return std::unexpected(base::Error("Byte-Order-Mark vor dem JSON-Wert"));
  std::istream filtered(&answer);
  Reader reader(members, answer);
  try {
    if (nlohmann::json::sax_parse(filtered, &reader)) return std::move(reader.records);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(syntaxErrorText(e)));
  }
  return std::unexpected(reader.failure.value_or(base::Error("JSON nicht lesbar")));
}

}  // namespace idlewarden::pve

/*
 * Provides the JSON pieces the pve decoders build on. AnswerScanner reads an answer from a stream
 * buffer through a fixed 64 KiB buffer and checks that one value follows the JSON grammar, copying
 * that value's bytes into a caller's string. ScalarKind, IntegerValue and KindName classify a raw
 * token and put its kind into words for error texts. BatchText hands a whole text to a per-thread
 * simdjson on-demand parser, after replacing invalid UTF-8 and appending the padding that simdjson
 * needs. The scanner's pos, end and consumed together give the byte offset that each syntax error
 * names.
 */
#include "internal/pve/json_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "internal/base/quote.hpp"

namespace idlewarden::pve {

namespace {

// Size of the scanner's buffer; fill reads at most the free part of it, so a longer value reaches
// keep across several refills through more.
constexpr size_t kChunk = 65536;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Bytes that end a run of plain text inside a string: its end, an escape,
// and the control characters, which JSON wants escaped.
struct StringStops {
  // Indexed by the byte as unsigned char and built at compile time, so the plain-text loop costs
  // one table lookup per byte.
  std::array<bool, 256> stop{};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop['"'] = stop['\\'] = true;
  }
};
constexpr StringStops kStringStops;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is shown quoted, any other byte in hex, e.g. a tab as "Byte 0x09", so error
// texts stay readable.
std::string shown(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("Byte 0x{:02x}", b);
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  // The extra eighth is room to grow, since each replaced byte becomes three bytes.
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced,
    // and decoding resumes at the next byte, so "\xc3(" gives U+FFFD followed by "(".
    size_t length = base::DecodeRune(text).length;
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

// One parser per thread, reused so that each call does not build a new one; a document it returned
// is only usable until the same thread iterates another text.
simdjson::ondemand::parser& threadParser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

}  // namespace

AnswerScanner::AnswerScanner(std::streambuf& source) : source(source), in(kChunk) {}

bool AnswerScanner::StartsWithBOM() {
  // Fills until at least three bytes are buffered or the source ends, so a mark split across reads
  // is still seen; it only looks, and pos stays where it was.
  while (end - pos < kBOM.size() && fill()) {
  }
  return std::string_view(in.data() + pos, end - pos).starts_with(kBOM);
}

// Returns false only when the source ends with nothing but white space left.
bool AnswerScanner::SkipWhitespace() {
  for (;;) {
    while (pos < end && isSpace(in[pos])) ++pos;
    if (pos < end) return true;
    if (!fill()) return false;
  }
}

// Reads more of the source behind what is left; false at its end.
bool AnswerScanner::fill() {
  // Moves the unread tail to the front, so the fixed buffer is reused; adding the dropped bytes to
  // consumed keeps consumed + pos equal to the offset in the whole answer.
  std::memmove(in.data(), in.data() + pos, end - pos);
  consumed += pos;
  end -= pos;
  pos = 0;
  std::streamsize n = source.sgetn(in.data() + end, static_cast<std::streamsize>(in.size() - end));
  // When the read gets nothing, the tail is still in in[0..end).
  if (n <= 0) return false;
  end += static_cast<size_t>(n);
  return true;
}

// At the end of what was read: keeps the bytes from `from` and reads more.
bool AnswerScanner::more(std::string& keep, size_t& from) {
  // Saves the value's pending bytes before fill moves the buffer. After that, nothing is left
  // unread, so new bytes start at index 0, and from follows them there.
  keep.append(in.data() + from, end - from);
  pos = end;
  bool read = fill();
  from = 0;
  return read;
}

base::Error AnswerScanner::syntaxError(std::string_view what) const {
  // E.g. after 65536 bytes were dropped and with pos at 10, the error names byte 65546.
  return base::Errorf("syntax error bei Byte {}: {}", consumed + pos, what);
}

base::Error AnswerScanner::Unexpected(std::string_view expected) const {
  if (pos == end) return syntaxError(fmt::format("unerwartetes Ende, erwartet wird {}", expected));
  return syntaxError(fmt::format("unerwartetes Zeichen {}, erwartet wird {}", shown(in[pos]), expected));
}

// A loop over the grammar's states with a stack of open containers, so
// that deep nesting takes no stack of the program's.
std::optional<base::Error> AnswerScanner::ScanValue(std::string& keep) {
  enum class State : uint8_t { Value, FirstValue, FirstKey, Key, Colon, After };
  // from marks the first byte not yet copied; each refill through more appends the pending bytes
  // to keep, and the end appends the rest, so keep receives every byte from the scan's start to
  // the value's end.
  size_t from = pos;
  // Holds one entry per open container, true for an object and false for an array; it is cleared
  // so that an earlier failed scan leaves nothing behind.
  nesting.clear();
  auto available = [&] { return pos < end || more(keep, from); };
  // The next byte into c; false at the end of the answer.
  auto next = [&](char& c) {
    if (!available()) return false;
    c = in[pos++];
    return true;
  };

  auto string = [&]() -> std::optional<base::Error> {
    for (;;) {
      while (pos < end && !kStringStops.stop[static_cast<unsigned char>(in[pos])]) ++pos;
      if (pos == end) {
        if (!more(keep, from)) return Unexpected("'\"' am Ende des Texts");
        continue;
      }
      char c = in[pos];
      if (c == '"') {
        ++pos;
        return std::nullopt;
      }
      // Of the stop bytes, only a control character is left by this point.
      if (c != '\\') return syntaxError("Steuerzeichen im Text, das nicht maskiert ist");
      ++pos;
      if (!next(c)) return Unexpected("eine Escape-Sequenz");
      if (c != 'u') {
        if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
          // Steps back so that the error names the bad escape letter itself.
          --pos;
          return Unexpected("eine Escape-Sequenz");
        }
        continue;
      }
      auto hex4 = [&](int& code) -> std::optional<base::Error> {
        code = 0;
        for (int i = 0; i < 4; ++i) {
          if (!available() || hexValue(in[pos]) < 0) return Unexpected("eine Hex-Ziffer nach \\u");
          code = code * 16 + hexValue(in[pos++]);
        }
        return std::nullopt;
      };
      int code = 0;
      if (auto failure = hex4(code)) return failure;
      // A low surrogate is only valid right after a high one, and that pair is read in one go
      // below.
      if (code >= 0xDC00 && code <= 0xDFFF) return syntaxError("Surrogat U+DC00..U+DFFF ohne U+D800..U+DBFF davor");
      // Any code point outside the surrogates needs nothing more.
      if (code < 0xD800 || code > 0xDBFF) continue;
      if (!next(c) || c != '\\' || !next(c) || c != 'u') {
        return syntaxError("Surrogat U+D800..U+DBFF ohne U+DC00..U+DFFF danach");
      }
      if (auto failure = hex4(code)) return failure;
      if (code < 0xDC00 || code > 0xDFFF) return syntaxError("Surrogat U+D800..U+DBFF ohne U+DC00..U+DFFF danach");
    }
  };

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  auto number = [&]() -> std::optional<base::Error> {
    auto digits = [&](std::string_view what) -> std::optional<base::Error> {
      if (!available() || !isDigit(in[pos])) return Unexpected(what);
      while (available() && isDigit(in[pos])) ++pos;
      return std::nullopt;
    };
    // number is only entered on '-' or a digit, so in[pos] is readable here.
    if (in[pos] == '-') ++pos;
    // A leading 0 takes no more digits, so in "01" the number ends after the 0, and the 1 then
    // fails in the After state.
    if (available() && in[pos] == '0') {
      ++pos;
    } else if (auto failure = digits("eine Ziffer")) {
      return failure;
    }
    // A point needs at least one digit after it, so "1." fails.
    if (available() && in[pos] == '.') {
      ++pos;
      if (auto failure = digits("eine Ziffer nach '.'")) return failure;
    }
    if (available() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (available() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (auto failure = digits("eine Ziffer im Exponenten")) return failure;
    }
    return std::nullopt;
  };

  auto literal = [&](std::string_view word) -> std::optional<base::Error> {
    for (char want : word) {
      if (!available() || in[pos] != want) return Unexpected(fmt::format("'{}'", word));
      ++pos;
    }
    return std::nullopt;
  };

  State state = State::Value;
  for (;;) {
    // Done once a value ends with no container open; any bytes after it are left for the caller.
    if (state == State::After && nesting.empty()) {
      keep.append(in.data() + from, pos - from);
      return std::nullopt;
    }
    // The state tells what was due, so an answer cut short names the missing piece.
    if (!available()) {
      switch (state) {
        case State::Colon: return Unexpected("':'");
        case State::After: return Unexpected(nesting.back() ? "',' oder '}'" : "',' oder ']'");
        case State::Key:
        case State::FirstKey: return Unexpected("einen Namen");
        default: return Unexpected("einen JSON-Wert");
      }
    }
    const char c = in[pos];
    if (isSpace(c)) {
      ++pos;
      continue;
    }
    switch (state) {
      case State::FirstValue:
      case State::Value:
        // A ']' right after '[' closes an empty array. After a comma the state is Value, so "[1,]"
        // fails.
        if (state == State::FirstValue && c == ']') {
          ++pos;
          nesting.pop_back();
          state = State::After;
          continue;
        }
        if (c == '{' || c == '[') {
          ++pos;
          nesting.push_back(c == '{');
          state = c == '{' ? State::FirstKey : State::FirstValue;
          continue;
        }
        if (c == '"') {
          ++pos;
          if (auto failure = string()) return failure;
        } else if (c == '-' || isDigit(c)) {
          if (auto failure = number()) return failure;
        } else if (c == 't' || c == 'f' || c == 'n') {
          if (auto failure = literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return failure;
        } else {
          return Unexpected("einen JSON-Wert");
        }
        state = State::After;
        continue;
      case State::FirstKey:
      case State::Key:
        if (state == State::FirstKey && c == '}') {
          ++pos;
          nesting.pop_back();
          state = State::After;
          continue;
        }
        if (c != '"') return Unexpected("einen Namen");
        ++pos;
        if (auto failure = string()) return failure;
        state = State::Colon;
        continue;
      case State::Colon:
        if (c != ':') return Unexpected("':'");
        ++pos;
        state = State::Value;
        continue;
      case State::After:
        if (c == ',') {
          ++pos;
          // After a comma, a key must follow in an object and a value in an array.
          state = nesting.back() ? State::Key : State::Value;
          continue;
        }
        if (c != (nesting.back() ? '}' : ']')) return Unexpected(nesting.back() ? "',' oder '}'" : "',' oder ']'");
        ++pos;
        nesting.pop_back();
        continue;
    }
  }
}

// Classifies by the first byte; anything else is a number. A number is Integer only if it has no
// point or exponent and from_chars reads all of it into int64_t: "12.0" and "1e2" are NotWhole,
// and "9223372036854775808" overflows, so it is NotWhole too.
Kind ScalarKind(std::string_view token) {
  switch (token.empty() ? '\0' : token.front()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::Text;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    default: break;
  }
  if (token.find_first_of(".eE") != std::string_view::npos) return Kind::NotWhole;
  int64_t value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc() && end == token.data() + token.size() ? Kind::Integer : Kind::NotWhole;
}

// Meant for tokens that ScalarKind calls Integer; when from_chars fails, the value stays 0.
int64_t IntegerValue(std::string_view token) {
  int64_t value = 0;
  std::from_chars(token.data(), token.data() + token.size(), value);
  return value;
}

// number is used only for NotWhole, so the reason quotes the answer's own digits, e.g. "die Zahl
// 1e999".
std::string KindName(Kind kind, std::string_view number) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "ein Wahrheitswert";
    case Kind::Integer: return "eine Zahl";
    case Kind::NotWhole: return fmt::format("die Zahl {}", number);
    case Kind::Text: return "ein Text";
    case Kind::Object: return "ein Objekt";
    case Kind::Array: return "ein Array";
  }
  return "";
}

simdjson::simdjson_result<simdjson::ondemand::document> BatchText::Iterate() {
  // Replaces invalid UTF-8 before parsing, then appends SIMDJSON_PADDING spaces, which the parser
  // may read beyond the end. The parser gets the real size as the length and the padded size as
  // the capacity, so text must stay unchanged while the document is in use.
  if (!simdjson::validate_utf8(text.data(), text.size())) text = replaceInvalidUTF8(text);
  const size_t size = text.size();
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  return threadParser().iterate(text.data(), size, text.size());
}

base::Error ParserError(simdjson::error_code error) {
  return base::Errorf("JSON nicht lesbar: {}", simdjson::error_message(error));
}

}  // namespace idlewarden::pve

// Quoting: the quoted text is printable UTF-8 between double quotes, and
// reading its escapes back gives the original bytes. DecodeRune accepts
// only the shortest encoding of a character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"

namespace base = idlewarden::base;
using idlewarden::fuzz::Require;

namespace {

std::string encode(char32_t r) {
  std::string out;
  idlewarden::base::AppendRune(out, r);
  return out;
}

// The value of `digits` hexadecimal digits at the front of `s`, consumed.
std::optional<char32_t> takeHex(std::string_view& s, size_t digits) {
  // Only lowercase hex digits count, so an uppercase escape from Quote makes the round trip fail.
  // Example: "1f" gives 1·16 + 15 = 31. s is consumed only on success.
  if (s.size() < digits) return std::nullopt;
  char32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(v);
  }
  s.remove_prefix(digits);
  return value;
}

// The inverse of Quote for the escapes it writes; nothing for anything else.
std::optional<std::string> unquote(std::string_view q) {
  // Needs an opening and a closing quote, so even empty input must quote to two characters. "\"\""
  // reads back as "".
  if (q.size() < 2 || !q.starts_with('"') || !q.ends_with('"')) return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    char c = q.front();
    q.remove_prefix(1);
    // A bare quote inside must have been escaped by Quote.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end escapes nothing.
    if (q.empty()) return std::nullopt;
    char e = q.front();
    q.remove_prefix(1);
    std::optional<char32_t> r;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': case '"': out += e; break;
      case 'x':
        if (!(r = takeHex(q, 2))) return std::nullopt;
        // One raw byte, so input bytes that are not UTF-8 still read back exactly.
        out += static_cast<char>(*r);
        break;
      case 'u': case 'U':
        if (!(r = takeHex(q, e == 'u' ? 4 : 8))) return std::nullopt;
        out += encode(*r);
        break;
      // Any other escape fails the round trip.
      default: return std::nullopt;
    }
  }
  return out;
}

void requireShortestEncoding(std::string_view text) {
  base::DecodedRune d = base::DecodeRune(text);
  // Length 0 means DecodeRune refused the text's front, and nothing more is checked.
  if (d.length == 0) return;
  Require(d.length <= text.size() && d.rune <= 0x10ffff && !(d.rune >= 0xd800 && d.rune <= 0xdfff),
          "a decoded character is a Unicode scalar value within the text");
  // Re-encoding must give exactly the bytes consumed, so a longer form of the same character
  // fails.
  Require(encode(d.rune) == text.substr(0, d.length), "a decoded character has its shortest encoding");
}

void requirePrintableUtf8(std::string_view quoted) {
  while (!quoted.empty()) {
    base::DecodedRune d = base::DecodeRune(quoted);
    Require(d.length > 0, "the quoted text is valid UTF-8");
    // Rejects C0 controls and DEL. These must all appear as escapes.
    Require(d.rune >= 0x20 && d.rune != 0x7f, "the quoted text has no control character");
    quoted.remove_prefix(d.length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  requireShortestEncoding(text);
  std::string quoted = base::Quote(text);
  requirePrintableUtf8(quoted);
  // When unquote fails, nullopt never equals the string, so the property fails.
  Require(unquote(quoted) == std::string(text), "the escapes read back to the original bytes");
  return 0;
}

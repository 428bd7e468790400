/*
 * Walks byte strings one UTF-8 character at a time through DecodeRune, taking ASCII bytes directly
 * and passing invalid bytes through untouched; TrimSpace decodes forward at the front and backward
 * at the end, and ToLower re-encodes non-ASCII results with AppendRune.
 */
#include "internal/base/text.hpp"

#include <locale.h>

#include <cwctype>

#include "internal/base/quote.hpp"

namespace idlewarden::base {

namespace {

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

DecodedRune asciiRune(char c) { return {static_cast<char32_t>(c), 1}; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The character that ends `text`, found by stepping back over continuation
// bytes; length 0 when those bytes do not form one valid character.
DecodedRune decodeLastRune(std::string_view text) {
  // Callers only pass nonempty text; empty text would make start wrap around.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && isContinuation(text[start])) --start;
  DecodedRune d = DecodeRune(text.substr(start));
  // A tail that decodes shorter, as "a\x80" decoding to 'a' alone, holds stray continuation bytes,
  // so nothing is trimmed there.
  if (d.length != text.size() - start) return {0, 0};
  return d;
}

// The process runs in the "C" locale, whose towlower knows ASCII only, so
// the case mapping comes from the built-in UTF-8 locale.
char32_t lowerRune(char32_t r) {
  // Made once on first use and kept for the process; if newlocale fails, towlower of the current
  // locale is used.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return static_cast<char32_t>(std::towlower(static_cast<wint_t>(r)));
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // ASCII bytes are the common case and need no decoding.
  while (!text.empty()) {
    DecodedRune d = isAscii(text.front()) ? asciiRune(text.front()) : DecodeRune(text);
    // An invalid byte ends trimming on its side, so "\xff " loses only its trailing blank.
    if (d.length == 0 || !IsSpace(d.rune)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    DecodedRune d = isAscii(text.back()) ? asciiRune(text.back()) : decodeLastRune(text);
    if (d.length == 0 || !IsSpace(d.rune)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // Invalid bytes are copied one at a time, so decoding resumes at the next byte.
    if (d.length == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    if (d.rune < 0x80) {
      char c = text.front();
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      // The lowered code point is encoded anew, since its length in bytes need not match the
      // input's; the reserve is only a first guess.
      AppendRune(out, lowerRune(d.rune));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For U+00E9, 0xc0|(0xe9>>6) gives 0xc3 and 0x80|(0xe9&0x3f) gives 0xa9.
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

}  // namespace idlewarden::base

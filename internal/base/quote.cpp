#include "internal/base/quote.hpp"

#include <fmt/format.h>

namespace idlewarden::base {

namespace {

// Characters that are shown escaped although they are valid: C1 controls,
// the soft hyphen, line and paragraph separators and the byte-order mark.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  return r != 0xad && r != 0x2028 && r != 0x2029 && r != 0xfeff;
}

std::string escapeRune(char32_t r) {
  switch (r) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
  }
  if (r < 0x20 || r == 0x7f) return fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  if (r < 0x10000) return fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  return fmt::format("\\U{:08x}", static_cast<unsigned>(r));
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xc0) == 0x80; };
  if (s.empty()) return {0, 0};
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xc2 && b0 <= 0xdf && continuation(1)) {
    return {static_cast<char32_t>((b0 & 0x1f) << 6 | (byte(1) & 0x3f)), 2};
  }
  if (b0 >= 0xe0 && b0 <= 0xef && continuation(1) && continuation(2)) {
    char32_t r = (b0 & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {0, 0};
    return {r, 3};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4 && continuation(1) && continuation(2) && continuation(3)) {
    char32_t r = (b0 & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (isPrintable(d.rune)) {
      out.append(text.substr(0, d.length));
    } else {
      out += escapeRune(d.rune);
    }
    text.remove_prefix(d.length);
  }
  return out + "\"";
}

}  // namespace idlewarden::base

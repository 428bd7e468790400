#include "internal/base/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace idlewarden::base {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Valid characters that are shown escaped all the same: they print nothing
// visible, print as a blank that cannot be told from another one, or move
// the text around them (the direction marks and overrides). These are the
// controls, the format characters, the separators other than the ASCII
// blank, the private-use areas and the noncharacters of the Basic
// Multilingual Plane; sorted for the binary search.
constexpr Range kHidden[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
    {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
    {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
    {0xf0000, 0x10ffff},
};

bool isPrintable(char32_t r) {
  // Every plane ends in two noncharacters.
  if ((r & 0xfffe) == 0xfffe) return false;
  const Range* end = std::end(kHidden);
  const Range* found =
      std::lower_bound(std::begin(kHidden), end, r, [](const Range& range, char32_t c) {
        return range.last < c;
      });
  return found == end || r < found->first;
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

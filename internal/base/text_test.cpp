/*
 * Table tests for TrimSpace and ToLower: each case pairs an input with the wanted output, and a
 * failure prints the input that caused it.
 */
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

namespace idlewarden::base {
namespace {

// Covers empty input, ASCII and non-ASCII white space at either end, inner spaces kept as they
// are, and the points where trimming must stop.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  #x  ", "#x"},
      {"\u00a0#x\u00a0", "#x"},
      {"\u2003\u3000#x\u2028\u0085", "#x"},
      {"\u1680\u200a\u202f\u205f#x\u2029", "#x"},
      {"a b", "a b"},
      {" a\u00a0b ", "a\u00a0b"},
      // Zero-width space is no white space for Unicode.
      {"\u200bx", "\u200bx"},
      // Invalid bytes are not white space and stop the trimming.
      {" \xa0x\xc2 ", "\xa0x\xc2"},
      {"\xe2\x80 ", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ToLower, LowersUnicodeLettersAndKeepsInvalidBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"#IDLE-Warden", "#idle-warden"},
      {"\u00c4\u00d6\u00dc\u00c9", "\u00e4\u00f6\u00fc\u00e9"},
      {"\u0141\u0152", "\u0142\u0153"},
      {"\u0391\u03a9", "\u03b1\u03c9"},
      {"\u0416\u0401", "\u0436\u0451"},
      {"\u00df", "\u00df"},
      {"A\xffZ\xc3", "a\xffz\xc3"},
  };
  // Lowers letters from several scripts while the ASCII around invalid bytes is lowered and the
  // bytes themselves pass through.
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace idlewarden::base

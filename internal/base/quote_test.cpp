/*
 * Checks Quote against a table of inputs and their exact quoted forms: plain text, quote and
 * backslash escapes, control characters, invalid UTF-8, hidden characters and printable non-ASCII
 * text.
 */
#include "internal/base/quote.hpp"

#include <gtest/gtest.h>

namespace idlewarden::base {
namespace {

TEST(Quote, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"gr\u00fc\u00df", "\"gr\u00fc\u00df\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\u0085", "\"\\u0085\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      // Blanks other than the ASCII one, invisible and direction-changing
      // characters, private use and noncharacters.
      {"a\u00a0b\u3000", "\"a\\u00a0b\\u3000\""},
      {"\u200b\u202e\u2066\u00ad", "\"\\u200b\\u202e\\u2066\\u00ad\""},
      {"\ue000\U000F0000\ufdd0\U0001FFFF", "\"\\ue000\\U000f0000\\ufdd0\\U0001ffff\""},
      {"\U000E0041", "\"\\U000e0041\""},
      {"\u00a1\u2010\u20ac\ufffd\U0001F600", "\"\u00a1\u2010\u20ac\ufffd\U0001F600\""},
  };
  // On failure the raw input is printed next to the two values.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace idlewarden::base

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
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace idlewarden::base

/*
 * Checks ParseInt64 on a table of texts: both 64-bit bounds and one past each, signs, leading
 * zeros, and texts with spaces, underscores, hex or trailing letters.
 */
#include "internal/base/integer.hpp"

#include <gtest/gtest.h>

namespace idlewarden::base {
namespace {

TEST(ParseInt64, ReadsSignedDecimalsWithinRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+103", 103},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
  };
  // The text is streamed into the message, so a failure names its input.
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace idlewarden::base

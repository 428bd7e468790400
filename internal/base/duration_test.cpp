/*
 * Tests the duration text functions. They cover ParseDuration on every unit, sign and boundary
 * form, its rejections and error texts, and FormatDuration across each unit range and at both
 * int64 limits. They also send formatted spans back through the parser and check FormatSeconds.
 */
#include "internal/base/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace idlewarden::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, ReadsEveryUnitAndForm) {
  struct Case {
    const char* text;
    Duration want;
  };
  // "1.5h" scales a fraction by the hour's nanoseconds; the last three rows sit exactly at the
  // int64 bounds, reached in nanoseconds or in hours, minutes and fractional seconds.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"90s", seconds(90)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"500ms", milliseconds(500)},
      {"1ns", nanoseconds(1)},
      {"3us", nanoseconds(3000)},
      {"3\u00b5s", nanoseconds(3000)},
      {"3\u03bcs", nanoseconds(3000)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-5m", minutes(-5)},
      {"+5m", minutes(5)},
      {"1h1h", hours(2)},
      {"1.000000000000000000001s", seconds(1)},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RejectsWhatIsNoDuration) {
  // "00" fails for lack of a unit, since only a lone "0" may omit one; "9223372036854775808ns" and
  // "2562048h" lie just beyond the positive limit.
  for (const char* text : {"", "+", "-", "90", "1d", "s", ".s", "1 s", " 1s", "1s ", "1.2.3s",
                           "9223372036854775808ns", "2562048h", "1e3s", "00"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(ParseDuration, ExplainsTheProblem) {
  // Each text quotes the input and, for an unknown unit, the unit as well.
  EXPECT_EQ(ParseDuration("1d").error().Text(), "unbekannte Einheit \"d\" in Dauer \"1d\"");
  EXPECT_EQ(ParseDuration("90").error().Text(), "fehlende Einheit in Dauer \"90\"");
  EXPECT_EQ(ParseDuration("x").error().Text(), "ungueltige Dauer \"x\"");
}

TEST(FormatDuration, PrintsLikeTheLog) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The rows reach each unit branch of FormatDuration; INT64_MIN ends in ...808, one more than the
  // maximum, because its negation is unsigned.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + seconds(4), "26h3m4s"},
      {seconds(-90), "-1m30s"},
      {milliseconds(-500), "-500ms"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatDuration, RoundTripsThroughTheReader) {
  // The values cross unit boundaries (999ns, 1.001µs). The negative one is 1h2m3.000000001s, so
  // all nine fraction digits must survive the round trip.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{60'000'000'000},
                    int64_t{-3'723'000'000'001}}) {
    auto back = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

TEST(FormatSeconds, PrintsWholeSeconds) {
  EXPECT_EQ(FormatSeconds(0), "0s");
  EXPECT_EQ(FormatSeconds(45), "45s");
  EXPECT_EQ(FormatSeconds(90), "1m30s");
  EXPECT_EQ(FormatSeconds(3600), "1h0m0s");
  EXPECT_EQ(FormatSeconds(-90), "-1m30s");
  // INT64_MIN seconds exercise the unsigned negation in FormatSeconds.
  EXPECT_EQ(FormatSeconds(std::numeric_limits<int64_t>::min()), "-2562047788015215h30m8s");
}

}  // namespace
}  // namespace idlewarden::base

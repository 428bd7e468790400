/*
 * Tests ParseCalendarEvent by the texts it refuses, by groups of spellings that must give the same
 * event, and by the exact bit sets two texts produce.
 */
#include "internal/scheduler/calendar.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace idlewarden::scheduler {
namespace {

TEST(ParseCalendarEvent, RejectsTextsThatAreNotCalendarEvents) {
  // Each text breaks one rule: a value out of range, a malformed range or step, a part out of
  // order or repeated, or words left over.
  for (const char* text : {
           "", "  ", "UTC", "dayly", "mo 10:00", "mon-fri", "mon..", "..fri", "mon...fri", "mon,",
           "sat..mon..tue", "24:00", "12:60", "0:0:60", "*/0", "0/0", "5..1", "1..2..3", "1/2/3", "x*/5",
           "*/5x", "*-13-01", "*-00-01", "*-1-32", "*-1-0", "10000-01-01", "2024-01", "1-2-3-4", "-1",
           "+1", "12:00:00:00", "12:", ":30", "1,,2", "1,", "2:30am", "0x10", "1 2", "12:00 mon",
           "*-01-01 mon", "mon mon", "mon 12:00 13:00", "12:00 UTC UTC", "12:00 UTC 13:00",
           "12:00 Europe/Berlin", "monthly 12:00", "every day",
           // A repetition larger than its field.
           "*/61", "*:*:*/61", "*/25:00", "*-*-*/32", "*-*/13-01",
       }) {
    EXPECT_FALSE(ParseCalendarEvent(text).has_value()) << '"' << text << '"';
  }
}

TEST(ParseCalendarEvent, ReadsEqualMeaningsAlike) {
  // Every text in a row must parse to the same event as the row's first text, which must itself
  // parse.
  const std::vector<std::vector<const char*>> sameEvents = {
      {"minutely", "*:*:0", "*:*"},
      {"hourly", "*:0", "0"},
      {"daily", "0:0", "00:00:00", "*-*-*", "*-*"},
      {"weekly", "mon 00:00", "Monday 0:0", "MON"},
      {"monthly", "*-*-01 00:00", "*-1"},
      {"yearly", "annually", "*-01-01", "*-1-1 0:0:0", "YEARLY"},
      {"quarterly", "*-1,4,7,10-1", "*-1/3-1"},
      {"semiannually", "semi-annually", "*-01,07-01", "*-1..12/6-1"},
      {"daily UTC", "00:00 utc"},
      {"mon..fri", "mon,tue,wed,thu,fri", "MON..Friday", "mon..wed,thu..fri"},
      {"sat..mon", "sat,sun,mon", "Saturday..Monday"},
      {"sun..sun", "sun"},
      {"*/30", "*:0,30", "*:0/30", "*:*/30"},
      {"*/60", "*:0", "0/60"},
      {"mon..fri 22", "mon..fri *:22"},
      {"*/2:00", "0/2:0", "0..23/2:00", "0,2,4,6,8,10,12,14,16,18,20,22:00"},
      {"2,22:30", "02,22:30:00"},
      {"7..18:00/15", "7..18:0,15,30,45", "7..18:0..59/15"},
      {"*:0/20", "*:00,20,40"},
      {"2025..2031/3-01-01", "2025,2028,2031-1-1"},
  };
  for (const auto& texts : sameEvents) {
    std::optional<CalendarEvent> first = ParseCalendarEvent(texts.front());
    ASSERT_TRUE(first.has_value()) << texts.front();
    for (const char* text : texts) {
      // Whole optionals are compared, so a refused text would differ from the parsed first.
      EXPECT_EQ(ParseCalendarEvent(text), first) << '"' << text << "\" vs \"" << texts.front() << '"';
    }
  }
  // UTC and range direction must change the result: sat..mon wraps through Sunday, while mon..sat
  // covers Monday to Saturday.
  EXPECT_NE(ParseCalendarEvent("12:00 UTC"), ParseCalendarEvent("12:00"));
  EXPECT_NE(ParseCalendarEvent("sat..mon"), ParseCalendarEvent("mon..sat"));
}

TEST(ParseCalendarEvent, FillsEachFieldsSet) {
  std::optional<CalendarEvent> firstSaturday = ParseCalendarEvent("sat *-1..7 15:00");
  ASSERT_TRUE(firstSaturday.has_value());
  // Bitset strings print the highest bit first, so "1000000" is bit 6, Saturday, and the days
  // string sets bits 1-7.
  EXPECT_EQ(firstSaturday->weekdays, std::bitset<7>("1000000"));
  EXPECT_EQ(firstSaturday->days, std::bitset<32>("00000000000000000000000011111110"));
  // Months 1-12 are set and the unused bit 0 is clear.
  EXPECT_EQ(firstSaturday->months, std::bitset<13>("1111111111110"));
  EXPECT_EQ(firstSaturday->hours, std::bitset<24>().set(15));
  EXPECT_EQ(firstSaturday->minutes, std::bitset<60>().set(0));
  EXPECT_EQ(firstSaturday->seconds, std::bitset<60>().set(0));
  EXPECT_FALSE(firstSaturday->utc);

  std::optional<CalendarEvent> steps = ParseCalendarEvent("*/5:50/4:*/25 UTC");
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(steps->hours, std::bitset<24>("100001000010000100001"));
  EXPECT_EQ(steps->minutes, std::bitset<60>().set(50).set(54).set(58));
  EXPECT_EQ(steps->seconds, std::bitset<60>().set(0).set(25).set(50));
  EXPECT_TRUE(steps->utc);
}

}  // namespace
}  // namespace idlewarden::scheduler

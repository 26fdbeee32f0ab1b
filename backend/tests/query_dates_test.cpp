/*
 * Checks how date shortcut names such as last7days turn into UTC iso dates, measured from an
 * instant the test supplies, so the results do not depend on the day of the run. Each test is a
 * table of names and expected texts. The rows go through the local resolve helper, which folds the
 * library's value or its error into one string, so successes and refusals are compared in the same
 * way. The tables move from calendar names and their edges to rolling names and refused names.
 */
#include "db/query_dates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono;
using query_dates::Instant;

// Without a time of day the instant is midnight UTC. Coarser units such as 345678us convert to
// nanoseconds implicitly and without loss.
Instant at(year_month_day date, nanoseconds time_of_day = {}) {
  // A 64-bit nanosecond count spans roughly the years 1677 to 2262, so dates given here must stay
  // inside it. The tables reach the years 0 and 9999 through rolling names instead.
  return sys_days{date} + time_of_day;
}

// 2024-05-10T13:45:12.345678Z, a Friday.
const Instant kFriday = at(2024y / May / 10, 13h + 45min + 12s + 345678us);

// The iso text of a resolved shortcut, or the error text.
std::string resolve(std::string_view name, Instant now = kFriday) {
  auto value = query_dates::resolve(name, now);
  // The library's wording is kept whole behind the prefix, so a row can pin the exact message.
  if (!value) return "error: " + value.error();
  const auto* date = value->get_if<BsonValue::Date>();
  // A date can also be held as something other than iso text. That case and a value of another
  // type both end in a text that no row expects, so the comparison fails.
  if (date == nullptr || !date->value.is_iso()) return "not an iso date";
  return date->value.text;
}

// A row resolved at kFriday. The name is written without the # it has in query text.
struct Case {
  std::string name;
  std::string expected;
};

// On Friday 10 May the week began four days earlier, on Monday the 6th. Seven days either side of
// that Monday give 29 April for lastweek and 13 May for nextweek.
TEST(QueryDates, FixedNamesOnAFriday) {
  const std::vector<Case> cases = {
      {"now", "2024-05-10T13:45:12.345Z"},  // the sub-millisecond part is dropped
      {"today", "2024-05-10T00:00:00Z"},
      {"yesterday", "2024-05-09T00:00:00Z"},
      {"tomorrow", "2024-05-11T00:00:00Z"},
      {"thisweek", "2024-05-06T00:00:00Z"},
      {"lastweek", "2024-04-29T00:00:00Z"},
      {"nextweek", "2024-05-13T00:00:00Z"},
      {"thismonth", "2024-05-01T00:00:00Z"},
      {"lastmonth", "2024-04-01T00:00:00Z"},
      {"nextmonth", "2024-06-01T00:00:00Z"},
      {"thisyear", "2024-01-01T00:00:00Z"},
      {"lastyear", "2023-01-01T00:00:00Z"},
      {"nextyear", "2025-01-01T00:00:00Z"},
      // ASCII case is ignored.
      {"Today", "2024-05-10T00:00:00Z"},
      {"TODAY", "2024-05-10T00:00:00Z"},
      {"lastMonth", "2024-04-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name), c.expected) << c.name;
}

// These results depend on the day, and for some on the millisecond, so each row brings its own
// instant.
struct EdgeCase {
  Instant now;
  std::string name;
  std::string expected;
};

TEST(QueryDates, CalendarEdges) {
  // Month names step from the month, not the day: lastmonth on 31 March is 1 February, though
  // February has no 31st. Weeks are plain days: next52weeks adds 364, from 29 February 2024 to 27
  // February 2025. In the 1969 rows for now, half a millisecond before 1970 is cut to 0, and 1.5
  // milliseconds before is cut to 1, which reads 23:59:59.999.
  const std::vector<EdgeCase> cases = {
      // Week starts: on a Monday this week is today; on a Sunday it is six days earlier.
      {at(2024y / May / 6, 8h), "thisweek", "2024-05-06T00:00:00Z"},
      {at(2024y / May / 6, 8h), "lastweek", "2024-04-29T00:00:00Z"},
      {at(2024y / May / 12, 23h + 59min + 59s + 999ms), "thisweek", "2024-05-06T00:00:00Z"},
      {at(2024y / May / 12, 23h + 59min + 59s + 999ms), "nextweek", "2024-05-13T00:00:00Z"},
      // A week that spans the change of year.
      {at(2023y / December / 31, 12h), "thisweek", "2023-12-25T00:00:00Z"},
      {at(2023y / December / 31, 12h), "nextweek", "2024-01-01T00:00:00Z"},
      {at(2024y / January / 3), "thisweek", "2024-01-01T00:00:00Z"},
      {at(2024y / January / 3), "lastweek", "2023-12-25T00:00:00Z"},
      {at(2021y / January / 1), "thisweek", "2020-12-28T00:00:00Z"},
      // Year change.
      {at(2023y / December / 31, 23h + 59min + 59s + 999ms), "tomorrow", "2024-01-01T00:00:00Z"},
      {at(2023y / December / 31, 23h + 59min + 59s + 999ms), "nextmonth", "2024-01-01T00:00:00Z"},
      {at(2023y / December / 31, 23h + 59min + 59s + 999ms), "nextyear", "2024-01-01T00:00:00Z"},
      {at(2023y / December / 31, 23h + 59min + 59s + 999ms), "next1second",
       "2024-01-01T00:00:00.999Z"},
      {at(2024y / January / 1), "yesterday", "2023-12-31T00:00:00Z"},
      {at(2024y / January / 15), "lastmonth", "2023-12-01T00:00:00Z"},
      {at(2024y / January / 15), "lastyear", "2023-01-01T00:00:00Z"},
      // Month ends.
      {at(2024y / March / 31, 22h), "nextmonth", "2024-04-01T00:00:00Z"},
      {at(2024y / March / 31, 22h), "lastmonth", "2024-02-01T00:00:00Z"},
      {at(2024y / April / 30), "tomorrow", "2024-05-01T00:00:00Z"},
      {at(2024y / May / 31), "thismonth", "2024-05-01T00:00:00Z"},
      // Leap years: 2024 and 2000 are, 2023 and 2100 are not.
      {at(2024y / February / 28, 12h), "tomorrow", "2024-02-29T00:00:00Z"},
      {at(2024y / February / 29, 12h), "tomorrow", "2024-03-01T00:00:00Z"},
      {at(2024y / February / 29, 12h), "nextmonth", "2024-03-01T00:00:00Z"},
      {at(2024y / March / 1), "yesterday", "2024-02-29T00:00:00Z"},
      {at(2024y / March / 1, 6h), "last1day", "2024-02-29T06:00:00Z"},
      {at(2023y / February / 28, 12h), "tomorrow", "2023-03-01T00:00:00Z"},
      {at(2000y / March / 1), "yesterday", "2000-02-29T00:00:00Z"},
      {at(2100y / March / 1), "yesterday", "2100-02-28T00:00:00Z"},
      {at(2024y / February / 29), "next52weeks", "2025-02-27T00:00:00Z"},
      // Before 1970 the sub-millisecond part is dropped toward zero, not toward the past.
      {at(1969y / December / 31, 23h + 59min + 59s + 999500us), "now", "1970-01-01T00:00:00Z"},
      {at(1969y / December / 31, 23h + 59min + 59s + 998500us), "now", "1969-12-31T23:59:59.999Z"},
      {at(1969y / December / 31, 13h), "thisweek", "1969-12-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Names repeat in this table, so the raw count since 1970 is printed to tell the rows apart.
    EXPECT_EQ(resolve(c.name, c.now), c.expected)
        << c.name << " at " << c.now.time_since_epoch().count();
  }
}

TEST(QueryDates, RollingNamesKeepTheTimeOfDay) {
  // Expecting .346 for the year 0 shows that the days are subtracted before the cut to
  // milliseconds. Cutting 12.345678 first would leave .345.
  const std::vector<Case> cases = {
      {"last7days", "2024-05-03T13:45:12.345Z"},
      {"Last7Days", "2024-05-03T13:45:12.345Z"},
      {"last007days", "2024-05-03T13:45:12.345Z"},
      {"next1hour", "2024-05-10T14:45:12.345Z"},
      {"next1hours", "2024-05-10T14:45:12.345Z"},
      {"last90minutes", "2024-05-10T12:15:12.345Z"},
      {"last1minute", "2024-05-10T13:44:12.345Z"},
      {"last1seconds", "2024-05-10T13:45:11.345Z"},
      {"next1second", "2024-05-10T13:45:13.345Z"},
      {"next2weeks", "2024-05-24T13:45:12.345Z"},
      {"last1week", "2024-05-03T13:45:12.345Z"},
      {"next1day", "2024-05-11T13:45:12.345Z"},
      {"last48hours", "2024-05-08T13:45:12.345Z"},
      // The last instants the iso form can hold, and one step beyond them.
      {"next2913043days", "9999-12-31T13:45:12.345Z"},
      // Before 1970 the dropped sub-millisecond part rounds toward zero, so later.
      {"last739381days", "0000-01-01T13:45:12.346Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name), c.expected) << c.name;
}

// The wording depends on how much of the name is recognised. Without a leading last or next the
// error suggests examples; with one but no known unit it is only unknown; with a unit but no plain
// digits between, it is invalid. A zero or too large number gets the range error. Names are echoed
// in lower case.
TEST(QueryDates, RefusedNames) {
  const std::string range = "error: date shortcut is outside the supported timestamp range";
  // 9223372036854775808 is one above the largest signed 64-bit value, so the number itself does
  // not fit, while 9223372036854775807 fits and fails in the later arithmetic. The day counts
  // 2913044 and 739382 are each one more than the largest accepted in the rolling table.
  const std::vector<Case> cases = {
      {"foo", "error: unknown date shortcut #foo; try #Today, #Last7Days or #NextMonth"},
      {"Foo", "error: unknown date shortcut #foo; try #Today, #Last7Days or #NextMonth"},
      {"yesterdays",
       "error: unknown date shortcut #yesterdays; try #Today, #Last7Days or #NextMonth"},
      {"las", "error: unknown date shortcut #las; try #Today, #Last7Days or #NextMonth"},
      {"nowadays", "error: unknown date shortcut #nowadays; try #Today, #Last7Days or #NextMonth"},
      {"last", "error: unknown date shortcut #last"},
      {"last7", "error: unknown date shortcut #last7"},
      {"last7months", "error: unknown date shortcut #last7months"},
      {"NEXT3YEARS", "error: unknown date shortcut #next3years"},
      {"lastdays", "error: invalid date shortcut #lastdays; expected a positive number and unit"},
      {"nextday", "error: invalid date shortcut #nextday; expected a positive number and unit"},
      {"last7.5days",
       "error: invalid date shortcut #last7.5days; expected a positive number and unit"},
      {"last$7days",
       "error: invalid date shortcut #last$7days; expected a positive number and unit"},
      {"last0days", range},
      {"next000hours", range},
      {"last99999999999999999999days", range},
      {"next9223372036854775808seconds", range},
      {"next9223372036854775807seconds", range},  // the sum overflows
      {"last9223372036854775807seconds", range},
      {"next9223372036854775807weeks", range},  // the product overflows
      {"next3000000days", range},
      {"next2913044days", range},
      {"last739382days", range},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace velnor

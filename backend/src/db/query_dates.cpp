/*
 * Turns a shortcut name into a date value measured from one reference instant. The name is
 * lowercased and tried as a fixed word first; names that start with "last" or "next" and are not
 * fixed words are then read as a count and a unit. Fixed words other than "now" land on a UTC
 * midnight, while counted ones move by whole seconds and keep the time of day. Both paths meet in
 * a range check and a conversion to milliseconds, where formatting can still refuse the result.
 */
#include "db/query_dates.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "db/date.hpp"

namespace velnor::query_dates {
namespace {

constexpr std::string_view kOutOfRange = "date shortcut is outside the supported timestamp range";
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct Unit {
  std::string_view word;
  std::int64_t seconds;
};

// Plural forms come first so that "days" is not read as "day" plus an "s" in the count.
constexpr std::array<Unit, 10> kUnits{{
    {"seconds", 1},
    {"second", 1},
    {"minutes", 60},
    {"minute", 60},
    {"hours", 3'600},
    {"hour", 3'600},
    {"days", 86'400},
    {"day", 86'400},
    {"weeks", 604'800},
    {"week", 604'800},
}};

// Rounds down where C++ division rounds toward zero. With (-1, 86400) the quotient is 0 and the
// remainder -1, so the result is -1: one second before 1970 belongs to the day before it. The
// divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t day_start(std::chrono::sys_days day) {
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * kSecondsPerDay;
}

std::int64_t month_start(std::chrono::year_month month) {
  return day_start(std::chrono::sys_days{month / std::chrono::day{1}});
}

std::int64_t year_start(std::chrono::year year) {
  return day_start(std::chrono::sys_days{year / std::chrono::January / 1});
}

// An instant split into whole seconds (rounded down) and 0 to 999,999,999 nanoseconds.
struct Split {
  std::int64_t seconds;
  std::int64_t nanos;
};

// An empty result means that the name is not a fixed word, which is no error yet: the caller may
// still read it as a counted shortcut.
std::optional<Split> fixed_shortcut(std::string_view name, Split now) {
  using namespace std::chrono;
  const sys_days today{days{floor_div(now.seconds, kSecondsPerDay)}};
  const year_month_day date{today};
  const year_month month{date.year(), date.month()};
  // The ISO number runs from 1 for Monday to 7 for Sunday, so a Sunday goes back six days and a
  // Monday none.
  const sys_days monday = today - days{weekday{today}.iso_encoding() - 1};

  if (name == "now") return now;
  if (name == "today") return Split{day_start(today), 0};
  if (name == "yesterday") return Split{day_start(today - days{1}), 0};
  if (name == "tomorrow") return Split{day_start(today + days{1}), 0};
  if (name == "thisweek") return Split{day_start(monday), 0};
  if (name == "lastweek") return Split{day_start(monday - weeks{1}), 0};
  if (name == "nextweek") return Split{day_start(monday + weeks{1}), 0};
  if (name == "thismonth") return Split{month_start(month), 0};
  // Month steps are taken on a year and month without a day, so January 2024 leads to December
  // 2023 and no missing day such as February 31 can arise.
  if (name == "lastmonth") return Split{month_start(month - months{1}), 0};
  if (name == "nextmonth") return Split{month_start(month + months{1}), 0};
  if (name == "thisyear") return Split{year_start(date.year()), 0};
  if (name == "lastyear") return Split{year_start(date.year() - years{1}), 0};
  if (name == "nextyear") return Split{year_start(date.year() + years{1}), 0};
  return std::nullopt;
}

// "last"/"next" + count + unit, keeping the time of day.
Result<Split> rolling_shortcut(const std::string& name, Split now) {
  const bool past = name.starts_with("last");
  // Both prefixes are four characters long, and the caller has checked that one of them is there.
  const std::string_view rest = std::string_view(name).substr(4);
  const Unit* unit = nullptr;
  for (const Unit& candidate : kUnits) {
    if (rest.ends_with(candidate.word)) {
      unit = &candidate;
      break;
    }
  }
  if (unit == nullptr) return fail("unknown date shortcut #" + name);

  const std::string_view count_text = rest.substr(0, rest.size() - unit->word.size());
  if (count_text.empty()) {
    return fail("invalid date shortcut #" + name + "; expected a positive number and unit");
  }
  std::int64_t count = 0;
  bool overflow = false;
  for (char c : count_text) {
    if (c < '0' || c > '9') {
      return fail("invalid date shortcut #" + name + "; expected a positive number and unit");
    }
    // After an overflow the scan goes on without counting, so that a later character that is no
    // digit still gets the syntax error instead of the range error.
    if (!overflow && __builtin_mul_overflow(count, 10, &count)) overflow = true;
    if (!overflow && __builtin_add_overflow(count, c - '0', &count)) overflow = true;
  }
  std::int64_t offset = 0;
  // A count of zero gets the range error too. For "last7days" the offset is 7 * 86400 = 604800
  // seconds, negated below.
  if (overflow || count == 0 || __builtin_mul_overflow(count, unit->seconds, &offset)) {
    return fail(std::string(kOutOfRange));
  }
  if (past) offset = -offset;
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(now.seconds, offset, &seconds)) return fail(std::string(kOutOfRange));
  return Split{seconds, now.nanos};
}

}  // namespace

Result<BsonValue> resolve(std::string_view raw_name, Instant now) {
  std::string name(raw_name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  const std::int64_t now_nanos = now.time_since_epoch().count();
  const std::int64_t now_seconds = floor_div(now_nanos, kNanosPerSecond);
  // Because the seconds are rounded down, the rest is never negative: -1 ns becomes -1 s and
  // 999,999,999 ns.
  const Split current{now_seconds, now_nanos - now_seconds * kNanosPerSecond};

  Split instant{};
  if (auto fixed = fixed_shortcut(name, current)) {
    instant = *fixed;
  } else if (name.starts_with("last") || name.starts_with("next")) {
    auto rolling = rolling_shortcut(name, current);
    if (!rolling) return std::move(rolling).take_error();
    instant = *rolling;
  } else {
    return fail("unknown date shortcut #" + name + "; try #Today, #Last7Days or #NextMonth");
  }

  // Seconds this far out are refused by the iso form anyway; the check keeps the millisecond
  // count below within 64 bits.
  constexpr std::int64_t kFirstIsoSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLastIsoSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
  // The spare second at each end leaves the exact verdict to the formatting. Second -62167219201
  // with 999,500,000 ns lies half a millisecond before year 0, and dropping that fraction brings
  // it to the first valid millisecond.
  if (instant.seconds < kFirstIsoSecond - 1 || instant.seconds > kLastIsoSecond + 1) {
    return fail(std::string(kOutOfRange));
  }
  // Near year 9999 the count is about 2.5e20 nanoseconds, beyond 64 bits, so the product needs the
  // wider type.
  const __int128 nanos = static_cast<__int128>(instant.seconds) * kNanosPerSecond + instant.nanos;
  const auto millis = static_cast<std::int64_t>(nanos / 1'000'000);  // toward zero
  auto text = date::format_date(millis);
  if (!text) return fail(std::string(kOutOfRange));
  return BsonValue(BsonValue::Date{DateValue::iso(std::move(*text))});
}

}  // namespace velnor::query_dates

/*
 * Converts dates between text and milliseconds since 1970-01-01 UTC. Reading checks the text field
 * by field, turns its calendar date into a day number, subtracts the zone offset and refuses
 * anything finer than a millisecond. Writing splits the count into days and seconds of the day and
 * takes the inverse calendar step. A DateValue uses the iso text for years 0000 to 9999 and the
 * bare number outside them, and either form reads back to a count.
 */
#include "db/date.hpp"

#include "db/numeric.hpp"

namespace velnor {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division rounds towards zero, so a negative year is shifted first to get the floor: January of
  // year 0 is y = -1 and falls in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so the sum is 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing: doe 1460, the 29 February ending the
  // first four years, gives 1459 / 365 = 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted in the previous March-based year, so the calendar year is one
  // higher.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be in 1 to 12, as it indexes the table unchecked.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly count digits, without sign or spaces. After a failure the value may be unset or
// partly read and must not be used.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

inline void put2(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

namespace date {

Result<std::int64_t> parse_date(std::string_view text) {
  const auto invalid = [] { return fail(std::string(kInvalidDate)); };
  int year, month, day, hour, minute, second;
  // The size test precedes the first direct index. Twenty bytes are the 19 of the date and time
  // plus at least one for the zone, and the separator at index 10 may be any ASCII byte.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      static_cast<unsigned char>(text[10]) >= 0x80 || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return invalid();
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Nine digits at most enter the sum, which keeps it below one second in nanoseconds.
      if (at - start < 9) nanos = nanos * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start) return invalid();
    // Scales a short fraction up: ".25" is read as 25 and becomes 250000000 after seven steps.
    for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
  }
  if (at >= text.size()) return invalid();
  int offset_minutes = 0;
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') {
    ++at;
  } else if (zone == '+' || zone == '-') {
    int offset_hours, offset_mins;
    if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return invalid();
    }
    // The offset is later subtracted, so 12:00 at "+02:00" gives 120 minutes and ends as 10:00
    // UTC.
    offset_minutes = (offset_hours * 60 + offset_mins) * (zone == '-' ? -1 : 1);
    at += 6;
  } else {
    return invalid();
  }
  if (at != text.size()) return invalid();
  // The month is tested before days_in_month uses it as an index. Second 60 passes here and is
  // judged below, once the time is in UTC.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60) {
    return invalid();
  }
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t utc_seconds =
      days * 86400 + hour * 3600 + minute * 60 + (second == 60 ? 59 : second) - offset_minutes * 60;
  if (second == 60) {
    // Only 23:59:60 UTC on the last day of a month can be a leap second; it
    // reads as 23:59:59.999999999, which is finer than a millisecond.
    const std::int64_t day_index =
        utc_seconds >= 0 ? utc_seconds / 86400 : -((-utc_seconds + 86399) / 86400);
    // The day index is rounded down, so this lies in 0 to 86399 before 1970 too. A second 60 fails
    // either way; the test below picks which error is reported.
    const std::int64_t second_of_day = utc_seconds - day_index * 86400;
    const Civil civil = civil_from_days(day_index);
    if (second_of_day != 86399 || civil.day != days_in_month(civil.year, civil.month)) {
      return invalid();
    }
    return fail(std::string(kTooPrecise));
  }
  if (nanos % 1'000'000 != 0) return fail(std::string(kTooPrecise));
  // The fraction counts forwards even before 1970: 23:59:59.5 on 1969-12-31 is -1 * 1000 + 500 =
  // -500. An offset can carry the result just outside the range write_iso accepts.
  return utc_seconds * 1000 + nanos / 1'000'000;
}

std::size_t write_iso(char* out, std::int64_t millis) {
  // The range keeps the year within four digits, which the unsigned cast and put2 rely on.
  if (millis < kMinIsoMillis || millis > kMaxIsoMillis) return 0;
  std::int64_t seconds = millis / 1000;
  std::int64_t fraction = millis % 1000;
  // Remainders are moved to be non-negative. For -1 the fraction becomes 999 and the seconds -1,
  // then the day -1 and its second 86399: 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const Civil civil = civil_from_days(days);
  const auto year = static_cast<unsigned>(civil.year);
  put2(out, year / 100);
  put2(out + 2, year % 100);
  out[4] = '-';
  put2(out + 5, civil.month);
  out[7] = '-';
  put2(out + 8, civil.day);
  out[10] = 'T';
  const auto sod = static_cast<unsigned>(second_of_day);
  put2(out + 11, sod / 3600);
  out[13] = ':';
  put2(out + 14, sod / 60 % 60);
  out[16] = ':';
  put2(out + 17, sod % 60);
  std::size_t length = 19;
  // Trailing zeros are dropped but leading ones stay: 500 gives ".5", 50 gives ".05", 7 gives
  // ".007", and 0 no fraction at all.
  if (fraction != 0) {
    out[length++] = '.';
    const auto f = static_cast<unsigned>(fraction);
    out[length++] = static_cast<char>('0' + f / 100);
    if (f % 100 != 0) {
      out[length++] = static_cast<char>('0' + f / 10 % 10);
      if (f % 10 != 0) out[length++] = static_cast<char>('0' + f % 10);
    }
  }
  out[length++] = 'Z';
  return length;
}

Result<std::string> format_date(std::int64_t millis) {
  char buffer[kMaxIsoLength];
  const std::size_t length = write_iso(buffer, millis);
  if (length == 0) return fail(std::string(kOutOfRange));
  return std::string(buffer, length);
}

}  // namespace date

DateValue DateValue::from_millis(std::int64_t millis) {
  char buffer[date::kMaxIsoLength];
  const std::size_t length = date::write_iso(buffer, millis);
  if (length == 0) return milliseconds(numeric::format_long(millis));
  return iso(std::string(buffer, length));
}

Result<std::int64_t> DateValue::to_millis() const {
  if (form == Form::Iso) return date::parse_date(text);
  auto millis = numeric::parse_long(text);
  // Any failure to read the number is reported as out of range, whatever parse_long said.
  if (!millis) return fail(std::string(date::kOutOfRange));
  return *millis;
}

}  // namespace velnor

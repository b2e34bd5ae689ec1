/*
 * Converts between Instant and its canonical UTC spelling. parse checks the layout and the field
 * ranges, turns the date into days since 1970 with days_from_civil and adds the time of day.
 * spelling runs the same day arithmetic backwards and writes the shortest fraction that parse will
 * accept. floor_div is used throughout, so times before 1970 get negative seconds and still map
 * back to the right date. seconds_text writes the raw seconds and nine fraction digits with no
 * date conversion.
 */
#include "protocol/instant.h"

#include <charconv>

namespace tw {

namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parse checks the month before it calls this.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The digits at [from, from + n): all checked to be digits beforehand.
std::uint32_t number(std::string_view t, std::size_t from, std::size_t n) {
  std::uint32_t v = 0;
  // At most nine digits are read here (the longest fraction), and 999999999 fits in 32 bits.
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + std::uint32_t(t[i] - '0');
  return v;
}

// Floor division for the civil-date arithmetic.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  // Digits are filled from the right and padded with leading zeros to width, so 7 with width 2
  // gives "07".
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = char('0' + v % 10);
    v /= 10;
  }
  out.append(buf, std::size_t(width));
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls last.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // For example, for 1970-01-01 month 1 maps to index 10, which gives (153*10+2)/5 = 306, plus day
  // 0, so doy is 306.
  const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1970-01-01 come out as 0: y is 1969, era 4, yoe 369, doe 135080, and 4*146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::optional<Instant> Instant::parse(std::string_view t) {
  const std::size_t n = t.size();
  // The lengths are for no fraction, or for a dot with 3, 6 or 9 fraction digits.
  if (n != 20 && n != 24 && n != 27 && n != 30) return std::nullopt;
  if (t[n - 1] != 'Z') return std::nullopt;
  if (n > 20 && t[19] != '.') return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!digit(t[i])) return std::nullopt;
  const std::int64_t year = number(t, 0, 4);
  const unsigned month = number(t, 5, 2), day = number(t, 8, 2);
  const unsigned hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
  // The day is checked against its month's length, so 2023-02-29 fails and 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month)) return std::nullopt;
  // Second 60 is refused, so leap seconds have no spelling.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::uint32_t nanos = 0;
  if (n > 20) {
    const std::size_t digits = n - 21;
    for (std::size_t i = 20; i < n - 1; ++i)
      if (!digit(t[i])) return std::nullopt;
    const std::uint32_t fraction = number(t, 20, digits);
    // The shortest spelling is the canonical one: no all-zero fraction, and
    // no 6- or 9-digit fraction whose last three digits are zeros.
    if (fraction == 0 || (digits > 3 && fraction % 1000 == 0)) return std::nullopt;
    // The fraction is scaled by its digit count. ".250" gives 250000000 nanoseconds, while
    // ".250000" was already refused because its last three digits are zeros.
    nanos = digits == 3 ? fraction * 1000000 : digits == 6 ? fraction * 1000 : fraction;
  }
  // For example, 2024-01-01T00:00:00Z is 19723 days after 1970-01-01, so the result is 1704067200
  // seconds.
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + std::int64_t(hour) * 3600 + minute * 60 + second;
  return Instant{seconds, nanos};
}

std::optional<std::string> Instant::spelling() const {
  if (nanos > 999999999) return std::nullopt;
  // Civil date from days (the inverse of days_from_civil).
  const std::int64_t days = floor_div(seconds, 86400);
  // Because days uses floor division, rest stays in 0 to 86399: seconds -1 gives days -1 and rest
  // 86399, which is 1969-12-31T23:59:59Z.
  const std::int64_t rest = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February, and the year line below
  // adds one for them.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  // Years outside 0000-9999 have no four-digit spelling, so nothing is returned.
  if (year < 0 || year > 9999) return std::nullopt;
  std::string out;
  out.reserve(30);
  put_digits(out, std::uint64_t(year), 4);
  out += '-';
  put_digits(out, std::uint64_t(month), 2);
  out += '-';
  put_digits(out, std::uint64_t(day), 2);
  out += 'T';
  put_digits(out, std::uint64_t(rest / 3600), 2);
  out += ':';
  put_digits(out, std::uint64_t(rest / 60 % 60), 2);
  out += ':';
  put_digits(out, std::uint64_t(rest % 60), 2);
  if (nanos != 0) {
    out += '.';
    // The shortest of 3, 6 or 9 digits is chosen, as parse requires: 250000000 nanoseconds gives
    // .250, and 1500 gives .000001500.
    if (nanos % 1000000 == 0)
      put_digits(out, nanos / 1000000, 3);
    else if (nanos % 1000 == 0)
      put_digits(out, nanos / 1000, 6);
    else
      put_digits(out, nanos, 9);
  }
  out += 'Z';
  return out;
}

std::string Instant::seconds_text() const {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds);
  std::string out(buf, r.ptr);
  out += '.';
  // The fraction is always nine digits, so seconds -1 with nanos 5 gives -1.000000005s.
  put_digits(out, nanos % 1000000000u, 9);
  out += 's';
  return out;
}

}  // namespace tw

// Instant: a point in UTC time, seconds since 1970-01-01T00:00:00Z (signed)
// and nanoseconds (0 to 999,999,999), ordered by seconds then nanoseconds.
// Each instant of the years 0000-9999 has exactly one spelling
// (YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z, shortest fraction, none if
// zero); parse accepts only that spelling, so equal texts mean equal instants.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

  // The canonical spelling, or nothing when the text is not one.
  static std::optional<Instant> parse(std::string_view text);
  // The canonical spelling; nothing outside the years 0000-9999 or with
  // nanoseconds out of range.
  std::optional<std::string> spelling() const;
  // Seconds in decimal ("-" when negative), ".", nine digits of nanoseconds,
  // "s": the form reports and views write, as in 1704067200.000000000s.
  std::string seconds_text() const;
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian; negative before).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace tw

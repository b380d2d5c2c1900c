/*
 * Converts between millisecond times, day names such as "2024-03-05", and the prefixed names that
 * trashed items are stored under. The date arithmetic counts years from 1 March, which puts the
 * leap day at the end of a year and lets month lengths follow one formula. Formatting and parsing
 * of days are built on the two inverse conversions, while the stored-name helpers work on text
 * alone.
 */
#include "store_client/tree/trash.h"

#include <charconv>

#include <fmt/format.h>

namespace store_client {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, in eras of 400 years from 0000-03-01.
Civil civil_from_days(std::int64_t z) {
  // Shifts the origin to 0000-03-01. For z = 0 this gives era 4, doe 135080, yoe 369 and doy 306,
  // then mp 10, so d = 1, m = 1 and the year 1969 is raised to 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are biased to round down; this keeps doe
  // within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year that began the previous March.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The standard integer parse of a whole part: an optional sign, then digits only.
std::optional<std::int64_t> parse_int(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string format_day(std::uint64_t time_ms) {
  const Civil c = civil_from_days(static_cast<std::int64_t>(time_ms / trash::kDayMs));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

namespace trash {

// Undoes stored_name: "1700-3-a-b.txt" gives "a-b.txt", since only the first two dashes count. A
// name without two digit fields in front is returned whole.
std::string_view strip_prefix(std::string_view stored) {
  const std::size_t d1 = stored.find('-');
  if (d1 == std::string_view::npos || d1 == 0) return stored;
  const std::size_t d2 = stored.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return stored;
  if (!all_digits(stored.substr(0, d1)) || !all_digits(stored.substr(d1 + 1, d2 - d1 - 1))) return stored;
  // Nothing follows the prefix, so the stored name is kept rather than returning an empty one.
  if (d2 + 1 == stored.size()) return stored;
  return stored.substr(d2 + 1);
}

std::string stored_name(std::uint64_t time_ms, std::uint64_t counter, std::string_view name) {
  return fmt::format("{}-{}-{}", time_ms, counter, name);
}

std::optional<std::uint64_t> parse_stamp(std::string_view name) {
  const std::size_t a = name.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = name.find('-', a + 1);
  // Exactly two dashes are required, which also rules out signed fields written with a minus.
  if (b == std::string_view::npos || name.find('-', b + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view ys = name.substr(0, a), ms = name.substr(a + 1, b - a - 1), ds = name.substr(b + 1);
  if (ys.size() != 4 || ms.size() != 2 || ds.size() != 2) return std::nullopt;
  const auto y = parse_int(ys), m = parse_int(ms), d = parse_int(ds);
  if (!y || !m || !d) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  const std::int64_t days = days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  // Days before 1970 have no unsigned millisecond stamp.
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * kDayMs;
}

}  // namespace trash

}  // namespace store_client

#pragma once

// The trash's names: day folders named by the UTC date of the deletion, entries stored as
// "<ms>-<n>-<name>" inside them, where n tells apart items of one name trashed in the same
// millisecond.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store_client {

// The day folder of a time in milliseconds since 1970: "YYYY-MM-DD" in UTC.
std::string format_day(std::uint64_t time_ms);

namespace trash {

inline constexpr std::string_view kFolder = ".trash";
inline constexpr std::uint64_t kDayMs = 86'400'000;

// The part after "<digits>-<digits>-" when there is one and something follows it, else the
// name itself.
std::string_view strip_prefix(std::string_view stored);
// The stored name of an item trashed at `time_ms`, with the collision counter.
std::string stored_name(std::uint64_t time_ms, std::uint64_t counter, std::string_view name);
// The start of the day a "YYYY-MM-DD" folder name stands for; none for anything else or a day
// before 1970. A day past its month's end runs into the next month.
std::optional<std::uint64_t> parse_stamp(std::string_view name);

}  // namespace trash

}  // namespace store_client

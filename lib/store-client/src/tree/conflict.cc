#include "store_client/tree/conflict.h"

#include <ctime>

#include <fmt/format.h>

#include "store_client/tree/names.h"

namespace store_client::sync {

namespace {

// Drops a trailing partial UTF-8 sequence after cutting at `len` bytes.
std::size_t utf8_floor(std::string_view s, std::size_t len) {
  if (len >= s.size()) return s.size();
  while (len > 0 && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) --len;
  return len;
}

}  // namespace

std::string conflict_name(std::string_view name, std::string_view device, std::uint32_t n,
                          const store_proto::Clock& clock) {
  std::string_view stem = name, ext;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string dev(device);
  for (char& c : dev)
    if (c == '/' || c == '\0') c = '_';

  const std::time_t secs = static_cast<std::time_t>(clock.now_ms() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const std::string stamp = fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string suffix = n <= 1 ? std::string() : fmt::format(", {}", n);
  // Over the limit, the stem gives way first, then the device name, then the extension, so
  // the stamp and the counter that tell candidates apart always stay.
  const std::size_t fixed = fmt::format(" (конфликт, , {}{})", stamp, suffix).size();
  std::size_t room = names::kMaxNameLen - fixed;
  const auto fit = [&room](std::string_view part) {
    const std::string_view kept = part.substr(0, utf8_floor(part, room));
    room -= kept.size();
    return kept;
  };
  const std::string_view kept_ext = fit(ext);
  const std::string_view kept_dev = fit(dev);
  const std::string_view kept_stem = fit(stem);
  return fmt::format("{} (конфликт, {}, {}{}){}", kept_stem, kept_dev, stamp, suffix, kept_ext);
}

}  // namespace store_client::sync

#include "veltrane/sync/names.h"

#include <cstdint>
#include <string>

#include "veltrane/platform/environment.h"

namespace veltrane::sync::names {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool reserved_device(std::string_view name) {
  // Windows takes the part before the first dot, without trailing spaces, as the device.
  auto stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string s;
  for (char c : stem) s += upper(c);
  if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") return true;
  return s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '1' && s[3] <= '9';
}

}  // namespace

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;   // continuation byte
    units += (c & 0xF8) == 0xF0 ? 2 : 1;  // four-byte sequences become surrogate pairs
  }
  return units;
}

bool usable(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !platform::valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return false;
      default: break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  if (reserved_device(name)) return false;
  return utf16_units(name) <= kMaxUnits;
}

}  // namespace veltrane::sync::names

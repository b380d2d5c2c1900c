#include "veltrane/platform/file_names.h"

#include <cstdint>
#include <string>

#include "veltrane/platform/environment.h"

namespace veltrane::platform::names {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The device part: what Windows takes for the device, the part before the first dot without
// trailing spaces.
std::string_view device_part(std::string_view name) {
  auto stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return stem;
}

bool reserved_device(std::string_view name) {
  std::string s;
  for (char c : device_part(name)) s += upper(c);
  if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") return true;
  return s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '1' && s[3] <= '9';
}

bool refused_ascii(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t sequence_at(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  return valid_utf8(s.substr(at, n)) ? n : 0;
}

void drop_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

bool fits(std::string_view s) { return s.size() <= kMaxBytes && utf16_units(s) <= kMaxUnits; }

// Drops the last character of valid UTF-8 text.
void drop_last(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

// Cuts a name that does not fit, keeping an extension short enough to leave room for a stem, and
// drops the trailing dots and spaces Windows would drop.
void shorten(std::string& out) {
  drop_trailing_dots_and_spaces(out);
  if (fits(out)) return;
  const std::size_t dot = out.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot <= 32 ? out.substr(dot) : std::string();
  std::string stem = out.substr(0, out.size() - ext.size());
  while (!stem.empty() && !fits(stem + ext)) drop_last(stem);
  out = stem + ext;
  while (!fits(out)) drop_last(out);
  drop_trailing_dots_and_spaces(out);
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
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (refused_ascii(c)) return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  if (reserved_device(name)) return false;
  return utf16_units(name) <= kMaxUnits;
}

std::string placeable(std::string_view name) {
  if (usable(name) && name.size() <= kMaxBytes) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = sequence_at(name, i);
    const bool c1 = n == 2 && static_cast<unsigned char>(name[i]) == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (n == 0 || c1 || (n == 1 && refused_ascii(static_cast<unsigned char>(name[i])))) {
      out += '_';
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  // The device fix may push a name at the limit past it, and the cut may leave a device name
  // or a trailing dot: cut, then fix, until neither changes anything.
  for (;;) {
    shorten(out);
    if (out.empty()) return "_";
    if (!reserved_device(out)) return out;
    const std::size_t device = device_part(out).size();
    out.insert(device, 1, '_');
  }
}

std::string numbered(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string stem(has_ext ? name.substr(0, dot) : name);
  std::string ext(has_ext ? name.substr(dot) : std::string_view());
  const std::string label = " " + std::to_string(n);
  std::string out = stem + label + ext;
  while (!fits(out) && !stem.empty()) {
    drop_last(stem);
    out = stem + label + ext;
  }
  if (fits(out)) return out;
  while (!ext.empty() && !fits(stem + label + ext)) drop_last(ext);
  // A cut extension must not end as Windows would not keep it.
  drop_trailing_dots_and_spaces(ext);
  return stem + label + ext;
}

}  // namespace veltrane::platform::names

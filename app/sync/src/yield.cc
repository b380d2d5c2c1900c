/*
 * Builds the name a file or folder takes when it gives way, by adding a device label in brackets
 * after the stem. split() separates the extension so that the label can go before it, and
 * yielded() shortens the parts until the name keeps both the byte and the UTF-16 limit.
 */
#include "veltrane/sync/yield.h"

#include <fmt/format.h>

#include "veltrane/platform/environment.h"
#include "veltrane/sync/names.h"

namespace veltrane::sync::names {

namespace {

// Drops the last character of valid UTF-8 text.
void drop_last(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  // The loop removed the continuation bytes; this removes the lead byte, or a plain ASCII
  // character.
  if (!s.empty()) s.pop_back();
}

bool fits(std::string_view name) { return name.size() <= kMaxBytes && utf16_units(name) <= kMaxUnits; }

std::string compose(std::string_view stem, std::string_view label, const std::optional<std::string>& ext) {
  return ext ? fmt::format("{} ({}).{}", stem, label, *ext) : fmt::format("{} ({})", stem, label);
}

}  // namespace

NameParts split(std::string_view name, bool folder) {
  NameParts whole{std::string(name), std::nullopt};
  if (folder || name == "..") return whole;
  const auto dot = name.rfind('.');
  // ".profile" and "a." stay whole, while "a.tar.gz" splits into "a.tar" and "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return whole;
  const auto stem = name.substr(0, dot), ext = name.substr(dot + 1);
  if (!platform::valid_utf8(stem) || !platform::valid_utf8(ext)) return whole;
  return {std::string(stem), std::string(ext)};
}

std::string yielded(const NameParts& parts, std::string_view device, std::uint32_t n) {
  // 0 and 1 both give the bare label; 2 gives "report (Laptop 2).txt".
  const std::string label = n <= 1 ? std::string(device) : fmt::format("{} {}", device, n);
  std::string stem = parts.stem;
  std::optional<std::string> ext = parts.extension;
  auto name = compose(stem, label, ext);
  while (!fits(name) && !stem.empty()) {
    drop_last(stem);
    name = compose(stem, label, ext);
  }
  // The extension is cut only once the stem is used up; the label is never cut.
  while (!fits(name) && ext && !ext->empty()) {
    drop_last(*ext);
    name = compose(stem, label, ext);
  }
  return name;
}

}  // namespace veltrane::sync::names

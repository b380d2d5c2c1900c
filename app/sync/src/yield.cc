#include "veltrane/sync/yield.h"

#include <unicode/ustring.h>

#include <vector>

#include <fmt/format.h>

#include "veltrane/platform/environment.h"
#include "veltrane/sync/names.h"

namespace veltrane::sync::names {

namespace {

// Drops the last character of valid UTF-8 text.
void drop_last(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

bool fits(std::string_view name) { return name.size() <= kMaxBytes && utf16_units(name) <= kMaxUnits; }

std::string compose(std::string_view stem, std::string_view label, const std::optional<std::string>& ext) {
  return ext ? fmt::format("{} ({}).{}", stem, label, *ext) : fmt::format("{} ({})", stem, label);
}

}  // namespace

std::string lower(std::string_view name) {
  if (name.empty() || !platform::valid_utf8(name)) return std::string(name);
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, name.data(), static_cast<int32_t>(name.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  std::vector<UChar> in(static_cast<std::size_t>(units) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &units, name.data(), static_cast<int32_t>(name.size()),
                &err);
  if (U_FAILURE(err)) return std::string(name);
  // Lower-casing may grow the text (İ becomes i and a combining dot): ask for the size first.
  err = U_ZERO_ERROR;
  const int32_t want = u_strToLower(nullptr, 0, in.data(), units, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  std::vector<UChar> low(static_cast<std::size_t>(want) + 1);
  err = U_ZERO_ERROR;
  const int32_t got = u_strToLower(low.data(), static_cast<int32_t>(low.size()), in.data(), units, "", &err);
  if (U_FAILURE(err)) return std::string(name);
  int32_t bytes = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, low.data(), got, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  std::string out(static_cast<std::size_t>(bytes) + 1, '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, low.data(), got, &err);
  if (U_FAILURE(err)) return std::string(name);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

NameParts split(std::string_view name, bool folder) {
  NameParts whole{std::string(name), std::nullopt};
  if (folder || name == "..") return whole;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return whole;
  const auto stem = name.substr(0, dot), ext = name.substr(dot + 1);
  if (!platform::valid_utf8(stem) || !platform::valid_utf8(ext)) return whole;
  return {std::string(stem), std::string(ext)};
}

std::string yielded(const NameParts& parts, std::string_view device, std::uint32_t n) {
  const std::string label = n <= 1 ? std::string(device) : fmt::format("{} {}", device, n);
  std::string stem = parts.stem;
  std::optional<std::string> ext = parts.extension;
  auto name = compose(stem, label, ext);
  while (!fits(name) && !stem.empty()) {
    drop_last(stem);
    name = compose(stem, label, ext);
  }
  while (!fits(name) && ext && !ext->empty()) {
    drop_last(*ext);
    name = compose(stem, label, ext);
  }
  return name;
}

}  // namespace veltrane::sync::names

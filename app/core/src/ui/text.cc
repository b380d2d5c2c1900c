/*
 * Looks up interface texts in a JSON bundle and formats sizes for display. build_texts picks the
 * language from a Windows language id and loads two tables, that language and English; a key is
 * looked up in the first, then the second, and is itself shown if both lack it. The free functions
 * use one shared Texts, built on first use and unchanged afterwards.
 */
#include "veltrane/ui/text.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrane/system.h"

namespace veltrane::ui {

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // can't loop forever.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The host is filled in at load time, so lookups return finished text. A missing language gives an
// empty table, and values that aren't strings are skipped.
std::map<std::string, std::string, std::less<>> table(const nlohmann::json& all, std::string_view code,
                                                      std::string_view host) {
  std::map<std::string, std::string, std::less<>> out;
  auto it = all.find(std::string(code));
  if (it == all.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) continue;
    auto text = value.get<std::string>();
    replace_all(text, "{host}", host);
    out.emplace(key, std::move(text));
  }
  return out;
}

}  // namespace

std::string Texts::text(std::string_view key) const {
  if (auto it = current.find(key); it != current.end()) return it->second;
  if (auto it = english.find(key); it != english.end()) return it->second;
  return std::string(key);
}

std::string Texts::text_fmt(std::string_view key, std::span<const std::string> args) const {
  auto s = text(key);
  // The doubled braces are literal ones in fmt, so index 0 produces "{0}".
  for (std::size_t i = 0; i < args.size(); ++i) replace_all(s, fmt::format("{{{}}}", i), args[i]);
  return s;
}

// Units are decimal. 1,234,567 bytes becomes 1234.567, then 1.234567 in the next unit, shown as
// "1.2" in English and "1,2" in other languages.
std::string Texts::format_size(std::uint64_t bytes) const {
  static constexpr std::string_view kUnits[] = {"unit.kb", "unit.mb", "unit.gb", "unit.tb"};
  constexpr std::string_view kNoBreakSpace = "\u00A0";
  if (bytes < 1000) return fmt::format("{}{}{}", bytes, kNoBreakSpace, text("unit.bytes"));
  double x = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes simply get a larger number there.
  while (x >= 999.95 && unit + 1 < std::size(kUnits)) {
    x /= 1000.0;
    ++unit;
  }
  std::string number;
  // The smallest unit and values from 100 up are shown whole; the others get one decimal, dropped
  // when it is zero.
  if (unit == 0 || x >= 100) {
    number = fmt::format("{:.0f}", std::round(x));
  } else {
    number = fmt::format("{:.1f}", x);
    if (number.ends_with(".0")) number.resize(number.size() - 2);
    if (lang != "en") replace_all(number, ".", ",");
  }
  return number + std::string(kNoBreakSpace) + text(kUnits[unit]);
}

std::string_view lang_code(std::uint16_t langid) {
  // The low 10 bits hold the primary language and the rest the region, so 0x0C0C, Canadian French,
  // gives 0x0C and "fr".
  switch (langid & 0x3FF) {
    case 0x0A: return "es";
    case 0x0C: return "fr";
    case 0x19: return "ru";
    default: return "en";
  }
}

Texts build_texts(std::string_view bundle, std::uint16_t langid, std::string_view host) {
  Texts t;
  t.lang = std::string(lang_code(langid));
  // With exceptions turned off, a malformed bundle comes back as discarded. Both tables then stay
  // empty and the keys themselves are shown.
  auto all = nlohmann::json::parse(bundle, nullptr, false);
  if (all.is_discarded() || !all.is_object()) return t;
  t.english = table(all, "en", host);
  t.current = table(all, t.lang, host);
  return t;
}

const Texts& texts() {
  static const Texts t = [] {
    const auto& h = system::host();
    return build_texts(bundle(), h.identity.ui_language(), system::site_host(system::site_url(h)));
  }();
  return t;
}

std::string_view lang() { return texts().lang; }
std::string text(std::string_view key) { return texts().text(key); }
std::string text_fmt(std::string_view key, std::initializer_list<std::string> args) {
  return texts().text_fmt(key, std::span<const std::string>(args.begin(), args.size()));
}
std::string format_size(std::uint64_t bytes) { return texts().format_size(bytes); }

std::string_view error_key(ErrorKind kind) {
  using K = ErrorKind;
  switch (kind) {
    case K::NoNetwork: return "error.no_network";
    case K::NoSpace: return "error.no_space";
    case K::NotSignedIn: return "error.not_signed_in";
    case K::AlreadySignedIn: return "error.already_signed_in";
    case K::WrongPassword: return "error.wrong_password";
    case K::RateLimited: return "error.rate_limited";
    case K::Busy: return "error.busy";
    case K::InvalidArgument: return "error.invalid";
    default: return "error.unknown";
  }
}

// Several kinds share a text here: a full quota reads as no space, and Busy as no network.
std::string_view op_key(ErrorKind kind) {
  using K = ErrorKind;
  switch (kind) {
    case K::NoNetwork: return "op.no_network";
    case K::NoSpace: return "op.no_space";
    case K::QuotaExceeded: return "op.no_space";
    case K::NotFound: return "op.not_found";
    case K::NotSignedIn: return "op.not_signed_in";
    case K::Cancelled: return "op.cancelled";
    case K::Busy: return "op.no_network";
    case K::InvalidArgument: return "op.invalid_link";
    default: return "op.failed";
  }
}

}  // namespace veltrane::ui

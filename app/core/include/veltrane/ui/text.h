#pragma once

// The texts the user reads, in English, Russian, Spanish and French, from the bundle built into
// the program; the UI language, lookups with their fall-backs, placeholders, byte sizes, and the
// text keys of session error kinds.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "store_ffi/error.h"

namespace veltrane::ui {

using ErrorKind = store_ffi::SessionError::Kind;

// One language's tables; immutable once built, so lookups need no lock.
struct Texts {
  std::string lang = "en";  // "en", "ru", "es" or "fr"
  std::map<std::string, std::string, std::less<>> current;
  std::map<std::string, std::string, std::less<>> english;

  // The current table's text, else the English one, else the key itself.
  std::string text(std::string_view key) const;
  // "{0}" replaced by the first argument, "{1}" by the second, …; others stay.
  std::string text_fmt(std::string_view key, std::span<const std::string> args) const;
  // Decimal units, number and unit joined by a no-break space; a decimal comma except in English.
  std::string format_size(std::uint64_t bytes) const;
};

// The bundle built into the program: one JSON object of languages, each mapping keys to texts.
std::string_view bundle();
// The language of a Windows LANGID by its primary identifier (the low 10 bits).
std::string_view lang_code(std::uint16_t langid);
// The tables for `langid`; "{host}" in a text becomes the web site's host name. A bundle that
// does not parse gives empty tables, so every lookup gives its key.
Texts build_texts(std::string_view bundle, std::uint16_t langid, std::string_view host);

// The process's tables: built once, on first use, from the built-in bundle, the user's UI
// language and the web site's address.
const Texts& texts();
std::string_view lang();
std::string text(std::string_view key);
std::string text_fmt(std::string_view key, std::initializer_list<std::string> args);
std::string format_size(std::uint64_t bytes);

// The key shown for a failed setup step ("error.…") and for a failed window operation ("op.…").
std::string_view error_key(ErrorKind kind);
std::string_view op_key(ErrorKind kind);

}  // namespace veltrane::ui

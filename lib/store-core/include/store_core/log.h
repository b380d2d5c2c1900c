#pragma once

// The one logging facade: a level, a target naming the module, a Russian message and named
// fields. Secrets are never passed as fields.

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace store_core::log {

enum class Level { Error, Warn, Info, Debug };

struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}

// The formatted line of an event, without time and level: "target: message name=value ...".
std::string format_line(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Parses a filter such as "info" or "warn,store_client::net=debug": a default level and
// per-target levels (a target prefix matches its sub-targets). Unknown words are ignored.
void set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);

}  // namespace store_core::log

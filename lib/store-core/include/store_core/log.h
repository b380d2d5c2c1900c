#pragma once

// The one logging facade: a level, a target naming the module, a Russian message and named
// fields. Secrets are never passed as fields.

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace store_core::log {

// Nothing here emits Trace; a filter or a sink may still name it.
enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
  // The value was a text (a string, not a number or a flag): a sink may quote it.
  bool text = false;

  template <class T>
  Field(std::string_view n, const T& v)
      : name(n), value(fmt::format("{}", v)), text(std::is_convertible_v<const T&, std::string_view>) {}
};

// Where events go instead of the default spdlog logger once a sink is installed. Called on the
// emitting thread after the filter passed the event; must not block and must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) = 0;
};

// Installs the sink (null: back to spdlog). An event already inside the old sink finishes there;
// the old sink lives until then.
void set_sink(std::shared_ptr<Sink> sink);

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
// The same directives read strictly: a level word (error, warn, info, debug, trace, any case)
// or target=level, comma-separated. Anything else leaves the filter as it was and gives false.
bool parse_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);

}  // namespace store_core::log

/*
 * Decides by level and target whether an event is logged, then hands it to the installed sink or,
 * without one, to spdlog. set_filter and parse_filter turn comma-separated directives into a
 * default level and a list of targets, which install puts in place for enabled to read on each
 * event. The filter and the sink slot are function-local statics, built on first use and shared by
 * the whole process.
 */
#include "store_core/log.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace store_core::log {

namespace {

struct Directive {
  std::string target;
  Level level;
};

// install holds mu exclusively and enabled holds it shared, so an event is judged by one whole
// filter and not by the level of one and the targets of another.
struct Filter {
  std::shared_mutex mu;
  Level default_level = Level::Info;
  std::vector<Directive> targets;
};

Filter& filter() {
  static Filter f;
  return f;
}

std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static std::atomic<std::shared_ptr<Sink>> slot;
  return slot;
}

// Set once any sink was installed, so that events without one skip the slot's lock.
std::atomic<bool>& sink_used() {
  static std::atomic<bool> used{false};
  return used;
}

bool parse_level(std::string_view s, Level& out) {
  if (s == "error") out = Level::Error;
  else if (s == "warn") out = Level::Warn;
  else if (s == "info") out = Level::Info;
  else if (s == "debug") out = Level::Debug;
  else if (s == "trace") out = Level::Trace;
  else return false;
  return true;
}

bool parse_level_any_case(std::string_view s, Level& out) {
  std::string lower(s);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parse_level(lower, out);
}

// Accepts names of letters, digits, '_' and '-' joined by "::", such as a::b; "a:b", "a:::b" and
// "::a" are refused.
bool valid_target(std::string_view t) {
  if (t.empty() || t.front() == ':' || t.back() == ':') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == ':') {
      // Only "::" between two names.
      if (i + 1 >= t.size() || t[i + 1] != ':' || (i + 2 < t.size() && t[i + 2] == ':')) return false;
      ++i;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string_view trim(std::string_view part) {
  while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
  while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
  return part;
}

void install(Level def, std::vector<Directive> targets) {
  auto& f = filter();
  std::unique_lock lock(f.mu);
  f.default_level = def;
  f.targets = std::move(targets);
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// An empty value is quoted so that it shows as name="", and the listed characters because they
// would blur where a field ends.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t') return true;
  return false;
}

}  // namespace

// The lenient parser: "warn,net=trace,db,x=loud" sets the default to Warn, net to Trace and db to
// Debug, and drops x=loud. Level names must be lower case, so "WARN" is taken for a target.
void set_filter(std::string_view directives) {
  Level def = Level::Info;
  std::vector<Directive> targets;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view part = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    Level l;
    if (eq == std::string_view::npos) {
      if (parse_level(part, l)) def = l;
      else targets.push_back({std::string(part), Level::Debug});
    } else if (parse_level(part.substr(eq + 1), l)) {
      targets.push_back({std::string(part.substr(0, eq)), l});
    }
  }
  install(def, std::move(targets));
  // spdlog filters too, at info by default, and would drop the Debug events that enabled lets
  // through.
  spdlog::set_level(spdlog::level::debug);
}

// The strict parser: one bad piece returns false and leaves the current filter in place, since
// install runs only after the loop. A bare word must be a level, in any case, so "db" alone fails
// here.
bool parse_filter(std::string_view directives) {
  Level def = Level::Info;
  std::vector<Directive> targets;
  bool any = false;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view part = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    Level l;
    if (eq == std::string_view::npos) {
      if (!parse_level_any_case(part, l)) return false;
      def = l;
    } else {
      auto target = trim(part.substr(0, eq));
      if (!valid_target(target) || !parse_level_any_case(trim(part.substr(eq + 1)), l)) return false;
      targets.push_back({std::string(target), l});
    }
    any = true;
  }
  // Text of nothing but commas and blanks is refused rather than resetting the filter to Info.
  if (!any) return false;
  install(def, std::move(targets));
  spdlog::set_level(spdlog::level::debug);
  return true;
}

void set_sink(std::shared_ptr<Sink> sink) {
  // The flag is never cleared: after a null sink, events still look in the slot, find it empty and
  // go on to spdlog.
  if (sink) sink_used().store(true);
  sink_slot().store(std::move(sink));
}

bool enabled(Level level, std::string_view target) {
  auto& f = filter();
  std::shared_lock lock(f.mu);
  Level limit = f.default_level;
  std::size_t best = 0;
  // The longest matching target wins, and the later one of equals. With a=warn and a::b=trace,
  // a::b::c gets Trace, a::x gets Warn and ab gets the default, since a match must end at the full
  // name or at "::".
  for (const auto& d : f.targets) {
    if (target.starts_with(d.target) && d.target.size() >= best &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))) {
      best = d.target.size();
      limit = d.level;
    }
  }
  // Relies on Level counting up from Error to Trace, so that a limit of Warn passes Error and
  // Warn.
  return static_cast<int>(level) <= static_cast<int>(limit);
}

std::string format_line(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 32);
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (needs_quotes(f.value)) {
      line += '"';
      for (char c : f.value) {
        // Escaping happens only inside quotes; a line feed becomes a backslash and n, so a field's
        // value does not split the line.
        if (c == '"' || c == '\\') line += '\\';
        if (c == '\n') {
          line += "\\n";
          continue;
        }
        line += c;
      }
      line += '"';
    } else {
      line += f.value;
    }
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  if (sink_used().load(std::memory_order_relaxed)) {
    // The loaded pointer keeps the sink alive through the write even if set_sink replaces it
    // meanwhile.
    if (auto sink = sink_slot().load()) {
      // The span points into the caller's initializer list, so a sink must copy what it keeps
      // after write returns.
      sink->write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
      return;
    }
  }
  auto* logger = spdlog::default_logger_raw();
  if (!logger) return;
  // Passed as an argument to "{}", so braces in the message are not read as format fields.
  logger->log(to_spdlog(level), "{}", format_line(target, message, fields));
}

}  // namespace store_core::log

/*
 * Checks how log events are filtered, formatted and delivered. An event that passes the filter for
 * its level and target goes to the installed Sink, or, when there is none, as one formatted line
 * to spdlog's default logger. Filter, sink and default logger are shared by the whole process, so
 * tests that change them finish with the filter at info, no sink and the previous logger back in
 * place.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <tuple>
#include <vector>

#include "store_core/log.h"

namespace store_core::log {
namespace {

TEST(Log, LineCarriesTargetMessageAndQuotedFields) {
  // A value is quoted when it has a space or is empty, so fields can still be told apart on the
  // line.
  EXPECT_EQ(format_line("store_client::client", "загрузка", {{"node", 3}, {"path", "a b"}, {"empty", ""}}),
            "store_client::client: загрузка node=3 path=\"a b\" empty=\"\"");
}

TEST(Log, FilterPicksTheLongestMatchingTarget) {
  // The bare level applies to targets that no rule matches. store_client::net matches two rules,
  // and the longer one wins.
  set_filter("warn,store_client=info,store_client::net=debug");
  EXPECT_FALSE(enabled(Level::Info, "Veltrane::sync::local"));
  EXPECT_TRUE(enabled(Level::Warn, "Veltrane::sync::local"));
  EXPECT_TRUE(enabled(Level::Info, "store_client::client"));
  EXPECT_FALSE(enabled(Level::Debug, "store_client::client"));
  EXPECT_TRUE(enabled(Level::Debug, "store_client::net"));
  EXPECT_FALSE(enabled(Level::Debug, "store_client::network"));  // a prefix only matches whole segments
  set_filter("info");
}

TEST(Log, EventsReachTheSinkOnlyWhenEnabled) {
  // The sink keeps a reference to this stream, so it must outlive the logger.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  // Level and text only: a timestamp would make the exact comparison below impossible.
  logger->set_pattern("%l %v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  set_filter("info");
  info("store_ffi::catalog", "открыт", {{"items", 2}});
  debug("store_ffi::catalog", "подробно");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(out.str(), "info store_ffi::catalog: открыт items=2\n");
}

TEST(Log, StrictFilterRefusesWhatItCannotReadAndKeepsTheOldOne) {
  const char* refused[] = {"", " , ", "verbose", "info,Veltrane", "Veltrane=loud", "=debug", "Veltrane:::x=info",
                           "Veltrane::=info", "a b=info", "info;debug"};
  for (const char* f : refused) {
    // Reset on each round to a filter that blocks Info. If "info,Veltrane" were applied up to its
    // bad part, Info would become enabled and the next check would show it.
    set_filter("warn");
    EXPECT_FALSE(parse_filter(f)) << f;
    EXPECT_FALSE(enabled(Level::Info, "x")) << f << ": the filter stays";
  }
  // Filter, level, target, and whether the event should pass. Level names ignore case, spaces
  // around commas and equals signs are allowed, and the bare level may come last. In the final row
  // the net rule does not cover its parent, so error applies and Warn is blocked.
  const std::tuple<const char*, Level, const char*, bool> accepted[] = {
      {"debug", Level::Debug, "any", true},
      {"INFO", Level::Debug, "any", false},
      {"warn, Veltrane::sync = Debug", Level::Debug, "Veltrane::sync::local", true},
      {"warn, Veltrane::sync = Debug", Level::Info, "Veltrane::store", false},
      {"store_client::net=trace,error", Level::Trace, "store_client::net", true},
      {"store_client::net=trace,error", Level::Warn, "store_client", false},
  };
  for (auto [f, level, target, on] : accepted) {
    EXPECT_TRUE(parse_filter(f)) << f;
    EXPECT_EQ(enabled(level, target), on) << f << " " << target;
  }
  set_filter("info");
}

// Owns its strings, because write receives views and a span that may not outlive the call.
struct Seen {
  Level level;
  std::string target, message;
  // Name, value as text, and whether the value was text to begin with.
  std::vector<std::tuple<std::string, std::string, bool>> fields;
};

class Recorder final : public Sink {
 public:
  void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) override {
    Seen s{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) s.fields.emplace_back(std::string(f.name), f.value, f.text);
    seen.push_back(std::move(s));
  }
  std::vector<Seen> seen;
};

TEST(Log, SinkReceivesTheEventApartAndFieldsKnowTheyAreText) {
  auto recorder = std::make_shared<Recorder>();
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
  set_filter("info");
  // The test keeps its own shared pointer, so the recorded events can still be read after the sink
  // is removed.
  set_sink(recorder);
  const std::string owned = "a b";
  // Covers a number, a std::string, a literal, a bool and a string_view. The three string kinds
  // must be flagged as text, which lets a sink tell the number 3 from the string "3".
  info("Veltrane::sync::local", "загрузка", {{"n", 3}, {"path", owned}, {"id", "root"}, {"ok", false},
                                             {"view", std::string_view("v")}});
  debug("Veltrane::sync::local", "подробно");
  // Removed before the next event, which must then reach spdlog.
  set_sink(nullptr);
  info("store_ffi::catalog", "открыт");
  spdlog::set_default_logger(previous);

  // ASSERT, because seen[0] is read next.
  ASSERT_EQ(recorder->seen.size(), 1u) << "only what the filter passes";
  const auto& s = recorder->seen[0];
  EXPECT_EQ(s.level, Level::Info);
  EXPECT_EQ(s.target, "Veltrane::sync::local");
  EXPECT_EQ(s.message, "загрузка");
  using F = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(s.fields, (std::vector<F>{{"n", "3", false}, {"path", "a b", true}, {"id", "root", true},
                                      {"ok", "false", false}, {"view", "v", true}}));
  // An exact match also shows that the recorded event did not go to spdlog as well.
  EXPECT_EQ(out.str(), "info store_ffi::catalog: открыт\n") << "without a sink, spdlog as before";
}

}  // namespace
}  // namespace store_core::log

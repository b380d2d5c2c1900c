#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "store_core/log.h"

namespace store_core::log {
namespace {

TEST(Log, LineCarriesTargetMessageAndQuotedFields) {
  EXPECT_EQ(format_line("store_client::client", "загрузка", {{"node", 3}, {"path", "a b"}, {"empty", ""}}),
            "store_client::client: загрузка node=3 path=\"a b\" empty=\"\"");
}

TEST(Log, FilterPicksTheLongestMatchingTarget) {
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
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_pattern("%l %v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  set_filter("info");
  info("store_ffi::catalog", "открыт", {{"items", 2}});
  debug("store_ffi::catalog", "подробно");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(out.str(), "info store_ffi::catalog: открыт items=2\n");
}

}  // namespace
}  // namespace store_core::log

#pragma once

// What the process logs while a capture lives, as text: a test looks for the lines a fault must
// leave, and for the ones it must not.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/log.h"

namespace veltrane::testing {

// Takes the place of the default logger and puts the previous one back when it ends. `pattern`
// is spdlog's ("%v" the message alone, "%l %v" its level first); a `filter` is the facade's
// while it lives, and "info" again after it.
class LogCapture {
 public:
  explicit LogCapture(const std::string& pattern = "%v", spdlog::level::level_enum level = spdlog::level::info,
                      const std::string& filter = {})
      : previous_(spdlog::default_logger()), restore_(!filter.empty()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_pattern(pattern);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    if (restore_) store_core::log::set_filter(filter);
  }
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    if (restore_) store_core::log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // How often `needle` stands in the text.
  std::size_t count(std::string_view needle) const {
    if (needle.empty()) return 0;
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
  bool restore_;
};

}  // namespace veltrane::testing

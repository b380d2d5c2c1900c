#include "store_core/fatal.h"

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace store_core {

void fatal(std::string_view message) {
  // Both: the log may not be flushed, stderr always is.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  if (auto logger = spdlog::default_logger_raw()) {
    logger->critical("{}", message);
    logger->flush();
  }
  std::abort();
}

}  // namespace store_core

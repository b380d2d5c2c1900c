/*
 * Starts detached threads and returns a failed start as an error text instead of a
 * std::system_error, with a separate helper to log it; nothing can join these threads, so the body
 * must own what it uses.
 */
#include "veltrane/ui/workers.h"

#include <system_error>

#include "store_core/log.h"
#include "veltrane/threads.h"
#include "veltrane/ui/page.h"

namespace veltrane::ui {

std::expected<void, std::string> start_detached(std::string name, std::function<void()> body) {
  try {
    threads::spawn(std::move(name), std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void log_not_started(std::string_view name, std::string_view error) {
  store_core::log::error(kTarget, "поток " + std::string(name) + " не запущен: " + std::string(error));
}

}  // namespace veltrane::ui

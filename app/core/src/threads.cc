#include "veltrane/threads.h"

#include <exception>
#include <thread>

#include "store_core/log.h"
#include "veltrane/platform/thread.h"

namespace veltrane::threads {

namespace log = store_core::log;

bool run(std::string_view name, const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "исключение неизвестного типа";
  }
  // A C++ exception carries no source place; the thread's name says where it happened.
  log::error(kTarget, "сбой: " + std::string(name));
  log::debug(kTarget, "сбой: " + what);
  return false;
}

std::thread spawn(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    platform::name_current_thread(name);
    run(name, body);
  });
}

}  // namespace veltrane::threads

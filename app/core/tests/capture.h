/*
 * Gives tests a sink that records log events, a guard that installs it, a clean directory and a
 * polling wait. ScopedCapture puts a Capture behind the logging facade; code under test may log
 * from any thread, and the test reads copies of the events, so its checks run without holding the
 * lock.
 */
#pragma once

// Events of the logging facade as the tests see them, and a fresh folder per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store_core/log.h"

namespace veltrane::testing {

struct Event {
  store_core::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Capture final : public store_core::log::Sink {
 public:
  void write(store_core::log::Level level, std::string_view target, std::string_view message,
             std::span<const store_core::log::Field> fields) override {
    // Copies the views into strings, since they need not outlive the call.
    Event e{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> at(store_core::log::Level level) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.level == level) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a capture for the test's life, with debug events let through.
struct ScopedCapture {
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
  ScopedCapture() {
    store_core::log::set_filter("debug");
    store_core::log::set_sink(sink);
  }
  // Sets fixed defaults rather than restoring what was there before, so captures should not be
  // nested.
  ~ScopedCapture() {
    store_core::log::set_sink(nullptr);
    store_core::log::set_filter("info");
  }
};

// Must be called from inside a running test, as there is no current test info otherwise. Calling
// it twice with the same name in one test wipes the first directory.
inline std::filesystem::path fresh_dir(const std::string& name) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test processes running side by side apart.
  std::string leaf = std::string(info->test_suite_name()) + "." + info->name() + "." + name + "." +
                     std::to_string(::getpid());
  // Parameterised tests have slashes in their names, which would create nested directories.
  for (auto& c : leaf)
    if (c == '/') c = '_';
  auto dir = std::filesystem::absolute(VELTRANE_TEST_TMP) / leaf;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Waits for a condition with a generous deadline.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it runs at least once even with a zero limit.
  // The deadline can't interrupt f, so f must not block.
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace veltrane::testing

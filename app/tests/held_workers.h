#pragma once

// Window workers that start only when the test says so, on the test's thread, with the pauses
// between Busy answers recorded instead of slept.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "veltrane/ui/workers.h"

namespace veltrane::app::testing {

class HeldWorkers {
 public:
  ui::WorkerSettings settings() {
    ui::WorkerSettings s;
    s.start = [this](std::string name, std::function<void()> body) -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      if (refuse) return std::unexpected(std::string("нет ресурсов"));
      held_.push_back({std::move(name), std::move(body)});
      return {};
    };
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    return s;
  }
  // Runs the oldest held worker of that name; false when there is none.
  bool run(const std::string& name) {
    std::function<void()> body;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(held_.begin(), held_.end(), [&](auto& h) { return h.first == name; });
      if (it == held_.end()) return false;
      body = std::move(it->second);
      held_.erase(it);
    }
    body();
    return true;
  }
  std::size_t held(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::count_if(held_.begin(), held_.end(), [&](auto& h) { return h.first == name; });
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  bool refuse = false;

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, std::function<void()>>> held_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace veltrane::app::testing

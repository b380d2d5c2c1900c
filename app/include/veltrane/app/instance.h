#pragma once

// One copy of the program per user: the first owns the instance channel and serves it on a
// thread named "instance"; a later copy hands its argument over and ends.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "veltrane/platform/instance_channel.h"

namespace veltrane::instance {

inline constexpr std::string_view kTarget = "Veltrane::instance";

struct Settings {
  std::size_t max_message = 65'536;
  std::chrono::milliseconds read_limit{5'000};
  int attempts = 30;
  std::chrono::milliseconds attempt_pause{100};
  std::chrono::milliseconds accept_pause{200};
  std::chrono::milliseconds recreate_pause{1'000};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Hands a received argument to the main loop; false once the loop has ended.
using Post = std::function<bool(std::string)>;

enum class Outcome { First, AlreadyRunning };

struct Acquired {
  Outcome outcome;
  // The first copy's listener, also held by the "instance" thread; closing it ends the thread
  // (only tests do).
  std::shared_ptr<platform::InstanceListener> listener;
};

// The error text: the thread's or the write's, or "первый экземпляр не ответил: {}".
std::expected<Acquired, std::string> acquire(platform::InstanceChannel& channel, std::string_view argument, Post post,
                                             const Settings& settings = {});

// One connection after another until the listener is closed.
void serve(platform::InstanceListener& listener, const Post& post, const Settings& settings);

}  // namespace veltrane::instance

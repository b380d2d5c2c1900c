#pragma once

// Window workers: each session call of a window runs on a short-lived, named, detached thread
// that never touches a window and posts its outcome back to the event loop.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "store_ffi/error.h"

namespace veltrane::ui {

// The workers' thread names.
namespace worker {
inline constexpr std::string_view kSetupPrepare = "setup-prepare";
inline constexpr std::string_view kSetupAccount = "setup-account";
inline constexpr std::string_view kInvite = "invite";
inline constexpr std::string_view kSaveLink = "save-link";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kUnshare = "unshare";
}  // namespace worker

// Calls in all while the session answers Busy.
inline constexpr int kBusyCalls = 3;

using ThreadStart = std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>;

// A detached thread under the program's thread helper; the system's refusal as text.
std::expected<void, std::string> start_detached(std::string name, std::function<void()> body);

struct WorkerSettings {
  std::chrono::milliseconds busy_pause{1'000};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  ThreadStart start = start_detached;
};

// Repeats a call that answers Busy, a pause apart, at most kBusyCalls times in all; the last
// outcome is final whatever it is.
template <class Call>
auto retry_while_busy(Call&& call, const WorkerSettings& settings) -> decltype(call()) {
  auto outcome = call();
  for (int made = 1; made < kBusyCalls && !outcome && outcome.error().kind() == store_ffi::SessionError::Kind::Busy;
       ++made) {
    settings.sleep(settings.busy_pause);
    outcome = call();
  }
  return outcome;
}

void log_not_started(std::string_view name, std::string_view error);

// Runs `job` on a new thread named `name`, drops the job's values, and posts `wrap` of the
// outcome with `post` (which answers false once the loop has ended; the outcome is then dropped).
// When the thread cannot start, the failure is logged and nothing is posted.
template <class Post, class Wrap, class Job>
void spawn_worker(Post post, std::string name, Wrap wrap, Job job, const WorkerSettings& settings) {
  auto held = std::make_shared<std::optional<Job>>(std::move(job));
  auto body = [post = std::move(post), wrap = std::move(wrap), held]() mutable {
    auto outcome = (**held)();
    held->reset();
    post(wrap(std::move(outcome)));
  };
  auto copy = name;
  if (auto started = settings.start(std::move(copy), std::move(body)); !started) log_not_started(name, started.error());
}

}  // namespace veltrane::ui

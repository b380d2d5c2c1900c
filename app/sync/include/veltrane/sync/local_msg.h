#pragma once

// The local thread's channel: many senders (the folder watcher, the remote thread, the engine's
// handle), one receiver (the local loop). The loop reads monotonic time from a clock it is given,
// so that a test moves time instead of waiting for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace veltrane::sync::local {

namespace msg {
// A path the watcher reported: handled once it has been quiet for the debounce.
struct Path {
  std::filesystem::path path;
};
// The remote thread's go-ahead: the loop becomes active and walks the whole folder.
struct Resume {};
// The watcher lost events or failed: walk the whole folder.
struct Walk {};
// The handle was dropped.
struct Stop {};
// A file the remote thread kept when its server item went, whose name the server has taken
// since: it is placed on the server as a new local file would be.
struct Place {
  std::filesystem::path path;
};
// A placeholder the remote thread found away from its item's place on the server, while the
// server kept the item's metadata as the placeholder knows it: the user moved it where the engine
// did not see it (while it was stopped). The local thread sends the move to the server.
struct Moved {
  std::filesystem::path path;
};
}  // namespace msg

using LocalMsg = std::variant<msg::Path, msg::Resume, msg::Walk, msg::Stop, msg::Place, msg::Moved>;

// Monotonic time for the local loop.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Blocks on `cv` (its mutex held in `lock`) until it is notified, or at the latest until now()
  // reaches `deadline`; it may return earlier. The caller looks again at what it waits for.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) = 0;
  // `wake` is called after each move of a clock whose time does not pass by itself; it must not
  // be called with the waiter's mutex held.
  virtual void on_advance(std::function<void()> wake) { (void)wake; }
};

// The system's steady clock.
Clock& steady_clock();

// Time that moves only when a test says so; every move wakes the loops waiting on it.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    if (now() < deadline) cv.wait(lock);
  }
  void on_advance(std::function<void()> wake) override;
  void advance(std::chrono::nanoseconds by);

 private:
  std::atomic<std::int64_t> ns_{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count()};
  std::mutex mu_;
  std::vector<std::function<void()>> wakes_;
};

namespace detail {
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LocalMsg> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // The clock moved since the receiver last looked: its next receive returns at once.
  bool poked = false;
  void wake() {
    std::lock_guard lock(mu);
    poked = true;
    cv.notify_all();
  }
};
}  // namespace detail

// One sending end; copies are further senders. The last one gone closes the channel.
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Channel> channel);
  Sender(const Sender& other) : Sender(other.channel_) {}
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the loop has ended) or the sender is empty.
  bool send(LocalMsg msg) const;
  void reset();
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<detail::Channel> channel_;
};

class Receiver {
 public:
  enum class Got : std::uint8_t { Message, Timeout, Closed };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  // One message, waiting at most until `deadline` on `clock` (a wait may end early: Timeout).
  // Closed once the queue is empty and every sender is gone.
  Got receive_until(Clock& clock, Clock::time_point deadline, LocalMsg& out);
  // A message already queued, without waiting.
  std::optional<LocalMsg> try_receive();

 private:
  std::shared_ptr<detail::Channel> channel_;
};

// A new channel's two ends.
std::pair<Sender, Receiver> channel(Clock& clock);

}  // namespace veltrane::sync::local

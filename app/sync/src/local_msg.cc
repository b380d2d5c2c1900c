/*
 * Carries messages to the local loop through a queue shared by counted senders and one receiving
 * end, all under the channel's mutex. The receiver waits against a clock passed to it, either the
 * steady one or one moved by hand, whose advance wakes the channels registered with it.
 */
#include "veltrane/sync/local_msg.h"

#include <condition_variable>
#include <utility>

namespace veltrane::sync::local {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

void ManualClock::on_advance(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wakes_.push_back(std::move(wake));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  ns_.fetch_add(by.count());
  std::vector<std::function<void()>> wakes;
  {
    // Copied so that the callbacks run without `mu_` held; the time has already moved, so a woken
    // waiter reads the new value.
    std::lock_guard lock(mu_);
    wakes = wakes_;
  }
  // A waiter holds its channel's mutex from its look at the time until it waits: waking it under
  // that mutex cannot fall between the two.
  for (auto& wake : wakes) wake();
}

Sender::Sender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mu);
  ++channel_->senders;
}

bool Sender::send(LocalMsg msg) const {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mu);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(msg));
  }
  channel_->cv.notify_all();
  return true;
}

void Sender::reset() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mu);
    // Only the drop from 1 to 0 needs a wake: a waiting receiver must then learn that the channel
    // is closed.
    last = --channel_->senders == 0;
  }
  if (last) channel_->cv.notify_all();
  channel_.reset();
}

Receiver::~Receiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mu);
  channel_->receiver_gone = true;
  channel_->queue.clear();
}

Receiver::Got Receiver::receive_until(Clock& clock, Clock::time_point deadline, LocalMsg& out) {
  std::unique_lock lock(channel_->mu);
  auto take = [&]() -> std::optional<Got> {
    if (!channel_->queue.empty()) {
      out = std::move(channel_->queue.front());
      channel_->queue.pop_front();
      return Got::Message;
    }
    // Checked after the queue, so messages left by departed senders are still delivered before
    // Closed.
    if (channel_->senders == 0) return Got::Closed;
    return std::nullopt;
  };
  if (auto got = take()) return *got;
  // A pending poke is used up here and ends the call without waiting, even before the deadline.
  if (std::exchange(channel_->poked, false) || clock.now() >= deadline) return Got::Timeout;
  clock.wait_until(channel_->cv, lock, deadline);
  channel_->poked = false;
  if (auto got = take()) return *got;
  // Any wake without a message also ends here, so Timeout does not prove that the deadline has
  // passed.
  return Got::Timeout;
}

std::optional<LocalMsg> Receiver::try_receive() {
  std::lock_guard lock(channel_->mu);
  if (channel_->queue.empty()) return std::nullopt;
  auto msg = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return msg;
}

std::pair<Sender, Receiver> channel(Clock& clock) {
  auto ch = std::make_shared<detail::Channel>();
  // The clock keeps its callback, and a shared pointer in it would keep the channel alive as long.
  std::weak_ptr<detail::Channel> weak = ch;
  clock.on_advance([weak] {
    if (auto alive = weak.lock()) alive->wake();
  });
  return {Sender(ch), Receiver(ch)};
}

}  // namespace veltrane::sync::local

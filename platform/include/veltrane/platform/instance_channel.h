#pragma once

// The channel between the first running copy of the program and later ones: one message per
// connection, ended by the sender closing its end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

class InstanceConnection {
 public:
  virtual ~InstanceConnection() = default;
  // Reads until the sender closes, keeping at most `max` bytes; Kind::Timeout when the end does
  // not come within `limit`. One thread.
  virtual Result<std::vector<std::uint8_t>> read_all(std::size_t max, std::chrono::milliseconds limit) = 0;
};

// Held by the first instance for its whole life; dropping it lets the next start be first.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Blocks for the next sender of this user; senders of other users are turned away here.
  // After close() it fails with Kind::Closed; Kind::Recreate when the listening end could not be
  // made again after the last connection (the next call tries again). One thread.
  virtual Result<std::unique_ptr<InstanceConnection>> accept() = 0;
  // Any thread: wakes accept().
  virtual void close() = 0;
};

class InstanceChannel {
 public:
  virtual ~InstanceChannel() = default;
  // Kind::Busy when another instance holds the channel.
  virtual Result<std::unique_ptr<InstanceListener>> listen() = 0;
  // One attempt: connects, lets the listener's process take the foreground, writes the whole
  // message and closes. Fails when nobody listens, with Kind::Refused when the listener belongs
  // to another user, and with Kind::Closed when the write fails once connected (the message may
  // have gone in part: trying again would not mend it).
  virtual Result<void> send(std::span<const std::uint8_t> message) = 0;
};

class InstanceChannelWrapper : public InstanceChannel {
 public:
  explicit InstanceChannelWrapper(InstanceChannel& target) : target_(target) {}
  Result<std::unique_ptr<InstanceListener>> listen() override { return target_.listen(); }
  Result<void> send(std::span<const std::uint8_t> m) override { return target_.send(m); }

 private:
  InstanceChannel& target_;
};

}  // namespace veltrane::platform

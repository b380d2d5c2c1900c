#pragma once

// A recursive folder watcher whose handler runs on the watcher's own thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

struct WatchEvent {
  enum class Kind : std::uint8_t { Create, Modify, Attributes, Remove, Rename, Other };
  Kind kind = Kind::Other;
  std::vector<std::filesystem::path> paths;
  // Events were dropped: the receiver must look at the whole tree again.
  bool lost = false;
};

using WatchHandler = std::function<void(const std::expected<WatchEvent, Error>&)>;

// Dropping it stops the thread; the handler is not called afterwards.
class Watch {
 public:
  virtual ~Watch() = default;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches `root` and every folder below it, new ones included. The handler gets an error and
  // no further events when the root goes away. Fails with Kind::Unsupported when the watcher
  // itself cannot be made (the system gives no watch or event), else with the root's error.
  virtual Result<std::unique_ptr<Watch>> watch(const std::filesystem::path& root, WatchHandler handler) = 0;
};

class WatcherWrapper : public Watcher {
 public:
  explicit WatcherWrapper(Watcher& target) : target_(target) {}
  Result<std::unique_ptr<Watch>> watch(const std::filesystem::path& root, WatchHandler h) override {
    return target_.watch(root, std::move(h));
  }

 private:
  Watcher& target_;
};

}  // namespace veltrane::platform

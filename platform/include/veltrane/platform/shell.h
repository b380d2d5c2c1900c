#pragma once

// Handing things to the desktop shell, and its clipboard.

#include <cstdint>
#include <optional>
#include <string>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

// Any thread. A refused launch fails with the shell's returned value as the code.
class Shell {
 public:
  virtual ~Shell() = default;
  // Opens a file, folder or address with the verb "open".
  virtual Result<void> launch(const std::string& file, const std::optional<std::string>& parameters) = 0;
  // Tells the shell that an item or the file associations changed; nothing is reported back.
  virtual void notify_change(std::int32_t event, std::uint32_t flags, const std::string& path) = 0;
};

class ShellWrapper : public Shell {
 public:
  explicit ShellWrapper(Shell& target) : target_(target) {}
  Result<void> launch(const std::string& f, const std::optional<std::string>& p) override { return target_.launch(f, p); }
  void notify_change(std::int32_t e, std::uint32_t f, const std::string& p) override { target_.notify_change(e, f, p); }

 private:
  Shell& target_;
};

// On the thread that owns the window (the main thread). Failures carry the system error.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual Result<std::string> text() = 0;
};

class ClipboardWrapper : public Clipboard {
 public:
  explicit ClipboardWrapper(Clipboard& target) : target_(target) {}
  Result<void> set_text(const std::string& t) override { return target_.set_text(t); }
  Result<std::string> text() override { return target_.text(); }

 private:
  Clipboard& target_;
};

}  // namespace veltrane::platform

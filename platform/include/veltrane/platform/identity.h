#pragma once

// Who and where this process is.

#include <cstdint>
#include <optional>
#include <string>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

// Any thread; nothing is cached.
class Identity {
 public:
  virtual ~Identity() = default;
  // The user's SID as text, "S-1-5-21-…".
  virtual Result<std::string> user_sid() = 0;
  virtual std::uint32_t process_id() = 0;
  // Absent when the system has none.
  virtual std::optional<std::string> computer_name() = 0;
  // A LANGID such as 0x0409 (en-US) or 0x0419 (ru-RU).
  virtual std::uint16_t ui_language() = 0;
  // The full path of the running program.
  virtual Result<std::string> executable_path() = 0;
};

class IdentityWrapper : public Identity {
 public:
  explicit IdentityWrapper(Identity& target) : target_(target) {}
  Result<std::string> user_sid() override { return target_.user_sid(); }
  std::uint32_t process_id() override { return target_.process_id(); }
  std::optional<std::string> computer_name() override { return target_.computer_name(); }
  std::uint16_t ui_language() override { return target_.ui_language(); }
  Result<std::string> executable_path() override { return target_.executable_path(); }

 private:
  Identity& target_;
};

}  // namespace veltrane::platform

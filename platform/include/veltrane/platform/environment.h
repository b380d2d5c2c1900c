#pragma once

// The process environment, read afresh on every call.

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform {

// The root of the system drive: what stands in for a missing profile folder.
#ifdef _WIN32
inline constexpr std::string_view kDriveRoot = "C:\\";
#else
inline constexpr std::string_view kDriveRoot = "/";
#endif

// Any thread; nothing is cached.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value as UTF-8. Absent when it is unset or its value is not valid Unicode
  // (an unpaired surrogate on Windows, bytes that are not UTF-8 elsewhere); an empty value is
  // present and empty.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // The Windows folder as the system reports it (not as a variable says), UTF-8; the stand-ins
  // answer kDriveRoot followed by "Windows".
  virtual std::string windows_folder() = 0;
};

class EnvironmentWrapper : public Environment {
 public:
  explicit EnvironmentWrapper(Environment& target) : target_(target) {}
  std::optional<std::string> get(const std::string& name) override { return target_.get(name); }
  std::string windows_folder() override { return target_.windows_folder(); }

 private:
  Environment& target_;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace veltrane::platform

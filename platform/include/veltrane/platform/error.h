#pragma once

// The one error type of the platform layer. Codes carry the Windows numbers (Win32 error,
// HRESULT or NTSTATUS) on every system, so that logs and tests read the same on both.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veltrane::platform {

class Error {
 public:
  enum class Kind : std::uint8_t {
    System,       // a Win32 error code, or errno on POSIX
    HResult,      // an HRESULT
    Status,       // an NTSTATUS a provider or the file system answered with
    Busy,         // the resource is held by someone else (another instance)
    Refused,      // a peer or a file is not ours
    Timeout,
    Closed,       // the object was closed or the loop ended
    Unsupported,  // the file system or system lacks what the call needs
    Recreate,     // a listening end could not be made anew; the caller waits longer before retrying
  };

  Error(Kind kind, std::uint32_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  // `what` names the failed step; the system's own text of the code is appended.
  static Error system(int code, std::string_view what);
  static Error hresult(std::uint32_t hr, std::string_view what);
  static Error status(std::uint32_t nt, std::string_view what);
  static Error busy(std::string_view what) { return {Kind::Busy, 0, std::string(what)}; }
  static Error refused(std::string_view what) { return {Kind::Refused, 0, std::string(what)}; }
  static Error timeout(std::string_view what) { return {Kind::Timeout, 0, std::string(what)}; }
  static Error closed(std::string_view what) { return {Kind::Closed, 0, std::string(what)}; }
  static Error unsupported(std::string_view what) { return {Kind::Unsupported, 0, std::string(what)}; }

  Kind kind() const { return kind_; }
  std::uint32_t code() const { return code_; }
  const std::string& text() const { return text_; }

  std::string display() const { return text_; }
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::uint32_t code_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

std::string_view kind_name(Error::Kind kind);

}  // namespace veltrane::platform

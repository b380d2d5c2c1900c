#pragma once

// ClientError: the one error type of the store client. The kinds are declared in their fixed
// order; each has its Russian display text. Factories exist for the kinds the client raises so
// far; the others are added with the code that raises them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/error.h"

namespace store_client {

using store_core::CoreError;
using store_core::IoError;

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    NotADirectory,
    IsADirectory,
    EmptyPath,
    QuotaExceeded,
    DeleteOnly,
    Quorum,
    Unreadable,
    MetaUnavailable,
    Contention,
    NotEnoughNodes,
    ControlPlane,
    Rejected,
    UntrustedDevices,
    EscrowMismatch,
    Format,
    Io,
    Other,
    VersionConflict,
    NameTaken,
    InvalidName,
    InvalidMove,
    DirNotEmpty,
    BadPassword,
    RateLimited,
    NoAccess,
  };

  // A codec error is carried whole as Format, a system error as Io.
  ClientError(CoreError e);  // NOLINT: implicit by design
  ClientError(IoError e);    // NOLINT: implicit by design

  static ClientError not_found(std::string path);
  static ClientError rejected(std::string text);
  static ClientError format(CoreError e) { return ClientError(std::move(e)); }
  static ClientError io(IoError e) { return ClientError(std::move(e)); }
  // A general error: its message and the display texts of its causes, nearest first.
  static ClientError other(std::string message, std::vector<std::string> causes = {});
  static ClientError bad_password();

  Kind kind() const { return kind_; }
  // The carried text of the text kinds, or the message of Other.
  const std::string& text() const { return text_; }
  const CoreError* core_error() const { return core_ ? &*core_ : nullptr; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string display() const;
  std::string debug() const;
  // Format gives its CoreError and that error's causes, Io its system error, Other its chain.
  void causes(std::vector<std::string>& out) const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::vector<std::string> causes_;
  std::optional<CoreError> core_;
  std::optional<IoError> io_;
};

}  // namespace store_client

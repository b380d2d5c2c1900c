#pragma once

// ClientError: the one error type of the store client. The kinds are declared in their fixed
// order; each has its Russian display text and its payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/error.h"
#include "store_core/hash.h"
#include "store_core/ids.h"
#include "store_proto/api_error.h"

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
    // The control plane's refusal of a share a link names (gone, revoked, expired, not this
    // link's): shown as a refusal, but the link will not work again.
    ShareRefused,
  };

  // Why a metadata blob could not be had (MetaUnavailable).
  enum class Miss : std::uint8_t {
    Absent,       // every asked holder reported that it does not hold the blob
    Unreached,    // no holder could be asked, or one failed otherwise (a time limit, a dead node)
    EarlierTree,  // unreached, and a listing of the earlier tree of a comparison
  };

  // A codec error is carried whole as Format, a system error as Io.
  ClientError(CoreError e);  // NOLINT: implicit by design
  ClientError(IoError e);    // NOLINT: implicit by design

  static ClientError not_found(std::string path);
  static ClientError not_a_directory(std::string path);
  static ClientError is_a_directory(std::string path);
  static ClientError empty_path();
  static ClientError quota_exceeded();
  static ClientError delete_only();
  static ClientError quorum(std::uint64_t stored, std::uint64_t needed);
  static ClientError unreadable(std::uint64_t got, std::uint64_t k);
  static ClientError meta_unavailable(const store_core::Hash& hash, Miss miss = Miss::Absent);
  static ClientError contention(std::uint64_t conflicts);
  static ClientError not_enough_nodes(std::uint64_t have, std::uint64_t need);
  static ClientError control_plane(store_proto::ApiError e);
  static ClientError rejected(std::string text);
  static ClientError untrusted_devices(std::vector<store_core::PeerId> devices);
  static ClientError escrow_mismatch(std::string text);
  static ClientError version_conflict();
  static ClientError name_taken(std::string name);
  static ClientError invalid_name(std::string text);
  static ClientError invalid_move(std::string text);
  static ClientError dir_not_empty(std::string path);
  static ClientError rate_limited();
  static ClientError no_access(std::string text);
  static ClientError share_refused(std::string text);
  // The failure of a control-plane request function: its ApiError as ControlPlane, else its
  // text (message and causes) as Rejected.
  static ClientError from_api(const store_proto::TypedCallError& e);
  static ClientError format(CoreError e) { return ClientError(std::move(e)); }
  static ClientError io(IoError e) { return ClientError(std::move(e)); }
  // A general error: its message and the display texts of its causes, nearest first.
  static ClientError other(std::string message, std::vector<std::string> causes = {});
  static ClientError bad_password();

  Kind kind() const { return kind_; }
  // The carried text of the text kinds, or the message of Other.
  const std::string& text() const { return text_; }
  // Quorum: stored, needed; Unreadable: got, k; NotEnoughNodes: have, need; Contention: first.
  std::uint64_t first_count() const { return counts_[0]; }
  std::uint64_t second_count() const { return counts_[1]; }
  const store_core::Hash& hash() const { return hash_; }
  // MetaUnavailable: why; the display is the same for each.
  Miss miss() const { return miss_; }
  const store_proto::ApiError* api_error() const { return api_ ? &*api_ : nullptr; }
  const std::vector<store_core::PeerId>& devices() const { return devices_; }
  const CoreError* core_error() const { return core_ ? &*core_ : nullptr; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string display() const;
  // The alternate display: Other also writes each cause after ": ".
  std::string display_alternate() const;
  std::string debug() const;
  // Format gives its CoreError and that error's causes, Io its system error, Other its chain.
  void causes(std::vector<std::string>& out) const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  ClientError(Kind k, std::uint64_t a, std::uint64_t b) : kind_(k), counts_{a, b} {}

  Kind kind_;
  std::string text_;
  std::uint64_t counts_[2] = {0, 0};
  store_core::Hash hash_;
  Miss miss_ = Miss::Absent;
  std::optional<store_proto::ApiError> api_;
  std::vector<store_core::PeerId> devices_;
  std::vector<std::string> causes_;
  std::optional<CoreError> core_;
  std::optional<IoError> io_;
};

}  // namespace store_client

/*
 * Sorts failures of the storage client and of plain I/O into the session's own error kinds, and
 * renders such an error as a message, a kind name or a debug record. A client error that carries
 * an I/O error goes through the I/O mapping, so disk failures are classified in one place. The
 * source's text is passed on without the session's prefix, which is added only on display.
 */
#include "store_ffi/error.h"

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_ffi {

using store_client::ClientError;
using store_core::IoError;

namespace {

// What a control plane answers a device that is no longer an active device of the account.
constexpr std::string_view kInactiveDevice = "не активным устройством";

}  // namespace

// StorageFull and an I/O quota both become no_space here, whereas from_client maps the client's
// own QuotaExceeded to quota_exceeded.
SessionError SessionError::from_io(const IoError& e) {
  std::string text = e.display();
  switch (e.kind) {
    case IoError::Kind::NotFound: return not_found(std::move(text));
    case IoError::Kind::StorageFull:
    case IoError::Kind::QuotaExceeded: return no_space(std::move(text));
    case IoError::Kind::Other: break;
  }
  return internal(std::move(text));
}

SessionError SessionError::from_client(const ClientError& e) {
  using K = ClientError::Kind;
  // Has to precede the switch, where K::Io becomes internal and a full disk or missing file would
  // lose its kind. An Io error with nothing attached still ends there.
  if (e.kind() == K::Io && e.io_error()) return from_io(*e.io_error());
  std::string text = e.display();
  switch (e.kind()) {
    case K::NotFound: return not_found(std::move(text));
    case K::NotADirectory:
    case K::IsADirectory:
    case K::EmptyPath:
    case K::InvalidName:
    case K::InvalidMove: return invalid_argument(std::move(text));
    // The two quota cases differ only in this flag: display() reads the same for both, and debug()
    // shows it as delete_only.
    case K::QuotaExceeded: return quota_exceeded(false);
    case K::DeleteOnly: return quota_exceeded(true);
    case K::Quorum:
    case K::Unreadable:
    case K::MetaUnavailable:
    case K::Contention:
    case K::NotEnoughNodes:
    case K::ControlPlane: return no_network(std::move(text));
    case K::Rejected:
      // Depends on the wording of the reply: if that changes, the error turns internal.
      // session::root_anchor returns NotSignedIn to its caller but answers an Internal failure
      // from the stored anchor.
      if (e.text().find(kInactiveDevice) != std::string::npos) return not_signed_in();
      return internal(std::move(text));
    case K::UntrustedDevices:
    case K::EscrowMismatch:
    case K::Format:
    case K::Io:
    case K::Other: return internal(std::move(text));
    case K::VersionConflict: return version_conflict();
    // Takes the raw text, not display(), because the session's display() adds its own prefix and
    // debug() records the text as the name.
    case K::NameTaken: return name_taken(e.text());
    case K::DirNotEmpty: return dir_not_empty(std::move(text));
    case K::BadPassword: return wrong_password();
    case K::RateLimited: return rate_limited();
    case K::NoAccess: return not_signed_in();
    case K::ShareRefused: return not_found(std::move(text));
  }
  // Reached only by a value outside the cases above; with no default label, a compiler can warn
  // when a new kind is left unmapped.
  return internal(std::move(text));
}

std::string SessionError::display() const {
  switch (kind_) {
    case Kind::NoNetwork: return fmt::format("нет сети: {}", text_);
    case Kind::NoSpace: return fmt::format("нет места: {}", text_);
    case Kind::QuotaExceeded: return "квота превышена";
    case Kind::NotFound: return fmt::format("не найдено: {}", text_);
    case Kind::VersionConflict: return "конфликт версии";
    case Kind::NameTaken: return fmt::format("имя занято: {}", text_);
    case Kind::DirNotEmpty: return fmt::format("каталог не пуст: {}", text_);
    case Kind::NotSignedIn: return "нужен вход";
    case Kind::AlreadySignedIn: return "на этом устройстве уже есть аккаунт";
    case Kind::WrongPassword: return "неверный пароль";
    case Kind::RateLimited: return "слишком много попыток";
    case Kind::AnchorExpired: return "якорь устарел";
    case Kind::Cancelled: return "отменено";
    case Kind::Busy: return "занято другим процессом";
    case Kind::Closed: return "сессия закрыта";
    case Kind::InvalidArgument:
    case Kind::Internal: return text_;
  }
  return text_;
}

// The views point at string literals, so they stay valid after the error is gone.
std::string_view kind_name(SessionError::Kind kind) {
  using K = SessionError::Kind;
  switch (kind) {
    case K::NoNetwork: return "NoNetwork";
    case K::NoSpace: return "NoSpace";
    case K::QuotaExceeded: return "QuotaExceeded";
    case K::NotFound: return "NotFound";
    case K::VersionConflict: return "VersionConflict";
    case K::NameTaken: return "NameTaken";
    case K::DirNotEmpty: return "DirNotEmpty";
    case K::NotSignedIn: return "NotSignedIn";
    case K::AlreadySignedIn: return "AlreadySignedIn";
    case K::WrongPassword: return "WrongPassword";
    case K::RateLimited: return "RateLimited";
    case K::AnchorExpired: return "AnchorExpired";
    case K::Cancelled: return "Cancelled";
    case K::Busy: return "Busy";
    case K::Closed: return "Closed";
    case K::InvalidArgument: return "InvalidArgument";
    case K::Internal: return "Internal";
  }
  return "Internal";
}

std::string SessionError::debug() const {
  store_core::DebugOut out;
  switch (kind_) {
    case Kind::NoNetwork:
    case Kind::NoSpace:
    case Kind::NotFound:
    case Kind::DirNotEmpty:
    case Kind::InvalidArgument:
    case Kind::Internal: out.record(kind_name(kind_)).field("message", text_); break;
    case Kind::NameTaken: out.record(kind_name(kind_)).field("name", text_); break;
    case Kind::QuotaExceeded: out.record(kind_name(kind_)).field("delete_only", delete_only_); break;
    // Kinds without a payload print their name alone. A new kind that carries text needs its own
    // case, or the text is silently left out.
    default: out.unit(kind_name(kind_)); break;
  }
  return std::move(out).take();
}

}  // namespace store_ffi

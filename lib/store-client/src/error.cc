#include "store_client/error.h"

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_client {

ClientError::ClientError(CoreError e) : kind_(Kind::Format), core_(std::move(e)) {}
ClientError::ClientError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}

ClientError ClientError::not_found(std::string path) { return ClientError(Kind::NotFound, std::move(path)); }
ClientError ClientError::rejected(std::string text) { return ClientError(Kind::Rejected, std::move(text)); }
ClientError ClientError::bad_password() { return ClientError(Kind::BadPassword, {}); }

ClientError ClientError::other(std::string message, std::vector<std::string> causes) {
  ClientError e(Kind::Other, std::move(message));
  e.causes_ = std::move(causes);
  return e;
}

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::NotFound: return fmt::format("нет такого пути: {}", text_);
    case Kind::NotADirectory: return fmt::format("не каталог: {}", text_);
    case Kind::IsADirectory: return fmt::format("это каталог: {}", text_);
    case Kind::EmptyPath: return "путь пуст";
    case Kind::QuotaExceeded:
      return "квота превышена: узлы отказали по квоте пользователя, удалите файлы (и очистите корзину)";
    case Kind::DeleteOnly:
      return "режим «только удаление»: запись, переименование и перенос запрещены, освободите место";
    case Kind::Rejected: return fmt::format("control plane: {}", text_);
    case Kind::EscrowMismatch: return text_;
    case Kind::Format: return fmt::format("формат: {}", core_->display());
    case Kind::Io: return fmt::format("ввод-вывод: {}", io_->display());
    case Kind::Other: return text_;
    case Kind::VersionConflict: return "конфликт версии: элемент изменился";
    case Kind::NameTaken: return fmt::format("имя занято: {}", text_);
    case Kind::InvalidName: return fmt::format("недопустимое имя: {}", text_);
    case Kind::InvalidMove: return fmt::format("недопустимый перенос: {}", text_);
    case Kind::DirNotEmpty: return fmt::format("каталог не пуст: {}", text_);
    case Kind::BadPassword: return "неверный пароль";
    case Kind::RateLimited: return "слишком много попыток, подождите";
    case Kind::NoAccess: return fmt::format("нет доступа: {}", text_);
    // Kinds with counts, hashes, device lists or an API error: no factory yet, so unreachable.
    case Kind::Quorum:
    case Kind::Unreadable:
    case Kind::MetaUnavailable:
    case Kind::Contention:
    case Kind::NotEnoughNodes:
    case Kind::ControlPlane:
    case Kind::UntrustedDevices: return text_;
  }
  return text_;
}

namespace {

constexpr std::string_view kind_name(ClientError::Kind k) {
  using K = ClientError::Kind;
  switch (k) {
    case K::NotFound: return "NotFound";
    case K::NotADirectory: return "NotADirectory";
    case K::IsADirectory: return "IsADirectory";
    case K::EmptyPath: return "EmptyPath";
    case K::QuotaExceeded: return "QuotaExceeded";
    case K::DeleteOnly: return "DeleteOnly";
    case K::Quorum: return "Quorum";
    case K::Unreadable: return "Unreadable";
    case K::MetaUnavailable: return "MetaUnavailable";
    case K::Contention: return "Contention";
    case K::NotEnoughNodes: return "NotEnoughNodes";
    case K::ControlPlane: return "ControlPlane";
    case K::Rejected: return "Rejected";
    case K::UntrustedDevices: return "UntrustedDevices";
    case K::EscrowMismatch: return "EscrowMismatch";
    case K::Format: return "Format";
    case K::Io: return "Io";
    case K::Other: return "Other";
    case K::VersionConflict: return "VersionConflict";
    case K::NameTaken: return "NameTaken";
    case K::InvalidName: return "InvalidName";
    case K::InvalidMove: return "InvalidMove";
    case K::DirNotEmpty: return "DirNotEmpty";
    case K::BadPassword: return "BadPassword";
    case K::RateLimited: return "RateLimited";
    case K::NoAccess: return "NoAccess";
  }
  return "?";
}

}  // namespace

std::string ClientError::debug() const {
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::EmptyPath:
    case Kind::QuotaExceeded:
    case Kind::DeleteOnly:
    case Kind::VersionConflict:
    case Kind::BadPassword:
    case Kind::RateLimited: return name;
    case Kind::Format: return fmt::format("Format({})", core_->debug());
    case Kind::Io: return fmt::format("Io({})", store_core::debug_quote(io_->display()));
    default: return fmt::format("{}({})", name, store_core::debug_quote(text_));
  }
}

void ClientError::causes(std::vector<std::string>& out) const {
  switch (kind_) {
    case Kind::Format:
      out.push_back(core_->display());
      core_->causes(out);
      break;
    case Kind::Io: out.push_back(io_->display()); break;
    case Kind::Other: out.insert(out.end(), causes_.begin(), causes_.end()); break;
    default: break;
  }
}

}  // namespace store_client

/*
 * Builds the client's error values and turns them into text for users, for logs and for cause
 * chains. Each value is a kind plus the fields that kind uses: the factories fill them in, and
 * display, debug and causes switch on the kind to read them back. The two must agree, because
 * core_, io_ and api_ are dereferenced without a test. A new kind therefore needs a factory and a
 * case in display and kind_name, and one in debug if its data is not in text_.
 */
#include "store_client/error.h"

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_client {

// A CoreError becomes Format whatever went wrong in the core, failed decryption included, so a
// caller can't tell these cases apart by kind.
ClientError::ClientError(CoreError e) : kind_(Kind::Format), core_(std::move(e)) {}
ClientError::ClientError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}

ClientError ClientError::not_found(std::string path) { return ClientError(Kind::NotFound, std::move(path)); }
ClientError ClientError::not_a_directory(std::string path) { return ClientError(Kind::NotADirectory, std::move(path)); }
ClientError ClientError::is_a_directory(std::string path) { return ClientError(Kind::IsADirectory, std::move(path)); }
// Kinds that carry no data pass an empty text; display gives them a fixed sentence.
ClientError ClientError::empty_path() { return ClientError(Kind::EmptyPath, std::string{}); }
ClientError ClientError::quota_exceeded() { return ClientError(Kind::QuotaExceeded, std::string{}); }
ClientError ClientError::delete_only() { return ClientError(Kind::DeleteOnly, std::string{}); }
// The order of the counts matters: display prints them as reached and required, so quorum(2, 3)
// reads "2 из 3".
ClientError ClientError::quorum(std::uint64_t stored, std::uint64_t needed) {
  return ClientError(Kind::Quorum, stored, needed);
}
// Same order as in quorum: what was obtained first, then what was needed.
ClientError ClientError::unreadable(std::uint64_t got, std::uint64_t k) { return ClientError(Kind::Unreadable, got, k); }
// The hash appears in both text forms. The miss is only stored: neither display nor debug prints
// it.
ClientError ClientError::meta_unavailable(const store_core::Hash& hash, Miss miss) {
  ClientError e(Kind::MetaUnavailable, std::string{});
  e.hash_ = hash;
  e.miss_ = miss;
  return e;
}
// The second count is a filler, and only the first is ever printed.
ClientError ClientError::contention(std::uint64_t conflicts) { return ClientError(Kind::Contention, conflicts, 0); }
// display words the first count as domains, not nodes, so have should be counted that way.
ClientError ClientError::not_enough_nodes(std::uint64_t have, std::uint64_t need) {
  return ClientError(Kind::NotEnoughNodes, have, need);
}
// Keeps the whole API error, so display and debug can hand over to it.
ClientError ClientError::control_plane(store_proto::ApiError api) {
  ClientError e(Kind::ControlPlane, std::string{});
  e.api_ = std::move(api);
  return e;
}
// display puts "control plane: " before this text, also when the refusal comes from a check on
// this device, such as names::check_entry.
ClientError ClientError::rejected(std::string text) { return ClientError(Kind::Rejected, std::move(text)); }
ClientError ClientError::untrusted_devices(std::vector<store_core::PeerId> devices) {
  ClientError e(Kind::UntrustedDevices, std::string{});
  e.devices_ = std::move(devices);
  return e;
}
// Shown without a prefix, so the text has to be a complete message by itself.
ClientError ClientError::escrow_mismatch(std::string text) { return ClientError(Kind::EscrowMismatch, std::move(text)); }
ClientError ClientError::version_conflict() { return ClientError(Kind::VersionConflict, std::string{}); }
// Here and in the factories with a prefix in display, the argument is only the part after the
// colon: a name, a path or a reason.
ClientError ClientError::name_taken(std::string name) { return ClientError(Kind::NameTaken, std::move(name)); }
ClientError ClientError::invalid_name(std::string text) { return ClientError(Kind::InvalidName, std::move(text)); }
ClientError ClientError::invalid_move(std::string text) { return ClientError(Kind::InvalidMove, std::move(text)); }
ClientError ClientError::dir_not_empty(std::string path) { return ClientError(Kind::DirNotEmpty, std::move(path)); }
ClientError ClientError::bad_password() { return ClientError(Kind::BadPassword, std::string{}); }
ClientError ClientError::rate_limited() { return ClientError(Kind::RateLimited, std::string{}); }
ClientError ClientError::no_access(std::string text) { return ClientError(Kind::NoAccess, std::move(text)); }
ClientError ClientError::share_refused(std::string text) { return ClientError(Kind::ShareRefused, std::move(text)); }

// An answer from the API keeps its structure as ControlPlane. Any other failure is flattened into
// one string, since Rejected has no list of causes: a call error "a" with causes "b" and "c"
// becomes "a: b: c".
ClientError ClientError::from_api(const store_proto::TypedCallError& e) {
  if (e.api()) return control_plane(*e.api());
  std::string text = e.display();
  std::vector<std::string> causes;
  e.causes(causes);
  for (const auto& c : causes) text += ": " + c;
  return rejected(std::move(text));
}

// The causes stay apart from the message. display shows the message alone, display_alternate joins
// them, and causes returns them one by one.
ClientError ClientError::other(std::string message, std::vector<std::string> causes) {
  ClientError e(Kind::Other, std::move(message));
  e.causes_ = std::move(causes);
  return e;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind left
// without a message. The return after it serves only values outside the enum.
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
    case Kind::Rejected:
    case Kind::ShareRefused: return fmt::format("control plane: {}", text_);
    case Kind::EscrowMismatch: return text_;
    // core_ is set by the constructor from CoreError; a Format error made without it would be
    // undefined here.
    case Kind::Format: return fmt::format("формат: {}", core_->display());
    case Kind::Io: return fmt::format("ввод-вывод: {}", io_->display());
    case Kind::Other: return text_;
    case Kind::Quorum: return fmt::format("кворум записи не набран: {} из {}", counts_[0], counts_[1]);
    case Kind::Unreadable:
      return fmt::format("не удалось прочитать страйп: получено {} шардов из {}", counts_[0], counts_[1]);
    case Kind::MetaUnavailable: return fmt::format("блоб метаданных {} недоступен", hash_.hex());
    case Kind::Contention: return fmt::format("корень меняется слишком часто: {} конфликтов CAS подряд", counts_[0]);
    case Kind::NotEnoughNodes: return fmt::format("в реестре мало узлов: {} доменов, нужно {}", counts_[0], counts_[1]);
    case Kind::ControlPlane: return api_->display();
    case Kind::UntrustedDevices: {
      std::string ids;
      for (const auto& d : devices_) {
        // The separator goes before each id but the first, so one device prints without a comma.
        if (!ids.empty()) ids += ", ";
        ids += d.hex();
      }
      return fmt::format(
          "новые устройства не подтверждены на этом устройстве: {}; если они ваши (или получателя share) — "
          "повторите с --trust-new-devices, иначе это подмена в control plane",
          ids);
    }
    case Kind::VersionConflict: return "конфликт версии: элемент изменился";
    case Kind::NameTaken: return fmt::format("имя занято: {}", text_);
    case Kind::InvalidName: return fmt::format("недопустимое имя: {}", text_);
    case Kind::InvalidMove: return fmt::format("недопустимый перенос: {}", text_);
    case Kind::DirNotEmpty: return fmt::format("каталог не пуст: {}", text_);
    case Kind::BadPassword: return "неверный пароль";
    case Kind::RateLimited: return "слишком много попыток, подождите";
    case Kind::NoAccess: return fmt::format("нет доступа: {}", text_);
  }
  return text_;
}

// Differs from display only for Other, the one kind whose causes_ are filled. The message "a" with
// causes "b" and "c" gives "a: b: c".
std::string ClientError::display_alternate() const {
  if (kind_ != Kind::Other) return display();
  std::string out = text_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

namespace {

// The spelling follows the enumerators, as debug prints it. An enumerator added to the enum but
// not here would print as "?".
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
    case K::ShareRefused: return "ShareRefused";
  }
  return "?";
}

}  // namespace

// Writes the kind's name followed by its data, for logs rather than users. Kinds without data
// print the bare name; counts print with field names, so quorum(2, 3) gives "Quorum { stored: 2,
// needed: 3 }", the doubled braces being fmt's escape for single ones.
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
    // Wraps the display text of the I/O error, unlike Format above, which uses the inner error's
    // own debug form.
    case Kind::Io: return fmt::format("Io({})", store_core::debug_quote(io_->display()));
    case Kind::Quorum: return fmt::format("Quorum {{ stored: {}, needed: {} }}", counts_[0], counts_[1]);
    case Kind::Unreadable: return fmt::format("Unreadable {{ got: {}, k: {} }}", counts_[0], counts_[1]);
    case Kind::NotEnoughNodes: return fmt::format("NotEnoughNodes {{ have: {}, need: {} }}", counts_[0], counts_[1]);
    case Kind::Contention: return fmt::format("Contention({})", counts_[0]);
    case Kind::MetaUnavailable: return fmt::format("MetaUnavailable({})", hash_.debug());
    case Kind::ControlPlane: return fmt::format("ControlPlane({})", api_->debug());
    case Kind::UntrustedDevices: {
      std::string ids;
      for (const auto& d : devices_) {
        if (!ids.empty()) ids += ", ";
        ids += d.debug();
      }
      return fmt::format("UntrustedDevices([{}])", ids);
    }
    // Covers the kinds whose data is text_. For Other only the message is printed, not its causes.
    // A new kind that keeps its data elsewhere would show an empty text here.
    default: return fmt::format("{}({})", name, store_core::debug_quote(text_));
  }
}

// Appends to out without clearing it, so callers can gather several errors into one list. Kinds
// not named here add nothing, ControlPlane among them, as their own message already says it all.
void ClientError::causes(std::vector<std::string>& out) const {
  switch (kind_) {
    case Kind::Format:
      // The core error goes in before its own causes, which keeps the list ordered from the
      // outermost to the deepest.
      out.push_back(core_->display());
      core_->causes(out);
      break;
    case Kind::Io: out.push_back(io_->display()); break;
    case Kind::Other: out.insert(out.end(), causes_.begin(), causes_.end()); break;
    default: break;
  }
}

}  // namespace store_client

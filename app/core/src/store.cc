/*
 * Opens the storage session from the build's join setting and the data directory, and names its
 * errors for the log and the user. open_with logs each failure as it happens and returns it as a
 * StoreError; open runs it once and shares the result.
 */
#include "veltrane/store.h"

#include <cerrno>
#include <system_error>

#include "store_core/error.h"
#include "store_core/log.h"
#include "unicode.h"
#include "veltrane/ui/text.h"

namespace veltrane::store {

namespace log = store_core::log;

namespace {

// The description of an I/O error's kind, as the log line names it.
std::string_view io_kind_text(int err) {
  // The cases are errno values; open_with passes in the value of the error_code from
  // create_directories.
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOSPC: return "no storage space";
    case EDQUOT: return "filesystem quota exceeded";
    case EROFS: return "read-only filesystem or storage medium";
    case ENAMETOOLONG: return "invalid filename";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    default: return "uncategorized error";
  }
}

}  // namespace

Settings settings(const system::Host& h) { return {system::join_setting(h), system::data_dir(h), {}}; }

Opened open_with(const Settings& s, const system::Host& h) {
  const std::string join = unicode::trim(s.join);
  // Checked before the directory is created, so a build without a join setting leaves nothing on
  // disk.
  if (join.empty()) {
    log::error(kTarget, "в сборке нет набора подключения");
    return std::unexpected(StoreError::no_bundle());
  }
  std::error_code ec;
  std::filesystem::create_directories(s.data_dir, ec);
  if (ec) {
    log::error(kTarget, "каталог данных не создан: " + std::string(io_kind_text(ec.value())));
    return std::unexpected(StoreError::failed(
        SessionError::from_io(store_core::IoError::from_errno(ec.value(), system::text_of(s.data_dir)))));
  }
  auto session = store_ffi::Session::open(s.data_dir, std::string(join), s.options);
  if (!session) {
    const auto& e = session.error();
    // A refused join setting gets its own error. The session's message about it is logged at debug
    // level only.
    if (e.kind() == SessionError::Kind::InvalidArgument) {
      log::error(kTarget, "набор подключения не принят");
      log::debug(kTarget, "набор: " + e.message());
      return std::unexpected(StoreError::bad_bundle());
    }
    log::error(kTarget, "сессия не открыта: " + kind_name(e));
    return std::unexpected(StoreError::failed(e));
  }
  session->set_device_name(system::device_name(h));
  return std::move(*session);
}

const Opened& open() {
  // Initialised on the first call, with concurrent callers waiting for it. A failure is kept too:
  // later calls return it without trying again.
  static const Opened opened = open_with(settings());
  return opened;
}

std::string kind_name(SessionError::Kind kind, bool delete_only) {
  // This flag changes the name only for QuotaExceeded; with other kinds it is ignored.
  if (kind == SessionError::Kind::QuotaExceeded && delete_only) return "QuotaExceeded(deleteOnly)";
  return std::string(store_ffi::kind_name(kind));
}

std::string kind_name(const SessionError& e) { return kind_name(e.kind(), e.delete_only()); }

std::string error_text(const SessionError& e) { return ui::text(ui::error_key(e.kind())); }

}  // namespace veltrane::store

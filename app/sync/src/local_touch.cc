// A file whose modification time alone changed (a touch, a backup tool restoring times, a build)
// is not uploaded again: when its bytes are still the item's, only the new time goes to the
// server, under the item's two versions, and the placeholder is marked in sync.

#include "store_core/log.h"
#include "veltrane/sync/local.h"
#include "local_detail.h"

namespace veltrane::sync::local {

namespace fs = std::filesystem;
namespace log = store_core::log;
using Kind = store_ffi::SessionError::Kind;

namespace {

// Every byte of the file is on disk: a placeholder's unfetched part would read as zeros.
bool touched_all_on_disk(LocalState& s, const fs::path& path, const PlaceholderIdentity& identity,
                         std::uint64_t size) {
  auto facts = cf::read_placeholder(s.context->api(), path);
  return facts && facts->identity.id == identity.id &&
         (size == 0 || (facts->on_disk_size >= 0 && static_cast<std::uint64_t>(facts->on_disk_size) >= size));
}

// Failures the upload would meet as well; any other leaves the edit to the upload, which answers
// it as it always has.
bool touch_ends_here(Kind kind) {
  switch (kind) {
    case Kind::NoNetwork:
    case Kind::Busy:
    case Kind::Cancelled:
    case Kind::NotSignedIn:
    case Kind::Closed: return true;
    default: return false;
  }
}

}  // namespace

bool detail::sent_time_only(LocalState& s, const fs::path& path, const PlaceholderIdentity& identity,
                            std::uint64_t size, std::int64_t mtime_ns) {
  if (!touched_all_on_disk(s, path, identity, size)) return false;
  auto& ctx = *s.context;
  const auto& id = identity.id;
  const store_core::Bytes content = version_bytes(identity.content_version);
  auto same = ctx.session().holds_content(id, content, path, ctx.cancel());
  if (!same) {
    if (!touch_ends_here(same.error().kind())) {
      log::debug(kLocalTarget, "содержимое не сравнено: " + same.error().display(), {{"id", id}});
      return false;
    }
    report_error(s, path, "modify", id, same.error());
    return true;
  }
  if (!*same) return false;

  // What was read is the file only while its size and time are those of before the read, and
  // nothing of it has been freed meanwhile.
  auto now = s.files->attributes(path, platform::Follow::Links);
  if (!now || now->size != size || cf::unix_ns_from_filetime(now->last_write_time) != mtime_ns ||
      !touched_all_on_disk(s, path, identity, size)) {
    log::debug(kLocalTarget, "файл менялся во время сравнения", {{"path", path.string()}});
    schedule(s, path, s.timings().changed_retry);
    return true;
  }

  const store_core::Bytes metadata = version_bytes(identity.metadata_version);
  auto changed = ctx.session().set_mtime(id, content, metadata, mtime_ns, ctx.cancel());
  if (!changed) {
    const auto& error = changed.error();
    // Gone from the server: the upload makes it anew.
    if (error.kind() == Kind::NotFound) return false;
    if (error.kind() == Kind::VersionConflict) {
      retry_after_conflict(s, path, identity);
      return true;
    }
    report_error(s, path, "modify", id, error);
    return true;
  }
  ctx.clear_offline();
  // An item found in the trash takes no new time; the upload keeps the file as a copy there and
  // the file goes, as for any edit of a deleted item.
  if (changed->parent == "trash") return false;
  log::info(kLocalTarget, "содержимое прежнее: отправлено только время", {{"id", id}});
  finish_upload(s, path, Edited{std::move(*changed)}, size, mtime_ns);
  return true;
}

}  // namespace veltrane::sync::local

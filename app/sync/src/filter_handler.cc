#include "veltrane/sync/filter.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/platform/environment.h"
#include "veltrane/sync/block_feed.h"
#include "veltrane/sync/local.h"
#include "veltrane/threads.h"

namespace veltrane::sync::filter {

namespace fs = std::filesystem;
namespace status = platform::status;
using Kind = store_ffi::SessionError::Kind;
namespace log = store_core::log;

std::uint32_t error_status(Kind kind) {
  switch (kind) {
    case Kind::NoNetwork:
    case Kind::Busy:
      return status::CLOUD_FILE_NETWORK_UNAVAILABLE;
    case Kind::NoSpace:
    case Kind::QuotaExceeded:
      return status::CLOUD_FILE_INSUFFICIENT_RESOURCES;
    case Kind::NotFound:
    case Kind::VersionConflict:
      return status::CLOUD_FILE_NOT_IN_SYNC;
    case Kind::NotSignedIn:
      return status::CLOUD_FILE_AUTHENTICATION_FAILED;
    case Kind::Cancelled:
      return status::CLOUD_FILE_REQUEST_CANCELED;
    default:
      return status::CLOUD_FILE_UNSUCCESSFUL;
  }
}

namespace {


store_ffi::Bytes filter_bytes(const Version& v) { return store_ffi::Bytes(v.begin(), v.end()); }

std::atomic<std::uint64_t> fetch_serial{0};

// ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL, as Win32 codes and as HRESULTs, and STATUS_DISK_FULL.
constexpr std::uint32_t kDiskFull = 112, kHandleDiskFull = 39;
constexpr std::uint32_t kDiskFullHr = 0x80070000u | kDiskFull, kHandleDiskFullHr = 0x80070000u | kHandleDiskFull;
constexpr std::uint32_t kDiskFullStatus = 0xC000007F;

// The disk refused the content: the system tells its user so when the fetch answers with the
// status of a full disk.
bool disk_full(const platform::Error& e) {
  switch (e.kind()) {
    case platform::Error::Kind::System:
      return e.code() == kDiskFull || e.code() == kHandleDiskFull;
    case platform::Error::Kind::HResult:
      return e.code() == kDiskFullHr || e.code() == kHandleDiskFullHr;
    case platform::Error::Kind::Status:
      return e.code() == kDiskFullStatus;
    default:
      return false;
  }
}

// The system's progress bar: the first half follows the download, the second the blocks handed
// over. Blocks go while the download runs, so the bar shows half of each (half of the file for the
// first half once the download is done): it never goes back, and it is the download's half alone
// before the first block and half the file plus half the blocks once the download is through. All
// reports come from the fetch's own thread.
class FetchProgress {
 public:
  FetchProgress(platform::CloudFiles& api, std::int64_t connection_key, std::int64_t transfer_key,
                std::int64_t file_size)
      : api_(api),
        connection_key_(connection_key),
        transfer_key_(transfer_key),
        total_(file_size < 1 ? 1 : file_size),
        size_(std::max<std::int64_t>(file_size, 0)) {}

  // The download has `written` bytes: reported when that moves the bar.
  void downloaded(std::uint64_t written) {
    written_ = std::min(written, static_cast<std::uint64_t>(total_));
    const auto completed = value();
    if (completed == last_) return;
    last_ = completed;
    (void)api_.report_progress(connection_key_, transfer_key_, total_, completed);
  }
  // The system has the first `handed` bytes: reported after every block.
  void handed(std::int64_t handed) {
    handed_ = std::min(handed, size_);
    last_ = value();
    (void)api_.report_progress(connection_key_, transfer_key_, total_, last_);
  }

 private:
  std::int64_t value() const { return static_cast<std::int64_t>(written_ / 2) + handed_ / 2; }

  platform::CloudFiles& api_;
  std::int64_t connection_key_;
  std::int64_t transfer_key_;
  std::int64_t total_;
  std::int64_t size_;
  std::uint64_t written_ = 0;
  std::int64_t handed_ = 0;
  std::int64_t last_ = 0;
};

// The placeholder still names the content being handed over. Another version there (the remote
// thread brought a newer one meanwhile) must not get these bytes; a placeholder no longer at its
// path (moved while open) is known to the system by the transfer's keys.
bool fetch_still_wanted(platform::CloudFiles& api, const fs::path& path, const PlaceholderIdentity& fetched) {
  auto facts = cf::read_placeholder(api, path);
  return !facts || (facts->identity.id == fetched.id && facts->identity.content_version == fetched.content_version);
}

// Each candidate's versions in turn while the server answers that they are not the item's;
// `used` is the index of the last one tried.
template <class Call>
auto filter_first_current(const std::vector<PlaceholderIdentity>& tries, std::size_t& used, Call call) {
  used = 0;
  auto r = call(tries[0]);
  for (std::size_t i = 1; i < tries.size() && !r && r.error().kind() == Kind::VersionConflict; ++i) {
    used = i;
    r = call(tries[i]);
  }
  return r;
}

// An entry announced as leaving for the length of the server call that removes it.
class Leaving {
 public:
  Leaving(PendingRenames& table, fs::path path, std::string id) : table_(table), path_(std::move(path)) {
    Item gone;
    gone.id = std::move(id);
    table_.put(path_, std::move(gone));
  }
  ~Leaving() { table_.take(path_); }
  Leaving(const Leaving&) = delete;
  Leaving& operator=(const Leaving&) = delete;

 private:
  PendingRenames& table_;
  fs::path path_;
};

}  // namespace

Filter::Filter(ContextPtr context, fs::path fetch_dir, std::shared_ptr<RenameDone> rename_done, platform::Files& files)
    : context_(std::move(context)),
      fetch_dir_(std::move(fetch_dir)),
      rename_done_(std::move(rename_done)),
      files_(files) {}

bool Filter::own_process(const platform::CallbackInfo& info) const {
  return info.process_id && *info.process_id == context_->pid();
}

std::uint32_t Filter::fetch_data(const platform::CallbackInfo& info, std::int64_t connection_key,
                                 std::int64_t transfer_key) {
  auto identity = PlaceholderIdentity::parse(info.identity);
  if (!identity) return status::CLOUD_FILE_INVALID_REQUEST;
  auto& ctx = *context_;
  std::error_code ec;
  // A failure to make the folder shows in the download; what sits in its place is never written through.
  if (auto own = own_fetch_dir(files_, fetch_dir_); !own && own.error().kind() == platform::Error::Kind::Refused)
    return status::CLOUD_FILE_UNSUCCESSFUL;
  // A per-process serial keeps two fetches of one file apart.
  auto temp = fetch_dir_ / fmt::format("{}.{}.{}", identity->id, ctx.pid(), ++fetch_serial);
  // The name made ours afresh; the download's rename then replaces the empty file.
  (void)files_.remove(temp);
  (void)files_.open(temp, platform::Access::CreateNew);

  // The download hands its content over from memory as it has it checked; this thread passes it
  // on to the system in blocks, so nothing is read back from the part file.
  auto feed = std::make_shared<BlockFeed>();
  store_ffi::ContentSink sink = [feed](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    feed->put(offset, bytes);
  };
  // The content's size as the download found it, known before its first byte comes.
  auto content_size = std::make_shared<std::atomic<std::int64_t>>(-1);
  store_ffi::Progress report = [feed, content_size](std::uint64_t done, std::uint64_t total) {
    content_size->store(static_cast<std::int64_t>(total));
    feed->downloaded(done);
  };
  // The fetch's own signal, so that a transfer the system refuses also ends the download.
  auto cancel = std::make_shared<store_ffi::CancelSignal>();
  const auto linked = ctx.cancel()->subscribe([cancel] { cancel->raise(); });
  if (ctx.stopped()) cancel->raise();
  auto download = threads::spawn("fetch", [&ctx, id = identity->id, version = filter_bytes(identity->content_version),
                                           temp, sink, report, cancel, feed] {
    std::optional<store_ffi::SessionError> error;
    // The fetch waits for the end: it comes whatever the download does.
    try {
      auto r = ctx.session().download(id, version, temp, report, cancel, {}, sink);
      if (!r) error = std::move(r).error();
    } catch (const std::exception& e) {
      error = store_ffi::SessionError::internal(e.what());
    }
    feed->end(std::move(error));
  });

  const auto path = cf::item_path(info);
  FetchProgress progress(ctx.api(), connection_key, transfer_key, info.file_size);
  // The system takes exactly the size it asked for. Content of another size (the placeholder's
  // size is not its version's) is refused as not in sync before any of it is handed over.
  const std::int64_t asked = std::max<std::int64_t>(info.file_size, 0);
  const auto other_size = [&](std::int64_t found) {
    log::warn(kTarget, fmt::format("размер содержимого не тот, что у заглушки: {} байт вместо {}", found, asked),
              {{"id", identity->id}});
    return status::CLOUD_FILE_NOT_IN_SYNC;
  };
  std::uint32_t result = status::SUCCESS;
  std::optional<store_ffi::SessionError> failed;
  std::int64_t offset = 0;
  while (result == status::SUCCESS) {
    auto next = feed->next();
    progress.downloaded(next.downloaded);
    if (next.failed) {
      failed = std::move(next.failed);
      break;
    }
    if (const auto found = content_size->load(); found >= 0 && found != asked) {
      result = other_size(found);
      break;
    }
    if (next.out_of_order) {
      result = status::CLOUD_FILE_UNSUCCESSFUL;
      break;
    }
    if (!next.block) {
      if (next.ended) break;
      continue;
    }
    const BlockFeed::Block& block = *next.block;
    if (ctx.stopped()) {
      result = status::CLOUD_FILE_REQUEST_CANCELED;
      break;
    }
    if (block.offset + block.length > static_cast<std::uint64_t>(asked)) {
      result = other_size(static_cast<std::int64_t>(block.offset + block.length));
      break;
    }
    if (!fetch_still_wanted(ctx.api(), path, *identity)) {
      result = status::CLOUD_FILE_NOT_IN_SYNC;
      break;
    }
    platform::Operation op;
    op.type = platform::cf::OperationType::TransferData;
    op.connection_key = connection_key;
    op.transfer_key = transfer_key;
    op.buffer = block.span();
    op.offset = static_cast<std::int64_t>(block.offset);
    if (auto r = ctx.api().execute(op); !r) {
      log::warn(kTarget, "передача системе: " + r.error().display());
      result = disk_full(r.error()) ? status::CLOUD_FILE_INSUFFICIENT_RESOURCES : status::CLOUD_FILE_UNSUCCESSFUL;
      break;
    }
    offset = static_cast<std::int64_t>(block.offset + block.length);
    progress.handed(offset);
    feed->recycle(std::move(*next.block));
  }
  // Nothing more is handed over: a download still running is not wanted any more, and one
  // waiting for room in the feed goes on at once.
  feed->close();
  if (result != status::SUCCESS) cancel->raise();
  download.join();
  ctx.cancel()->unsubscribe(linked);
  if (failed && result == status::SUCCESS) {
    log::warn(kTarget, "файл не скачан: " + failed->display(), {{"id", identity->id}});
    ctx.set_status_from_error(*failed);
    fs::remove(temp, ec);
    return error_status(failed->kind());
  }
  if (!failed) ctx.clear_offline();
  fs::remove(temp, ec);
  return result;
}

std::uint32_t Filter::on_delete(const platform::CallbackInfo& info, bool is_directory, bool is_undelete) {
  if (is_undelete || own_process(info)) return status::SUCCESS;
  auto identity = PlaceholderIdentity::parse(info.identity);
  if (!identity) return status::SUCCESS;
  auto& ctx = *context_;
  const auto tries = ctx.renames().own_moves.candidates(*identity);
  if (is_directory) {
    // Told before the folder goes: one that still lists entries would stay here while the
    // server's went to the trash.
    // Through the engine's own files: a mount over the root holds the folder for the delete
    // being asked, and a listing through it would wait for this answer.
    auto entries = files_.list(cf::item_path(info));
    if (entries && !entries->empty()) return status::CLOUD_FILE_UNSUCCESSFUL;
  }
  // Announced before the server delete: the remote thread, seeing the delete, would otherwise
  // remove the entry itself and make the system's delete fail.
  const Leaving announced(ctx.renames().leaving, cf::item_path(info), identity->id);
  std::size_t used = 0;
  auto deleted = filter_first_current(tries, used, [&](const PlaceholderIdentity& v) {
    return ctx.session().delete_item(v.id, filter_bytes(v.content_version), filter_bytes(v.metadata_version),
                                     is_directory, ctx.cancel());
  });
  if (deleted || deleted.error().kind() == Kind::NotFound) {
    if (deleted) ctx.clear_offline();
    ctx.forget(identity->id);
    log::info(kTarget, "удалено в корзину", {{"id", identity->id}});
    return status::SUCCESS;
  }
  log::warn(kTarget, "удаление не записано: " + deleted.error().display(), {{"id", identity->id}});
  ctx.set_status_from_error(deleted.error());
  return error_status(deleted.error().kind());
}

std::uint32_t Filter::on_rename(const platform::CallbackInfo& info, const fs::path& target, bool target_in_scope,
                                bool is_directory) {
  if (own_process(info)) return status::SUCCESS;
  auto identity = PlaceholderIdentity::parse(info.identity);
  if (!identity) return status::SUCCESS;
  auto& ctx = *context_;
  // A rename right after another may come before that one's completion rewrote the identity.
  const auto tries = ctx.renames().own_moves.candidates(*identity);
  const auto& id = identity->id;

  if (!target_in_scope) {
    // Announced before the server delete: the remote thread, seeing the delete, would otherwise
    // remove the file before the system moves it out of the folder.
    const Leaving announced(ctx.renames().leaving, cf::item_path(info), id);
    std::size_t used = 0;
    auto deleted = filter_first_current(tries, used, [&](const PlaceholderIdentity& v) {
      return ctx.session().delete_item(id, filter_bytes(v.content_version), filter_bytes(v.metadata_version),
                                       is_directory, ctx.cancel());
    });
    if (!deleted) {
      log::warn(kTarget, "перенос не записан: " + deleted.error().display(), {{"id", id}});
      ctx.set_status_from_error(deleted.error());
      return error_status(deleted.error().kind());
    }
    ctx.clear_offline();
    ctx.forget(id);
    log::info(kTarget, "унесено из папки: в корзину", {{"id", id}});
    return status::SUCCESS;
  }

  if (!target.has_parent_path() || target.parent_path() == target) return status::CLOUD_FILE_INVALID_REQUEST;
  auto parent_id = ctx.id_of(target.parent_path());
  if (!parent_id) parent_id = placed_now(target.parent_path(), id);
  if (!parent_id) return status::CLOUD_FILE_NOT_IN_SYNC;
  if (*parent_id == "trash") return status::CLOUD_FILE_INVALID_REQUEST;
  const auto source = cf::item_path(info);
  auto change = rename_change(source, target, *parent_id);
  // Announced before the server move: the remote thread leaves the file to this rename instead
  // of moving it itself, which would make the system's move fail.
  Item announced;
  announced.id = id;
  ctx.renames().pending.put(target, std::move(announced));
  std::size_t used = 0;
  auto moved = filter_first_current(tries, used, [&](const PlaceholderIdentity& v) {
    return ctx.session().move_item(id, filter_bytes(v.content_version), filter_bytes(v.metadata_version),
                                   change.new_parent, change.new_name, ctx.cancel());
  });
  if (!moved) {
    ctx.renames().pending.take(target);
    log::warn(kTarget, "перенос не записан: " + moved.error().display(), {{"id", id}});
    ctx.set_status_from_error(moved.error());
    return error_status(moved.error().kind());
  }
  ctx.clear_offline();
  const auto now = std::chrono::steady_clock::now();
  ctx.renames().own_moves.moved(tries[used], *moved, now, 2 * ctx.timings().rename_settle);
  ctx.renames().pending.acknowledge(target, source, *moved, now);
  if (rename_done_) rename_done_->watch();
  // Unknown to the map: only its own entry moves (an empty old path would re-root everything).
  auto old_path = ctx.path_of(moved->id).value_or(source);
  ctx.moved(moved->id, old_path, target);
  log::info(kTarget, "перенесено", {{"id", id}});
  return status::SUCCESS;
}

void Filter::set_local(local::Sender sender) {
  std::lock_guard lock(local_mu_);
  local_ = std::move(sender);
}

std::optional<std::string> Filter::placed_now(const fs::path& folder, const std::string& moving) {
  auto& ctx = *context_;
  {
    std::lock_guard lock(local_mu_);
    if (!local_ || !rename_done_) return std::nullopt;
  }
  // Truly unknown: outside the root, or no plain folder of the user's there.
  auto rest = below(folder, ctx.root());
  if (!rest || rest->empty() || ctx.stopped()) return std::nullopt;
  auto a = files_.attributes(folder, platform::Follow::NoLinks);
  if (!a || !a->is_real_directory() || (a->attributes & platform::attr::REPARSE_POINT)) return std::nullopt;
  if (auto facts = cf::read_placeholder(ctx.api(), folder)) return facts->identity.id;  // placed meanwhile
  if (ctx.api().read(folder)) return std::nullopt;  // another provider's
  std::string name;
  try {
    name = system::text_of(folder.filename());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // What the local thread leaves alone stays off the server here too.
  if (name.empty() || !platform::valid_utf8(name) || local::is_ignored_name(name)) return std::nullopt;
  auto parent_id = ctx.id_of(folder.parent_path());
  if (!parent_id) parent_id = placed_now(folder.parent_path(), moving);
  if (!parent_id || *parent_id == "trash") return std::nullopt;

  // Made here, not by the local thread, which may be busy with a long upload: the rename waits
  // only for its own server calls.
  auto made = ctx.session().create_item(*parent_id, name, std::nullopt, 0, {}, ctx.cancel());
  bool merged = false;
  if (!made && made.error().kind() == Kind::NameTaken) {
    // The local thread, another rename into it or another device was first: the folder of that
    // name is this one.
    auto same = ctx.session().lookup_child(*parent_id, name, ctx.cancel());
    if (same && *same && (*same)->is_dir) {
      made = **same;
      merged = true;
    }
  }
  if (!made) {
    log::warn(kTarget, "перенос не записан: " + made.error().display(), {{"id", moving}});
    ctx.set_status_from_error(made.error());
    return std::nullopt;
  }
  ctx.clear_offline();
  ctx.remember(made->id, folder);
  // The folder becomes its placeholder on the rename-done thread, which may wait for the
  // placeholder lock where a callback thread must not.
  rename_done_->place(folder, *made);
  log::info(kTarget, merged ? "каталог слит с серверным" : "каталог создан", {{"id", made->id}});
  return made->id;
}

void Filter::on_rename_done(const platform::CallbackInfo& info) {
  auto path = cf::item_path(info);
  auto record = context_->renames().pending.take(path);
  if (!record || !rename_done_) return;
  rename_done_->post(std::move(path), std::move(*record));
}

}  // namespace veltrane::sync::filter

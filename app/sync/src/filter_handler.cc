#include "veltrane/sync/filter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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

// A name as UTF-8; what does not convert becomes U+FFFD.
std::string filter_utf8(const fs::path& p) {
  try {
    auto u8 = p.u8string();
    return {u8.begin(), u8.end()};
  } catch (...) {
    return "\xEF\xBF\xBD";
  }
}

// One spelling per path, so that "a/b/" and "a//b" find one entry.
std::string filter_path_key(const fs::path& p) {
  fs::path k;
  for (const auto& c : p)
    if (!c.empty()) k /= c;
  return filter_utf8(k);
}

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

}  // namespace

RenameChange rename_change(const fs::path& source, const fs::path& target, std::string_view target_parent_id) {
  RenameChange change;
  auto target_parent = target.parent_path();
  bool source_has_parent = source.has_parent_path() && source.parent_path() != source;
  if (!source_has_parent || !same_path(source.parent_path(), target_parent))
    change.new_parent = std::string(target_parent_id);
  auto name = target.filename();
  if (!name.empty()) {
    auto text = filter_utf8(name);
    if (filter_utf8(source.filename()) != text) change.new_name = std::move(text);
  }
  return change;
}

void PendingRenames::put(const fs::path& target, Item record) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign(filter_path_key(target), Entry{target, {}, std::move(record), std::nullopt});
}

void PendingRenames::acknowledge(const fs::path& target, const fs::path& source, Item record, Clock::time_point at) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign(filter_path_key(target), Entry{target, source, std::move(record), at});
}

std::optional<Item> PendingRenames::take(const fs::path& target) {
  std::lock_guard lock(mu_);
  auto it = records_.find(filter_path_key(target));
  if (it == records_.end()) return std::nullopt;
  Item record = std::move(it->second.record);
  records_.erase(it);
  return record;
}

bool PendingRenames::holds(const fs::path& target, const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(filter_path_key(target));
  return it != records_.end() && it->second.record.id == id;
}

std::size_t PendingRenames::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::vector<PendingRenames::Unclaimed> PendingRenames::take_unclaimed(const fs::path& root, Clock::time_point before) {
  std::vector<Unclaimed> out;
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    auto& e = it->second;
    if (e.acknowledged && *e.acknowledged <= before && below(e.target, root)) {
      out.push_back({e.target, e.source, e.record});
      e.acknowledged.reset();
      e.settling = true;
    }
    ++it;
  }
  return out;
}

void PendingRenames::settled(const fs::path& target, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(filter_path_key(target));
  if (it != records_.end() && it->second.settling && it->second.record.id == id) records_.erase(it);
}

std::optional<PendingRenames::Clock::time_point> PendingRenames::oldest(const fs::path& root) const {
  std::optional<Clock::time_point> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, e] : records_)
    if (e.acknowledged && (!out || *e.acknowledged < *out) && below(e.target, root)) out = e.acknowledged;
  return out;
}

namespace {

constexpr std::size_t kChainCap = 256;

bool same_versions(const PlaceholderIdentity& a, const PlaceholderIdentity& b) {
  return a.content_version == b.content_version && a.metadata_version == b.metadata_version;
}

}  // namespace

void OwnMoves::moved(const PlaceholderIdentity& sent, const Item& record, Clock::time_point now, Clock::duration keep) {
  auto got = PlaceholderIdentity::from_item(record);
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.until < now; });
  auto& e = entries_[sent.id];
  // A move based on versions outside the chain (another device's change came between) starts
  // a new one.
  if (e.latest.id.empty() || !same_versions(e.latest, sent)) e.replaced.clear();
  // Far more than a placeholder ever lags behind.
  if (e.replaced.size() >= kChainCap) e.replaced.erase(e.replaced.begin());
  e.replaced.push_back(sent);
  e.latest = std::move(got);
  e.at = now;
  e.until = now + keep;
  e.echoed = false;
}

OwnMoves::Entry* OwnMoves::live(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  if (it->second.until < now) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::vector<PlaceholderIdentity> OwnMoves::candidates(const PlaceholderIdentity& identity, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto* e = live(identity.id, now);
  if (!e) return {identity};
  if (same_versions(e->latest, identity)) return {e->latest};
  const bool in_chain = std::any_of(e->replaced.begin(), e->replaced.end(),
                                    [&](const auto& old) { return same_versions(old, identity); });
  if (!in_chain) return {identity};
  if (e->echoed) return {identity, e->latest};
  return {e->latest, identity};
}

PlaceholderIdentity OwnMoves::newest(const PlaceholderIdentity& identity, Clock::time_point now) {
  return candidates(identity, now).front();
}

bool OwnMoves::replaced(const Item& record, Clock::time_point read_at, Clock::time_point now) {
  const auto shown = PlaceholderIdentity::from_item(record);
  std::lock_guard lock(mu_);
  auto* e = live(shown.id, now);
  if (!e) return false;
  // Read after the last move, the record holds it: whatever it shows is the server's now.
  if (read_at >= e->at || same_versions(e->latest, shown)) e->echoed = true;
  if (e->echoed) return false;
  return std::any_of(e->replaced.begin(), e->replaced.end(), [&](const auto& v) { return same_versions(v, shown); });
}

std::size_t OwnMoves::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

OwnMoves& own_moves() {
  static OwnMoves table;
  return table;
}

PendingRenames& pending_renames() {
  static PendingRenames table;
  return table;
}

PendingRenames& leaving() {
  static PendingRenames table;
  return table;
}

namespace {

// An entry announced as leaving for the length of the server call that removes it.
class Leaving {
 public:
  Leaving(fs::path path, std::string id) : path_(std::move(path)) {
    Item gone;
    gone.id = std::move(id);
    leaving().put(path_, std::move(gone));
  }
  ~Leaving() { leaving().take(path_); }
  Leaving(const Leaving&) = delete;
  Leaving& operator=(const Leaving&) = delete;

 private:
  fs::path path_;
};

}  // namespace

struct RenameDone::Shared {
  struct Job {
    fs::path path;
    Item record;
    bool folder = false;  // a folder placed by a rename callback, to become its placeholder
  };
  ContextPtr context;
  platform::Files* files = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stop = false;
  bool watch = false;
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> settled{0};

  void apply(const fs::path& path, const Item& record) {
    auto& ctx = *context;
    std::optional<Error> failed;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped()) return;
      auto facts = cf::read_placeholder(ctx.api(), path);
      // Another item's placeholder now at this path keeps its own identity.
      if (!facts || facts->identity.id != record.id) return;
      if (auto r = cf::set_in_sync(ctx.api(), path, record, true); !r) failed = r.error();
    }
    if (failed)
      log::warn(kTarget, "метка после переноса не обновлена: " + failed->full_text(), {{"id", record.id}});
  }

  bool plain_folder(const fs::path& path) const {
    if (files) {
      auto a = files->attributes(path, platform::Follow::NoLinks);
      return a && a->is_real_directory() && !(a->attributes & platform::attr::REPARSE_POINT);
    }
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
  }

  // The folder is on the server: it becomes the item's placeholder, unless it went or became
  // something else meanwhile. What fails here the local thread takes up with the folder's own
  // event, merging it with the server's folder of its name.
  void place(const fs::path& path, const Item& folder) {
    auto& ctx = *context;
    std::optional<Error> failed;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped() || cf::read_placeholder(ctx.api(), path) || !plain_folder(path)) return;
      auto converted = cf::convert_to_placeholder(ctx.api(), path, folder, true);
      if (converted)
        ctx.remember(folder.id, path);
      else
        failed = converted.error();
    }
    if (failed)
      log::warn(kTarget, "каталог не стал заглушкой: " + failed->full_text(), {{"id", folder.id}});
  }

  // The system answered a rename and never completed it: the server has the item under its new
  // name, the placeholder may still be where it was and names the old versions. The file is
  // moved back to the server's name without the placeholder lock: that rename waits for a
  // callback thread, which may itself be waiting for the lock.
  void settle(const PendingRenames::Unclaimed& u) {
    auto& ctx = *context;
    const auto& id = u.record.id;
    // The entry holds the remote thread off the item until the placeholder is settled.
    struct Done {
      const PendingRenames::Unclaimed& u;
      bool released = false;
      void release() {
        if (!released) pending_renames().settled(u.target, u.record.id);
        released = true;
      }
      ~Done() { release(); }
    } done{u};
    const auto names_item = [&](const fs::path& p) {
      auto facts = cf::read_placeholder(ctx.api(), p);
      return facts && facts->identity.id == id ? facts : std::nullopt;
    };
    bool at_target = false;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped()) return;
      at_target = names_item(u.target).has_value();
      // Gone from both places, or another item's: the next pass or walk deals with it.
      if (!at_target && (u.source.empty() || !names_item(u.source))) return;
    }
    if (!at_target && files) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(u.target, ec)) && files->rename(u.source, u.target)) at_target = true;
    }
    std::optional<Error> failed;
    bool kept_name = false;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped()) return;
      fs::path path = u.target;
      auto facts = at_target ? names_item(u.target) : std::nullopt;
      if (!facts) {
        facts = u.source.empty() ? std::nullopt : names_item(u.source);
        // Moved on meanwhile by someone else: the next pass or walk deals with it.
        if (!facts) return;
        path = u.source;
        // The map was moved on with the acknowledged rename: it follows the file back.
        ctx.moved(id, u.target, u.source);
        kept_name = true;
      }
      if (auto r = cf::set_in_sync(ctx.api(), path, u.record, facts->in_sync); !r) failed = r.error();
    }
    done.release();
    // Counted once its line is written: whoever waits on the count may read the log.
    if (failed)
      log::warn(kTarget, "метка после переноса не обновлена: " + failed->full_text(), {{"id", id}});
    else
      log::info(kTarget, kept_name ? "перенос не завершён: имя на диске прежнее" : "перенос не завершён: приведено к серверу",
                {{"id", id}});
    ++settled;
  }

  void run() {
    const auto settle_after = context->timings().rename_settle;
    const auto& root = context->root();
    for (;;) {
      std::optional<Job> job;
      {
        // Read before this thread's own lock is taken: a rename acknowledged meanwhile sets
        // `watch`, which the wait sees.
        const auto oldest = pending_renames().oldest(root);
        std::unique_lock lock(mu);
        const auto ready = [&] { return stop || watch || !jobs.empty(); };
        if (oldest)
          cv.wait_until(lock, *oldest + settle_after, ready);
        else
          cv.wait(lock, ready);
        watch = false;
        if (stop) return;
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
      }
      if (job && job->folder) {
        place(job->path, job->record);
        continue;
      }
      if (job) {
        apply(job->path, job->record);
        ++handled;
        continue;
      }
      for (const auto& u : pending_renames().take_unclaimed(root, std::chrono::steady_clock::now() - settle_after)) {
        bool stopping = false;
        {
          std::lock_guard lock(mu);
          stopping = stop;
        }
        // Never left holding the remote thread of a later engine off the item.
        if (stopping)
          pending_renames().settled(u.target, u.record.id);
        else
          settle(u);
      }
    }
  }

  void push(Job job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
};

RenameDone::RenameDone(ContextPtr context, platform::Files* files) : shared_(std::make_shared<Shared>()) {
  shared_->context = std::move(context);
  shared_->files = files;
  auto shared = shared_;
  thread_ = threads::spawn("rename-done", [shared] { shared->run(); });
}

RenameDone::~RenameDone() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

void RenameDone::post(fs::path path, Item record) { shared_->push({std::move(path), std::move(record), false}); }

void RenameDone::place(fs::path folder, Item record) { shared_->push({std::move(folder), std::move(record), true}); }

void RenameDone::watch() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->watch = true;
  }
  shared_->cv.notify_one();
}

std::uint64_t RenameDone::handled() const { return shared_->handled.load(); }
std::uint64_t RenameDone::settled() const { return shared_->settled.load(); }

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
  const auto tries = own_moves().candidates(*identity);
  auto& ctx = *context_;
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
  const Leaving announced(cf::item_path(info), identity->id);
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
  // A rename right after another may come before that one's completion rewrote the identity.
  const auto tries = own_moves().candidates(*identity);
  auto& ctx = *context_;
  const auto& id = identity->id;

  if (!target_in_scope) {
    // Announced before the server delete: the remote thread, seeing the delete, would otherwise
    // remove the file before the system moves it out of the folder.
    const Leaving announced(cf::item_path(info), id);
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
  pending_renames().put(target, std::move(announced));
  std::size_t used = 0;
  auto moved = filter_first_current(tries, used, [&](const PlaceholderIdentity& v) {
    return ctx.session().move_item(id, filter_bytes(v.content_version), filter_bytes(v.metadata_version),
                                   change.new_parent, change.new_name, ctx.cancel());
  });
  if (!moved) {
    pending_renames().take(target);
    log::warn(kTarget, "перенос не записан: " + moved.error().display(), {{"id", id}});
    ctx.set_status_from_error(moved.error());
    return error_status(moved.error().kind());
  }
  ctx.clear_offline();
  const auto now = std::chrono::steady_clock::now();
  own_moves().moved(tries[used], *moved, now, 2 * ctx.timings().rename_settle);
  pending_renames().acknowledge(target, source, *moved, now);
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
  auto record = pending_renames().take(path);
  if (!record || !rename_done_) return;
  rename_done_->post(std::move(path), std::move(*record));
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_missing(const platform::Error& e) {
  return e.kind() == platform::Error::Kind::System &&
         (e.code() == platform::win32_error::FILE_NOT_FOUND || e.code() == platform::win32_error::PATH_NOT_FOUND);
}

}  // namespace

bool is_fetch_temp_name(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || !all_digits(name.substr(last + 1))) return false;
  auto rest = name.substr(0, last);
  auto middle = rest.rfind('.');
  if (middle == std::string_view::npos || !all_digits(rest.substr(middle + 1))) return false;
  return is_item_id_text(rest.substr(0, middle));
}

platform::Result<void> own_fetch_dir(platform::Files& files, const fs::path& fetch_dir) {
  auto attributes = files.attributes(fetch_dir, platform::Follow::NoLinks);
  if (attributes) {
    auto mine = files.owned(fetch_dir);
    if (attributes->is_real_directory() && mine && *mine) return {};
    // Users move profile folders by links: following one here would write to, and clear, the
    // user's own folder.
    for (int n = 1; n <= 100; ++n) {
      auto aside = fetch_dir;
      aside += fmt::format(".aside-{}", n);
      auto moved = files.rename(fetch_dir, aside);
      if (moved) {
        log::warn(kTarget, "на месте своей папки чужое: отодвинуто",
                  {{"path", fetch_dir.string()}, {"to", aside.string()}});
        break;
      }
      if (moved.error().code() != platform::win32_error::ALREADY_EXISTS)
        return std::unexpected(platform::Error::refused("папка не своя и не отодвинута: " + moved.error().display()));
    }
  } else if (!is_missing(attributes.error())) {
    return std::unexpected(attributes.error());
  }
  std::error_code ec;
  fs::create_directories(fetch_dir.parent_path(), ec);
  if (!fs::create_directory(fetch_dir, ec) && ec)
    return std::unexpected(platform::Error::system(ec.value(), "папка не создана"));
  auto made = files.attributes(fetch_dir, platform::Follow::NoLinks);
  auto mine = files.owned(fetch_dir);
  if (!made || !made->is_real_directory() || !mine || !*mine)
    return std::unexpected(platform::Error::refused("папка не своя: " + fetch_dir.string()));
  return {};
}

void clear_fetch_dir(platform::Files& files, const fs::path& fetch_dir) {
  // A missing folder is left to the first fetch.
  if (auto there = files.attributes(fetch_dir, platform::Follow::NoLinks); !there && is_missing(there.error())) return;
  if (!own_fetch_dir(files, fetch_dir)) return;
  auto entries = files.list(fetch_dir);
  if (!entries) return;
  for (const auto& entry : *entries)
    if (is_fetch_temp_name(entry.name)) (void)files.remove(fetch_dir / system::path_of(entry.name));
}

}  // namespace veltrane::sync::filter

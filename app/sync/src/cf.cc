/*
 * Connects a sync root to the cloud files API, routes its callbacks to a Handler and wraps the
 * placeholder calls so that their failures become sync errors. connect() files the handler in a
 * process-wide table under a fresh key and gives the API that key as context. A callback looks the
 * key up, runs the handler under guarded() and, where the system waits for a verdict, sends it
 * with answer(). Disconnecting undoes both steps. The placeholder functions keep no state: they
 * encode an Item's identity, choose flags and pass the call on.
 */
#include "veltrane/sync/cf.h"

#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/sync/names.h"
#include "veltrane/system.h"

namespace veltrane::sync::cf {

namespace fs = std::filesystem;
namespace log = store_core::log;
namespace pcf = platform::cf;
namespace status = platform::status;
using platform::CallbackInfo;

namespace {

// One per process. The mutex is held to append, find-and-reference or remove, never while a
// handler runs or the API is called.
struct Table {
  struct Entry {
    std::uint64_t key;
    std::shared_ptr<Handler> handler;
    platform::CloudFiles* api;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  // Answers callbacks that find no entry (a stale key after disconnect).
  platform::CloudFiles* api = nullptr;
};

Table& table() {
  static Table t;
  return t;
}

// Keys count up from 1 and are not handed out again, so a late callback of an old connection
// cannot reach the handler of a newer one.
std::atomic<std::uint64_t> next_key{1};

struct Found {
  std::shared_ptr<Handler> handler;
  platform::CloudFiles* api = nullptr;
};

// The shared_ptr is copied out under the lock, so the handler outlives a forget() that runs while
// the callback is still using it. An unknown key gives a null handler but still the API last
// connected, through which the refusal can go out.
Found find(std::uint64_t key) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  for (auto& e : t.entries)
    if (e.key == key) return {e.handler, e.api};
  return {nullptr, t.api};
}

void forget(std::uint64_t key) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.entries, [&](const Table::Entry& e) { return e.key == key; });
}

// Runs a handler; an exception escaping it is logged and counts as a failure.
template <class F>
bool guarded(std::string_view label, F&& body) {
  // The callbacks are entered from the API, so no exception may travel out through them.
  try {
    body();
    return true;
  } catch (...) {
    log::error(kTarget, fmt::format("обработчик {} упал", label));
    return false;
  }
}

void answer(platform::CloudFiles* api, const CallbackInfo& info, pcf::OperationType type, std::uint32_t completion,
            std::string_view failure) {
  if (!api) return;
  // Gives the empty span a real address: length 0, but not a null pointer.
  static constexpr std::uint8_t kNone[1] = {0};
  platform::Operation op;
  op.type = type;
  op.connection_key = info.connection_key;
  op.transfer_key = info.transfer_key;
  op.completion_status = completion;
  // A refusal carries no data, but the system wants a buffer.
  if (type == pcf::OperationType::TransferData) op.buffer = std::span(kNone, 0);
  if (auto r = api->execute(op); !r) log::warn(kTarget, std::string(failure) + r.error().display());
}

// Compares whole components, so C:\S holds C:\S\a but not C:\Sa, and a path lies within itself.
// Components must match exactly, case included.
bool lies_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Containment both ways means equality, with a trailing separator on either side ignored.
bool same_path(const fs::path& a, const fs::path& b) { return lies_within(a, b) && lies_within(b, a); }

}  // namespace

// Here it only picks the wording of an error: a System error counts as a failure to open, an
// HResult just for the codes listed.
bool open_failure(const platform::Error& e) {
  if (e.kind() == platform::Error::Kind::System) return true;
  if (e.kind() != platform::Error::Kind::HResult) return false;
  switch (e.code()) {
    case platform::hresult::FILE_NOT_FOUND:
    case platform::hresult::PATH_NOT_FOUND:
    case platform::hresult::ACCESS_DENIED:
    case 0x80070020:  // sharing violation
      return true;
    default: return false;
  }
}

// The old connection is closed before the new one is taken over. The source is left with a null
// api_, which turns its own disconnect() into a no-op.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    disconnect();
    api_ = std::exchange(other.api_, nullptr);
    connection_key_ = std::exchange(other.connection_key_, 0);
    callback_key_ = std::exchange(other.callback_key_, 0);
  }
  return *this;
}

Connection::~Connection() { disconnect(); }

// Clearing api_ first makes a second call harmless, so an explicit disconnect may be followed by
// the destructor. The API is told before the entry goes, so callbacks arriving until then still
// find their handler. The entry is dropped even when the API call fails.
void Connection::disconnect() {
  if (!api_) return;
  auto* api = std::exchange(api_, nullptr);
  if (auto r = api->disconnect(connection_key_); !r) log::warn(kTarget, "папка не отключена: " + r.error().display());
  // Callbacks already running hold their own reference to the handler.
  forget(callback_key_);
}

// The None entry marks the end of the list.
const platform::CallbackEntry kCallbacks[5] = {
    {pcf::CallbackType::FetchData, on_fetch_data},
    {pcf::CallbackType::NotifyDelete, on_notify_delete},
    {pcf::CallbackType::NotifyRename, on_notify_rename},
    {pcf::CallbackType::NotifyRenameCompletion, on_notify_rename_completion},
    {pcf::CallbackType::None, nullptr},
};

// The entry is filed before api.connect() because callbacks may arrive before that call returns;
// in the reverse order they would find no handler and be refused. A failed connect takes the entry
// out again. The table keeps a bare pointer to api even after disconnect, so api must outlive the
// last callback.
platform::Result<Connection> connect(platform::CloudFiles& api, const fs::path& root, std::shared_ptr<Handler> handler) {
  auto key = next_key.fetch_add(1);
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.entries.push_back({key, std::move(handler), &api});
    t.api = &api;
  }
  auto k = api.connect(root, kCallbacks, key, kConnectFlags);
  if (!k) {
    forget(key);
    return std::unexpected(k.error());
  }
  return Connection(api, *k, key);
}

// Only a refusal is answered here. On SUCCESS nothing is sent, since the handler was given both
// keys it needs to transfer the data itself.
void on_fetch_data(const CallbackInfo& info) {
  auto found = find(info.context);
  // Starts as a failure, so a callback whose key is no longer in the table is refused rather than
  // left waiting.
  std::uint32_t result = status::CLOUD_FILE_UNSUCCESSFUL;
  if (found.handler &&
      !guarded("данных", [&] { result = found.handler->fetch_data(info, info.connection_key, info.transfer_key); }))
    result = status::CLOUD_FILE_UNSUCCESSFUL;
  // After a disconnect this may be the last reference, in which case the handler is destroyed
  // here, before the API is called.
  found.handler.reset();
  if (result != status::SUCCESS)
    answer(found.api, info, pcf::OperationType::TransferData, result, "отказ в данных не передан: ");
}

// Unlike a fetch, a delete is acknowledged on success too: the handler's status is the verdict the
// system waits for.
void on_notify_delete(const CallbackInfo& info) {
  auto found = find(info.context);
  std::uint32_t result = status::CLOUD_FILE_UNSUCCESSFUL;
  bool dir = info.flags & pcf::DELETE_FLAG_IS_DIRECTORY, undelete = info.flags & pcf::DELETE_FLAG_IS_UNDELETE;
  if (found.handler && !guarded("удаления", [&] { result = found.handler->on_delete(info, dir, undelete); }))
    result = status::CLOUD_FILE_UNSUCCESSFUL;
  found.handler.reset();
  answer(found.api, info, pcf::OperationType::AckDelete, result, "ответ на удаление не передан: ");
}

// Acknowledged like a delete, whatever the status. in_scope tells the handler whether the target
// still lies in the sync root.
void on_notify_rename(const CallbackInfo& info) {
  auto found = find(info.context);
  std::uint32_t result = status::CLOUD_FILE_UNSUCCESSFUL;
  bool dir = info.flags & pcf::RENAME_FLAG_IS_DIRECTORY, in_scope = info.flags & pcf::RENAME_FLAG_TARGET_IN_SCOPE;
  // The target is a full path already, as the connect flags ask.
  auto target = system::path_of(info.target_path);
  if (found.handler && !guarded("переноса", [&] { result = found.handler->on_rename(info, target, in_scope, dir); }))
    result = status::CLOUD_FILE_UNSUCCESSFUL;
  found.handler.reset();
  answer(found.api, info, pcf::OperationType::AckRename, result, "ответ на перенос не передан: ");
}

// The rename has already happened, so there is nothing to answer and a missing handler is simply
// ignored.
void on_notify_rename_completion(const CallbackInfo& info) {
  auto found = find(info.context);
  if (!found.handler) return;
  guarded("после переноса", [&] { found.handler->on_rename_done(info); });
}

// Joins as text, adding no separator: volume "C:" and path "\S\a" give "C:\S\a".
fs::path join_callback_path(const CallbackInfo& info, std::string_view path) {
  return system::path_of(info.volume + std::string(path));
}

platform::FsMetadata metadata_of(const Item& item) {
  platform::FsMetadata md;
  auto t = platform::filetime_from_unix_ns(item.mtime_ns);
  md.creation_time = md.last_access_time = md.last_write_time = md.change_time = t;
  md.attributes = item.is_dir ? platform::attr::DIRECTORY : platform::attr::NORMAL;
  // A size above the signed maximum is capped, as a plain cast would turn it negative. Folders
  // report 0.
  md.file_size = item.is_dir ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                        item.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return md;
}

// Filetime ticks are 100 ns long: kEpoch itself gives 0, and 10,000,000 ticks later gives
// 1,000,000,000 ns. Values out of range saturate instead of wrapping. As kEpoch is positive, the
// subtraction can overflow only downwards.
std::int64_t unix_ns_from_filetime(std::int64_t filetime) {
  constexpr std::int64_t kEpoch = 116'444'736'000'000'000LL;
  std::int64_t ticks;
  if (__builtin_sub_overflow(filetime, kEpoch, &ticks)) return std::numeric_limits<std::int64_t>::min();
  std::int64_t ns;
  if (__builtin_mul_overflow(ticks, 100, &ns))
    return ticks < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return ns;
}

Result<fs::path> create_placeholder(platform::CloudFiles& api, const fs::path& parent, const Item& item) {
  // Server names never become paths unchecked.
  if (!names::usable(item.name)) return std::unexpected(Error("заглушка не создана", std::string("недопустимое имя")));
  platform::PlaceholderCreate entry;
  entry.name = item.name;
  entry.metadata = metadata_of(item);
  entry.identity = PlaceholderIdentity::from_item(item).encode();
  // No callback in kCallbacks fills folders on demand, so a new folder is marked as needing no
  // such request.
  entry.flags = pcf::CREATE_FLAG_MARK_IN_SYNC | (item.is_dir ? pcf::CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION : 0);
  if (auto r = api.create(parent, entry); !r) return std::unexpected(Error("заглушка не создана", r.error()));
  return parent / system::path_of(item.name);
}

// With mark false the file becomes a placeholder without being declared in sync.
Result<void> convert_to_placeholder(platform::CloudFiles& api, const fs::path& path, const Item& item, bool mark) {
  auto blob = PlaceholderIdentity::from_item(item).encode();
  auto r = api.convert(path, blob, mark ? pcf::CONVERT_FLAG_MARK_IN_SYNC : 0);
  if (!r) return std::unexpected(Error(open_failure(r.error()) ? "файл не открыт" : "файл не стал заглушкой", r.error()));
  return {};
}

// Shared by set_in_sync() and update_from_item(). An absent metadata leaves the file's times and
// size as they are.
Result<void> update_placeholder(platform::CloudFiles& api, const fs::path& path,
                                const std::optional<platform::FsMetadata>& metadata,
                                std::span<const std::uint8_t> identity, std::uint32_t flags) {
  auto r = api.update(path, metadata, identity, flags);
  if (!r)
    return std::unexpected(Error(open_failure(r.error()) ? "заглушка не открыта" : "заглушка не обновлена", r.error()));
  return {};
}

// Rewrites the identity along with the mark, so item must be the current one even when only the
// mark changes.
Result<void> set_in_sync(platform::CloudFiles& api, const fs::path& path, const Item& item, bool in_sync) {
  auto blob = PlaceholderIdentity::from_item(item).encode();
  auto r = update_placeholder(api, path, std::nullopt, blob,
                              in_sync ? pcf::UPDATE_FLAG_MARK_IN_SYNC : pcf::UPDATE_FLAG_CLEAR_IN_SYNC);
  if (!r) return std::unexpected(Error("метка не обновлена", r.error()));
  return {};
}

Result<void> update_from_item(platform::CloudFiles& api, const fs::path& path, const Item& item, bool dehydrate) {
  auto blob = PlaceholderIdentity::from_item(item).encode();
  // Dehydration is dropped for folders, which have no content to free.
  std::uint32_t flags = pcf::UPDATE_FLAG_MARK_IN_SYNC | (dehydrate && !item.is_dir ? pcf::UPDATE_FLAG_DEHYDRATE : 0);
  return update_placeholder(api, path, metadata_of(item), blob, flags);
}

// An unreadable path, a file that is no placeholder and an identity that does not parse all give
// nullopt; callers cannot tell them apart.
std::optional<PlaceholderFacts> read_placeholder(platform::CloudFiles& api, const fs::path& path) {
  auto info = api.read(path);
  if (!info) return std::nullopt;
  auto identity = PlaceholderIdentity::parse(info->identity);
  if (!identity) return std::nullopt;
  return PlaceholderFacts{std::move(*identity), info->on_disk_size, info->in_sync, info->modified_size};
}

// Climbs from path up to and including root, and the nearest explicit mark wins: with C:\S\a
// pinned and C:\S\a\b.txt unmarked, the file is Pinned. A path outside root is Unspecified.
PinState pin_state(platform::Files& files, const fs::path& root, const fs::path& path) {
  fs::path current = path;
  for (;;) {
    if (current.empty() || !lies_within(root, current)) return PinState::Unspecified;
    // A path whose attributes cannot be read is passed over, leaving the decision to its parents.
    if (auto a = files.attributes(current, platform::Follow::NoLinks)) {
      if (a->attributes & platform::attr::PINNED) return PinState::Pinned;
      if (a->attributes & platform::attr::UNPINNED) return PinState::Unpinned;
    }
    if (same_path(current, root)) return PinState::Unspecified;
    auto parent = current.parent_path();
    if (parent == current) return PinState::Unspecified;  // above the volume's root
    current = std::move(parent);
  }
}

// A path that cannot be read counts as size 0 and so meets any limit.
bool size_at_most(platform::Files& files, const fs::path& path, std::uint64_t n) {
  auto a = files.attributes(path, platform::Follow::Links);
  return (a ? a->size : 0) <= n;
}

}  // namespace veltrane::sync::cf

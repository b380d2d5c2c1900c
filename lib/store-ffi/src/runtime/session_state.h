#pragma once

// The state behind a session handle and the helpers its operations share:
// - FileLock: "net.lock", held while the network is up;
// - SessionState: the state shared by the handle and everything running on the runtime;
// - detail::SharedProgress: one progress function shared by the pieces of a transfer;
// - session::: the data folder's files, id and version texts, bringing the network up and
//   down, and the catalogue's calls on the blocking pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/async_lock.h"
#include "runtime/runtime.h"
#include "store_client/account/keys.h"
#include "store_client/client.h"
#include "store_client/client_config.h"
#include "store_client/net/blocking.h"
#include "store_ffi/catalog.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"
#include "veltrane/platform/file_lock.h"

namespace store_ffi {

// "net.lock": a lock on the whole file, held while the handle lives; exclusive for a session
// that writes the data folder, shared for one that can only read it.
class FileLock {
 public:
  FileLock() = default;
  // Opens (creating, never truncating) and tries the lock once. Held elsewhere: an empty handle.
  static std::expected<FileLock, store_core::IoError> try_lock(const std::filesystem::path& path);
  // Opens the existing file read-only and tries a shared lock once. Held exclusively elsewhere:
  // an empty handle.
  static std::expected<FileLock, store_core::IoError> try_share(const std::filesystem::path& path);
  bool held() const { return lock_.held(); }
  void close() { lock_.release(); }

 private:
  explicit FileLock(veltrane::platform::FileLock lock) : lock_(std::move(lock)) {}
  veltrane::platform::FileLock lock_;
};

// The state shared by the handle and everything running on the runtime.
struct SessionState {
  store_client::ClientConfig settings;
  std::filesystem::path data_dir;
  std::shared_ptr<Catalog> catalog;
  SessionOptions options;
  // Valid while the runtime lives; operations only run while it does.
  asio::any_io_executor executor;
  store_client::BlockingPool* pool = nullptr;
  std::shared_ptr<WorkerWaits> worker_waits = std::make_shared<WorkerWaits>();

  // The client slot: filled only by network_up, emptied only by network_down, both holding
  // client_lock.
  AsyncMutex client_lock;
  struct NetUp {
    std::shared_ptr<store_client::Client> client;
    FileLock lock;
    // Brought up on a data folder that cannot be written: "net.lock" held shared, the blob
    // store in memory, and every write refused.
    bool read_only = false;
  };
  std::optional<NetUp> net;
  // Set with a read-only network, cleared with a writing one.
  std::atomic<bool> read_only{false};
  // A read-only session's catalogue, which cannot follow the server: stale once a sync found
  // the current root away from its anchor (or found it another account's). Its answers then
  // come from the server, and `seen_root` holds the root they were read at.
  std::atomic<bool> catalog_stale{false};
  std::atomic<bool> catalog_foreign{false};
  std::mutex seen_mu;
  std::optional<Anchor> seen_root;
  // Counts Client::connect calls; tests read it.
  std::atomic<std::uint64_t> connects{0};

  AsyncMutex sync_lock;
  // Counts the catalogue updates and rebuilds sync_catalog wrote; tests read it.
  std::atomic<std::uint64_t> mirror_writes{0};
  std::mutex name_mu;
  std::string device_name = "Mac";
  std::mutex poll_mu;
  Millis root_poll{30'000};
  // Shared with the clients' callbacks, which may outlive the state.
  std::shared_ptr<CommitBell> commits = std::make_shared<CommitBell>();
  std::shared_ptr<OpenStores> stores = std::make_shared<OpenStores>();
};

namespace detail {
// The caller's progress function, shared by the pieces of one transfer so that all of them
// report to the one function object; none for none.
using SharedProgress = std::shared_ptr<const Progress>;
SharedProgress share_progress(Progress fn);
}  // namespace detail

namespace session {

inline constexpr std::string_view kTarget = "store_ffi::session";
using data_files::kAccountKey;
using data_files::kAccountPending;
using data_files::kDeviceKey;
using data_files::kNetLock;
// The client keeps the highest root version it has seen in "<state>.root" beside this.
inline constexpr const char* kClientState = "client";
// Entries of "parts" and "uploads" last written longer ago than this go at bring-up.
inline constexpr std::chrono::seconds kStaleAge{604'800};

// The client's settings from the connection-set text, with the session's defaults.
Result<store_client::ClientConfig> parse_bundle(std::string_view text);

std::filesystem::path data_path(const SessionState& st, std::string_view name);
std::filesystem::path parts_dir_of(const std::filesystem::path& data_dir);
std::filesystem::path parts_dir(const SessionState& st);
std::filesystem::path uploads_dir(const SessionState& st);
Result<std::optional<store_client::AccountFile>> read_account_key(const SessionState& st);
Result<store_core::crypto::SigningKey> read_device_key(const SessionState& st);
Result<std::string> account_id_text(const store_client::AccountFile& file);

Result<ItemId> item_result(std::string_view text);
Result<Hash> version_bytes(ByteSpan bytes);
Result<std::pair<Hash, Hash>> parse_versions(ByteSpan content, ByteSpan metadata);
Result<void> reject_directory(const ItemRecord& record);
// `name`, or the first numbered name after it ("a 2.txt", cut to fit 255 bytes) that `taken`
// does not hold; `taken` holds names lower-cased (platform names::lower).
std::string unique_name(const std::string& name, const std::set<std::string>& taken);
SessionItem session_item(const ItemRecord& record);
void log_trash_lookup(const std::string& message);
void log_sign_out_event(const std::string& message);

// ---- network ----
// What an operation does with the data folder once the network is up. A folder that cannot be
// written brings the network up for reads alone; a write is then refused (read_only_refusal).
enum class NetAccess : std::uint8_t { Write, Read };
asio::awaitable<Result<std::shared_ptr<store_client::Client>>> network_up(StatePtr st,
                                                                         NetAccess access = NetAccess::Write);
// The refusal of a write in a data folder on a read-only file system.
SessionError read_only_refusal(const SessionState& st);
// The anchor a read-only session last read the server at, else the catalogue's.
asio::awaitable<Result<std::optional<Anchor>>> known_anchor(StatePtr st);
// Makes the catalogue the client's account's (another account's is emptied) and raises the
// client's highest root version seen to the version of the catalogue's anchor. A catalogue that
// cannot be read is logged and left to the calls that need it.
asio::awaitable<void> claim_catalog(StatePtr st, store_client::Client& client);
asio::awaitable<Result<FileLock>> lock_net(StatePtr st);
asio::awaitable<void> network_down(StatePtr st);
// Deletes the files of `folder` last written more than 7 days before now; never fails.
void purge_stale_files(const std::filesystem::path& folder);

// Completes once the signal is raised.
asio::awaitable<void> cancelled(CancelPtr signal);

// ---- catalogue on the blocking pool ----

// Runs `f(Catalog&)` on the blocking pool; the closure holds the catalogue while it runs, and
// runs to its end even when the await is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F, Catalog&>> catalog_call(StatePtr st, F f) {
  using R = std::invoke_result_t<F, Catalog&>;
  std::shared_ptr<Catalog> catalog = st->catalog;
  auto job = [catalog, f = std::move(f)]() mutable -> R { return f(*catalog); };
  try {
    co_return co_await st->pool->run(std::move(job));
  } catch (const std::exception& e) {
    co_return R(std::unexpected(SessionError::internal(e.what())));
  }
}

asio::awaitable<Result<std::optional<Anchor>>> stored_anchor(StatePtr st);
asio::awaitable<Result<std::uint64_t>> stored_floor(StatePtr st);
asio::awaitable<Result<std::shared_ptr<Database>>> keep_open(StatePtr st);
asio::awaitable<Result<std::optional<std::vector<std::string>>>> catalog_path(StatePtr st, ItemId id);
asio::awaitable<Result<std::optional<CatalogItem>>> catalog_item(StatePtr st, ItemId id);
asio::awaitable<Result<void>> catalog_items(StatePtr st, std::vector<ItemRecord> records,
                                            Durability durability = Durability::Synced);
asio::awaitable<Result<void>> catalog_remove(StatePtr st, ItemId id);
asio::awaitable<Result<void>> catalog_listing(StatePtr st, ItemId folder, Hash listing, std::vector<ItemRecord> records);
asio::awaitable<Result<std::optional<UsageSnapshot>>> catalog_usage(StatePtr st);
asio::awaitable<Result<void>> catalog_store_usage(StatePtr st, UsageSnapshot usage);

// Anchor bytes: version (u64 LE) and the root folder's blob, 32 zero bytes for none.
Bytes anchor_bytes(const Anchor& a);
std::optional<Anchor> decode_anchor_bytes(ByteSpan bytes);

}  // namespace session

}  // namespace store_ffi

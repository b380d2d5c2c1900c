#pragma once

// The local catalogue: one SQLite database in the data folder mirroring the user's remote tree
// (items and each folder's children), caching directory blobs, and keeping the change-feed anchor
// and the usage figures. `Catalog` never keeps the file open by itself: each operation holds the
// open database from `Catalog::db` while it runs, and the file closes when the last holder lets go.
// While another process (or another handle) has the file, opening is retried for a while.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_client/tree/dir_cache.h"
#include "store_client/tree/items.h"
#include "store_core/bytes.h"
#include "store_core/format.h"
#include "store_core/hash.h"
#include "store_core/ids.h"
#include "store_ffi/error.h"
#include "store_proto/types.h"
#include "veltrane/platform/file_lock.h"

namespace store_client {
class BlockingPool;
}

namespace store_ffi {

using store_client::ChangedDir;
using store_client::ItemRecord;
using store_core::Bytes;
using store_core::ByteSpan;
using store_core::Hash;
using store_core::ItemId;

template <class T>
using Result = std::expected<T, SessionError>;

// A position of the user's tree: the signed root's version and its root folder's blob.
struct Anchor {
  std::uint64_t version = 0;
  std::optional<Hash> dir;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// How far a write transaction's commit goes before it returns. Deferred: not synced to disk by
// itself; it becomes durable with the next synced commit, and a crash before that may lose it
// (never tear it). For writes that only mirror what the server holds already.
enum class Durability : std::uint8_t { Synced, Deferred };

// One item as the catalogue stores it: the record, and for a folder the blob its stored
// children were listed from.
struct CatalogItem {
  ItemRecord record;
  std::optional<Hash> listing;
  friend bool operator==(const CatalogItem&, const CatalogItem&) = default;
};

// One step of the catalogue along the remote tree.
using ChangeBatch = store_client::ItemChanges;

struct UsageSnapshot {
  std::optional<std::uint64_t> files_total;
  std::uint64_t used = 0;
  std::optional<std::uint64_t> files;
  bool stale = false;
  std::uint64_t freeing = 0;
  std::uint64_t shared = 0;
  std::optional<std::uint64_t> quota;
  bool frozen = false;
  bool delete_only = false;
  std::uint32_t nodes_answered = 0;
  std::uint32_t nodes_asked = 0;
  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

// One page of a folder: records in name-byte order and the name to continue after.
struct ChildPage {
  std::vector<ItemRecord> records;
  std::optional<std::string> next;
};

namespace catalog {

// The file names inside the data folder.
inline constexpr std::string_view kFileName = "catalog.db";
inline constexpr std::string_view kLockName = "catalog.lock";
// A damaged catalogue moved aside: this, the time (UTC) and ".db".
inline constexpr std::string_view kDamagedPrefix = "catalog.damaged-";

inline constexpr std::uint64_t kRetention = 1024;  // root versions an aged blob is kept

// Stored forms. An entry is the record's fields, then the listing option; no version byte.
void encode_item(const ItemRecord& record, store_core::Writer& w);
store_core::Decoded<ItemRecord> decode_item(ByteSpan data);
// Bytes after the listing option are ignored.
store_core::Decoded<CatalogItem> decode_entry(ByteSpan data);
Bytes encode_entry(const CatalogItem& item);
// Parent id immediately followed by the name bytes.
Bytes child_key(const ItemId& parent, std::string_view name);
void encode_option_u64(const std::optional<std::uint64_t>& v, store_core::Writer& w);
// 8 bytes of version (little-endian), then dir or 32 zero bytes.
Bytes encode_anchor(const Anchor& anchor);
// A 40-byte value; anything else is no anchor.
std::optional<Anchor> decode_anchor(ByteSpan data);
// An 8-byte value; anything else reads as 0.
std::uint64_t decode_floor(ByteSpan data);
// Version big-endian, so "aged" keys sort by version, then the former blob.
Bytes aged_key(std::uint64_t version, const Hash& blob);
void encode_usage(const UsageSnapshot& usage, store_core::Writer& w);
store_core::Decoded<UsageSnapshot> decode_usage(ByteSpan data);

}  // namespace catalog

struct CatalogSettings {
  // How long an open keeps retrying while the file is held elsewhere, and how often.
  std::chrono::milliseconds open_retry_limit{5000};
  std::chrono::milliseconds open_retry_interval{20};
  // Closing the last handle runs here when given, so no checkpoint runs on a runtime worker. The
  // pool must outlive the catalogue.
  store_client::BlockingPool* close_pool = nullptr;
  // The SQLite VFS to open with; empty for the default.
  std::string vfs;
  // "net.lock" of the data folder. A damaged file is replaced only by the process holding it:
  // the one that says so (Catalog::allow_set_aside), or one that takes it while nobody has it.
  // Empty: only the first.
  std::filesystem::path net_lock;
};

// The open database. Only `Catalog::db` makes one; holding it keeps the file open.
class Database;

class Catalog {
 public:
  // `folder` is the data folder; the file is not touched here.
  explicit Catalog(std::filesystem::path folder, CatalogSettings settings = {});
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The open database, opening (and on first use creating) the file when it is closed. Busy when
  // the file stayed held elsewhere for the whole retry limit. A file that proved to be no
  // database, or a damaged one, is moved aside and built afresh while that is allowed.
  Result<std::shared_ptr<Database>> db();
  // Lets go of a hold on the pool: when it is the last, the file's close (a checkpoint and its
  // syncs) runs there, not on the caller's thread. Until it is over, an open waits for it rather
  // than for the retry interval, and a removal waits for it first.
  void release_on(store_client::BlockingPool& pool, std::shared_ptr<Database> held);
  // Waits until this process has the file closed: no hold left, no release or close running.
  // False when the deadline came first. For shutdown: the data folder may be renamed, or opened
  // by another session, right after.
  bool wait_closed(std::chrono::steady_clock::time_point deadline);
  // Set while this process holds "net.lock": it may replace a damaged file, and its next sync
  // fills the new one.
  void allow_set_aside(bool allowed) { set_aside_allowed_.store(allowed); }

  Result<std::optional<CatalogItem>> get_item(const ItemId& id);
  // Nothing when the folder is unknown or its stored listing is missing or stale.
  Result<std::optional<ChildPage>> children(const ItemId& folder, const std::optional<std::string>& after,
                                            std::size_t limit);
  // The folder's child of this name (none when it has no such child); nothing when the folder is
  // unknown or its stored listing is missing or stale, as for `children`.
  Result<std::optional<std::optional<ItemRecord>>> child(const ItemId& folder, std::string_view name);
  // Names from the root down to the item; nothing when a link is missing or the chain is too long.
  Result<std::optional<std::vector<std::string>>> path_of(const ItemId& id);
  Result<void> put_listing(const ItemId& folder, const Hash& listing, const std::vector<ItemRecord>& records);
  Result<void> put_item(const ItemRecord& record, Durability durability = Durability::Synced);
  Result<void> remove_item(const ItemId& id);

  // The batch and the anchor it leads to, in one transaction; ages replaced folder blobs and
  // drops those aged more than kRetention versions ago.
  Result<void> apply_changes(const ChangeBatch& batch, const Anchor& anchor,
                            Durability durability = Durability::Synced);
  // Empties the tree and the caches and starts again at the anchor; "usage" survives.
  Result<void> reset(const Anchor& anchor);
  Result<std::optional<Bytes>> meta_get(std::string_view key);
  // Makes the catalogue the account's: one that keeps this account id gives the version of its
  // stored anchor (none without one); another account's is emptied with its anchor and usage;
  // one that names no account yet is kept, gives none, and keeps this id from then on.
  Result<std::optional<std::uint64_t>> claim(const store_proto::PublicKey& account);
  // Removes the database, its "-wal" and "-shm" and any copy set aside. Refused while the
  // catalogue is open anywhere (a close of this process still running is waited for).
  Result<void> delete_file();

  Result<void> put_usage(const UsageSnapshot& usage);
  // A stored snapshot that does not decode reads as none.
  Result<std::optional<UsageSnapshot>> usage();

  // Directory-blob cache entry points; see CatalogCache.
  std::optional<Bytes> cache_get(const Hash& hash);
  // Whether the hash is cached, reading none of its bytes; false when reading failed.
  bool cache_has(const Hash& hash);
  void cache_put(const Hash& hash, ByteSpan bytes);

 private:
  // Opens with the retry for a file held elsewhere, then checks the schema.
  Result<std::unique_ptr<Database>> open_checked(bool set_aside);
  // Whether this process holds "net.lock", taking it into `taken` when nobody has it.
  bool holds_net_lock(std::optional<veltrane::platform::FileLock>& taken) const;

  const std::filesystem::path folder_;
  const std::filesystem::path path_;
  const CatalogSettings settings_;
  std::mutex db_mu_;
  std::weak_ptr<Database> db_;
  // Releases and closes of this process still running: an open that finds the file held waits
  // for them rather than for the retry interval. Shared with the handles' deleters and the
  // release jobs, which may outlive the catalogue.
  struct Closing {
    std::mutex mu;
    std::condition_variable done;
    std::size_t running = 0;
    // Databases made and not yet deleted, held or closing.
    std::size_t open = 0;
  };
  const std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
  // Waits, at most the retry limit, until no release or close of this process runs.
  void wait_for_closes();
  // Raised by any connection that met a damaged file; the next open sets it aside if allowed.
  const std::shared_ptr<std::atomic<bool>> damaged_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> set_aside_allowed_{false};
};

// The directory-blob cache on the catalogue's "blobs" table. It keeps the catalogue alive, not
// the open database.
class CatalogCache final : public store_client::DirCache {
 public:
  explicit CatalogCache(std::shared_ptr<Catalog> catalog) : catalog_(std::move(catalog)) {}
  std::optional<Bytes> get(const Hash& hash) override { return catalog_->cache_get(hash); }
  // Never waits for the write slot: while another write is open the blob is dropped.
  void put(const Hash& hash, ByteSpan bytes) override { catalog_->cache_put(hash, bytes); }
  bool contains(const Hash& hash) override { return catalog_->cache_has(hash); }

 private:
  std::shared_ptr<Catalog> catalog_;
};

}  // namespace store_ffi

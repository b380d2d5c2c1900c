#pragma once

// The local content-addressed blob store: one SQLite database holding each complete blob with
// its outboard hash tree, and a garbage collector that removes every blob nobody protects.
//
// Blocking calls: run them on a blocking pool, not on an async worker. Every method may be
// called from any thread; the store serialises its own database access.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/hash.h"
#include "store_transport/blob_tree.h"

namespace store_transport {

inline constexpr std::string_view kBlobDbName = "blobs.db";
inline constexpr std::string_view kTempDirPrefix = "store-client-";
inline constexpr std::uint64_t kDefaultCacheBytes = std::uint64_t{1} << 30;

// The blobs a collection run must keep.
using LiveSet = std::set<Hash>;
// Called at the start of every collection run, on the collector's thread: adds the hashes to
// keep. It must not call back into the store.
using ProtectFn = std::function<void(LiveSet&)>;

struct GcOptions {
  std::chrono::milliseconds interval{500};
  ProtectFn protect;
};

struct BlobStoreOptions {
  // Empty: the store lives in memory and goes with its last handle; no file is made.
  std::filesystem::path db_path;
  std::uint64_t cache_bytes = kDefaultCacheBytes;
  // Absent: no garbage collection.
  std::optional<GcOptions> gc;
  // False for a store whose content its owner can send again (a staging area that keeps nothing
  // across restarts): commits are never synced to disk, and a file found unreadable at open, as a
  // power loss can leave it, is started afresh.
  bool durable = true;
  // Held by the store until its database file is closed: whoever must know the file is shut
  // (a folder about to be renamed) watches this token go.
  std::shared_ptr<const void> keep_until_closed;

  // The defaults for a blob folder: the database "blobs.db" in it, no collection.
  static BlobStoreOptions in_folder(const std::filesystem::path& dir);
  // A store with no file at all, for an owner whose folder cannot be written: it serves what it
  // was given in this run and keeps nothing after it.
  static BlobStoreOptions in_memory();
};

// A folder "<prefix>" plus six random characters in the system's temporary folder, deleted with
// everything in it when the guard goes (a failed delete is ignored).
class TempDir {
 public:
  static BlobResult<TempDir> create(std::string_view prefix = kTempDirPrefix);
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// A part of one stored blob: bytes of its content or of its outboard.
struct BlobPart {
  enum class Source : std::uint8_t { Data, Outboard };
  Source source = Source::Data;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

class BlobStore;
struct BlobStoreImpl;

// Keeps a just-added blob from collection until the caller has protected it by other means.
class TempTag {
 public:
  TempTag(TempTag&&) noexcept;
  TempTag& operator=(TempTag&&) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag();

  const Hash& hash() const { return hash_; }

 private:
  friend class BlobStore;
  TempTag(std::shared_ptr<BlobStoreImpl> store, Hash hash) : store_(std::move(store)), hash_(hash) {}
  void release();

  std::shared_ptr<BlobStoreImpl> store_;
  Hash hash_;
};

// A handle of the store; copies share it. The collector stops when the last copy (and the last
// TempTag) is gone.
class BlobStore {
 public:
  // Opens the database, creating it when missing.
  static BlobResult<BlobStore> open(BlobStoreOptions options);

  // Stores the blob and its tree in one transaction and returns its hash (with the tag that
  // protects it from collection) once the blob is complete. Adding a blob already held only
  // refreshes it.
  BlobResult<TempTag> add_bytes(ByteSpan data) const;

  // The size of a complete blob, nullopt when the store does not hold it.
  BlobResult<std::optional<std::uint64_t>> size(const Hash& hash) const;
  // The parts of one blob, concatenated in order, read in one lookup; NotFound when absent.
  BlobResult<Bytes> read_parts(const Hash& hash, std::span<const BlobPart> parts) const;
  // The same into `out`, resized to the parts' total: a reader of many batches keeps its buffers
  // (and their pages) instead of a fresh allocation each. `out` is unspecified after an error.
  BlobResult<void> read_parts(const Hash& hash, std::span<const BlobPart> parts, Bytes& out) const;
  // Content bytes [offset, offset + len) of a blob.
  BlobResult<Bytes> read(const Hash& hash, std::uint64_t offset, std::uint64_t len) const;
  BlobResult<std::vector<Hash>> list() const;

  // The largest blob the database takes.
  std::uint64_t max_blob_len() const;

  // Collection runs finished so far, and a wait (with a deadline) for a number of them; false
  // when the deadline came first.
  std::uint64_t gc_runs() const;
  bool wait_gc_runs(std::uint64_t at_least, std::chrono::steady_clock::time_point deadline) const;

 private:
  explicit BlobStore(std::shared_ptr<BlobStoreImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<BlobStoreImpl> impl_;
};

}  // namespace store_transport

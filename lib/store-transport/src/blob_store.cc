#include "store_transport/blob_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "store_core/crypto.h"
#include "store_core/log.h"
#include "store_core/try.h"

namespace store_transport {

namespace {

constexpr std::string_view kLogTarget = "store_transport::blobs";

// One prepared statement; parameters are always bound, never spliced into the text.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  int prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr); }
  sqlite3_stmt* get() const { return stmt_; }

  void bind_hash(int i, const Hash& h) { sqlite3_bind_blob(stmt_, i, h.data(), static_cast<int>(h.size), SQLITE_STATIC); }
  void bind_bytes(int i, ByteSpan b) {
    // A null pointer would bind SQL NULL; an empty blob is a zero-length blob.
    if (b.empty()) {
      sqlite3_bind_zeroblob(stmt_, i, 0);
    } else {
      sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_STATIC);
    }
  }
  void bind_u64(int i, std::uint64_t v) { sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(v)); }

  int step() { return sqlite3_step(stmt_); }
  // Ready for the next use, with the bound buffers let go.
  void done() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement on every way out of a scope.
class Use {
 public:
  explicit Use(Statement& s) : s_(s) {}
  ~Use() { s_.done(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  Statement& s_;
};

Hash column_hash(sqlite3_stmt* st, int col) {
  Hash h;
  const void* p = sqlite3_column_blob(st, col);
  if (p != nullptr && sqlite3_column_bytes(st, col) == static_cast<int>(h.size)) {
    std::memcpy(h.data(), p, h.size);
  }
  return h;
}

}  // namespace

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct BlobStoreImpl {
  ~BlobStoreImpl() {
    {
      std::lock_guard lk(gc_mu);
      stopping = true;
    }
    gc_cv.notify_all();
    if (collector.joinable()) collector.join();
  }

  BlobError db_error() const { return BlobError::database(sqlite3_errmsg(db)); }

  BlobResult<void> exec(Statement& s) {
    Use use(s);
    const int rc = s.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(db_error());
    return {};
  }

  // Ends a failed transaction, keeping the error that failed it.
  BlobError abort(BlobError e) {
    (void)exec(rollback);
    return e;
  }

  BlobResult<void> insert(ByteSpan data, const BlobTree& tree);

  void collect_once();
  void collector_loop();

  // Declared first, so that it goes last, once the connection is closed.
  std::shared_ptr<const void> keep_until_closed;
  // Declared before the statements so that it is closed after them.
  std::unique_ptr<sqlite3, Closer> conn;
  sqlite3* db = nullptr;
  std::uint64_t max_blob_len = 0;

  // Guards the connection, its statements, `temp` and `add_seq`.
  std::mutex mu;
  Statement find, insert_blob, touch, insert_group, read_group, all, remove_groups, remove_blob, begin, commit,
      rollback;
  // Hashes with live TempTags, and how many.
  std::map<Hash, std::uint64_t> temp;
  // Raised by every add; a collection run keeps what was added after it began.
  std::uint64_t add_seq = 0;

  std::optional<GcOptions> gc;
  std::thread collector;
  std::mutex gc_mu;  // guards `stopping` and `runs`
  std::condition_variable gc_cv;
  bool stopping = false;
  std::uint64_t runs = 0;
};

// ---- TempDir ----

BlobResult<TempDir> TempDir::create(std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(BlobError::io(ec.message()));
  // A name already taken is drawn again; a handful of tries is plenty at 62^6 names.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 6> r;
    store_core::crypto::fill_random(r);
    std::string name(prefix);
    for (std::uint8_t b : r) name += kAlphabet[b % kAlphabet.size()];
    auto path = base / name;
    if (std::filesystem::create_directory(path, ec)) return TempDir(std::move(path));
    if (ec) return std::unexpected(BlobError::io(fmt::format("{}: {}", path.string(), ec.message())));
  }
  return std::unexpected(BlobError::io("не удалось выбрать имя временной папки"));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    TempDir old(std::move(*this));
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

// ---- TempTag ----

TempTag::TempTag(TempTag&& o) noexcept : store_(std::move(o.store_)), hash_(o.hash_) {}

TempTag& TempTag::operator=(TempTag&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::move(o.store_);
    hash_ = o.hash_;
  }
  return *this;
}

TempTag::~TempTag() { release(); }

void TempTag::release() {
  if (!store_) return;
  {
    std::lock_guard lk(store_->mu);
    auto it = store_->temp.find(hash_);
    if (it != store_->temp.end() && --it->second == 0) store_->temp.erase(it);
  }
  store_.reset();
}

// ---- Opening ----

BlobStoreOptions BlobStoreOptions::in_folder(const std::filesystem::path& dir) {
  BlobStoreOptions o;
  o.db_path = dir / kBlobDbName;
  return o;
}

BlobStoreOptions BlobStoreOptions::in_memory() {
  BlobStoreOptions o;
  o.durable = false;
  return o;
}

namespace {
BlobResult<std::shared_ptr<BlobStoreImpl>> open_once(BlobStoreOptions options, int& failed_rc);
}  // namespace

BlobResult<BlobStore> BlobStore::open(BlobStoreOptions options) {
  int rc = SQLITE_OK;
  auto first = open_once(options, rc);
  if (first) return BlobStore(std::move(*first));
  if (options.durable || options.db_path.empty() || (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB))
    return std::unexpected(first.error());
  // Nothing in a staging store outlives the program, so an unreadable one loses nothing.
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::filesystem::path(options.db_path.string() + suffix), ec);
  }
  auto again = open_once(std::move(options), rc);
  if (!again) return std::unexpected(again.error());
  return BlobStore(std::move(*again));
}

namespace {
BlobResult<std::shared_ptr<BlobStoreImpl>> open_once(BlobStoreOptions options, int& failed_rc) {
  auto impl = std::make_shared<BlobStoreImpl>();
  impl->keep_until_closed = options.keep_until_closed;
  const bool in_memory = options.db_path.empty();
  // One private database for the store's one connection.
  const std::string path = in_memory ? ":memory:" : options.db_path.string();
  const int open_rc = sqlite3_open_v2(path.c_str(), &impl->db,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  impl->conn.reset(impl->db);
  if (open_rc != SQLITE_OK) {
    std::string text = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return std::unexpected(BlobError::database(fmt::format("{}: {}", path, text)));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, 5000);
  // Owner only, before the log files are made: SQLite gives them the database file's mode.
  if (!in_memory)
    for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);

  // WAL with NORMAL syncing: a commit survives a crash of the program, and power loss costs at
  // most the last commits. A store that is not durable skips the syncs of the checkpoints, which
  // under the store's lock cost more than the writes.
  const std::int64_t cache_kib = static_cast<std::int64_t>(std::min<std::uint64_t>(options.cache_bytes / 1024, INT32_MAX));
  // PRAGMA takes no parameters; the only values put into the text are this integer and a keyword.
  const std::string setup = fmt::format(
      // Content rows are 16 KiB groups: with 4 KiB pages each one spills into an overflow chain
      // and every page is its own write, to the log and again at the checkpoint. 64 KiB pages
      // hold several groups each. Only a new file takes it; an existing one keeps its size.
      "PRAGMA page_size=65536; PRAGMA journal_mode=WAL; PRAGMA synchronous={}; PRAGMA cache_size=-{};"
      "CREATE TABLE IF NOT EXISTS blobs ("
      " id INTEGER PRIMARY KEY,"
      " hash BLOB NOT NULL UNIQUE,"
      " size INTEGER NOT NULL,"
      " outboard BLOB NOT NULL,"
      " added INTEGER NOT NULL);"
      // Content in rows of one chunk group: a read reaches any group without walking a long
      // overflow chain, which one row per blob would make quadratic in the blob's size.
      "CREATE TABLE IF NOT EXISTS groups ("
      " blob INTEGER NOT NULL,"
      " idx INTEGER NOT NULL,"
      " data BLOB NOT NULL,"
      " PRIMARY KEY (blob, idx));",
      options.durable ? "NORMAL" : "OFF", cache_kib);
  char* err = nullptr;
  if (sqlite3_exec(impl->db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    failed_rc = sqlite3_errcode(impl->db) & 0xff;
    std::string text = err ? err : sqlite3_errmsg(impl->db);
    sqlite3_free(err);
    return std::unexpected(BlobError::database(std::move(text)));
  }

  struct Prep {
    Statement& s;
    const char* sql;
  };
  for (const Prep& p : {
           Prep{impl->find, "SELECT id, size FROM blobs WHERE hash = ?1"},
           Prep{impl->insert_blob, "INSERT INTO blobs (hash, size, outboard, added) VALUES (?1, ?2, ?3, ?4)"},
           Prep{impl->touch, "UPDATE blobs SET added = ?2 WHERE id = ?1"},
           Prep{impl->insert_group, "INSERT INTO groups (blob, idx, data) VALUES (?1, ?2, ?3)"},
           Prep{impl->read_group, "SELECT data FROM groups WHERE blob = ?1 AND idx = ?2"},
           Prep{impl->all, "SELECT id, hash, added FROM blobs ORDER BY hash"},
           Prep{impl->remove_groups, "DELETE FROM groups WHERE blob = ?1"},
           Prep{impl->remove_blob, "DELETE FROM blobs WHERE id = ?1"},
           Prep{impl->begin, "BEGIN IMMEDIATE"},
           Prep{impl->commit, "COMMIT"},
           Prep{impl->rollback, "ROLLBACK"},
       }) {
    if (p.s.prepare(impl->db, p.sql) != SQLITE_OK) return std::unexpected(impl->db_error());
  }

  {
    Statement max;
    if (max.prepare(impl->db, "SELECT coalesce(max(added), 0) FROM blobs") != SQLITE_OK || max.step() != SQLITE_ROW) {
      return std::unexpected(impl->db_error());
    }
    impl->add_seq = static_cast<std::uint64_t>(sqlite3_column_int64(max.get(), 0));
  }

  // The outboard is the one value that grows with the blob; it must fit SQLite's length limit.
  const auto limit = static_cast<std::uint64_t>(sqlite3_limit(impl->db, SQLITE_LIMIT_LENGTH, -1));
  const std::uint64_t nodes = limit > 256 ? (limit - 256) / kParentLen : 0;
  impl->max_blob_len = (nodes + 1) * kGroupLen;

  impl->gc = std::move(options.gc);
  if (impl->gc) {
    BlobStoreImpl* raw = impl.get();
    impl->collector = std::thread([raw] { raw->collector_loop(); });
  }
  return impl;
}
}  // namespace

// ---- Adding ----

BlobResult<void> BlobStoreImpl::insert(ByteSpan data, const BlobTree& tree) {
  STORE_TRY_VOID(exec(begin));
  std::optional<sqlite3_int64> existing;
  {
    Use use(find);
    find.bind_hash(1, tree.root);
    const int rc = find.step();
    if (rc == SQLITE_ROW) existing = sqlite3_column_int64(find.get(), 0);
    else if (rc != SQLITE_DONE) return std::unexpected(abort(db_error()));
  }
  if (existing) {
    // Already complete: only its age changes, so the running collection keeps it.
    Use use(touch);
    touch.bind_u64(1, static_cast<std::uint64_t>(*existing));
    touch.bind_u64(2, add_seq + 1);
    if (touch.step() != SQLITE_DONE) return std::unexpected(abort(db_error()));
  } else {
    sqlite3_int64 id;
    {
      Use use(insert_blob);
      insert_blob.bind_hash(1, tree.root);
      insert_blob.bind_u64(2, data.size());
      insert_blob.bind_bytes(3, tree.outboard);
      insert_blob.bind_u64(4, add_seq + 1);
      if (insert_blob.step() != SQLITE_DONE) return std::unexpected(abort(db_error()));
      id = sqlite3_last_insert_rowid(db);
    }
    for (std::uint64_t g = 0; g * kGroupLen < data.size(); ++g) {
      Use use(insert_group);
      insert_group.bind_u64(1, static_cast<std::uint64_t>(id));
      insert_group.bind_u64(2, g);
      insert_group.bind_bytes(3, data.subspan(g * kGroupLen, std::min<std::uint64_t>(kGroupLen, data.size() - g * kGroupLen)));
      if (insert_group.step() != SQLITE_DONE) return std::unexpected(abort(db_error()));
    }
  }
  if (auto done = exec(commit); !done) return std::unexpected(abort(done.error()));
  return {};
}

BlobResult<TempTag> BlobStore::add_bytes(ByteSpan data) const {
  if (data.size() > impl_->max_blob_len) return std::unexpected(BlobError::too_large(impl_->max_blob_len));
  // The tree is built before the lock: hashing is the long part.
  const BlobTree tree = build_tree(data);
  auto& s = *impl_;
  std::lock_guard lk(s.mu);
  // The blob appears whole or not at all: one transaction.
  STORE_TRY_VOID(s.insert(data, tree));
  ++s.add_seq;
  // Counted under the same lock as the insert, so no collection run sees the blob unprotected.
  ++s.temp[tree.root];
  return TempTag(impl_, tree.root);
}

// ---- Reading ----

BlobResult<std::optional<std::uint64_t>> BlobStore::size(const Hash& hash) const {
  auto& s = *impl_;
  std::lock_guard lk(s.mu);
  Use use(s.find);
  s.find.bind_hash(1, hash);
  const int rc = s.find.step();
  if (rc == SQLITE_DONE) return std::optional<std::uint64_t>{};
  if (rc != SQLITE_ROW) return std::unexpected(s.db_error());
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(sqlite3_column_int64(s.find.get(), 1)));
}

BlobResult<Bytes> BlobStore::read_parts(const Hash& hash, std::span<const BlobPart> parts) const {
  Bytes out;
  STORE_TRY_VOID(read_parts(hash, parts, out));
  return out;
}

BlobResult<void> BlobStore::read_parts(const Hash& hash, std::span<const BlobPart> parts, Bytes& out) const {
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.len;
  auto& s = *impl_;
  std::lock_guard lk(s.mu);
  sqlite3_int64 row = 0;
  std::uint64_t size = 0;
  {
    Use use(s.find);
    s.find.bind_hash(1, hash);
    const int rc = s.find.step();
    if (rc == SQLITE_DONE) return std::unexpected(BlobError::not_found());
    if (rc != SQLITE_ROW) return std::unexpected(s.db_error());
    row = sqlite3_column_int64(s.find.get(), 0);
    size = static_cast<std::uint64_t>(sqlite3_column_int64(s.find.get(), 1));
  }
  sqlite3_blob* outboard = nullptr;
  struct Close {
    sqlite3_blob*& h;
    ~Close() { sqlite3_blob_close(h); }
  } close{outboard};

  out.resize(total);
  std::uint8_t* dst = out.data();
  for (const auto& p : parts) {
    if (p.len == 0) continue;
    const std::uint64_t have = p.source == BlobPart::Source::Data ? size : outboard_len(size);
    if (p.offset > have || p.len > have - p.offset) return std::unexpected(BlobError::database("часть за концом блоба"));
    if (p.source == BlobPart::Source::Outboard) {
      if (!outboard && sqlite3_blob_open(s.db, "main", "blobs", "outboard", row, 0, &outboard) != SQLITE_OK) {
        return std::unexpected(s.db_error());
      }
      if (static_cast<std::uint64_t>(sqlite3_blob_bytes(outboard)) < have ||
          sqlite3_blob_read(outboard, dst, static_cast<int>(p.len), static_cast<int>(p.offset)) != SQLITE_OK) {
        return std::unexpected(BlobError::database("повреждённая запись блоба"));
      }
      dst += p.len;
      continue;
    }
    for (std::uint64_t at = p.offset, end = p.offset + p.len; at < end;) {
      const std::uint64_t g = at / kGroupLen;
      Use use(s.read_group);
      s.read_group.bind_u64(1, static_cast<std::uint64_t>(row));
      s.read_group.bind_u64(2, g);
      const int rc = s.read_group.step();
      if (rc != SQLITE_ROW) return std::unexpected(rc == SQLITE_DONE ? BlobError::database("повреждённая запись блоба") : s.db_error());
      const auto* group = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.read_group.get(), 0));
      const auto group_len = static_cast<std::uint64_t>(sqlite3_column_bytes(s.read_group.get(), 0));
      const std::uint64_t from = at - g * kGroupLen;
      const std::uint64_t n = std::min(end - at, kGroupLen - from);
      if (group_len < from + n) return std::unexpected(BlobError::database("повреждённая запись блоба"));
      std::memcpy(dst, group + from, n);
      dst += n;
      at += n;
    }
  }
  return {};
}

BlobResult<Bytes> BlobStore::read(const Hash& hash, std::uint64_t offset, std::uint64_t len) const {
  const BlobPart part{BlobPart::Source::Data, offset, len};
  return read_parts(hash, std::span(&part, 1));
}

BlobResult<std::vector<Hash>> BlobStore::list() const {
  auto& s = *impl_;
  std::lock_guard lk(s.mu);
  Use use(s.all);
  std::vector<Hash> out;
  for (;;) {
    const int rc = s.all.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(s.db_error());
    out.push_back(column_hash(s.all.get(), 1));
  }
  return out;
}

std::uint64_t BlobStore::max_blob_len() const { return impl_->max_blob_len; }

// ---- Collection ----

std::uint64_t BlobStore::gc_runs() const {
  std::lock_guard lk(impl_->gc_mu);
  return impl_->runs;
}

bool BlobStore::wait_gc_runs(std::uint64_t at_least, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(impl_->gc_mu);
  return impl_->gc_cv.wait_until(lk, deadline, [&] { return impl_->runs >= at_least; });
}

void BlobStoreImpl::collect_once() {
  std::uint64_t seq;
  {
    std::lock_guard lk(mu);
    seq = add_seq;
  }
  // The callback takes its own locks, so it runs while we hold none.
  LiveSet live;
  if (gc->protect) {
    try {
      gc->protect(live);
    } catch (...) {
      // Without a trustworthy live set nothing may go.
      return;
    }
  }

  std::lock_guard lk(mu);
  std::vector<sqlite3_int64> dead;
  {
    Use use(all);
    for (;;) {
      const int rc = all.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        store_core::log::warn(kLogTarget, "сборка мусора блобов не удалась", {{"error", sqlite3_errmsg(db)}});
        return;
      }
      const Hash h = column_hash(all.get(), 1);
      const auto added = static_cast<std::uint64_t>(sqlite3_column_int64(all.get(), 2));
      // Blobs added after this run began were not in the caller's view when it chose `live`.
      if (added > seq || live.contains(h) || temp.contains(h)) continue;
      dead.push_back(sqlite3_column_int64(all.get(), 0));
    }
  }
  if (dead.empty()) return;
  if (!exec(begin)) {
    store_core::log::warn(kLogTarget, "сборка мусора блобов не удалась", {{"error", sqlite3_errmsg(db)}});
    return;
  }
  for (const sqlite3_int64 id : dead) {
    for (Statement* st : {&remove_groups, &remove_blob}) {
      Use use(*st);
      st->bind_u64(1, static_cast<std::uint64_t>(id));
      if (st->step() != SQLITE_DONE) {
        store_core::log::warn(kLogTarget, "сборка мусора блобов не удалась", {{"error", sqlite3_errmsg(db)}});
        (void)exec(rollback);
        return;
      }
    }
  }
  if (!exec(commit)) {
    store_core::log::warn(kLogTarget, "сборка мусора блобов не удалась", {{"error", sqlite3_errmsg(db)}});
    (void)exec(rollback);
  }
}

void BlobStoreImpl::collector_loop() {
  for (;;) {
    {
      std::unique_lock lk(gc_mu);
      if (gc_cv.wait_for(lk, gc->interval, [&] { return stopping; })) return;
    }
    collect_once();
    {
      std::lock_guard lk(gc_mu);
      ++runs;
    }
    gc_cv.notify_all();
  }
}

}  // namespace store_transport

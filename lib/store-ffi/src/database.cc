/*
 * Keeps a key-value catalogue in SQLite, with one writer connection and a small pool of readers.
 * Opening takes the folder's lock first, then opens the writer and switches the file to WAL, so
 * readers can work beside a write. A transaction borrows a reader or holds the writer's mutex,
 * runs statements cached on its connection, and rolls back when it ends uncommitted. Relaxed
 * writes lower the writer's sync level, and a flag on the connection records this until full
 * syncing is restored. Transactions and scans must end before the database is destroyed.
 */
#include "database.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "store_core/error.h"

namespace store_ffi {

namespace {

// Caps the idle pool, not the readers in use: a fifth one handed back is closed.
constexpr std::size_t kIdleReaders = 4;
// WAL housekeeping inside this process (a checkpoint, a reader closing) is waited out, not reported.
constexpr int kBusyTimeoutMs = 10'000;

std::string_view table_name(Table t) {
  switch (t) {
    case Table::Items: return "items";
    case Table::Children: return "children";
    case Table::Blobs: return "blobs";
    case Table::Aged: return "aged";
    case Table::Meta: return "meta";
  }
  return "items";
}

// SQL cannot bind a table name, so the name is formatted in from table_name's constants; keys and
// values stay parameters.
std::string statement_text(Conn::Op op, Table t) {
  const std::string_view name = table_name(t);
  switch (op) {
    case Conn::Get: return fmt::format("SELECT v FROM {} WHERE k = ?1", name);
    case Conn::Put:
      // An existing key keeps its row and gets the new value, so a put serves as both insert and
      // update.
      return fmt::format("INSERT INTO {}(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", name);
    case Conn::Del: return fmt::format("DELETE FROM {} WHERE k = ?1", name);
    case Conn::Scan: return fmt::format("SELECT k, v FROM {} WHERE k >= ?1 ORDER BY k", name);
    // The end is exclusive: with start 10 and end 20, key 20 is left out.
    case Conn::ScanTo: return fmt::format("SELECT k, v FROM {} WHERE k >= ?1 AND k < ?2 ORDER BY k", name);
    case Conn::Create:
      // Without row ids the rows are stored in key order, which the scans follow. STRICT enforces
      // the column types, so bind_key has to match the key type chosen here.
      return fmt::format("CREATE TABLE IF NOT EXISTS {} (k {} PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID, STRICT",
                         name, t == Table::Meta ? "TEXT" : "BLOB");
    case Conn::Drop: return fmt::format("DROP TABLE IF EXISTS {}", name);
    case Conn::kOps: break;
  }
  return {};
}

// A zero-length blob must still be bound from a non-null pointer, or it binds NULL.
const std::uint8_t kEmpty[1] = {0};

// Meta keys are bound as text because SQLite never treats a text and a blob as equal, even with
// the same bytes. With SQLITE_STATIC the caller's bytes must outlive the binding; SQLITE_TRANSIENT
// makes SQLite copy them.
int bind_key(sqlite3_stmt* s, int i, Table t, ByteSpan key, sqlite3_destructor_type lifetime) {
  if (t == Table::Meta) {
    return sqlite3_bind_text(s, i, reinterpret_cast<const char*>(key.empty() ? kEmpty : key.data()),
                             static_cast<int>(key.size()), lifetime);
  }
  return sqlite3_bind_blob(s, i, key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()), lifetime);
}

// Copies the value out, since SQLite's pointer is good only until the next step or reset. A
// zero-length blob comes back as a null pointer and becomes empty Bytes.
Bytes column_bytes(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  if (!p || n <= 0) return {};
  return Bytes(p, p + n);
}

bool exec(Conn& c, const char* sql) { return sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Resets a statement when the scope ends, so no statement stays active between calls.
struct ResetOnExit {
  sqlite3_stmt* s;
  ~ResetOnExit() {
    sqlite3_reset(s);
    // Bindings made with SQLITE_STATIC point into the caller's memory, which may be gone by the
    // next use of the statement.
    sqlite3_clear_bindings(s);
  }
};

std::expected<std::unique_ptr<Conn>, std::string> open_conn(const std::filesystem::path& path, const std::string& vfs) {
  auto conn = std::make_unique<Conn>();
  // NOMUTEX leaves out SQLite's own locking per connection, so two threads must not use one Conn
  // at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &conn->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the fuller message. The text is
    // copied before conn goes out of scope and closes it.
    std::string text = conn->db ? conn->error() : sqlite3_errstr(rc);
    return std::unexpected(std::move(text));
  }
  sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
  // A negative cache size is in KiB, so -8192 allows about 8 MiB for each connection.
  if (!exec(*conn, "PRAGMA cache_size=-8192; PRAGMA synchronous=FULL")) return std::unexpected(conn->error());
  return conn;
}

}  // namespace

Conn::~Conn() {
  // Statements go before the connection: sqlite3_close refuses while any is left. Slots never
  // prepared are null, which finalize accepts.
  for (auto* s : stmts) sqlite3_finalize(s);
  if (db) sqlite3_close(db);
}

std::expected<sqlite3_stmt*, std::string> Conn::stmt(Op op, Table t) {
  // One slot for each pair of operation and table: Del (2) on Blobs (2) is slot 2 * 5 + 2 = 12.
  // Slots fill on first use and last as long as the connection.
  sqlite3_stmt*& slot = stmts[op * kTables + static_cast<std::size_t>(t)];
  if (slot) return slot;
  const std::string sql = statement_text(op, t);
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &slot, nullptr) !=
      SQLITE_OK) {
    // An empty slot makes the next call prepare again, for example once a missing table has been
    // created.
    slot = nullptr;
    return std::unexpected(error());
  }
  return slot;
}

// The lock comes before any look at the database files, so the freshness check and the removal of
// side files cannot race another open. An early return destroys d and closes what it had opened.
std::expected<std::unique_ptr<Database>, OpenFailure> Database::open(const std::filesystem::path& folder,
                                                                      const CatalogSettings& settings) {
  std::unique_ptr<Database> d(new Database());
  d->path_ = folder / catalog::kFileName;
  d->vfs_ = settings.vfs;

  const std::filesystem::path lock_path = folder / catalog::kLockName;
  // No sharing: nobody else opens the lock file while the catalogue is open.
  auto lock = veltrane::platform::FileLock::try_lock(lock_path, veltrane::platform::LockForm::NoSharing);
  if (!lock) {
    // Busy is reported apart from other failures, so the caller can tell a catalogue in use from
    // one that cannot be opened.
    if (lock.error().kind() == veltrane::platform::Error::Kind::Busy) return std::unexpected(OpenFailure{true, {}});
    return std::unexpected(OpenFailure{
        false, store_core::IoError::from_errno(static_cast<int>(lock.error().code()), lock_path.string()).display()});
  }
  d->lock_ = std::move(*lock);

  std::error_code ec;
  // Taken before open_conn, which creates a missing file; asked later, the answer would be false
  // for a new catalogue too.
  const bool fresh = !std::filesystem::exists(d->path_, ec);
  if (fresh) {
    // A stale WAL beside a missing database would be replayed into the new file.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::path side = d->path_;
      side += suffix;
      std::filesystem::remove(side, ec);
      if (ec) return std::unexpected(OpenFailure{false, store_core::IoError::from_errno(ec.value(), side.string()).display()});
    }
  }

  auto writer = open_conn(d->path_, d->vfs_);
  if (!writer) return std::unexpected(OpenFailure{false, std::move(writer).error()});
  d->writer_ = std::move(*writer);
  // The page size only takes before the first table and before the switch to WAL.
  if (fresh && !exec(*d->writer_, "PRAGMA page_size=4096")) return std::unexpected(OpenFailure{false, d->writer_->error()});
  // WAL mode is stored in the file, so readers opened later find it without setting it themselves.
  if (!exec(*d->writer_, "PRAGMA journal_mode=WAL")) return std::unexpected(OpenFailure{false, d->writer_->error()});
  return d;
}

Database::~Database() {
  // Readers first: the writer's close is the last one and checkpoints the WAL away.
  readers_.clear();
  writer_.reset();
  // Released last, so the closing checkpoint is over before another open can take the folder.
  lock_.release();
}

// Returns null when a new connection cannot be opened; Txn::read turns that into an error.
std::unique_ptr<Conn> Database::take_reader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto c = std::move(readers_.back());
      readers_.pop_back();
      return c;
    }
  }
  // Opened outside the mutex, so a slow open does not hold up threads that take or return pooled
  // readers.
  auto c = open_conn(path_, vfs_);
  return c ? std::move(*c) : nullptr;
}

void Database::give_reader(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(readers_mu_);
  if (readers_.size() < kIdleReaders) readers_.push_back(std::move(conn));
}

// A moved-from Range has no statement and resets nothing. The statement belongs to the
// connection's cache, so it is reset here, not finalized.
Range::~Range() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Result<std::optional<std::pair<Bytes, Bytes>>> Range::next() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(SessionError::from_db_storage(conn_->error()));
  return std::pair{column_bytes(stmt_, 0), column_bytes(stmt_, 1)};
}

// A null reader means a write. conn_ and write_ look at the member reader_, as the parameter has
// already been moved from; reader_ must therefore stay declared before them.
Txn::Txn(Database* db, std::unique_ptr<Conn> reader, std::unique_lock<std::mutex> writer, bool relaxed)
    : db_(db),
      reader_(std::move(reader)),
      writer_lock_(std::move(writer)),
      conn_(reader_ ? reader_.get() : &db->writer()),
      write_(!reader_),
      relaxed_(relaxed) {}

// The source is marked done, so its destructor neither rolls back nor returns a reader. conn_
// stays valid because the Conn it points to does not move.
Txn::Txn(Txn&& o) noexcept
    : db_(o.db_),
      reader_(std::move(o.reader_)),
      writer_lock_(std::move(o.writer_lock_)),
      conn_(o.conn_),
      write_(o.write_),
      relaxed_(o.relaxed_),
      done_(std::exchange(o.done_, true)) {}

Txn::~Txn() { finish(); }

// The transaction ends first: the sync level cannot change inside one, and a reader must go back
// to the pool idle. The writer's mutex is still held here and is let go when writer_lock_ is
// destroyed.
void Txn::finish() {
  if (!done_) {
    exec(*conn_, "ROLLBACK");
    done_ = true;
  }
  if (relaxed_ && writer_lock_.owns_lock()) {
    // Back to synced commits; should that fail, the next write restores it first.
    if (exec(*conn_, "PRAGMA synchronous=FULL")) conn_->relaxed = false;
    relaxed_ = false;
  }
  if (reader_) db_->give_reader(std::move(reader_));
}

Result<Txn> Txn::read(Database& db) {
  auto reader = db.take_reader();
  if (!reader) return std::unexpected(SessionError::from_db_txn("не удалось открыть соединение с каталогом"));
  // A plain BEGIN is deferred: the snapshot is fixed by the first read, not here. A reader that
  // fails at this point is closed, not pooled.
  if (!exec(*reader, "BEGIN")) return std::unexpected(SessionError::from_db_txn(reader->error()));
  return Txn(&db, std::move(reader), {}, false);
}

Result<Txn> Txn::write(Database& db) {
  std::unique_lock lock(db.writer_mutex());
  Conn& w = db.writer();
  // True here only when an earlier relaxed write could not restore full syncing. This write must
  // not start below it.
  if (w.relaxed) {
    if (!exec(w, "PRAGMA synchronous=FULL")) return std::unexpected(SessionError::from_db_txn(w.error()));
    w.relaxed = false;
  }
  // IMMEDIATE takes the write lock now, so a conflict shows up here and not at the first put.
  if (!exec(w, "BEGIN IMMEDIATE")) return std::unexpected(SessionError::from_db_txn(w.error()));
  return Txn(&db, nullptr, std::move(lock), false);
}

Result<std::optional<Txn>> Txn::try_write_relaxed(Database& db) {
  // Never waits for another write in this process; an empty optional tells the caller to try later
  // or do without.
  std::unique_lock lock(db.writer_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<Txn>{};
  Conn& w = db.writer();
  // Set outside the transaction: inside one SQLite refuses the switch.
  if (!exec(w, "PRAGMA synchronous=NORMAL")) return std::unexpected(SessionError::internal(w.error()));
  // Set before BEGIN, so if syncing cannot be restored the next Txn::write still knows to do it.
  w.relaxed = true;
  if (!exec(w, "BEGIN IMMEDIATE")) {
    // No Txn exists yet whose finish would do this.
    if (exec(w, "PRAGMA synchronous=FULL")) w.relaxed = false;
    return std::unexpected(SessionError::from_db_txn(w.error()));
  }
  return std::optional<Txn>(Txn(&db, nullptr, std::move(lock), true));
}

Result<void> Txn::open(Table t) {
  // For a read, preparing the lookup is the whole check: it fails if the table is missing. A write
  // runs the create statement, which leaves an existing table as it is.
  auto s = conn_->stmt(write_ ? Conn::Create : Conn::Get, t);
  if (!s) return std::unexpected(SessionError::from_db_table(std::move(s).error()));
  if (write_) {
    ResetOnExit reset{*s};
    if (sqlite3_step(*s) != SQLITE_DONE) return std::unexpected(SessionError::from_db_table(conn_->error()));
  }
  return {};
}

// A missing table is no error. Statements already cached for the table stay in their slots; SQLite
// prepares them again by itself after a schema change.
Result<void> Txn::drop(Table t) {
  auto s = conn_->stmt(Conn::Drop, t);
  if (!s) return std::unexpected(SessionError::from_db_table(std::move(s).error()));
  ResetOnExit reset{*s};
  if (sqlite3_step(*s) != SQLITE_DONE) return std::unexpected(SessionError::from_db_table(conn_->error()));
  return {};
}

Result<std::optional<Bytes>> Txn::get(Table t, ByteSpan key) {
  auto s = conn_->stmt(Conn::Get, t);
  if (!s) return std::unexpected(SessionError::from_db_table(std::move(s).error()));
  ResetOnExit reset{*s};
  // No copy of the key is needed, as the binding is cleared before this call returns.
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  const int rc = sqlite3_step(*s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(SessionError::from_db_storage(conn_->error()));
  // The value is copied out before reset runs and invalidates the row.
  return column_bytes(*s, 0);
}

Result<void> Txn::put(Table t, ByteSpan key, ByteSpan value) {
  auto s = conn_->stmt(Conn::Put, t);
  if (!s) return std::unexpected(SessionError::from_db_table(std::move(s).error()));
  ResetOnExit reset{*s};
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  // An empty value is stored as a zero-length blob; a null would break the column's NOT NULL.
  sqlite3_bind_blob(*s, 2, value.empty() ? kEmpty : value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (sqlite3_step(*s) != SQLITE_DONE) return std::unexpected(SessionError::from_db_storage(conn_->error()));
  return {};
}

Result<bool> Txn::remove(Table t, ByteSpan key) {
  auto s = conn_->stmt(Conn::Del, t);
  if (!s) return std::unexpected(SessionError::from_db_table(std::move(s).error()));
  ResetOnExit reset{*s};
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  if (sqlite3_step(*s) != SQLITE_DONE) return std::unexpected(SessionError::from_db_storage(conn_->error()));
  // The key is unique, so the count is 1 when it was there and 0 when it was not.
  return sqlite3_changes(conn_->db) > 0;
}

// Scans of the same table and form share one cached statement, so on one transaction the first
// must end before the next begins.
Result<Range> Txn::range(Table t, ByteSpan start, std::optional<ByteSpan> end) {
  auto s = conn_->stmt(end ? Conn::ScanTo : Conn::Scan, t);
  if (!s) return std::unexpected(SessionError::from_db_table(std::move(s).error()));
  // The scan goes on after this call returns, so SQLite takes its own copy of the bounds. For the
  // same reason the reset is left to Range.
  bind_key(*s, 1, t, start, SQLITE_TRANSIENT);
  if (end) bind_key(*s, 2, t, *end, SQLITE_TRANSIENT);
  return Range(*conn_, *s);
}

Result<void> Txn::commit() {
  if (!exec(*conn_, "COMMIT")) return std::unexpected(SessionError::from_db_commit(conn_->error()));
  // Reached only on success; after a failed commit the flag stays false and finish rolls back.
  done_ = true;
  return {};
}

}  // namespace store_ffi

#include "catalog/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "store_core/error.h"
#include "store_core/log.h"

namespace store_ffi {

namespace {

constexpr std::string_view kLogTarget = "store_ffi::catalog";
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

std::string statement_text(Conn::Op op, Table t) {
  const std::string_view name = table_name(t);
  switch (op) {
    case Conn::Get: return fmt::format("SELECT v FROM {} WHERE k = ?1", name);
    case Conn::Put:
      return fmt::format("INSERT INTO {}(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", name);
    case Conn::Del: return fmt::format("DELETE FROM {} WHERE k = ?1", name);
    case Conn::Scan: return fmt::format("SELECT k, v FROM {} WHERE k >= ?1 ORDER BY k", name);
    case Conn::ScanTo: return fmt::format("SELECT k, v FROM {} WHERE k >= ?1 AND k < ?2 ORDER BY k", name);
    case Conn::Create:
      // Listing blobs run to megabytes. In a table without row ids every comparison of a search
      // reads a row that spills onto overflow pages whole, so one lookup read several listings;
      // with row ids the search runs over the key's own index and reads only the row it finds.
      return fmt::format("CREATE TABLE IF NOT EXISTS {} (k {} PRIMARY KEY NOT NULL, v BLOB NOT NULL){}", name,
                         t == Table::Meta ? "TEXT" : "BLOB", t == Table::Blobs ? " STRICT" : " WITHOUT ROWID, STRICT");
    case Conn::Drop: return fmt::format("DROP TABLE IF EXISTS {}", name);
    // The key's own index answers it: a listing's overflow pages are not read.
    case Conn::Has: return fmt::format("SELECT 1 FROM {} WHERE k = ?1", name);
    case Conn::kOps: break;
  }
  return {};
}

// A zero-length blob must still be bound from a non-null pointer, or it binds NULL.
const std::uint8_t kEmpty[1] = {0};

int bind_key(sqlite3_stmt* s, int i, Table t, ByteSpan key, sqlite3_destructor_type lifetime) {
  if (t == Table::Meta) {
    return sqlite3_bind_text(s, i, reinterpret_cast<const char*>(key.empty() ? kEmpty : key.data()),
                             static_cast<int>(key.size()), lifetime);
  }
  return sqlite3_bind_blob(s, i, key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()), lifetime);
}

Bytes column_bytes(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  if (!p || n <= 0) return {};
  return Bytes(p, p + n);
}

// Every call into SQLite starts with errno clear, so that after a failure it is the system's
// reason: SQLite keeps it for only some of its I/O failures (sqlite3_system_errno).
bool exec(Conn& c, const char* sql) {
  errno = 0;
  return sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}
int step(sqlite3_stmt* s) {
  errno = 0;
  return sqlite3_step(s);
}

// Resets a statement when the scope ends, so no statement stays active between calls.
struct ResetOnExit {
  sqlite3_stmt* s;
  ~ResetOnExit() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// SQLite's own full-disk result, or an I/O failure the system gave as out of space or quota;
// `sys` is errno right after the failed call.
bool disk_full(sqlite3* db, int sys) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if (code == SQLITE_FULL) return true;
  if (code != SQLITE_IOERR) return false;
  int err = sqlite3_system_errno(db);
  if (err == 0) err = sys;
  return err == ENOSPC || err == EDQUOT;
}

// A missing folder stays Internal as before; only a full disk changes kind.
SessionError io_failure(const store_core::IoError& e) {
  if (e.kind == store_core::IoError::Kind::NotFound) return SessionError::from_db_open(e.display());
  return SessionError::from_io(e);
}

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

Result<std::unique_ptr<Conn>> open_conn(const std::string& target, int flags, const std::string& vfs,
                                         const std::shared_ptr<std::atomic<bool>>& damaged) {
  auto conn = std::make_unique<Conn>();
  conn->damaged = damaged;
  errno = 0;
  const int rc = sqlite3_open_v2(target.c_str(), &conn->db, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    if (conn->db) return std::unexpected(conn->fail(SessionError::from_db_open));
    return std::unexpected(SessionError::from_db_open(sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
  if (!exec(*conn, "PRAGMA cache_size=-8192; PRAGMA synchronous=FULL")) {
    return std::unexpected(conn->fail(SessionError::from_db_open));
  }
  return conn;
}

std::filesystem::path with_suffix(std::filesystem::path p, const char* suffix) {
  p += suffix;
  return p;
}

// A file URI of `path` with the given query; every byte but the unreserved ones and "/" escaped.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::string out = "file:";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  out += '?';
  out += query;
  return out;
}

bool has_content(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Moves a damaged catalogue and its "-wal" and "-shm" aside under a name with the time (UTC),
// then removes every older copy: one is enough to look at, and the catalogue holds names.
Result<void> set_aside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string name = fmt::format("{}{}.db", catalog::kDamagedPrefix, stamp);
  const std::filesystem::path target = folder / name;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto from = with_suffix(path, suffix);
    if (::rename(from.c_str(), with_suffix(target, suffix).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_failure(store_core::IoError::from_errno(errno, from.string())));
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other.starts_with(catalog::kDamagedPrefix) && !other.starts_with(name)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  store_core::log::warn(kLogTarget, "каталог повреждён: отложен, строится новый", {{"copy", target.string()}});
  return {};
}

}  // namespace

Conn::~Conn() {
  for (auto* s : stmts) sqlite3_finalize(s);
  if (db) sqlite3_close(db);
}

std::string Conn::error() const {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if (damaged && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)) damaged->store(true);
  return sqlite3_errmsg(db);
}

SessionError Conn::fail(SessionError (*family)(std::string)) const {
  const int sys = errno;
  std::string text = error();
  if (disk_full(db, sys)) return SessionError::no_space(std::move(text));
  return family(std::move(text));
}

Result<sqlite3_stmt*> Conn::stmt(Op op, Table t) {
  sqlite3_stmt*& slot = stmts[op * kTables + static_cast<std::size_t>(t)];
  if (slot) return slot;
  const std::string sql = statement_text(op, t);
  errno = 0;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &slot, nullptr) !=
      SQLITE_OK) {
    slot = nullptr;
    return std::unexpected(fail(SessionError::from_db_table));
  }
  return slot;
}

std::expected<std::unique_ptr<Database>, OpenFailure> Database::open(const std::filesystem::path& folder,
                                                                      const CatalogSettings& settings,
                                                                      const OpenMode& mode) {
  std::unique_ptr<Database> d(new Database());
  d->path_ = folder / catalog::kFileName;
  d->vfs_ = settings.vfs;
  d->damaged_ = mode.damaged ? mode.damaged : std::make_shared<std::atomic<bool>>(false);

  const std::filesystem::path lock_path = folder / catalog::kLockName;
  // No sharing: nobody else opens the lock file while the catalogue is open.
  auto lock = veltrane::platform::FileLock::try_lock(lock_path, veltrane::platform::LockForm::NoSharing);
  if (!lock) {
    if (lock.error().kind() == veltrane::platform::Error::Kind::Busy) return std::unexpected(OpenFailure{true, SessionError::busy()});
    if (lock.error().code() == EROFS) return open_read_only(std::move(d), folder);
    return std::unexpected(OpenFailure{
        false, io_failure(store_core::IoError::from_errno(static_cast<int>(lock.error().code()), lock_path.string()))});
  }
  d->lock_ = std::move(*lock);

  if (mode.set_aside) {
    // Only under the lock: no connection of anyone has the file open now.
    if (auto moved = set_aside(folder, d->path_); !moved) return std::unexpected(OpenFailure{false, std::move(moved).error()});
    d->damaged_->store(false);
  }

  std::error_code ec;
  const bool fresh = !std::filesystem::exists(d->path_, ec);
  if (fresh) {
    // A stale WAL beside a missing database would be replayed into the new file.
    for (const char* suffix : {"-wal", "-shm"}) {
      const auto side = with_suffix(d->path_, suffix);
      std::filesystem::remove(side, ec);
      if (ec) return std::unexpected(OpenFailure{false, io_failure(store_core::IoError::from_errno(ec.value(), side.string()))});
    }
  }

  d->target_ = d->path_.string();
  d->open_flags_ = kReadWrite;
  auto writer = open_conn(d->target_, d->open_flags_, d->vfs_, d->damaged_);
  if (!writer) return std::unexpected(OpenFailure{false, std::move(writer).error()});
  d->writer_ = std::move(*writer);
  // Owner only, before the log files are made: SQLite gives them the database file's mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = d->path_;
    file += suffix;
    (void)::chmod(file.c_str(), 0600);
  }
  // The page size only takes before the first table and before the switch to WAL.
  if (fresh && !exec(*d->writer_, "PRAGMA page_size=4096")) {
    return std::unexpected(OpenFailure{false, d->writer_->fail(SessionError::from_db_open)});
  }
  if (!exec(*d->writer_, "PRAGMA journal_mode=WAL")) {
    return std::unexpected(OpenFailure{false, d->writer_->fail(SessionError::from_db_open)});
  }
  return d;
}

std::expected<std::unique_ptr<Database>, OpenFailure> Database::open_read_only(std::unique_ptr<Database> d,
                                                                                const std::filesystem::path& folder) {
  d->read_only_ = true;
  // Another mount of the same file system may still write: a writer holds the lock file, and
  // while this reads, none can take it.
  const std::filesystem::path lock_path = folder / catalog::kLockName;
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int rc;
    do rc = ::flock(fd, LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unexpected(OpenFailure{true, SessionError::busy()});
      return std::unexpected(OpenFailure{false, io_failure(store_core::IoError::from_errno(err, lock_path.string()))});
    }
    d->shared_lock_ = fd;
  } else if (errno != ENOENT) {
    return std::unexpected(OpenFailure{false, io_failure(store_core::IoError::from_errno(errno, lock_path.string()))});
  }
  if (!std::filesystem::exists(d->path_)) {
    // Nothing to read, and no file can be made.
    return std::unexpected(OpenFailure{false, d->read_only_error()});
  }
  // Closed cleanly, the log is gone and the file alone holds everything: read as it stands, with
  // no "-shm" to make. A log left behind holds commits; SQLite reads it read-only when its
  // "-shm" is there too.
  const bool logged = has_content(with_suffix(d->path_, "-wal"));
  d->target_ = file_uri(d->path_, logged ? "mode=ro" : "immutable=1");
  d->open_flags_ = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto writer = open_conn(d->target_, d->open_flags_, d->vfs_, d->damaged_);
  if (!writer) return std::unexpected(OpenFailure{false, std::move(writer).error()});
  d->writer_ = std::move(*writer);
  store_core::log::debug(kLogTarget, "каталог открыт только для чтения", {{"path", d->path_.string()}});
  return d;
}

SessionError Database::read_only_error() const {
  return SessionError::from_io(store_core::IoError::from_errno(EROFS, fmt::format("каталог только для чтения: {}", path_.string())));
}

Database::~Database() {
  // Readers first: the writer's close is the last one and checkpoints the WAL away.
  readers_.clear();
  writer_.reset();
  lock_.release();
  if (shared_lock_ >= 0) ::close(shared_lock_);
}

std::unique_ptr<Conn> Database::take_reader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto c = std::move(readers_.back());
      readers_.pop_back();
      return c;
    }
  }
  auto c = open_conn(target_, open_flags_, vfs_, damaged_);
  return c ? std::move(*c) : nullptr;
}

void Database::give_reader(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(readers_mu_);
  if (readers_.size() < kIdleReaders) readers_.push_back(std::move(conn));
}

Range::~Range() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Result<std::optional<std::pair<Bytes, Bytes>>> Range::next() {
  const int rc = step(stmt_);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(conn_->fail(SessionError::from_db_storage));
  return std::pair{column_bytes(stmt_, 0), column_bytes(stmt_, 1)};
}

Txn::Txn(Database* db, std::unique_ptr<Conn> reader, std::unique_lock<std::mutex> writer, bool relaxed)
    : db_(db),
      reader_(std::move(reader)),
      writer_lock_(std::move(writer)),
      conn_(reader_ ? reader_.get() : &db->writer()),
      write_(!reader_),
      relaxed_(relaxed) {}

Txn::Txn(Txn&& o) noexcept
    : db_(o.db_),
      reader_(std::move(o.reader_)),
      writer_lock_(std::move(o.writer_lock_)),
      conn_(o.conn_),
      write_(o.write_),
      relaxed_(o.relaxed_),
      done_(std::exchange(o.done_, true)) {}

Txn::~Txn() { finish(); }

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
  if (!exec(*reader, "BEGIN")) return std::unexpected(reader->fail(SessionError::from_db_txn));
  return Txn(&db, std::move(reader), {}, false);
}

Result<Txn> Txn::write(Database& db, Durability durability) {
  if (db.read_only()) return std::unexpected(db.read_only_error());
  std::unique_lock lock(db.writer_mutex());
  Conn& w = db.writer();
  const bool relax = durability == Durability::Deferred;
  // Set outside the transaction: inside one SQLite refuses the switch.
  if (w.relaxed != relax) {
    if (!exec(w, relax ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"))
      return std::unexpected(w.fail(SessionError::from_db_txn));
    w.relaxed = relax;
  }
  if (!exec(w, "BEGIN IMMEDIATE")) {
    if (relax && exec(w, "PRAGMA synchronous=FULL")) w.relaxed = false;
    return std::unexpected(w.fail(SessionError::from_db_txn));
  }
  return Txn(&db, nullptr, std::move(lock), relax);
}

Result<std::optional<Txn>> Txn::try_write_relaxed(Database& db) {
  if (db.read_only()) return std::unexpected(db.read_only_error());
  std::unique_lock lock(db.writer_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<Txn>{};
  Conn& w = db.writer();
  // Set outside the transaction: inside one SQLite refuses the switch.
  if (!exec(w, "PRAGMA synchronous=NORMAL")) return std::unexpected(w.fail(SessionError::internal));
  w.relaxed = true;
  if (!exec(w, "BEGIN IMMEDIATE")) {
    if (exec(w, "PRAGMA synchronous=FULL")) w.relaxed = false;
    return std::unexpected(w.fail(SessionError::from_db_txn));
  }
  return std::optional<Txn>(Txn(&db, nullptr, std::move(lock), true));
}

Result<void> Txn::open(Table t) {
  auto s = conn_->stmt(write_ ? Conn::Create : Conn::Get, t);
  if (!s) return std::unexpected(std::move(s).error());
  if (write_) {
    ResetOnExit reset{*s};
    if (step(*s) != SQLITE_DONE) return std::unexpected(conn_->fail(SessionError::from_db_table));
  }
  return {};
}

Result<void> Txn::drop(Table t) {
  auto s = conn_->stmt(Conn::Drop, t);
  if (!s) return std::unexpected(std::move(s).error());
  ResetOnExit reset{*s};
  if (step(*s) != SQLITE_DONE) return std::unexpected(conn_->fail(SessionError::from_db_table));
  return {};
}

Result<std::optional<Bytes>> Txn::get(Table t, ByteSpan key) {
  auto s = conn_->stmt(Conn::Get, t);
  if (!s) return std::unexpected(std::move(s).error());
  ResetOnExit reset{*s};
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  const int rc = step(*s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(conn_->fail(SessionError::from_db_storage));
  return column_bytes(*s, 0);
}

Result<bool> Txn::has(Table t, ByteSpan key) {
  auto s = conn_->stmt(Conn::Has, t);
  if (!s) return std::unexpected(std::move(s).error());
  ResetOnExit reset{*s};
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  const int rc = step(*s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return std::unexpected(conn_->fail(SessionError::from_db_storage));
  return true;
}

Result<void> Txn::put(Table t, ByteSpan key, ByteSpan value) {
  auto s = conn_->stmt(Conn::Put, t);
  if (!s) return std::unexpected(std::move(s).error());
  ResetOnExit reset{*s};
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  sqlite3_bind_blob(*s, 2, value.empty() ? kEmpty : value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (step(*s) != SQLITE_DONE) return std::unexpected(conn_->fail(SessionError::from_db_storage));
  return {};
}

Result<bool> Txn::remove(Table t, ByteSpan key) {
  auto s = conn_->stmt(Conn::Del, t);
  if (!s) return std::unexpected(std::move(s).error());
  ResetOnExit reset{*s};
  bind_key(*s, 1, t, key, SQLITE_STATIC);
  if (step(*s) != SQLITE_DONE) return std::unexpected(conn_->fail(SessionError::from_db_storage));
  return sqlite3_changes(conn_->db) > 0;
}

Result<Range> Txn::range(Table t, ByteSpan start, std::optional<ByteSpan> end) {
  auto s = conn_->stmt(end ? Conn::ScanTo : Conn::Scan, t);
  if (!s) return std::unexpected(std::move(s).error());
  bind_key(*s, 1, t, start, SQLITE_TRANSIENT);
  if (end) bind_key(*s, 2, t, *end, SQLITE_TRANSIENT);
  return Range(*conn_, *s);
}

Result<void> Txn::commit() {
  if (!exec(*conn_, "COMMIT")) return std::unexpected(conn_->fail(SessionError::from_db_commit));
  done_ = true;
  return {};
}

}  // namespace store_ffi

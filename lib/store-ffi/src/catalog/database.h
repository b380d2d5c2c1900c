#pragma once

// The catalogue's SQLite layer: the open database (lock, one writer connection, a few readers),
// transactions and the five tables. Table names come only from the Table constants below; every
// key and value is a bound parameter.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_ffi/catalog.h"
#include "veltrane/platform/file_lock.h"

namespace store_ffi {

enum class Table : std::uint8_t { Items, Children, Blobs, Aged, Meta };
inline constexpr std::size_t kTables = 5;

// One connection with its prepared statements, used by one thread at a time.
struct Conn {
  enum Op : std::uint8_t { Get, Put, Del, Scan, ScanTo, Create, Drop, Has, kOps };
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, kOps * kTables> stmts{};
  // Set while a lowered-durability write left the connection below FULL.
  bool relaxed = false;
  // Raised by error() when the file proved to be no database or a damaged one.
  std::shared_ptr<std::atomic<bool>> damaged;

  ~Conn();
  // The prepared statement, or the prepare failure as a table error.
  Result<sqlite3_stmt*> stmt(Op op, Table t);
  // The last failure's text; notes a damaged file.
  std::string error() const;
  // The last failure in the given family; a full disk is NoSpace whatever the family.
  SessionError fail(SessionError (*family)(std::string)) const;
};

// Why opening failed: the file is held elsewhere, or anything else as a session error.
struct OpenFailure {
  bool held_elsewhere = false;
  SessionError error = SessionError::internal({});
};

// How an open treats the file it finds.
struct OpenMode {
  // Shared with every connection; see Conn::damaged.
  std::shared_ptr<std::atomic<bool>> damaged;
  // Move the file (with its "-wal" and "-shm") aside under a name with the time before opening,
  // keeping no older copy, and start a new one.
  bool set_aside = false;
};

class Database {
 public:
  static std::expected<std::unique_ptr<Database>, OpenFailure> open(const std::filesystem::path& folder,
                                                                    const CatalogSettings& settings,
                                                                    const OpenMode& mode = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::unique_ptr<Conn> take_reader();
  void give_reader(std::unique_ptr<Conn> conn);

  std::mutex& writer_mutex() { return writer_mu_; }
  Conn& writer() { return *writer_; }
  // Opened on a read-only file system: no lock file of its own, no log written, every write
  // transaction refused.
  bool read_only() const { return read_only_; }
  // The refusal of a write to a read-only catalogue.
  SessionError read_only_error() const;

 private:
  Database() = default;
  // The read-only form of open: shared with other readers, never with a writer.
  static std::expected<std::unique_ptr<Database>, OpenFailure> open_read_only(std::unique_ptr<Database> d,
                                                                              const std::filesystem::path& folder);

  std::filesystem::path path_;
  // What each connection opens: the path, or for a read-only catalogue its URI.
  std::string target_;
  int open_flags_ = 0;
  bool read_only_ = false;
  std::string vfs_;
  std::shared_ptr<std::atomic<bool>> damaged_;
  veltrane::platform::FileLock lock_;
  // A read-only catalogue's shared lock on the lock file, when there is one; -1 for none.
  int shared_lock_ = -1;
  std::mutex writer_mu_;
  std::unique_ptr<Conn> writer_;
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Conn>> readers_;
};

// A scan over one table in ascending key order, stepped one entry at a time.
class Range {
 public:
  Range(Conn& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Range(Range&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  ~Range();
  Range& operator=(Range&&) = delete;
  // The next key and value, or nothing at the end.
  Result<std::optional<std::pair<Bytes, Bytes>>> next();

 private:
  Conn* conn_;
  sqlite3_stmt* stmt_;
};

// One transaction on one connection. A read transaction has its own reader; a write transaction
// holds the writer's mutex. Dropped without commit, it changes nothing.
class Txn {
 public:
  static Result<Txn> read(Database& db);
  static Result<Txn> write(Database& db, Durability durability = Durability::Synced);
  // The writer if no other write is open now; nothing otherwise. Lowered durability: the commit
  // is not synced and becomes durable with the next synced one.
  static Result<std::optional<Txn>> try_write_relaxed(Database& db);

  Txn(Txn&& o) noexcept;
  Txn& operator=(Txn&&) = delete;
  ~Txn();

  // Read: the table must exist. Write: created when missing.
  Result<void> open(Table t);
  Result<void> drop(Table t);
  Result<std::optional<Bytes>> get(Table t, ByteSpan key);
  // Whether the key is present, without reading its value.
  Result<bool> has(Table t, ByteSpan key);
  Result<void> put(Table t, ByteSpan key, ByteSpan value);
  Result<bool> remove(Table t, ByteSpan key);
  // From `start` (inclusive); below `end` when given.
  Result<Range> range(Table t, ByteSpan start, std::optional<ByteSpan> end = std::nullopt);
  Result<void> commit();

  Conn& conn() { return *conn_; }

 private:
  Txn(Database* db, std::unique_ptr<Conn> reader, std::unique_lock<std::mutex> writer, bool relaxed);
  void finish();

  Database* db_;
  std::unique_ptr<Conn> reader_;
  std::unique_lock<std::mutex> writer_lock_;
  Conn* conn_;
  bool write_;
  bool relaxed_;
  bool done_ = false;
};

}  // namespace store_ffi

/*
 * Keeps a local mirror of the remote tree in database tables: item rows by id, a name index by
 * folder, cached directory blobs, a queue of outdated blobs, and a few single values such as the
 * anchor. An operation takes a shared connection from db(), opens a transaction and the tables it
 * needs, and a write counts only once it commits. Items and children are changed together through
 * link_item and unlink_item, so a name leads to the item that holds it. A folder's children are
 * served only while its listing hash equals the blob in its record; otherwise the caller is told
 * that they are not mirrored. Opening, closing and deleting the database file are coordinated
 * through counters under closing_->mu, because a close may still be running on a pool thread.
 */
#include "store_ffi/catalog.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/database.h"
#include "store_client/net/blocking.h"
#include "store_core/log.h"

namespace store_ffi {

namespace {

constexpr std::string_view kLogTarget = "store_ffi::catalog";
// Bounds the parent walk in path_of, so parent links that form a loop end in no path instead of an
// endless walk.
constexpr std::size_t kMaxDepth = 4096;

constexpr std::string_view kAnchorKey = "anchor";
constexpr std::string_view kFloorKey = "floor";
constexpr std::string_view kUsageKey = "usage";
constexpr std::string_view kAccountKey = "account";

// The span views the caller's characters without copying, so the text must outlive its use as a
// key.
ByteSpan text_key(std::string_view key) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

SessionError decode_failure(store_core::EncodingError e) { return SessionError::internal(e.display()); }

// The key just above every key that begins with `prefix`, if there is one.
std::optional<Bytes> prefix_end(Bytes prefix) {
  // Trailing 0xff bytes cannot be raised, so they are dropped and the byte before them is raised:
  // 01 ff becomes 02. A prefix made only of 0xff has no upper bound, and the scan then runs to the
  // end of the table unless starts_with stops it.
  while (!prefix.empty()) {
    if (prefix.back() != 0xff) {
      ++prefix.back();
      return prefix;
    }
    prefix.pop_back();
  }
  return std::nullopt;
}

bool starts_with(const Bytes& key, const ItemId& folder) {
  return key.size() >= 16 && std::equal(folder.bytes.begin(), folder.bytes.end(), key.begin());
}

// A value that is not exactly 16 bytes gives no id; the callers report that as an error instead of
// skipping the child.
std::optional<ItemId> id_value(const Bytes& v) {
  if (v.size() != 16) return std::nullopt;
  ItemId id;
  std::copy(v.begin(), v.end(), id.bytes.begin());
  return id;
}

// The table routines keep "items" and "children" consistent; they run inside the caller's
// transaction.

Result<std::optional<CatalogItem>> read_item(Txn& t, const ItemId& id) {
  // A missing row is a success without a value, while a row that cannot be decoded is an error, so
  // damage is not mistaken for absence.
  STORE_TRY(auto stored, t.get(Table::Items, id.bytes));
  if (!stored) return std::nullopt;
  auto entry = catalog::decode_entry(*stored);
  if (!entry) return std::unexpected(decode_failure(entry.error()));
  return std::optional<CatalogItem>(std::move(*entry));
}

// Writes the row alone and leaves the name index untouched. Where the parent or name may have
// changed, link_item is the routine to use.
Result<void> write_item(Txn& t, const CatalogItem& item) {
  return t.put(Table::Items, item.record.id.bytes, catalog::encode_entry(item));
}

// Inserts or updates an item along with its name. The old row is read before it is overwritten,
// since it is the only source of the old index key: renaming a to b removes the entry for a,
// writes the row, then adds the entry for b. Needs a write transaction with both tables open.
Result<void> link_item(Txn& t, const ItemRecord& r) {
  STORE_TRY(auto current, read_item(t, r.id));
  if (current) {
    const ItemRecord& old = current->record;
    if (old.parent != r.parent || old.name != r.name) {
      // Only an entry that still names this item: another item may hold the old name by now.
      const Bytes key = catalog::child_key(old.parent, old.name);
      STORE_TRY(auto holder, t.get(Table::Children, key));
      if (holder && *holder == Bytes(r.id.bytes.begin(), r.id.bytes.end())) {
        STORE_TRY_VOID(t.remove(Table::Children, key));
      }
    }
  }
  // The incoming record carries no listing, so the stored one is kept. If the record brings a new
  // blob, the two no longer match and the folder counts as not mirrored.
  STORE_TRY_VOID(write_item(t, CatalogItem{r, current ? current->listing : std::nullopt}));
  return t.put(Table::Children, catalog::child_key(r.parent, r.name), r.id.bytes);
}

// Returns the removed entry so that apply_changes can still see its blob; an unknown id is a
// success without a value. Only this item goes: rows below a removed folder stay. The index entry
// is removed only if it still names this item.
Result<std::optional<CatalogItem>> unlink_item(Txn& t, const ItemId& id) {
  STORE_TRY(auto current, read_item(t, id));
  if (!current) return std::nullopt;
  STORE_TRY_VOID(t.remove(Table::Items, id.bytes));
  const Bytes key = catalog::child_key(current->record.parent, current->record.name);
  STORE_TRY(auto holder, t.get(Table::Children, key));
  if (holder && *holder == Bytes(id.bytes.begin(), id.bytes.end())) STORE_TRY_VOID(t.remove(Table::Children, key));
  return current;
}

// Whether the catalogue holds `folder`'s children as its current listing has them; when it does,
// the children's table is open in `t`.
Result<bool> open_children(Txn& t, const ItemId& folder) {
  STORE_TRY_VOID(t.open(Table::Items));
  STORE_TRY(auto dir, read_item(t, folder));
  // The blob is what the folder should hold, the listing is what its stored children were taken
  // from. A folder never listed, or changed since, fails this test.
  if (!dir || !dir->listing || *dir->listing != dir->record.blob) return false;
  STORE_TRY_VOID(t.open(Table::Children));
  return true;
}

}  // namespace

// Nothing is opened here; the first call that needs the database does that through db().
Catalog::Catalog(std::filesystem::path folder, CatalogSettings settings)
    : folder_(std::move(folder)), path_(folder_ / catalog::kFileName), settings_(std::move(settings)) {}

Catalog::~Catalog() = default;

// Hands out the open connection or opens one. db_mu_ is held throughout, so two callers cannot
// open the file twice. A close takes only closing->mu, so it can finish while this call waits for
// it.
Result<std::shared_ptr<Database>> Catalog::db() {
  std::lock_guard lock(db_mu_);
  if (auto open = db_.lock()) return open;

  // The catalogue only mirrors the server: one that is no database, or a damaged one, is set
  // aside and built afresh rather than failing every call for good. Never for other failures.
  std::optional<veltrane::platform::FileLock> net_lock;
  // The flag is tested first, so the lock is not tried for a catalogue that is not known to be
  // damaged.
  const bool known_damaged = damaged_->load() && holds_net_lock(net_lock);
  auto opened = open_checked(known_damaged);
  // The flag is read again because it can be raised during the failed attempt. This second try
  // happens at most once, and not if the first was already allowed to set the file aside.
  if (!opened && !known_damaged && damaged_->load() && holds_net_lock(net_lock)) opened = open_checked(true);
  // Released only after both attempts, so a lock taken here covers the whole setting aside.
  net_lock.reset();
  if (!opened) return std::unexpected(std::move(opened).error());

  store_client::BlockingPool* pool = settings_.close_pool;
  auto closing = closing_;
  {
    std::lock_guard lock(closing->mu);
    ++closing->open;
  }
  // The deleter runs on whichever thread drops the last reference. It counts the close as running
  // before posting it, so a waiter sees it even while it is still queued. The counters are
  // captured by value, so they remain usable after the Catalog is gone.
  std::shared_ptr<Database> shared(opened->release(), [pool, closing](Database* d) {
    {
      std::lock_guard lock(closing->mu);
      ++closing->running;
    }
    auto close = [d, closing] {
      // Deleted before the mutex is taken: the counters fall only when the connection is really
      // closed, and other threads are not blocked meanwhile.
      delete d;
      std::lock_guard lock(closing->mu);
      --closing->running;
      --closing->open;
      closing->done.notify_all();
    };
    if (pool) {
      pool->post(std::move(close));
    } else {
      close();
    }
  });
  // Does not keep the connection alive: it closes when the last caller lets go, and the next call
  // opens a new one.
  db_ = shared;
  return shared;
}

// Gives up a reference on the pool, so that a close it may trigger does not run on the caller's
// thread. The running count is raised before posting; if this is the last reference, the deleter
// raises it again, from 1 to 2, so it cannot touch zero between the two steps.
void Catalog::release_on(store_client::BlockingPool& pool, std::shared_ptr<Database> held) {
  if (!held) return;
  {
    std::lock_guard lock(closing_->mu);
    ++closing_->running;
  }
  pool.post([held = std::move(held), closing = closing_]() mutable {
    // Must come before the lock: the deleter takes the same mutex and would deadlock.
    held.reset();
    std::lock_guard lock(closing->mu);
    --closing->running;
    closing->done.notify_all();
  });
}

// Waits for connections still in use as well as for closes under way; false means the deadline
// passed first.
bool Catalog::wait_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(closing_->mu);
  return closing_->done.wait_until(lock, deadline, [this] { return closing_->running == 0 && closing_->open == 0; });
}

// Waits only for closes already begun, not for connections somebody still holds. The wait is
// bounded and its outcome is not reported, so callers must still expect the file to be in use.
void Catalog::wait_for_closes() {
  std::unique_lock lock(closing_->mu);
  closing_->done.wait_for(lock, settings_.open_retry_limit, [this] { return closing_->running == 0; });
}

// Whether a damaged file may be set aside: either that was allowed outright, or the net lock is
// held. The lock is tried without waiting and handed to the caller through taken, who decides how
// long to keep it. With no lock path configured the answer is no.
bool Catalog::holds_net_lock(std::optional<veltrane::platform::FileLock>& taken) const {
  if (set_aside_allowed_.load() || taken) return true;
  if (settings_.net_lock.empty()) return false;
  auto lock = veltrane::platform::FileLock::try_lock(settings_.net_lock, veltrane::platform::LockForm::Range);
  if (!lock) return false;
  taken.emplace(std::move(*lock));
  return true;
}

// Opens the database and makes sure its tables exist. Only a file held elsewhere is retried; other
// failures return at once.
Result<std::unique_ptr<Database>> Catalog::open_checked(bool set_aside) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Database> opened;
  for (;;) {
    auto attempt = Database::open(folder_, settings_, OpenMode{damaged_, set_aside});
    if (attempt) {
      opened = std::move(*attempt);
      break;
    }
    if (!attempt.error().held_elsewhere) return std::unexpected(std::move(attempt.error().error));
    // Checked after an attempt, so the file is tried at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() - start >= settings_.open_retry_limit) {
      return std::unexpected(SessionError::busy());
    }
    // Held by a close of our own: tried again as soon as it is over.
    std::unique_lock lock(closing_->mu);
    // A close of this catalogue signals when it ends, so the wait can finish early; a holder
    // elsewhere gives no signal and is polled by sleeping.
    if (closing_->running > 0) {
      closing_->done.wait_for(lock, settings_.open_retry_interval, [this] { return closing_->running == 0; });
      continue;
    }
    // Sleeping with the mutex held would stop closes from starting or finishing.
    lock.unlock();
    std::this_thread::sleep_for(settings_.open_retry_interval);
  }

  // Schema check on every open: "meta" present means the other tables are taken to exist.
  bool has_meta = false;
  {
    STORE_TRY(auto txn, Txn::read(*opened));
    has_meta = txn.open(Table::Meta).has_value();
  }
  // The tables are created in one transaction, so meta cannot appear without the others. The read
  // transaction above has ended before this one begins.
  if (!has_meta) {
    STORE_TRY(auto txn, Txn::write(*opened));
    for (Table t : {Table::Items, Table::Children, Table::Blobs, Table::Aged, Table::Meta}) {
      STORE_TRY_VOID(txn.open(t));
    }
    STORE_TRY_VOID(txn.commit());
  }
  return opened;
}

Result<std::optional<CatalogItem>> Catalog::get_item(const ItemId& id) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::read(*db));
  STORE_TRY_VOID(txn.open(Table::Items));
  return read_item(txn, id);
}

// No value means the folder is not mirrored and must be fetched, which differs from an empty page.
// With names a, b, c and a limit of 2, the first page holds a and b with next set to b; the call
// after b skips b and returns c without a next.
Result<std::optional<ChildPage>> Catalog::children(const ItemId& folder, const std::optional<std::string>& after,
                                                   std::size_t limit) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::read(*db));
  STORE_TRY(const bool mirrored, open_children(txn, folder));
  if (!mirrored) return std::nullopt;
  // The name in after need not exist any more: the scan starts at its place in the order, and only
  // an exact match is skipped.
  const Bytes start = catalog::child_key(folder, after ? std::string_view(*after) : std::string_view());
  const auto end = prefix_end(Bytes(folder.bytes.begin(), folder.bytes.end()));
  std::optional<ByteSpan> end_span;
  if (end) end_span = ByteSpan(*end);
  STORE_TRY(auto range, txn.range(Table::Children, start, end_span));
  ChildPage page;
  for (;;) {
    STORE_TRY(auto entry, range.next());
    if (!entry) break;
    const auto& [key, value] = *entry;
    if (!starts_with(key, folder)) break;
    if (after && key == start) continue;
    // Tested when a further entry turns up, so a page that ends exactly at the last child gets no
    // cursor. A limit of zero has no last record to name and gives an empty page without one.
    if (page.records.size() >= limit) {
      if (limit > 0) page.next = page.records.back().name;
      break;
    }
    const auto child = id_value(value);
    if (!child) return std::unexpected(SessionError::bad_key_length());
    STORE_TRY(auto item, read_item(txn, *child));
    if (item) page.records.push_back(std::move(item->record));
  }
  return std::optional<ChildPage>(std::move(page));
}

// The outer optional is empty when the folder is not mirrored, the inner one when it is mirrored
// but has no such child. Only the second is an answer about the name.
Result<std::optional<std::optional<ItemRecord>>> Catalog::child(const ItemId& folder, std::string_view name) {
  using Found = std::optional<ItemRecord>;
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::read(*db));
  STORE_TRY(const bool mirrored, open_children(txn, folder));
  if (!mirrored) return std::nullopt;
  STORE_TRY(auto value, txn.get(Table::Children, catalog::child_key(folder, name)));
  // Wrapped explicitly, because a plain nullopt here would mean that the folder is not mirrored.
  if (!value) return std::optional<Found>(Found());
  const auto child = id_value(*value);
  if (!child) return std::unexpected(SessionError::bad_key_length());
  STORE_TRY(auto item, read_item(txn, *child));
  if (!item) return std::optional<Found>(Found());
  return std::optional<Found>(Found(std::move(item->record)));
}

// Climbs from the item to the root, gathering names bottom up: c, b, a is reversed to a, b, c. The
// root gives an empty path; a missing ancestor gives no path at all.
Result<std::optional<std::vector<std::string>>> Catalog::path_of(const ItemId& id) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::read(*db));
  STORE_TRY_VOID(txn.open(Table::Items));
  std::vector<std::string> names;
  ItemId current = id;
  for (std::size_t steps = 0;; ++steps) {
    // steps equals the names gathered so far, so the longest path returned has 4095 names.
    if (steps >= kMaxDepth) return std::nullopt;
    if (current.is_root()) {
      std::reverse(names.begin(), names.end());
      return std::optional(std::move(names));
    }
    STORE_TRY(auto item, read_item(txn, current));
    if (!item) return std::nullopt;
    names.push_back(std::move(item->record.name));
    current = item->record.parent;
  }
}

// Replaces a folder's children with a fetched listing in one transaction. Children that are no
// longer listed are found by id, not by name, so a renamed child stays and link_item moves its
// entry.
Result<void> Catalog::put_listing(const ItemId& folder, const Hash& listing, const std::vector<ItemRecord>& records) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::write(*db));
  STORE_TRY_VOID(txn.open(Table::Items));
  STORE_TRY_VOID(txn.open(Table::Children));

  std::unordered_set<std::string> listed;
  listed.reserve(records.size());
  for (const auto& r : records) listed.emplace(r.id.bytes.begin(), r.id.bytes.end());
  // Gathered first and removed after the scan, so the table does not change under the open range.
  std::vector<std::pair<Bytes, ItemId>> gone;
  {
    const Bytes start(folder.bytes.begin(), folder.bytes.end());
    const auto end = prefix_end(start);
    std::optional<ByteSpan> end_span;
    if (end) end_span = ByteSpan(*end);
    STORE_TRY(auto range, txn.range(Table::Children, start, end_span));
    for (;;) {
      STORE_TRY(auto entry, range.next());
      if (!entry || !starts_with(entry->first, folder)) break;
      const auto child = id_value(entry->second);
      if (!child) return std::unexpected(SessionError::bad_key_length());
      if (!listed.contains(std::string(child->bytes.begin(), child->bytes.end()))) {
        gone.emplace_back(std::move(entry->first), *child);
      }
    }
  }
  // Removal must precede linking. If X named a is gone and a new Y is also named a, linking first
  // would point a at Y, and this loop would then delete that entry.
  for (const auto& [key, child] : gone) {
    STORE_TRY_VOID(txn.remove(Table::Children, key));
    STORE_TRY(auto item, read_item(txn, child));
    // An item that moved to another folder keeps its entry.
    if (item && item->record.parent == folder) STORE_TRY_VOID(txn.remove(Table::Items, child.bytes));
  }
  for (const auto& r : records) STORE_TRY_VOID(link_item(txn, r));
  STORE_TRY(auto dir, read_item(txn, folder));
  // Without a row for the folder there is nowhere to note the listing, so the children are stored
  // but not served as mirrored.
  if (dir) {
    dir->listing = listing;
    STORE_TRY_VOID(write_item(txn, *dir));
  }
  return txn.commit();
}

// Leaves the parent's listing as it is, so this alone does not make an unmirrored folder count as
// mirrored.
Result<void> Catalog::put_item(const ItemRecord& record, Durability durability) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::write(*db, durability));
  STORE_TRY_VOID(txn.open(Table::Items));
  STORE_TRY_VOID(txn.open(Table::Children));
  STORE_TRY_VOID(link_item(txn, record));
  return txn.commit();
}

// Removing an unknown id succeeds and changes nothing.
Result<void> Catalog::remove_item(const ItemId& id) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::write(*db));
  STORE_TRY_VOID(txn.open(Table::Items));
  STORE_TRY_VOID(txn.open(Table::Children));
  STORE_TRY_VOID(unlink_item(txn, id));
  return txn.commit();
}

// Applies a batch and its anchor in one transaction, so the stored anchor cannot run ahead of the
// tree. Removals come before records, so an id present in both ends up stored.
Result<void> Catalog::apply_changes(const ChangeBatch& batch, const Anchor& anchor, Durability durability) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::write(*db, durability));
  for (Table t : {Table::Items, Table::Children, Table::Aged, Table::Blobs, Table::Meta}) STORE_TRY_VOID(txn.open(t));
  static constexpr std::uint8_t kNoValue[1] = {0};
  // Aged rows carry everything in their key, the version followed by the blob's hash, and have no
  // value.
  const ByteSpan empty(kNoValue, 0);

  for (const ItemId& id : batch.removed) {
    STORE_TRY(auto removed, unlink_item(txn, id));
    if (removed && removed->record.is_dir) {
      STORE_TRY_VOID(txn.put(Table::Aged, catalog::aged_key(anchor.version, removed->record.blob), empty));
    }
  }
  for (const ItemRecord& r : batch.records) STORE_TRY_VOID(link_item(txn, r));
  for (const ChangedDir& d : batch.dirs) {
    STORE_TRY(auto entry, read_item(txn, d.id));
    if (entry) {
      // The listing advances only if the children were current before the change. With old H1 and
      // new H2, a listing at H1 moves to H2; one at H0 stays there while the blob becomes H2, so
      // the folder is fetched again before it is served. Without an old hash the listing is taken
      // as new.
      if (!d.old || (entry->listing && *entry->listing == *d.old)) entry->listing = d.new_;
      entry->record.blob = d.new_;
      STORE_TRY_VOID(write_item(txn, *entry));
    }
    if (d.old) STORE_TRY_VOID(txn.put(Table::Aged, catalog::aged_key(anchor.version, *d.old), empty));
  }
  STORE_TRY_VOID(txn.put(Table::Meta, text_key(kAnchorKey), catalog::encode_anchor(anchor)));

  // Avoids unsigned wraparound: a version below kRetention gives a floor of 0, and one at
  // kRetention + 5 gives 5.
  const std::uint64_t floor = anchor.version >= catalog::kRetention ? anchor.version - catalog::kRetention : 0;
  std::vector<Bytes> expired;
  {
    static constexpr std::uint8_t kLowest[1] = {0};
    const Bytes end = catalog::aged_key(floor, Hash{});
    STORE_TRY(auto range, txn.range(Table::Aged, ByteSpan(kLowest, 0), ByteSpan(end)));
    for (;;) {
      STORE_TRY(auto entry, range.next());
      if (!entry) break;
      expired.push_back(std::move(entry->first));
    }
  }
  if (!expired.empty()) {
    for (const Bytes& key : expired) {
      STORE_TRY_VOID(txn.remove(Table::Aged, key));
      // Skips the eight version bytes, leaving the hash that keys the blob.
      STORE_TRY_VOID(txn.remove(Table::Blobs, ByteSpan(key).subspan(8)));
    }
    Bytes f(8);
    // Stored lowest byte first: a floor of 258 begins 02 01, followed by six zero bytes.
    for (int i = 0; i < 8; ++i) f[i] = static_cast<std::uint8_t>(floor >> (8 * i));
    STORE_TRY_VOID(txn.put(Table::Meta, text_key(kFloorKey), f));
  }
  return txn.commit();
}

// Starts the mirror over from an anchor. Meta is not dropped, so the account name and the usage
// snapshot survive; the floor is set to the anchor's version, as no aged rows remain.
Result<void> Catalog::reset(const Anchor& anchor) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::write(*db));
  for (Table t : {Table::Items, Table::Children, Table::Blobs, Table::Aged}) STORE_TRY_VOID(txn.drop(t));
  for (Table t : {Table::Items, Table::Children, Table::Blobs, Table::Aged}) STORE_TRY_VOID(txn.open(t));
  // The root gets a blob but no listing, so its children must be fetched before they can be
  // served.
  CatalogItem root;
  root.record.is_dir = true;
  root.record.blob = anchor.dir.value_or(Hash{});
  STORE_TRY_VOID(write_item(txn, root));
  STORE_TRY_VOID(txn.open(Table::Meta));
  STORE_TRY_VOID(txn.put(Table::Meta, text_key(kAnchorKey), catalog::encode_anchor(anchor)));
  Bytes f(8);
  for (int i = 0; i < 8; ++i) f[i] = static_cast<std::uint8_t>(anchor.version >> (8 * i));
  STORE_TRY_VOID(txn.put(Table::Meta, text_key(kFloorKey), f));
  return txn.commit();
}

Result<std::optional<Bytes>> Catalog::meta_get(std::string_view key) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::read(*db));
  STORE_TRY_VOID(txn.open(Table::Meta));
  return txn.get(Table::Meta, text_key(key));
}

// Ties the catalogue to an account and returns the anchor's version only if it already belonged to
// that account. A missing or unreadable anchor gives no value, as does a catalogue just claimed.
Result<std::optional<std::uint64_t>> Catalog::claim(const store_proto::PublicKey& account) {
  STORE_TRY(auto db, this->db());
  bool unnamed = false;
  {
    STORE_TRY(auto txn, Txn::read(*db));
    STORE_TRY_VOID(txn.open(Table::Meta));
    STORE_TRY(auto owner, txn.get(Table::Meta, text_key(kAccountKey)));
    if (owner && std::equal(owner->begin(), owner->end(), account.begin(), account.end())) {
      STORE_TRY(auto stored, txn.get(Table::Meta, text_key(kAnchorKey)));
      if (!stored) return std::nullopt;
      auto anchor = catalog::decode_anchor(*stored);
      if (!anchor) return std::nullopt;
      return anchor->version;
    }
    unnamed = !owner;
  }
  STORE_TRY(auto txn, Txn::write(*db));
  if (unnamed) {
    // Written before catalogues named their account: kept, but its anchor bounds nothing yet.
    STORE_TRY_VOID(txn.open(Table::Meta));
    STORE_TRY_VOID(txn.put(Table::Meta, text_key(kAccountKey), account));
    STORE_TRY_VOID(txn.commit());
    return std::nullopt;
  }
  // Another account's tree and anchor would be taken for this one's (a sign-out that could
  // not delete the file leaves them behind).
  for (Table t : {Table::Items, Table::Children, Table::Blobs, Table::Aged}) STORE_TRY_VOID(txn.drop(t));
  for (Table t : {Table::Items, Table::Children, Table::Blobs, Table::Aged}) STORE_TRY_VOID(txn.open(t));
  STORE_TRY_VOID(txn.open(Table::Meta));
  // Meta stays, so the other account's values are removed by key. Everything up to the new name
  // shares one commit: if it fails, the old tree is still marked with its old owner.
  for (auto key : {kAnchorKey, kFloorKey, kUsageKey}) STORE_TRY_VOID(txn.remove(Table::Meta, text_key(key)));
  STORE_TRY_VOID(txn.put(Table::Meta, text_key(kAccountKey), account));
  STORE_TRY_VOID(txn.commit());
  return std::nullopt;
}

// Lets closes under way finish, takes the lock, then removes the database, its side files and the
// copies set aside. Files already missing are no error, so the call can be repeated.
Result<void> Catalog::delete_file() {
  wait_for_closes();
  // Taking the lock first refuses the removal while the catalogue is open anywhere, as Windows
  // does on its own; Linux would unlink the file under a live connection.
  const std::filesystem::path lock_path = folder_ / catalog::kLockName;
  auto lock = veltrane::platform::FileLock::try_lock(lock_path, veltrane::platform::LockForm::NoSharing);
  if (!lock) {
    // A busy lock means the catalogue is in use, so the error names the database; other failures
    // name the lock file itself.
    const std::string& what = lock.error().kind() == veltrane::platform::Error::Kind::Busy ? path_.string() : lock_path.string();
    return std::unexpected(SessionError::from_io(store_core::IoError::from_errno(static_cast<int>(lock.error().code()), what)));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = path_;
    p += suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(SessionError::from_io(store_core::IoError::from_errno(errno, p.string())));
    }
  }
  // A copy set aside holds the same names.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(catalog::kDamagedPrefix)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(SessionError::from_io(store_core::IoError::from_errno(errno, it->path().string())));
    }
  }
  return {};
}

Result<void> Catalog::put_usage(const UsageSnapshot& usage) {
  STORE_TRY(auto db, this->db());
  STORE_TRY(auto txn, Txn::write(*db));
  STORE_TRY_VOID(txn.open(Table::Meta));
  store_core::Writer w;
  catalog::encode_usage(usage, w);
  STORE_TRY_VOID(txn.put(Table::Meta, text_key(kUsageKey), w.data()));
  return txn.commit();
}

// A snapshot that cannot be decoded reads as none stored, while a database failure is still
// returned.
Result<std::optional<UsageSnapshot>> Catalog::usage() {
  STORE_TRY(auto stored, meta_get(kUsageKey));
  if (!stored) return std::nullopt;
  auto decoded = catalog::decode_usage(*stored);
  if (!decoded) return std::nullopt;
  return std::optional(*decoded);
}

// A failure counts as a miss and is only logged. The inner lambda gives STORE_TRY a Result to
// return into, which this method's own return type is not.
std::optional<Bytes> Catalog::cache_get(const Hash& hash) {
  auto got = [&]() -> Result<std::optional<Bytes>> {
    STORE_TRY(auto db, this->db());
    STORE_TRY(auto txn, Txn::read(*db));
    STORE_TRY_VOID(txn.open(Table::Blobs));
    return txn.get(Table::Blobs, hash.bytes);
  }();
  if (!got) {
    store_core::log::debug(kLogTarget, fmt::format("кэш каталогов: {}", got.error().display()));
    return std::nullopt;
  }
  return std::move(*got);
}

bool Catalog::cache_has(const Hash& hash) {
  auto got = [&]() -> Result<bool> {
    STORE_TRY(auto db, this->db());
    STORE_TRY(auto txn, Txn::read(*db));
    STORE_TRY_VOID(txn.open(Table::Blobs));
    return txn.has(Table::Blobs, hash.bytes);
  }();
  if (!got) {
    store_core::log::debug(kLogTarget, fmt::format("кэш каталогов: {}", got.error().display()));
    return false;
  }
  return *got;
}

// Stores on a best-effort basis, and the caller is not told if the blob was dropped. The bytes are
// not checked against the hash, so the caller must pass a matching pair.
void Catalog::cache_put(const Hash& hash, ByteSpan bytes) {
  auto stored = [&]() -> Result<void> {
    STORE_TRY(auto db, this->db());
    // Never wait for the write slot: this runs on a runtime worker, and a long change
    // application would stall every task behind it. A dropped blob is fetched again.
    STORE_TRY(auto txn, Txn::try_write_relaxed(*db));
    // A taken write slot is turned into an error here only so that it reaches the log line below.
    if (!txn) return std::unexpected(SessionError::internal("запись в каталог уже идёт, блоб не сохранён"));
    STORE_TRY_VOID(txn->open(Table::Blobs));
    STORE_TRY_VOID(txn->put(Table::Blobs, hash.bytes, bytes));
    return txn->commit();
  }();
  if (!stored) store_core::log::debug(kLogTarget, fmt::format("кэш каталогов: {}", stored.error().display()));
}

}  // namespace store_ffi

#include <algorithm>

#include <fmt/format.h>

#include "runtime/call.h"
#include "feed.h"
#include "session_items.h"
#include "store_client/tree/item_tree.h"
#include "store_core/log.h"

namespace store_ffi {

namespace session {

namespace {

namespace items = store_client::items;
using store_client::Client;

// Entries whose record the catalogue holds at the same blob, renamed into place, and the others.
struct Split {
  std::vector<ItemRecord> reused;
  std::vector<store_client::LocatedEntry> load;
};

asio::awaitable<Result<DirPage>> list_trash(StatePtr st, std::shared_ptr<Client> client) {
  auto reading = items::current_root(client);
  auto root = co_await std::move(reading);
  if (!root) co_return std::unexpected(SessionError::from_client(root.error()));
  std::optional<Hash> dir;
  if (*root) dir = (*root)->dir;
  auto walking = items::trash_entries(client, dir);
  auto entries = co_await std::move(walking);
  if (!entries) co_return std::unexpected(SessionError::from_client(entries.error()));
  std::vector<store_client::LocatedEntry> located;
  located.reserve(entries->size());
  for (auto& e : *entries) located.push_back({std::move(e.entry), ItemId::trash()});
  auto loading = items::load_records(client, std::move(located));
  auto records = co_await std::move(loading);
  if (!records) co_return std::unexpected(SessionError::from_client(records.error()));
  // Never marked current: the next listing fetches the trash again.
  auto wrote = co_await catalog_items(st, *records);
  if (!wrote) store_core::log::debug(kTarget, fmt::format("корзина в базе: {}", wrote.error().display()));
  DirPage out;
  out.items.reserve(records->size());
  for (const auto& r : *records) out.items.push_back(session_item(r));
  co_return out;
}

// Fetches the folder's listing and stores it as its current children. The caller holds the
// catalogue-sync lock.
asio::awaitable<Result<void>> refresh(StatePtr st, std::shared_ptr<Client> client, ItemId folder, Hash listing) {
  auto db = co_await keep_open(st);
  if (!db) co_return std::unexpected(db.error());
  // An account without a root has no root listing to fetch.
  std::optional<Hash> dir;
  if (!(folder.is_root() && listing == Hash{})) dir = listing;
  auto cache = std::make_shared<CatalogCache>(st->catalog);
  auto fetching = items::list_folder(client, cache, dir, folder.is_root());
  auto entries = co_await std::move(fetching);
  if (!entries) co_return std::unexpected(SessionError::from_client(entries.error()));

  // One pool job over the open database for every entry's stored record.
  auto split_job = [folder, entries = std::move(*entries)](Catalog& c) -> Result<Split> {
    Split out;
    for (const auto& e : entries) {
      auto known = c.get_item(e.id);
      if (!known) return std::unexpected(known.error());
      if (*known && (*known)->record.blob == e.blob) {
        out.reused.push_back(ItemRecord::renamed(std::move((*known)->record), folder, e.name));
      } else {
        out.load.push_back({e, folder});
      }
    }
    return out;
  };
  auto split = co_await catalog_call(st, std::move(split_job));
  if (!split) co_return std::unexpected(split.error());
  std::vector<ItemRecord> records = std::move(split->reused);
  if (!split->load.empty()) {
    auto loading = items::load_records(client, std::move(split->load));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(SessionError::from_client(loaded.error()));
    records.insert(records.end(), std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));
  }
  co_return co_await catalog_listing(st, folder, listing, std::move(records));
}

}  // namespace

namespace {

// A folder's entries read from the server for a read-only session whose catalogue cannot hold
// them, in name-byte order; their records are loaded only for what is answered.
struct FromServer {
  std::shared_ptr<Client> client;
  std::vector<store_client::ListedEntry> entries;
};

// The folder's listing at the current root, the folder's record taken from `known` when the
// catalogue stands at that root, else found on the server.
asio::awaitable<Result<FromServer>> server_entries(StatePtr st, std::shared_ptr<Client> client, ItemId folder,
                                                   Anchor current, std::optional<ItemRecord> known) {
  std::optional<Hash> dir = current.dir;
  if (known) {
    dir = known->blob;
  } else if (!folder.is_root()) {
    items::Path no_path;
    auto finding = items::lookup(client, folder, std::move(no_path), current.dir);
    auto found = co_await std::move(finding);
    if (!found) {
      if (found.error().kind() == store_client::ClientError::Kind::NotFound)
        co_return std::unexpected(SessionError::not_found(folder.to_string()));
      co_return std::unexpected(SessionError::from_client(found.error()));
    }
    auto stating = items::stat(client, std::move(*found));
    auto record = co_await std::move(stating);
    if (!record) co_return std::unexpected(SessionError::from_client(record.error()));
    known = std::move(*record);
    dir = known->blob;
  }
  if (known && !known->is_dir)
    co_return std::unexpected(SessionError::invalid_argument(fmt::format("не каталог: {}", known->name)));
  // The catalogue's cache serves what it holds and takes nothing here.
  auto cache = std::make_shared<CatalogCache>(st->catalog);
  auto listing = items::list_folder(client, cache, dir, folder.is_root());
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(SessionError::from_client(entries.error()));
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return FromServer{std::move(client), std::move(*entries)};
}

asio::awaitable<Result<std::vector<ItemRecord>>> load_listed(std::shared_ptr<Client> client, ItemId folder,
                                                            std::vector<store_client::ListedEntry> entries) {
  std::vector<store_client::LocatedEntry> located;
  located.reserve(entries.size());
  for (auto& e : entries) located.push_back({std::move(e), folder});
  auto loading = items::load_records(std::move(client), std::move(located));
  auto records = co_await std::move(loading);
  if (!records) co_return std::unexpected(SessionError::from_client(records.error()));
  co_return std::move(*records);
}

// One page as the catalogue pages: names after `after`, the cursor only when more follow.
asio::awaitable<Result<DirPage>> server_page(FromServer listed, ItemId folder, std::optional<std::string> after) {
  auto& all = listed.entries;
  auto from = all.begin();
  if (after) from = std::upper_bound(all.begin(), all.end(), *after, [](const std::string& n, const auto& e) { return n < e.name; });
  const std::size_t left = static_cast<std::size_t>(all.end() - from);
  const std::size_t take = std::min(left, kPageSize);
  std::vector<store_client::ListedEntry> page(std::make_move_iterator(from), std::make_move_iterator(from + take));
  DirPage out;
  if (take < left) out.next = page.back().name;
  auto loading = load_listed(std::move(listed.client), folder, std::move(page));
  auto records = co_await std::move(loading);
  if (!records) co_return std::unexpected(std::move(records).error());
  for (const auto& r : *records) out.items.push_back(session_item(r));
  co_return out;
}

// The catalogue up to the current root, and the folder's children there up to its listing: the
// folder is fetched only when they are not current. Nothing when the catalogue then answers; a
// read-only session whose catalogue cannot answer gets the folder's entries from the server.
asio::awaitable<Result<std::optional<FromServer>>> make_current(StatePtr st, ItemId folder) {
  using Out = std::optional<FromServer>;
  auto up = co_await network_up(st, NetAccess::Read);
  if (!up) co_return std::unexpected(std::move(up).error());
  auto locking = st->sync_lock.lock();
  auto guard = co_await std::move(locking);
  auto held = std::make_shared<AsyncMutex::Guard>(std::move(guard));
  auto synced = co_await sync_catalog(st, *up, held);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  const bool read_only = st->read_only.load();
  if (read_only && st->catalog_stale.load()) {
    auto reading = server_entries(st, *up, folder, *synced, std::nullopt);
    auto listed = co_await std::move(reading);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    co_return Out(std::move(*listed));
  }
  auto known = co_await catalog_item(st, folder);
  if (!known) co_return std::unexpected(std::move(known).error());
  if (!*known) co_return std::unexpected(SessionError::not_found(folder.to_string()));
  const ItemRecord& record = (*known)->record;
  if (!record.is_dir) co_return std::unexpected(SessionError::invalid_argument(fmt::format("не каталог: {}", record.name)));
  if ((*known)->listing == record.blob) co_return Out();
  if (read_only) {
    auto reading = server_entries(st, *up, folder, *synced, record);
    auto listed = co_await std::move(reading);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    co_return Out(std::move(*listed));
  }
  auto refreshing = refresh(st, *up, folder, record.blob);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  co_return Out();
}

asio::awaitable<Result<std::optional<std::optional<ItemRecord>>>> catalog_child(StatePtr st, ItemId folder,
                                                                                std::string name) {
  auto f = [folder, name = std::move(name)](Catalog& c) { return c.child(folder, name); };
  co_return co_await catalog_call(std::move(st), std::move(f));
}

}  // namespace

asio::awaitable<Result<DirPage>> list_dir(StatePtr st, ItemId folder, std::optional<std::string> after) {
  if (folder.is_trash()) {
    auto up = co_await network_up(st, NetAccess::Read);
    if (!up) co_return std::unexpected(std::move(up).error());
    co_return co_await list_trash(std::move(st), std::move(*up));
  }
  // A read-only catalogue found behind the server holds nothing current.
  if (!st->catalog_stale.load()) {
    auto page = co_await catalog_children(st, folder, after);
    if (!page) co_return std::unexpected(std::move(page).error());
    if (*page) co_return std::move(**page);
  }
  auto current = co_await make_current(st, folder);
  if (!current) co_return std::unexpected(std::move(current).error());
  if (*current) co_return co_await server_page(std::move(**current), folder, std::move(after));
  auto page = co_await catalog_children(st, folder, std::move(after));
  if (!page) co_return std::unexpected(std::move(page).error());
  if (!*page) co_return std::unexpected(SessionError::internal("каталог не заполнился"));
  co_return std::move(**page);
}

asio::awaitable<Result<std::optional<SessionItem>>> lookup_child(StatePtr st, ItemId folder, std::string name) {
  using Out = std::optional<SessionItem>;
  // Up to date first: a name another device took since the last sync is found, not missed. The
  // trash is never current in the catalogue, so it ends as a folder the catalogue lacks.
  auto current = co_await make_current(st, folder);
  if (!current) co_return std::unexpected(std::move(current).error());
  if (*current) {
    auto& entries = (*current)->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    if (it == entries.end()) co_return Out();
    std::vector<store_client::ListedEntry> one{std::move(*it)};
    auto loading = load_listed(std::move((*current)->client), folder, std::move(one));
    auto records = co_await std::move(loading);
    if (!records) co_return std::unexpected(std::move(records).error());
    if (records->empty()) co_return Out();
    co_return Out(session_item(records->front()));
  }
  auto found = co_await catalog_child(st, folder, std::move(name));
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) co_return std::unexpected(SessionError::internal("каталог не заполнился"));
  if (!**found) co_return Out();
  co_return Out(session_item(***found));
}

}  // namespace session

Result<DirPage> Session::list_dir(std::string folder, std::optional<std::string> after, CancelPtr cancel) const {
  auto id = session::item_result(folder);
  if (!id) return std::unexpected(std::move(id).error());
  return run_task(std::move(cancel), [id = *id, after = std::move(after)](StatePtr st) {
    return session::list_dir(std::move(st), id, after);
  });
}

Result<std::optional<SessionItem>> Session::lookup_child(std::string folder, std::string name, CancelPtr cancel) const {
  auto id = session::item_result(folder);
  if (!id) return std::unexpected(std::move(id).error());
  return run_task(std::move(cancel), [id = *id, name = std::move(name)](StatePtr st) {
    return session::lookup_child(std::move(st), id, name);
  });
}

}  // namespace store_ffi

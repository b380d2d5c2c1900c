#include <fmt/format.h>

#include "feed.h"
#include "session_items.h"
#include "store_client/tree/item_tree.h"
#include "store_core/log.h"

namespace store_ffi::session {

namespace items = store_client::items;

asio::awaitable<std::shared_ptr<Database>> hold_catalogue(StatePtr st) {
  auto open = co_await keep_open(std::move(st));
  if (!open) co_return nullptr;
  co_return std::move(*open);
}

void release_catalogue(const StatePtr& st, std::shared_ptr<Database> held) {
  st->catalog->release_on(*st->pool, std::move(held));
}

asio::awaitable<Result<ResolvedItem>> resolve_remote(std::shared_ptr<store_client::Client> client, ItemId id);

asio::awaitable<Result<ResolvedItem>> resolve_item(StatePtr st, std::shared_ptr<store_client::Client> client, ItemId id,
                                                   EarlyRoot fetched) {
  auto synced = co_await ensure_synced(st, client, Durability::Synced, std::move(fetched));
  if (!synced) co_return std::unexpected(std::move(synced).error());
  // A read-only catalogue behind the server would give an old record.
  if (st->catalog_stale.load()) co_return co_await resolve_remote(std::move(client), id);
  // The record and its path in one trip to the pool.
  auto read = [id](Catalog& c) -> Result<std::optional<ResolvedItem>> {
    auto known = c.get_item(id);
    if (!known) return std::unexpected(std::move(known).error());
    if (!*known) return std::optional<ResolvedItem>();
    auto path = c.path_of(id);
    if (!path) return std::unexpected(std::move(path).error());
    ResolvedItem out;
    out.record = std::move((*known)->record);
    if (*path) out.path = std::move(**path);
    return std::optional<ResolvedItem>(std::move(out));
  };
  auto local = co_await catalog_call(st, std::move(read));
  if (!local) co_return std::unexpected(std::move(local).error());
  if (*local) co_return std::move(**local);
  co_return co_await resolve_remote(std::move(client), id);
}

// Found remotely: handed back without a path and not stored.
asio::awaitable<Result<ResolvedItem>> resolve_remote(std::shared_ptr<store_client::Client> client, ItemId id) {
  auto root = co_await items::current_root(client);
  if (!root) co_return std::unexpected(SessionError::from_client(root.error()));
  std::optional<Hash> listing;
  if (*root) listing = (*root)->dir;
  items::Path no_path;
  auto found = co_await items::lookup(client, id, std::move(no_path), listing);
  if (!found) co_return std::unexpected(SessionError::from_client(found.error()));
  auto record = co_await items::stat(client, std::move(*found));
  if (!record) co_return std::unexpected(SessionError::from_client(record.error()));
  ResolvedItem out;
  out.record = std::move(*record);
  co_return out;
}

// The server holds the change already: these writes only mirror it, so they are not synced on
// their own. A crash that loses them leaves the catalogue at its older anchor, and the next sync
// brings the change in again. The file stays open from the first write to the last, so that
// closing it (which checkpoints and syncs) happens once.
asio::awaitable<void> commit_local(StatePtr st, std::shared_ptr<store_client::Client> client,
                                   std::vector<ItemRecord> records) {
  auto held = co_await hold_catalogue(st);
  // The new root's round trip goes beside the records' write.
  auto fetched = start_root_fetch(st, client);
  if (!records.empty()) {
    auto wrote = co_await catalog_items(st, std::move(records), Durability::Deferred);
    if (!wrote) store_core::log::debug(kTarget, fmt::format("база после записи: {}", wrote.error().display()));
  }
  auto synced = co_await ensure_synced(st, std::move(client), Durability::Deferred, std::move(fetched));
  if (!synced) store_core::log::debug(kTarget, fmt::format("база после записи: {}", synced.error().display()));
  release_catalogue(st, std::move(held));
}

}  // namespace store_ffi::session

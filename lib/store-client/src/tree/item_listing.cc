// Reading the remote tree: listings opened into entries, the trash's day folders, records of
// listed entries and the current root.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "store_client/state/meta_store.h"
#include "tree/item_steps.h"
#include "net/latch.h"
#include "store_client/state/roots.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/trash.h"
#include "store_core/blake3.h"
#include "store_core/debug.h"

namespace store_client::items {

namespace {

// Upper limit on the record reads that load_entries has running at one time.
constexpr std::size_t kRecordBatch = 16;

// A listing's entries as list_dir gives them, with each one's index in the stored listing.
struct Indexed {
  std::vector<ListedEntry> entries;
  // Runs parallel to entries. If the second of three stored entries is left out, index holds 0 and
  // 2.
  std::vector<std::size_t> index;
};

// The shared filter behind the listing functions. One bad name or id fails the whole listing,
// while entries marked to be skipped are left out quietly.
std::expected<Indexed, ClientError> indexed_entries(const names::ReadListing& listing, bool hide_reserved) {
  Indexed out;
  const store_core::DirView& view = listing.view;
  // Returns before checked is dereferenced; an empty listing has nothing to check.
  if (view.empty()) return out;
  const names::CheckedListing& cs = *listing.checked;
  out.entries.reserve(view.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const auto& c = cs[i];
    if (!c.name_ok) return std::unexpected(*c.error);
    if (c.skip != names::Skip::None) continue;
    // Tested before the id, so a hidden folder with a bad id does not fail the listing.
    if (hide_reserved && (c.name == trash::kFolder || c.name == ".shares")) continue;
    if (!c.id_ok) return std::unexpected(*c.error);
    out.entries.push_back(ListedEntry{c.name, c.id, Hash(*store_core::FixedBytes<32>::from_span(view.value(i))),
                                      view.kind(i) == store_core::EntryKind::Dir});
    out.index.push_back(i);
  }
  return out;
}

Task<Indexed> list_indexed(ClientPtr client, CachePtr cache, std::optional<Hash> dir, bool hide_reserved,
                           BatchRef batch) {
  using Result = std::expected<Indexed, ClientError>;
  // No hash stands for a tree or folder that does not exist yet and lists as empty.
  if (!dir) co_return Indexed{};
  auto listing = co_await read_through(std::move(client), std::move(cache), *dir, std::move(batch));
  if (!listing) co_return Result(std::unexpect, std::move(listing).error());
  co_return indexed_entries(**listing, hide_reserved);
}

}  // namespace

// Looks in three places, cheapest first: listings the client has read already, the caller's cache,
// then the store. A fetched blob is put into the cache, so the next reader with the same cache
// needs no fetch.
Task<std::shared_ptr<const names::ReadListing>> read_through(ClientPtr client, CachePtr cache, Hash dir,
                                                             BatchRef batch) {
  using Result = std::expected<std::shared_ptr<const names::ReadListing>, ClientError>;
  // A listing the client holds read already (one it wrote, or read before) is neither read
  // nor checked again; the cache still gets a copy it lacks.
  if (auto known = client->listings().cached_listing(dir)) {
    // Only the stored bytes: a listing checked from its decoded form holds them encoded anew.
    const auto& bytes = *known->view.blob();
    // contains is asked first, which saves hashing bytes that the cache has already.
    if (!cache->contains(dir) && store_core::blake3::hash(bytes) == dir) cache->put(dir, bytes);
    co_return known;
  }
  std::optional<store_core::Bytes> blob = cache->get(dir);
  if (!blob) {
    auto fetched = co_await client->meta().fetch_meta(dir, batch);
    if (!fetched) co_return Result(std::unexpect, std::move(fetched).error());
    // Has to come before the move below, which empties fetched.
    cache->put(dir, *fetched);
    blob = std::move(*fetched);
  }
  // Cached bytes take the same way through read_listing as fetched ones.
  co_return co_await client->listings().read_listing(dir, std::make_shared<const store_core::Bytes>(std::move(*blob)));
}

std::expected<std::vector<ListedEntry>, ClientError> listed_entries(const names::ReadListing& listing,
                                                                    bool hide_reserved) {
  auto indexed = indexed_entries(listing, hide_reserved);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  return std::move(indexed->entries);
}

// Finds what changed between two listings of a folder without comparing decoded entries. The first
// list has the entries removed or changed, as they were before; the second has those added or
// changed, as they are after. nullopt means that the two cannot be compared this way and the
// caller needs another method.
std::optional<std::pair<std::vector<ListedEntry>, std::vector<ListedEntry>>> differing_entries(
    const names::ReadListing& before, const names::ReadListing& after, bool hide_reserved) {
  // The merge below needs sorted input, and take looks at neither skip marks nor errors, so both
  // listings must have kept all their entries.
  const auto narrowable = [](const names::ReadListing& l) { return l.all_kept && l.sorted; };
  if (!narrowable(before) || !narrowable(after)) return std::nullopt;
  const store_core::DirView& a = before.view;
  const store_core::DirView& b = after.view;
  // Stored bytes are compared only within one epoch. An empty side has no entries, so its epoch
  // does not matter.
  if (!a.empty() && !b.empty() && a.epoch() != b.epoch()) return std::nullopt;
  std::pair<std::vector<ListedEntry>, std::vector<ListedEntry>> out;
  const auto take = [&](const names::ReadListing& l, std::size_t i, std::vector<ListedEntry>& into) {
    const names::CheckedEntry& c = (*l.checked)[i];
    if (hide_reserved && (c.name == trash::kFolder || c.name == ".shares")) return;
    into.push_back(ListedEntry{c.name, c.id, Hash(*store_core::FixedBytes<32>::from_span(l.view.value(i))),
                               l.view.kind(i) == store_core::EntryKind::Dir});
  };
  // Both sorted by sealed name: an entry stored with the same bytes on both sides is the same
  // item at the same place with the same content.
  std::size_t i = 0, j = 0;
  // Merge over both sides. With a, b before and a changed b, c after: a goes to the first list, b
  // to both, c to the second.
  while (i < a.size() || j < b.size()) {
    // The end tests come first, so a name is never read past the end of either side.
    if (j == b.size() || (i < a.size() && store_core::dir_name_less(a.name(i), b.name(j)))) {
      take(before, i++, out.first);
      continue;
    }
    if (i == a.size() || store_core::dir_name_less(b.name(j), a.name(i))) {
      take(after, j++, out.second);
      continue;
    }
    const auto x = a.raw(i), y = b.raw(j);
    // Same name but different bytes: the entry goes into both lists. Equal bytes go into neither.
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) {
      take(before, i, out.first);
      take(after, j, out.second);
    }
    ++i;
    ++j;
  }
  return out;
}

// One shared instance serves all callers that want no caching; the static is initialized once,
// even with several threads.
CachePtr no_dir_cache() {
  static const CachePtr none = std::make_shared<NoDirCache>();
  return none;
}

// The clock from the configuration wins, with the system clock as the fallback. The reference may
// point to an object held through the client, so use it while the client is alive.
const store_proto::Clock& wall_clock(const Client& client) {
  const auto& c = client.config().wall_clock;
  return c ? *c : store_proto::system_clock();
}

Task<std::vector<ListedEntry>> list_dir(ClientPtr client, CachePtr cache, std::optional<Hash> dir, bool hide_reserved,
                                        BatchRef batch) {
  using Result = std::expected<std::vector<ListedEntry>, ClientError>;
  auto listed = co_await list_indexed(std::move(client), std::move(cache), dir, hide_reserved, std::move(batch));
  if (!listed) co_return Result(std::unexpect, std::move(listed).error());
  co_return std::move(listed->entries);
}

namespace {

Task<std::optional<ListedEntry>> trash_entry(ClientPtr client, CachePtr cache, std::optional<Hash> root,
                                             BatchRef batch) {
  using Result = std::expected<std::optional<ListedEntry>, ClientError>;
  // Reserved names must not be hidden here, or the folder being looked for would be filtered out.
  auto entries = co_await list_dir(client, cache, root, false, batch);
  if (!entries) co_return Result(std::unexpect, std::move(entries).error());
  for (auto& e : *entries) {
    // A file that happens to have the trash folder's name does not count.
    if (e.is_dir && e.name == trash::kFolder) co_return std::optional<ListedEntry>(std::move(e));
  }
  co_return std::optional<ListedEntry>();
}

}  // namespace

Task<std::optional<Hash>> find_trash(ClientPtr client, CachePtr cache, std::optional<Hash> root, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  auto e = co_await trash_entry(client, cache, root, batch);
  if (!e) co_return Result(std::unexpect, std::move(e).error());
  // A tree without a trash folder is no error and gives an empty optional.
  if (!*e) co_return std::optional<Hash>();
  co_return std::optional<Hash>((*e)->blob);
}

// The trash is two levels deep: day folders, then the trashed items. Each result pairs the entry
// under its display name with the full stored path, which is what later operations need to find it
// again.
Task<std::vector<TrashedEntry>> list_trash(ClientPtr client, CachePtr cache, std::optional<Hash> root,
                                           BatchRef batch) {
  using Result = std::expected<std::vector<TrashedEntry>, ClientError>;
  auto folder = co_await trash_entry(client, cache, root, batch);
  if (!folder) co_return Result(std::unexpect, std::move(folder).error());
  std::vector<TrashedEntry> out;
  if (!*folder) co_return out;
  auto days = co_await list_dir(client, cache, (*folder)->blob, false, batch);
  if (!days) co_return Result(std::unexpect, std::move(days).error());
  for (auto& day : *days) {
    // Items lie inside day folders, so a plain file at this level is passed over.
    if (!day.is_dir) continue;
    auto listed = co_await list_indexed(client, cache, day.blob, false, batch);
    if (!listed) co_return Result(std::unexpect, std::move(listed).error());
    for (std::size_t i = 0; i < listed->entries.size(); ++i) {
      ListedEntry& e = listed->entries[i];
      std::string stored = std::move(e.name);
      // A view into stored, so it must be copied into e.name before stored is moved into the path.
      const std::string_view shown = trash::strip_prefix(stored);
      // The display name becomes a path component too: "17-0-.." must not give "..".
      if (!names::is_component(shown)) {
        // Reports the position in the stored listing, which differs from i when earlier entries
        // were left out. The rest of the day is still listed.
        names::warn_skipped(day.blob, listed->index[i],
                            fmt::format("недопустимое имя: {}", store_core::debug_quote(shown)));
        continue;
      }
      e.name = std::string(shown);
      out.push_back(TrashedEntry{std::move(e), Path{std::string(trash::kFolder), day.name, std::move(stored)}});
    }
  }
  co_return out;
}

// Reads records in batches and keeps the order of entries: with 40 entries the batches are 16, 16
// and 8. The first failure by position ends the call, and later batches are not started.
Task<std::vector<ItemRecord>> load_entries(ClientPtr client, std::vector<LocatedEntry> entries) {
  using Result = std::expected<std::vector<ItemRecord>, ClientError>;
  using Slot = std::optional<std::expected<ItemRecord, ClientError>>;
  std::vector<ItemRecord> out;
  out.reserve(entries.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t start = 0; start < entries.size(); start += kRecordBatch) {
    const std::size_t end = std::min(entries.size(), start + kRecordBatch);
    // One slot for each read of the batch, written by its own handler. The handlers hold shared
    // ownership of slots and latch, so neither depends on this frame.
    auto slots = std::make_shared<std::vector<Slot>>(end - start);
    auto done = std::make_shared<Latch>(ex, end - start);
    for (std::size_t i = start; i < end; ++i) {
      asio::co_spawn(ex, read_file_meta(client, entries[i]),
                     [slots, done, i, start](std::exception_ptr err, std::expected<ItemRecord, ClientError> r) {
                       (*slots)[i - start] =
                           err ? std::expected<ItemRecord, ClientError>(std::unexpect,
                                                                        ClientError::other("внутренняя ошибка"))
                               : std::move(r);
                       // Counted down after the slot is written, also on an exception; otherwise
                       // the wait below would end too early or never.
                       done->count_down();
                     });
    }
    // Waits for the whole batch even if a read has failed, so no read is left running when the
    // slots are examined.
    co_await done->wait();
    for (auto& s : *slots) {
      // An empty slot would mean that its handler never stored a result; it is reported as an
      // error instead of being dereferenced.
      if (!s) co_return Result(std::unexpect, ClientError::other("внутренняя ошибка"));
      if (!*s) co_return Result(std::unexpect, std::move(*s).error());
      out.push_back(std::move(**s));
    }
  }
  co_return out;
}

Task<std::optional<CurrentRoot>> current_root(ClientPtr client) {
  using Result = std::expected<std::optional<CurrentRoot>, ClientError>;
  auto root = co_await client->roots().get_root(true);
  if (!root) co_return Result(std::unexpect, std::move(root).error());
  // An account without a root yet gives an empty optional, which callers can tell from a failed
  // read.
  if (!*root) co_return std::optional<CurrentRoot>();
  co_return std::optional<CurrentRoot>(CurrentRoot{(*root)->version, (*root)->dir});
}

Task<std::vector<ListedEntry>> list_folder(ClientPtr client, CachePtr cache, std::optional<Hash> dir,
                                           bool hide_reserved) {
  co_return co_await list_dir(std::move(client), std::move(cache), dir, hide_reserved);
}

Task<std::vector<TrashedEntry>> trash_entries(ClientPtr client, std::optional<Hash> root) {
  // Passes the cache that stores nothing, so listings come from the client's own memory or the
  // store.
  const CachePtr none = no_dir_cache();
  co_return co_await list_trash(std::move(client), none, root);
}

Task<std::vector<ItemRecord>> load_records(ClientPtr client, std::vector<LocatedEntry> entries) {
  co_return co_await load_entries(std::move(client), std::move(entries));
}

}  // namespace store_client::items

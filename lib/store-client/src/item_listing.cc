// Reading the remote tree: listings opened into entries, the trash's day folders, records of
// listed entries and the current root.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "latch.h"
#include "store_client/item_tree.h"
#include "store_client/keys.h"
#include "store_client/listing.h"
#include "store_client/names.h"
#include "store_client/trash.h"
#include "store_core/debug.h"

namespace store_client::items {

namespace {

// Limits how many records are read at once: 40 entries go as 16, 16 and 8.
constexpr std::size_t kRecordBatch = 16;

// A listing's entries as list_dir gives them, with each one's index in the stored listing.
struct Indexed {
  std::vector<ListedEntry> entries;
  // Runs parallel to `entries`. If stored entry 1 of 0, 1, 2 is skipped, this holds 0 and 2, so a
  // warning can still name the stored position.
  std::vector<std::size_t> index;
};

// Takes the folder's blob from the cache or the store, decodes it, and keeps the entries the
// checked listing accepts. An entry whose name does not open fails the whole listing.
Task<Indexed> list_indexed(ClientPtr client, CachePtr cache, std::optional<Hash> dir, bool hide_reserved,
                           BatchRef batch) {
  using Result = std::expected<Indexed, ClientError>;
  Indexed out;
  // No hash means no folder yet, which reads as an empty listing and not as an error.
  if (!dir) co_return out;
  std::optional<store_core::Bytes> blob = cache->get(*dir);
  if (!blob) {
    auto fetched = co_await client->fetch_meta(*dir, batch);
    if (!fetched) co_return Result(std::unexpect, std::move(fetched).error());
    // The blob is cached undecoded, so a cache hit goes through the same decoding and checks.
    cache->put(*dir, *fetched);
    blob = std::move(*fetched);
  }
  auto listing = store_core::format::decode_dir(*blob);
  if (!listing) co_return Result(std::unexpect, ClientError(std::move(listing).error()));
  if (listing->entries.empty()) co_return out;
  auto checked = co_await client->checked_listing(*dir, *listing);
  if (!checked) co_return Result(std::unexpect, std::move(checked).error());
  const names::CheckedListing& cs = **checked;
  out.entries.reserve(listing->entries.size());
  // The checked entries have the same order and indexes as the stored ones, so `i` serves both.
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const auto& c = cs[i];
    if (!c.name_ok) co_return Result(std::unexpect, *c.error);
    // Skipped and hidden entries drop out before the id check, so a damaged duplicate does not
    // make the whole folder unreadable.
    if (c.skip != names::Skip::None) continue;
    if (hide_reserved && (c.name == trash::kFolder || c.name == ".shares")) continue;
    if (!c.id_ok) co_return Result(std::unexpect, *c.error);
    const auto& e = listing->entries[i];
    out.entries.push_back(ListedEntry{c.name, c.id, Hash(store_core::FixedBytes<32>(e.value)),
                                      e.kind == store_core::EntryKind::Dir});
    out.index.push_back(i);
  }
  co_return out;
}

}  // namespace

CachePtr no_dir_cache() {
  // Built on first use and shared by later callers; the language makes that initialization
  // thread-safe.
  static const CachePtr none = std::make_shared<NoDirCache>();
  return none;
}

const store_proto::Clock& wall_clock(const Client& client) {
  const auto& c = client.config().wall_clock;
  // A clock from the configuration wins over the system one. The reference may belong to the
  // client's configuration, so it should not be kept longer than the client.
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
  // Reserved names must stay visible here, since the trash folder is one of them.
  auto entries = co_await list_dir(client, cache, root, false, batch);
  if (!entries) co_return Result(std::unexpect, std::move(entries).error());
  for (auto& e : *entries) {
    // A plain file under the trash name does not count as the trash.
    if (e.is_dir && e.name == trash::kFolder) co_return std::optional<ListedEntry>(std::move(e));
  }
  co_return std::optional<ListedEntry>();
}

}  // namespace

// Tells three outcomes apart: an error, an empty optional when there is no trash, and the folder's
// hash.
Task<std::optional<Hash>> find_trash(ClientPtr client, CachePtr cache, std::optional<Hash> root, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  auto e = co_await trash_entry(client, cache, root, batch);
  if (!e) co_return Result(std::unexpect, std::move(e).error());
  if (!*e) co_return std::optional<Hash>();
  co_return std::optional<Hash>((*e)->blob);
}

// Walks two levels, day folders and then the items in them, and gives each item both its display
// name and its stored path.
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
    // Anything lying directly in the trash that is not a folder belongs to no day and is passed
    // over.
    if (!day.is_dir) continue;
    // Uses the indexed form because the warning below needs the position in the stored listing.
    auto listed = co_await list_indexed(client, cache, day.blob, false, batch);
    if (!listed) co_return Result(std::unexpect, std::move(listed).error());
    for (std::size_t i = 0; i < listed->entries.size(); ++i) {
      ListedEntry& e = listed->entries[i];
      // The stored name is kept apart because the item is found by it, while the entry shows the
      // name without its prefix.
      std::string stored = std::move(e.name);
      const std::string_view shown = trash::strip_prefix(stored);
      // The display name becomes a path component too: "17-0-.." must not give "..".
      if (!names::is_component(shown)) {
        names::warn_skipped(day.blob, listed->index[i],
                            fmt::format("недопустимое имя: {}", store_core::debug_quote(shown)));
        continue;
      }
      // Copied before `stored` is moved away, since `shown` may be a view into it. Stored
      // "17-0-a.txt" is shown as "a.txt", and its path ends in "17-0-a.txt".
      e.name = std::string(shown);
      out.push_back(TrashedEntry{std::move(e), Path{std::string(trash::kFolder), day.name, std::move(stored)}});
    }
  }
  co_return out;
}

// Gives records in the order of `entries`, though the reads within a batch may finish in any
// order.
Task<std::vector<ItemRecord>> load_entries(ClientPtr client, std::vector<LocatedEntry> entries) {
  using Result = std::expected<std::vector<ItemRecord>, ClientError>;
  using Slot = std::optional<std::expected<ItemRecord, ClientError>>;
  std::vector<ItemRecord> out;
  out.reserve(entries.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t start = 0; start < entries.size(); start += kRecordBatch) {
    const std::size_t end = std::min(entries.size(), start + kRecordBatch);
    // Shared with the completion handlers, which may run after this coroutine's frame is gone.
    // Each task writes only its own slot.
    auto slots = std::make_shared<std::vector<Slot>>(end - start);
    auto done = std::make_shared<Latch>(ex, end - start);
    for (std::size_t i = start; i < end; ++i) {
      asio::co_spawn(ex, read_file_meta(client, entries[i]),
                     [slots, done, i, start](std::exception_ptr err, std::expected<ItemRecord, ClientError> r) {
                       (*slots)[i - start] =
                           err ? std::expected<ItemRecord, ClientError>(std::unexpect,
                                                                        ClientError::other("внутренняя ошибка"))
                               : std::move(r);
                       // Counts down only after the slot is filled, since the waiter reads the
                       // slots next.
                       done->count_down();
                     });
    }
    // The next batch starts only after this one has been gathered, and an error below ends the
    // work before later batches start.
    co_await done->wait();
    // Slots are read in input order, so of several failures the earliest entry's is returned, not
    // the first to happen.
    for (auto& s : *slots) {
      if (!s) co_return Result(std::unexpect, ClientError::other("внутренняя ошибка"));
      if (!*s) co_return Result(std::unexpect, std::move(*s).error());
      out.push_back(std::move(**s));
    }
  }
  co_return out;
}

Task<std::optional<CurrentRoot>> current_root(ClientPtr client) {
  using Result = std::expected<std::optional<CurrentRoot>, ClientError>;
  auto root = co_await client->get_root(true);
  if (!root) co_return Result(std::unexpect, std::move(root).error());
  // A store without a root gives an empty optional, not an error.
  if (!*root) co_return std::optional<CurrentRoot>();
  co_return std::optional<CurrentRoot>(CurrentRoot{(*root)->version, (*root)->dir});
}

Task<std::vector<ListedEntry>> list_folder(ClientPtr client, CachePtr cache, std::optional<Hash> dir,
                                           bool hide_reserved) {
  co_return co_await list_dir(std::move(client), std::move(cache), dir, hide_reserved);
}

Task<std::vector<TrashedEntry>> trash_entries(ClientPtr client, std::optional<Hash> root) {
  // Uses the cache object that stands for no caching, in place of one from the caller.
  const CachePtr none = no_dir_cache();
  co_return co_await list_trash(std::move(client), none, root);
}

Task<std::vector<ItemRecord>> load_records(ClientPtr client, std::vector<LocatedEntry> entries) {
  co_return co_await load_entries(std::move(client), std::move(entries));
}

}  // namespace store_client::items

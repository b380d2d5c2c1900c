// The ".shares" folder: one entry per share the user made, holding copies of what it shares.

#include <cstddef>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_client/state/epochs.h"
#include "store_client/state/roots.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/path.h"
#include "store_client/share/share.h"
#include "store_core/file.h"
#include "store_client/state/meta_store.h"

namespace store_client::share {

namespace {

using store_core::EntryKind;

// A file entry's byte size, from its record: the packed length or the sum of its segments.
asio::awaitable<std::expected<std::uint64_t, ClientError>> entry_size(std::shared_ptr<Client> client,
                                                                      store_core::Hash record) {
  // Three steps for one number: fetch the record, decode it, and have the epoch keys open its
  // manifest, which knows the size.
  auto blob = co_await client->meta().fetch_meta(record);
  if (!blob) co_return std::unexpected(std::move(blob).error());
  auto decoded = store_core::format::decode_file_record(*blob);
  if (!decoded) co_return std::unexpected(ClientError(std::move(decoded).error()));
  auto manifest = co_await client->epochs().file_key(std::move(*decoded));
  if (!manifest) co_return std::unexpected(std::move(manifest).error());
  co_return manifest->size();
}

// Removes whatever the attempt's root holds at the path; nothing there is NotFound.
asio::awaitable<std::expected<Commits::PathChange, ClientError>> removal(std::string shown,
                                                                        std::optional<OpenedEntry> current) {
  // sync_list reads this NotFound as "already gone" and moves on, so the error kind matters.
  if (!current) co_return std::unexpected(ClientError::not_found(std::move(shown)));
  // An empty PathChange puts nothing in the entry's place, which is what removes it.
  co_return Commits::PathChange{};
}

}  // namespace

// Walks from the root to the folder, reads its listing and decrypts each entry into a row, sorted
// by name. The first entry that cannot be read fails the whole call, so the caller never sees a
// shortened list.
asio::awaitable<std::expected<std::vector<ShareFolderEntry>, ClientError>> list_folder(std::shared_ptr<Client> client) {
  using Result = std::expected<std::vector<ShareFolderEntry>, ClientError>;
  const std::string folder = fmt::format("/{}", kFolder);
  auto names = path::check_no_parent(folder);
  if (!names) co_return Result(std::unexpect, std::move(names).error());
  auto root = co_await client->roots().get_root(true);
  if (!root) co_return Result(std::unexpect, std::move(root).error());
  // A user without a root gets the same NotFound as one without the folder; sync_list treats both
  // as nothing to do.
  if (!*root) co_return Result(std::unexpect, ClientError::not_found(folder));
  auto found = co_await client->listings().open_entry((*root)->dir, std::move(*names));
  if (!found) co_return Result(std::unexpect, std::move(found).error());
  if (!*found) co_return Result(std::unexpect, ClientError::not_found(folder));
  if ((*found)->kind != EntryKind::Dir) co_return Result(std::unexpect, ClientError::not_a_directory(folder));
  auto listing = co_await client->meta().read_meta(store_core::Hash((*found)->value));
  if (!listing) co_return Result(std::unexpect, std::move(listing).error());
  std::vector<ShareFolderEntry> rows;
  // Returns before the epoch keys are asked for, so an empty folder lists even when they cannot be
  // had.
  if (listing->entries.empty()) co_return rows;
  // One set of keys, for the listing's epoch, opens the ids, names and extra records of all its
  // entries.
  auto keys = co_await client->epochs().epoch_keys(listing->epoch);
  if (!keys) co_return Result(std::unexpect, std::move(keys).error());
  rows.reserve(listing->entries.size());
  for (const store_core::DirEntry& e : listing->entries) {
    ShareFolderEntry row;
    row.kind = static_cast<std::uint8_t>(e.kind);
    row.value = e.value;
    // A directory's value is not a file record, so its size keeps the default. Each other entry
    // costs at least one fetch, done one after another.
    if (e.kind != EntryKind::Dir) {
      auto size = co_await entry_size(client, store_core::Hash(e.value));
      if (!size) co_return Result(std::unexpect, std::move(size).error());
      row.size = *size;
    }
    auto id = keys::open_dir_id(*keys, e.extra);
    if (!id) co_return Result(std::unexpect, std::move(id).error());
    row.id = *id;
    auto name = names::check_entry(*keys, e);
    if (!name) co_return Result(std::unexpect, std::move(name).error());
    row.name = std::move(*name);
    // An entry without a payload is valid, and its row keeps a default `extra`.
    if (!e.payload.empty()) {
      auto extra = Listings::open_entry_record(*keys, e);
      if (!extra) co_return Result(std::unexpect, std::move(extra).error());
      row.extra = std::move(*extra);
    }
    rows.push_back(std::move(row));
  }
  // std::string compares its chars as unsigned: byte order, a proper prefix first.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return rows;
}

// Removes the folder entries whose share is no longer live and returns how many it removed.
// Entries are matched by name, which must equal the hex form of a live share's id; an entry with
// another name is removed too.
asio::awaitable<std::expected<std::uint64_t, ClientError>> sync_list(std::shared_ptr<Client> client) {
  using Result = std::expected<std::uint64_t, ClientError>;
  auto rows = co_await list_folder(client);
  if (!rows) {
    if (rows.error().kind() == ClientError::Kind::NotFound) co_return 0;
    co_return Result(std::unexpect, std::move(rows).error());
  }
  if (rows->empty()) co_return 0;
  // One moment is used for all shares. It is taken before the list is fetched, so a share that
  // expires during the fetch still counts as live in this run.
  const std::uint64_t now = items::wall_clock(*client).now_ms();
  // An error here must end the call before the loop: a share absent from `live` means removal, so
  // working from a partial list would delete entries of live shares.
  auto shares = co_await list_shares(client, 0);
  if (!shares) co_return Result(std::unexpect, std::move(shares).error());
  std::unordered_set<std::string> live;
  for (const auto& s : *shares)
    if (is_live(s, now)) live.insert(store_core::to_hex(s.id));

  std::uint64_t removed = 0;
  // Each removal is a commit of its own. If a later one fails, the earlier ones stand though their
  // count is not returned, and the next run takes up what is left.
  for (const auto& row : *rows) {
    if (live.contains(row.name)) continue;
    std::vector<std::string> names{std::string(kFolder), row.name};
    const std::string shown = fmt::format("/{}/{}", kFolder, row.name);
    // The lambda is not a coroutine itself: it hands its own copy of `shown` to removal, whose
    // frame then holds it, so the running coroutine does not depend on the lambda's captures.
    Commits::PathChangeFn change = [shown](std::optional<OpenedEntry> current, BatchRef) {
      return removal(shown, std::move(current));
    };
    auto committed = co_await client->commits().commit_path(std::move(names), std::move(change));
    // Only removals committed here are counted. With three dead entries, one of them already
    // removed by another device, the result is 2.
    if (committed) {
      ++removed;
      continue;
    }
    // Another device removed it meanwhile.
    if (committed.error().kind() == ClientError::Kind::NotFound) continue;
    co_return Result(std::unexpect, std::move(committed).error());
  }
  co_return removed;
}

}  // namespace store_client::share

// Finding an item by its id, with its path as a hint, and reading its record.

#include "store_client/state/meta_store.h"
#include "tree/item_steps.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/trash.h"

namespace store_client::items {

namespace {

// Pending folder of the search. `path` counts from the root, `id` becomes the parent of whatever
// is found inside, and `dir` is the hash of the folder's listing, absent when the store has no
// root yet.
struct WorkItem {
  Path path;
  ItemId id;
  std::optional<Hash> dir;
};

// Tries the path hint and believes it only if the entry there still carries the wanted id. An
// empty result means the hint is stale and lookup goes on to the full search; errors end the
// lookup.
Task<std::optional<FoundItem>> fast_path(ClientPtr client, ItemId id, Path known, std::optional<Hash> root,
                                         BatchRef batch) {
  using Result = std::expected<std::optional<FoundItem>, ClientError>;
  auto entry = co_await client->listings().open_entry(root, known, batch);
  if (!entry) {
    // A path that now runs through a file is a stale hint, not a failure: {"a", "b"} after "a" was
    // replaced by a file.
    if (entry.error().kind() == ClientError::Kind::NotADirectory) co_return std::optional<FoundItem>();
    co_return Result(std::unexpect, std::move(entry).error());
  }
  if (!*entry || (*entry)->id != id) co_return std::optional<FoundItem>();
  // An opened entry does not tell its parent, so the path is walked again without its last name:
  // for {"a", "b", "c"} the parent is the id of {"a", "b"}. A path of one name has the root as
  // parent.
  ItemId parent = ItemId::root();
  if (known.size() > 1) {
    Path up(known.begin(), known.end() - 1);
    auto p = co_await client->listings().open_entry(root, std::move(up), batch);
    if (!p) co_return Result(std::unexpect, std::move(p).error());
    if (!*p) co_return std::optional<FoundItem>();
    parent = (*p)->id;
  }
  co_return std::optional<FoundItem>(FoundItem{std::move(known), std::move(**entry), parent});
}

// Depth first over `stack`; the root's listing hides the reserved folders.
Task<std::optional<FoundItem>> search(ClientPtr client, ItemId id, std::vector<WorkItem> stack,
                                      std::optional<Hash> root, bool hide_at_root, BatchRef batch) {
  using Result = std::expected<std::optional<FoundItem>, ClientError>;
  const CachePtr none = no_dir_cache();
  while (!stack.empty()) {
    WorkItem w = std::move(stack.back());
    stack.pop_back();
    // Only the root's work item has an empty path, so the reserved folders are left out at the top
    // level and nowhere deeper.
    auto entries = co_await list_dir(client, none, w.dir, hide_at_root && w.path.empty(), batch);
    if (!entries) co_return Result(std::unexpect, std::move(entries).error());
    for (auto& e : *entries) {
      Path p = w.path;
      p.push_back(e.name);
      if (e.id == id) {
        // The listing gives the name and id, but the result needs the opened entry, so it is
        // opened by its path under the same root. Finding nothing there contradicts the listing
        // and is reported as an error, not as a failed search.
        auto found = co_await client->listings().open_entry(root, p, batch);
        if (!found) co_return Result(std::unexpect, std::move(found).error());
        if (!*found) co_return Result(std::unexpect, ClientError::not_found(joined(p)));
        co_return std::optional<FoundItem>(FoundItem{std::move(p), std::move(**found), w.id});
      }
      if (e.is_dir) stack.push_back(WorkItem{std::move(p), e.id, e.blob});
    }
  }
  co_return std::optional<FoundItem>();
}

}  // namespace

// Looks in the cheapest place first: the root itself, the hint, the live tree, the top of the
// trash, then inside trashed folders. An id found nowhere ends in a not_found error, so a success
// holds an item.
Task<FoundItem> lookup(ClientPtr client, ItemId id, Path known_path, std::optional<Hash> root, BatchRef batch) {
  using Result = std::expected<FoundItem, ClientError>;
  // No listing has an entry for the root, so one is made up here, with the root as its own parent.
  if (id.is_root()) {
    OpenedEntry e;
    e.id = ItemId::root();
    if (root) e.value = root->bytes;
    e.kind = store_core::EntryKind::Dir;
    co_return FoundItem{{}, std::move(e), ItemId::root()};
  }
  // A hint into the trash is not used, because fast_path would report the enclosing folder's id as
  // parent, while the trash branch below reports ItemId::trash(), which stat needs to strip the
  // stored prefix.
  if (!known_path.empty() && known_path.front() != ".shares" && known_path.front() != trash::kFolder) {
    auto fast = co_await fast_path(client, id, known_path, root, batch);
    if (!fast) co_return Result(std::unexpect, std::move(fast).error());
    if (*fast) co_return std::move(**fast);
  }
  std::vector<WorkItem> live{WorkItem{{}, ItemId::root(), root}};
  auto found = co_await search(client, id, std::move(live), root, true, batch);
  if (!found) co_return Result(std::unexpect, std::move(found).error());
  if (*found) co_return std::move(**found);

  const CachePtr none = no_dir_cache();
  auto trashed = co_await list_trash(client, none, root, batch);
  if (!trashed) co_return Result(std::unexpect, std::move(trashed).error());
  std::vector<WorkItem> inside;
  for (auto& t : *trashed) {
    if (t.entry.id == id) {
      auto e = co_await client->listings().open_entry(root, t.path, batch);
      if (!e) co_return Result(std::unexpect, std::move(e).error());
      if (!*e) co_return Result(std::unexpect, ClientError::not_found(joined(t.path)));
      co_return FoundItem{std::move(t.path), std::move(**e), ItemId::trash()};
    }
    // The path may be moved out because the match above has already returned. Items deeper in this
    // folder get its id as parent, not ItemId::trash().
    if (t.entry.is_dir) inside.push_back(WorkItem{std::move(t.path), t.entry.id, t.entry.blob});
  }
  auto deeper = co_await search(client, id, std::move(inside), root, false, batch);
  if (!deeper) co_return Result(std::unexpect, std::move(deeper).error());
  if (*deeper) co_return std::move(**deeper);
  co_return Result(std::unexpect, ClientError::not_found(id.to_string()));
}

// Rebuilds a listed entry from the opened one. The 32-byte value serves as the blob hash, and each
// kind other than File counts as a folder.
Task<ItemRecord> stat(ClientPtr client, FoundItem found, BatchRef batch) {
  std::string name = found.path.empty() ? std::string() : found.path.back();
  if (found.parent.is_trash()) name = std::string(trash::strip_prefix(name));
  LocatedEntry e{ListedEntry{std::move(name), found.entry.id, Hash(store_core::FixedBytes<32>(found.entry.value)),
                             found.entry.kind != store_core::EntryKind::File},
                 found.parent};
  co_return co_await read_file_meta(std::move(client), std::move(e), std::move(batch));
}

// A folder's record comes from the entry alone. A file needs two more steps: its record is fetched
// and decoded, then file_key turns the record into the manifest that gives size and mtime.
Task<ItemRecord> read_file_meta(ClientPtr client, LocatedEntry located, BatchRef batch) {
  using Result = std::expected<ItemRecord, ClientError>;
  ListedEntry& e = located.entry;
  if (e.is_dir) co_return ItemRecord::new_dir(e.id, located.parent, std::move(e.name), e.blob);
  store_core::FileRecord record;
  {
    auto blob = co_await client->meta().fetch_meta(e.blob, batch);
    if (!blob) co_return Result(std::unexpect, std::move(blob).error());
    auto decoded = store_core::format::decode_file_record(*blob);
    if (!decoded) co_return Result(std::unexpect, ClientError(std::move(decoded).error()));
    record = std::move(*decoded);
  }
  auto manifest = co_await client->epochs().file_key(record);
  if (!manifest) co_return Result(std::unexpect, std::move(manifest).error());
  co_return ItemRecord::new_file(e.id, located.parent, std::move(e.name), e.blob, record, *manifest);
}

// Reads the current root once and resolves the id against that one state. An empty `known_path`
// goes straight to the search.
Task<ItemRecord> open_file(ClientPtr client, Path known_path, ItemId id) {
  using Result = std::expected<ItemRecord, ClientError>;
  auto root = co_await current_root(client);
  if (!root) co_return Result(std::unexpect, std::move(root).error());
  const std::optional<Hash> dir = *root ? std::optional<Hash>((*root)->dir) : std::nullopt;
  auto found = co_await lookup(client, id, std::move(known_path), dir);
  if (!found) co_return Result(std::unexpect, std::move(found).error());
  co_return co_await stat(std::move(client), std::move(*found));
}

}  // namespace store_client::items

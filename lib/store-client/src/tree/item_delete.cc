// Deleting items: into the trash's day folder of the deletion time, or out of the tree for good.

#include "store_client/state/meta_store.h"
#include "tree/item_steps.h"

#include "store_client/tree/commits.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/trash.h"

namespace store_client::items {

using store_core::EntryKind;

namespace {

// The stored name for `name` trashed at `time_ms` that no entry of the day folder holds yet:
// items of one name trashed in one millisecond would otherwise meet at one path, and the
// later would replace the earlier.
Task<Path> free_trash_path(ClientPtr client, std::optional<Hash> root, std::uint64_t time_ms, std::string name,
                           BatchRef batch) {
  using Result = std::expected<Path, ClientError>;
  // The last component is a placeholder that the loop overwrites on each try.
  Path target{std::string(trash::kFolder), format_day(time_ms), std::string()};
  // n goes up by one while the path is taken, so a second a.txt trashed in the same millisecond is
  // stored with n = 1.
  for (std::uint64_t n = 0;; ++n) {
    target.back() = trash::stored_name(time_ms, n, name);
    auto taken = co_await client->listings().open_entry(root, target, batch);
    if (!taken) co_return Result(std::unexpect, std::move(taken).error());
    if (!*taken) co_return target;
  }
}

// paths and edits are paired by index and must be equally long. PathEdit holds a pointer into
// edits, so that vector must neither grow nor go away before edit_tree is done; as a by-value
// coroutine parameter it lives that long.
Task<Hash> apply(ClientPtr client, std::optional<Hash> root, std::vector<Path> paths, std::vector<TreeEdit> edits,
                 EpochKeys keys, BatchRef batch) {
  std::vector<PathEdit> list;
  for (std::size_t i = 0; i < edits.size(); ++i) list.push_back(PathEdit{paths[i], &edits[i]});
  co_return co_await client->commits().edit_tree(root, std::move(list), 0, std::move(keys), std::move(batch));
}

// Kind, value, extra and id are carried over unchanged, so a moved entry stays the same item with
// the same content.
TreeEdit move_of(const OpenedEntry& e) { return tree_edit::Put{e.kind, e.value, e.extra, e.id}; }

}  // namespace

// Puts the entry under a free trash path and removes the old path in one edit_tree call, so the
// resulting tree has both changes or the caller gets an error. The returned record has the trash
// as its parent and the plain name, not the stored one with its prefix.
Task<Moved> trash_move(ClientPtr client, FoundItem found, ItemRecord present, EpochKeys keys,
                       std::optional<Hash> root, BatchRef batch) {
  using Result = std::expected<Moved, ClientError>;
  const std::uint64_t now = wall_clock(*client).now_ms();
  auto target = co_await free_trash_path(client, root, now, present.name, batch);
  if (!target) co_return Result(std::unexpect, std::move(target).error());
  std::vector<Path> paths{std::move(*target), found.path};
  std::vector<TreeEdit> edits{move_of(found.entry), tree_edit::Remove{}};
  auto dir = co_await apply(client, root, std::move(paths), std::move(edits), std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  // Copied first, because the call below moves present away while it also needs the name.
  const std::string name = present.name;
  co_return Moved{*dir, ItemRecord::renamed(std::move(present), ItemId::trash(), name)};
}

Task<Moved> trash_rename(ClientPtr client, FoundItem found, ItemRecord present, std::string new_name, EpochKeys keys,
                         std::optional<Hash> root, BatchRef batch) {
  using Result = std::expected<Moved, ClientError>;
  auto ok = names::check_name(new_name, false);
  if (!ok) co_return Result(std::unexpect, std::move(ok).error());
  const std::string& stored = found.path.back();
  const std::string_view tail = trash::strip_prefix(stored);
  // Keeps the leading part of the stored name: 17-0-a.txt has the 5-character tail a.txt, so its
  // first 10 - 5 = 5 characters, 17-0-, go in front of the new name. The item stays in its day
  // folder.
  const std::string prefix = stored.substr(0, stored.size() - tail.size());
  Path target = found.path;
  target.back() = prefix + new_name;
  auto taken = co_await client->listings().open_entry(root, target, batch);
  if (!taken) co_return Result(std::unexpect, std::move(taken).error());
  // An unchanged name would meet the item itself here and count as taken, so callers must pass a
  // different one.
  if (*taken) co_return Result(std::unexpect, ClientError::name_taken(new_name));
  std::vector<Path> paths{found.path, std::move(target)};
  std::vector<TreeEdit> edits{tree_edit::Remove{}, move_of(found.entry)};
  auto dir = co_await apply(client, root, std::move(paths), std::move(edits), std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  co_return Moved{*dir, ItemRecord::renamed(std::move(present), ItemId::trash(), std::move(new_name))};
}

namespace {

struct DeleteState {
  DeleteRequest request;
  // Set once before the commit loop starts, so a rerun of the step aims at the same day folder and
  // time.
  std::uint64_t time_ms = 0;
  bool removed = false;
};

Task<std::optional<Hash>> delete_step(ClientPtr client, std::shared_ptr<DeleteState> st, std::optional<Hash> root,
                                      EpochKeys keys, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  // An earlier run may have set this against a root that was since replaced.
  st->removed = false;
  const DeleteRequest& rq = st->request;
  auto found = co_await lookup(client, rq.id, rq.known_path, root, batch);
  if (!found) co_return Result(std::unexpect, std::move(found).error());
  if (found->path.empty()) co_return Result(std::unexpect, ClientError::empty_path());
  // A change of either version since the caller looked stops the delete. The test is part of the
  // step, so a rerun repeats it against the newer root.
  if (rq.expected) {
    auto present = co_await stat(client, *found, batch);
    if (!present) co_return Result(std::unexpect, std::move(present).error());
    if (present->content_version != rq.expected->content || present->metadata_version != rq.expected->metadata) {
      co_return Result(std::unexpect, ClientError::version_conflict());
    }
  }
  std::vector<Path> paths;
  std::vector<TreeEdit> edits;
  // An item already in the trash is removed for good whatever to_trash says, and a folder there
  // needs no recursive flag.
  if (found->path.front() == trash::kFolder) {
    paths.push_back(found->path);
    edits.push_back(tree_edit::Remove{});
    st->removed = true;
  } else {
    if (found->entry.kind == EntryKind::Dir && !rq.recursive) {
      // A folder entry's value is the hash of its listing, so one read tells whether the folder is
      // empty.
      auto listing = co_await client->meta().read_meta(Hash(store_core::FixedBytes<32>(found->entry.value)), batch);
      if (!listing) co_return Result(std::unexpect, std::move(listing).error());
      if (!listing->entries.empty()) co_return Result(std::unexpect, ClientError::dir_not_empty(joined(found->path)));
    }
    if (rq.to_trash) {
      auto target = co_await free_trash_path(client, root, st->time_ms, found->path.back(), batch);
      if (!target) co_return Result(std::unexpect, std::move(target).error());
      paths.push_back(std::move(*target));
      edits.push_back(move_of(found->entry));
    }
    // Needed in both cases: after the Put above it completes a move, alone it is a removal for
    // good.
    paths.push_back(found->path);
    edits.push_back(tree_edit::Remove{});
    st->removed = !rq.to_trash;
  }
  auto dir = co_await apply(client, root, std::move(paths), std::move(edits), std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  co_return std::optional<Hash>(*dir);
}

}  // namespace

Task<bool> delete_item(ClientPtr client, DeleteRequest request) {
  using Result = std::expected<bool, ClientError>;
  // The root has no entry of its own in a parent listing that could be removed.
  if (request.id.is_root()) co_return Result(std::unexpect, ClientError::empty_path());
  auto st = std::make_shared<DeleteState>();
  st->request = std::move(request);
  st->time_ms = wall_clock(*client).now_ms();
  // The step shares st with this coroutine: the step writes removed, and commit_root and the
  // return below read it.
  Commits::ChangeStep step = [client, st](std::optional<Hash> root, EpochKeys keys, BatchRef batch) {
    return delete_step(client, st, root, std::move(keys), std::move(batch));
  };
  // Read when the root is signed: a removal for good releases space.
  auto version = co_await client->commits().commit_root(std::move(step), &st->removed);
  if (!version) co_return Result(std::unexpect, std::move(version).error());
  co_return st->removed;
}

}  // namespace store_client::items

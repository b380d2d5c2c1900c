// Creating and changing items: each operation is one change step of the root commit loop, run
// again from the start against a newer root when the compare-and-swap loses.

#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "tree/item_steps.h"

#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/conflict.h"
#include "store_client/tree/content_match.h"
#include "store_client/account/keys.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/path.h"
#include "store_client/tree/trash.h"

namespace store_client::items {

using store_core::EntryKind;

namespace {

// Base name for orphan_copy when the request carries no known path to take one from.
const std::string kNoName = "без имени";

}  // namespace

// Seals an upload into a file record and stores it. The hash of the previous record, if there is
// one, goes into the new record as its aux value, which links a file to its history; new files and
// conflict copies pass nullopt.
Task<ItemRecord> make_file_entry(ClientPtr client, EpochKeys keys, ItemId id, ItemId parent, std::string name,
                                 int128 mtime_ns, Upload upload, std::optional<Hash> previous, BatchRef batch) {
  std::optional<store_core::AuxValue> aux;
  if (previous) aux = previous->bytes;
  store_core::FileRecord record =
      store_core::FileRecord::create(std::move(upload.content), keys.epoch, keys.meta, name, mtime_ns, aux, upload.packed);
  co_return co_await store_record(std::move(client), std::move(keys), id, parent, std::move(name), std::move(record),
                                  std::move(batch));
}

Task<ItemRecord> store_record(ClientPtr client, EpochKeys keys, ItemId id, ItemId parent, std::string name,
                              store_core::FileRecord record, BatchRef batch) {
  using Result = std::expected<ItemRecord, ClientError>;
  auto bytes = co_await client->nodes().encode_meta(record);
  if (!bytes) co_return Result(std::unexpect, std::move(bytes).error());
  auto blob = co_await client->meta().put_meta(std::move(*bytes), batch);
  if (!blob) co_return Result(std::unexpect, std::move(blob).error());
  auto manifest = store_core::file::open_manifest(keys.meta, record);
  if (!manifest) co_return Result(std::unexpect, ClientError(std::move(manifest).error()));
  co_return ItemRecord::new_file(id, parent, std::move(name), *blob, record, *manifest);
}

// Gives a file a new name and time without touching its content: the old manifest is opened,
// edited and sealed again, while the stripes are carried over as they are. The item keeps its id,
// but its record gets a new blob.
Task<ItemRecord> rewrite_file(ClientPtr client, EpochKeys keys, ItemRecord present, ItemId parent, std::string name,
                              int128 mtime_ns, BatchRef batch) {
  using Result = std::expected<ItemRecord, ClientError>;
  store_core::FileRecord old;
  {
    auto blob = co_await client->meta().fetch_meta(present.blob, batch);
    if (!blob) co_return Result(std::unexpect, std::move(blob).error());
    auto decoded = store_core::format::decode_file_record(*blob);
    if (!decoded) co_return Result(std::unexpect, ClientError(std::move(decoded).error()));
    old = std::move(*decoded);
  }
  // The old manifest is opened through epochs(), not with keys.meta, and is sealed below under the
  // epoch and key in keys.
  auto manifest = co_await client->epochs().file_key(old);
  if (!manifest) co_return Result(std::unexpect, std::move(manifest).error());
  std::map<Hash, store_core::FileRecord> none;
  // Yields the hash that the new record will name as its predecessor. The map passed in is empty,
  // as this path has no records at hand to offer.
  auto previous = co_await client->commits().trim_history(present.blob, &none, batch);
  if (!previous) co_return Result(std::unexpect, std::move(previous).error());
  manifest->name = name;
  manifest->mtime = mtime_ns;
  std::optional<store_core::AuxValue> aux;
  if (*previous) aux = (*previous)->bytes;
  store_core::FileRecord record = store_core::file::seal_manifest(keys.meta, keys.epoch, *manifest, old.stripes, aux);
  // Sealing is done, so the plain segment keys are wiped before the next suspension.
  for (auto& k : manifest->keys) store_core::secure_zero(k);
  co_return co_await store_record(std::move(client), std::move(keys), present.id, parent, std::move(name),
                                  std::move(record), std::move(batch));
}

// Stores content as a new file beside others instead of replacing anything. It belongs to a change
// step and returns the new tree hash together with the record, so the caller can hand the hash to
// the commit loop. folder_path and folder must name the same folder: the first places the entry,
// the second becomes the record's parent.
Task<SavedCopy> save_copy(ClientPtr client, EpochKeys keys, std::optional<Hash> root, Path folder_path,
                          ItemId folder, std::string name, std::string device, Upload upload, int128 mtime_ns,
                          BatchRef batch) {
  using Result = std::expected<SavedCopy, ClientError>;
  const store_proto::Clock& clock = wall_clock(*client);
  Path target = folder_path;
  // Placeholder for the file name, which the loop fills in on each try.
  target.emplace_back();
  // Counts up from 1 until the name made from name, device, n and clock is free in this root.
  for (std::uint32_t n = 1;; ++n) {
    target.back() = sync::conflict_name(name, device, n, clock);
    auto taken = co_await client->listings().open_entry(root, target, batch);
    if (!taken) co_return Result(std::unexpect, std::move(taken).error());
    if (!*taken) break;
  }
  // The copy is an item of its own, so it must not share the id of the file it conflicts with. A
  // rerun of the step draws another id.
  const ItemId id = keys::random_id();
  // keys is copied here, since edit_path below still needs it.
  auto record = co_await make_file_entry(client, keys, id, folder, target.back(), mtime_ns, std::move(upload),
                                         std::nullopt, batch);
  if (!record) co_return Result(std::unexpect, std::move(record).error());
  TreeEdit put = tree_edit::Put{EntryKind::File, record->blob.bytes, std::nullopt, id};
  auto dir = co_await client->commits().edit_path(root, std::move(target), 0, std::move(put), std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  co_return SavedCopy{*dir, std::move(*record)};
}

// ---- create ----

namespace {

// Outlives a single run of create_step. The inputs must stay intact for a rerun; record is the
// output and is valid once the commit has succeeded.
struct CreateState {
  ItemId parent;
  Path parent_path;
  ItemId id;
  std::string name;
  int128 mtime_ns = 0;
  std::optional<Upload> upload;
  std::optional<ItemRecord> record;
};

Task<std::optional<Hash>> create_step(ClientPtr client, std::shared_ptr<CreateState> st, std::optional<Hash> root,
                                      EpochKeys keys, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  // Drops the record of an earlier run, so a failed rerun leaves none behind.
  st->record.reset();
  auto parent = co_await lookup(client, st->parent, st->parent_path, root, batch);
  if (!parent) co_return Result(std::unexpect, std::move(parent).error());
  if (parent->entry.kind != EntryKind::Dir) co_return Result(std::unexpect, ClientError::not_a_directory(joined(parent->path)));
  // The second argument is true when the parent is the root, where the new name becomes a
  // top-level one.
  auto ok = names::check_name(st->name, parent->path.empty());
  if (!ok) co_return Result(std::unexpect, std::move(ok).error());
  Path target = parent->path;
  target.push_back(st->name);
  // Checked against the root of this run, so a name that another writer took in the meantime is
  // found when the step is rerun.
  auto taken = co_await client->listings().open_entry(root, target, batch);
  if (!taken) co_return Result(std::unexpect, std::move(taken).error());
  if (*taken) co_return Result(std::unexpect, ClientError::name_taken(st->name));

  ItemRecord record;
  if (st->upload) {
    // The upload is copied, not moved: a rerun against a newer root needs it again.
    auto made = co_await make_file_entry(client, keys, st->id, st->parent, st->name, st->mtime_ns, *st->upload,
                                         std::nullopt, batch);
    if (!made) co_return Result(std::unexpect, std::move(made).error());
    record = std::move(*made);
  } else {
    // A new folder starts as an empty listing that carries the current epoch, stored as a blob
    // like any other listing.
    store_core::Dir empty;
    empty.epoch = keys.epoch;
    store_core::Bytes encoded = store_core::format::encode_dir(empty);
    auto blob = co_await client->meta().put_meta(std::move(encoded), batch);
    if (!blob) co_return Result(std::unexpect, std::move(blob).error());
    record = ItemRecord::new_dir(st->id, st->parent, st->name, *blob);
  }
  TreeEdit put = tree_edit::Put{record.is_dir ? EntryKind::Dir : EntryKind::File, record.blob.bytes, std::nullopt, st->id};
  auto dir = co_await client->commits().edit_path(root, std::move(target), 0, std::move(put), std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  // Set after the tree edit has succeeded, since create takes a present record as the sign of a
  // complete step.
  st->record = std::move(record);
  co_return std::optional<Hash>(*dir);
}

}  // namespace

Task<ItemRecord> create(ClientPtr client, ItemId parent, Path parent_path, ItemId id, std::string name,
                        int128 mtime_ns, std::optional<Upload> upload) {
  using Result = std::expected<ItemRecord, ClientError>;
  auto st = std::make_shared<CreateState>(
      CreateState{parent, std::move(parent_path), id, std::move(name), mtime_ns, std::move(upload), std::nullopt});
  Commits::ChangeStep step = [client, st](std::optional<Hash> root, EpochKeys keys, BatchRef batch) {
    return create_step(client, st, root, std::move(keys), std::move(batch));
  };
  // Creating takes up space and never frees it, so the flag behind the pointer stays false. It
  // lives in this coroutine's frame for as long as commit_root runs.
  const bool release = false;
  auto version = co_await client->commits().commit_root(std::move(step), &release);
  if (!version) co_return Result(std::unexpect, std::move(version).error());
  // Guards the dereference below in case the commit reports success without a finished step.
  if (!st->record) co_return Result(std::unexpect, ClientError::other("внутренняя ошибка"));
  co_return std::move(*st->record);
}

// ---- change ----

namespace {

// Shared by the reruns of change_step: request is read and never moved from, result is rebuilt by
// each run.
struct ChangeState {
  ChangeRequest request;
  ChangeResult result;
};

// An empty path gives an empty path instead of stepping before begin; docs/a.txt gives docs.
Path parent_of(const Path& p) { return Path(p.begin(), p.end() - (p.empty() ? 0 : 1)); }

// An edit sent again after its first commit (its sender stopped before it took in the answer)
// holds what the item holds already; it must not come back as a conflict copy of identical bytes.
// Only the file's record is read, never its content.
Task<bool> holds_already(ClientPtr client, const ItemRecord& present, const Upload& upload, BatchRef batch) {
  using Result = std::expected<bool, ClientError>;
  // Needs no fetch, so it comes before the comparison of segment keys.
  if (same_version(upload, present)) co_return true;
  std::uint64_t size = 0;
  for (std::uint32_t l : upload.content.lengths) size += l;
  // The segment comparison below cannot help a folder, a packed upload or a different size, so
  // these end here without a fetch.
  if (present.is_dir || upload.packed || size != present.size) co_return false;
  auto blob = co_await client->meta().fetch_meta(present.blob, batch);
  if (!blob) co_return Result(std::unexpect, std::move(blob).error());
  auto record = store_core::format::decode_file_record(*blob);
  if (!record) co_return Result(std::unexpect, ClientError(std::move(record).error()));
  auto manifest = co_await client->epochs().file_key(std::move(*record));
  if (!manifest) co_return Result(std::unexpect, std::move(manifest).error());
  const bool same = same_segments(upload, *manifest);
  // Wiped before returning, and only after same has been computed from them.
  for (auto& k : manifest->keys) store_core::secure_zero(k);
  co_return same;
}

// Compares whole components, so abc does not start with ab. A path counts as its own prefix, which
// also refuses a move of a folder into itself.
bool starts_with(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// True for a reserved folder itself and for all that lies below it, as only the first component is
// looked at.
bool reserved_top(const Path& p) { return !p.empty() && (p.front() == trash::kFolder || p.front() == ".shares"); }

// Content whose item is gone: saved beside where the caller last saw it, in the deepest folder
// of that path that still exists, never inside the trash or the shares folder.
Task<std::optional<Hash>> orphan_copy(ClientPtr client, std::shared_ptr<ChangeState> st, std::optional<Hash> root,
                                      EpochKeys keys, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  const ChangeRequest& rq = st->request;
  std::string name = kNoName;
  if (!rq.known_path.empty()) {
    name = rq.known_path.back();
    // A path in the trash ends in a stored name, so 17-0-a.txt is cut back to a.txt before the
    // copy is named after it.
    if (rq.known_path.front() == trash::kFolder) name = std::string(trash::strip_prefix(name));
  }
  Path folder = parent_of(rq.known_path);
  ItemId folder_id = ItemId::root();
  // Walks up one component at a time. For a known path a/b/c.txt it tries a/b, then a; if neither
  // is a folder, the path ends up empty and folder_id is still the root. Reserved folders are
  // passed over, so content last seen in the trash lands in the root.
  while (!folder.empty()) {
    if (!reserved_top(folder)) {
      auto e = co_await client->listings().open_entry(root, folder, batch);
      if (e && *e && (*e)->kind == EntryKind::Dir) {
        folder_id = (*e)->id;
        break;
      }
    }
    folder.pop_back();
  }
  // No time from the request means 0, as this function has no item record to take one from.
  const int128 mtime = rq.new_mtime_ns.value_or(0);
  auto saved = co_await save_copy(client, std::move(keys), root, std::move(folder), folder_id, std::move(name),
                                  rq.device, *rq.content, mtime, std::move(batch));
  if (!saved) co_return Result(std::unexpect, std::move(saved).error());
  st->result.copy = std::move(saved->record);
  co_return std::optional<Hash>(saved->dir);
}

// Decides in a fixed order: missing item, content for a trashed item, content conflict, stale
// metadata, changes in or into the trash, and last the ordinary edit. Each early case returns, so
// the later code can rely on the earlier tests having failed. An empty hash as the result means
// that the step made no tree edit.
Task<std::optional<Hash>> change_step(ClientPtr client, std::shared_ptr<ChangeState> st, std::optional<Hash> root,
                                      EpochKeys keys, BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  // Clears what an earlier run left, such as a conflict copy that belongs to a root that was not
  // committed.
  st->result = ChangeResult{};
  const ChangeRequest& rq = st->request;
  auto found = co_await lookup(client, rq.id, rq.known_path, root, batch);
  if (!found) {
    // Content is worth saving even when its item is gone. Other errors, and requests without
    // content, go back to the caller.
    if (found.error().kind() == ClientError::Kind::NotFound && rq.content) {
      co_return co_await orphan_copy(client, st, root, std::move(keys), std::move(batch));
    }
    co_return Result(std::unexpect, std::move(found).error());
  }
  const bool is_dir = found->entry.kind == EntryKind::Dir;
  if (is_dir && rq.content) co_return Result(std::unexpect, ClientError::is_a_directory(joined(found->path)));
  auto present = co_await stat(client, *found, batch);
  if (!present) co_return Result(std::unexpect, std::move(present).error());
  const ItemRecord& r = *present;
  const bool in_trash = r.parent.is_trash();
  const bool meta_changed = rq.expected.metadata != r.metadata_version;

  // New content for an item in the trash is kept as a copy where the caller saw it.
  if (in_trash && rq.content) {
    // The trashed item itself stays as it is and is reported next to the copy that orphan_copy
    // fills in.
    st->result.item = r;
    co_return co_await orphan_copy(client, st, root, std::move(keys), std::move(batch));
  }
  // The stored content is not the one the caller built on, so the new content must not replace it:
  // it is either identical already or becomes a copy in the same folder.
  if (rq.content && rq.expected.content != r.content_version) {
    auto same = co_await holds_already(client, r, *rq.content, batch);
    if (!same) co_return Result(std::unexpect, std::move(same).error());
    if (*same) {
      st->result.item = r;
      // The stored item already holds these bytes, so nothing is written.
      co_return std::optional<Hash>();
    }
    const int128 mtime = rq.new_mtime_ns.value_or(r.mtime_ns);
    Path folder = parent_of(found->path);
    auto saved = co_await save_copy(client, std::move(keys), root, std::move(folder), r.parent, r.name,
                                    rq.device, *rq.content, mtime, std::move(batch));
    if (!saved) co_return Result(std::unexpect, std::move(saved).error());
    st->result.item = *present;
    st->result.copy = std::move(saved->record);
    co_return std::optional<Hash>(saved->dir);
  }
  // A request without content has nothing to rescue in a copy, so stale metadata is an error. The
  // content version counts here only if the caller asked for it with same_content.
  if (!rq.content && (meta_changed || (rq.same_content && rq.expected.content != r.content_version)))
    co_return Result(std::unexpect, ClientError::version_conflict());

  const bool to_trash = rq.new_parent && rq.new_parent->id.is_trash();
  if (!meta_changed && to_trash && !in_trash) {
    auto moved = co_await trash_move(client, *found, r, std::move(keys), root, std::move(batch));
    if (!moved) co_return Result(std::unexpect, std::move(moved).error());
    st->result.item = std::move(moved->item);
    co_return std::optional<Hash>(moved->dir);
  }
  // No content can be present here, since that case returned above. What is left for an item that
  // stays in the trash is a new name; moving it out falls through to the ordinary move below.
  if (in_trash && (!rq.new_parent || to_trash)) {
    if (rq.new_name && *rq.new_name != r.name) {
      auto renamed = co_await trash_rename(client, *found, r, *rq.new_name, std::move(keys), root, std::move(batch));
      // The new stored name keeps its prefix, while result.item shows the plain name.
      if (!renamed) co_return Result(std::unexpect, std::move(renamed).error());
      st->result.item = std::move(renamed->item);
      co_return std::optional<Hash>(renamed->dir);
    }
    st->result.item = r;
    co_return std::optional<Hash>();
  }

  std::string name = r.name;
  Path folder_path = parent_of(found->path);
  ItemId folder = r.parent;
  // With changed metadata only a request with content gets this far. Its content is still applied,
  // but the name, parent and time on the server win over the requested ones.
  if (!meta_changed) {
    if (rq.new_name) name = *rq.new_name;
    if (rq.new_parent && rq.new_parent->id != r.parent) {
      auto target = co_await lookup(client, rq.new_parent->id, rq.new_parent->path, root, batch);
      if (!target) co_return Result(std::unexpect, std::move(target).error());
      if (target->entry.kind != EntryKind::Dir) {
        co_return Result(std::unexpect, ClientError::not_a_directory(joined(target->path)));
      }
      // Moving a to a/b would put a folder below itself: the target a/b starts with a, so it is
      // refused.
      if (starts_with(target->path, found->path)) {
        co_return Result(std::unexpect, ClientError::invalid_move(joined(found->path)));
      }
      folder_path = std::move(target->path);
      folder = rq.new_parent->id;
    }
  }
  auto ok = names::check_name(name, folder_path.empty());
  if (!ok) co_return Result(std::unexpect, std::move(ok).error());
  Path new_path = folder_path;
  new_path.push_back(name);
  const bool moved = new_path != found->path;
  // Looked up only for a real move, because an unmoved item would find its own entry and count as
  // taken.
  if (moved) {
    auto taken = co_await client->listings().open_entry(root, new_path, batch);
    if (!taken) co_return Result(std::unexpect, std::move(taken).error());
    if (*taken) co_return Result(std::unexpect, ClientError::name_taken(name));
  }
  // Folders keep their time whatever was asked. That also sends them to the renamed branch below,
  // so rewrite_file is called for files alone.
  const int128 mtime = (meta_changed || r.is_dir) ? r.mtime_ns : rq.new_mtime_ns.value_or(r.mtime_ns);

  ItemRecord next;
  if (rq.content) {
    std::map<Hash, store_core::FileRecord> none;
    // The replaced record becomes the predecessor of the new one, which keeps the old content
    // reachable as history.
    auto previous = co_await client->commits().trim_history(r.blob, &none, batch);
    if (!previous) co_return Result(std::unexpect, std::move(previous).error());
    // keys and the content are copied: edit_tree still needs the first, and a rerun of the step
    // needs the second.
    auto made = co_await make_file_entry(client, keys, rq.id, folder, name, mtime, *rq.content, *previous, batch);
    if (!made) co_return Result(std::unexpect, std::move(made).error());
    next = std::move(*made);
  } else if (mtime == r.mtime_ns) {
    // Neither content nor time changes, so no new file record is written; at most the entry's
    // place in the tree does.
    next = ItemRecord::renamed(r, folder, name);
  } else {
    auto made = co_await rewrite_file(client, keys, r, folder, name, mtime, batch);
    if (!made) co_return Result(std::unexpect, std::move(made).error());
    next = std::move(*made);
  }

  const EntryKind kind = found->entry.kind;
  std::vector<TreeEdit> edits;
  std::vector<Path> paths;
  // A move is a Remove at the old path and a Put at the new one, applied together. The Put passes
  // extra and id itself, so they go along to the new path; the replacement in place below leaves
  // both unset.
  if (moved) {
    edits.push_back(tree_edit::Remove{});
    paths.push_back(found->path);
    edits.push_back(tree_edit::Put{kind, next.blob.bytes, found->entry.extra, rq.id});
    // Pushed in step with edits, as the loop below pairs the two vectors by index.
    paths.push_back(new_path);
  } else if (next.blob != r.blob) {
    edits.push_back(tree_edit::Put{kind, next.blob.bytes, std::nullopt, std::nullopt});
    paths.push_back(new_path);
  }
  st->result.item = std::move(next);
  // Same path and same blob: the request asked for what is already there, and no tree edit is
  // made.
  if (edits.empty()) co_return std::optional<Hash>();
  std::vector<PathEdit> list;
  // The pointers are taken after the last push_back, since growth of edits would leave them
  // dangling.
  for (std::size_t i = 0; i < edits.size(); ++i) list.push_back(PathEdit{paths[i], &edits[i]});
  auto dir = co_await client->commits().edit_tree(root, std::move(list), 0, std::move(keys), std::move(batch));
  if (!dir) co_return Result(std::unexpect, std::move(dir).error());
  co_return std::optional<Hash>(*dir);
}

}  // namespace

Task<ChangeResult> change(ClientPtr client, ChangeRequest request) {
  using Result = std::expected<ChangeResult, ClientError>;
  // The root has no name, parent or entry that a change could apply to.
  if (request.id.is_root()) co_return Result(std::unexpect, ClientError::empty_path());
  auto st = std::make_shared<ChangeState>(ChangeState{std::move(request), {}});
  Commits::ChangeStep step = [client, st](std::optional<Hash> root, EpochKeys keys, BatchRef batch) {
    return change_step(client, st, root, std::move(keys), std::move(batch));
  };
  // A change is never treated as releasing space, unlike a removal for good.
  const bool release = false;
  auto version = co_await client->commits().commit_root(std::move(step), &release);
  if (!version) co_return Result(std::unexpect, std::move(version).error());
  co_return std::move(st->result);
}

}  // namespace store_client::items

#pragma once

// The user's remote tree as items: listing folders and the trash, finding an item by its id,
// the changes between two versions of the tree for the local catalogue, and creating,
// changing, moving and deleting items. Every change runs as one step of the root commit loop
// and builds everything from the root that attempt is given.

#include <cstddef>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_client/account/keys.h"
#include "store_client/tree/dir_cache.h"
#include "store_client/error.h"
#include "store_client/tree/items.h"
#include "store_client/tree/tree.h"
#include "store_core/file.h"

namespace store_proto {
class Clock;
}  // namespace store_proto

namespace store_client {
class Client;
}  // namespace store_client

namespace store_client::items {

using ClientPtr = std::shared_ptr<Client>;
using CachePtr = std::shared_ptr<DirCache>;
template <class T>
using Task = asio::awaitable<std::expected<T, ClientError>>;
using Path = std::vector<std::string>;

// A shared cache that keeps nothing, for the reads that must not go through the catalogue.
CachePtr no_dir_cache();
// The client's wall clock: its configuration's, else the system's.
const store_proto::Clock& wall_clock(const Client& client);

// ---- listings ----

// The user's current root: its version and the hash of the root listing.
struct CurrentRoot {
  std::uint64_t version = 0;
  Hash dir;
};

// The directory's entries in stored order (none: an empty directory). `hide_reserved` leaves
// out ".trash" and ".shares"; set it exactly when listing the root. A name that could not be
// one path component ends the listing with Rejected.
Task<std::vector<ListedEntry>> list_dir(ClientPtr client, CachePtr cache, std::optional<Hash> dir, bool hide_reserved,
                                        BatchRef batch = {});
// The listing hash of the root's ".trash" folder, or none.
Task<std::optional<Hash>> find_trash(ClientPtr client, CachePtr cache, std::optional<Hash> root, BatchRef batch = {});
// Everything directly inside the trash's day folders, under display names.
Task<std::vector<TrashedEntry>> list_trash(ClientPtr client, CachePtr cache, std::optional<Hash> root,
                                           BatchRef batch = {});
// One record per entry, in input order; file records are read 16 at a time.
Task<std::vector<ItemRecord>> load_entries(ClientPtr client, std::vector<LocatedEntry> entries);
// The current root read fresh; none when the user has none yet.
Task<std::optional<CurrentRoot>> current_root(ClientPtr client);

// The forms the session reads through.
Task<std::vector<ListedEntry>> list_folder(ClientPtr client, CachePtr cache, std::optional<Hash> dir,
                                           bool hide_reserved);
// The trash, never through the catalogue's cache.
Task<std::vector<TrashedEntry>> trash_entries(ClientPtr client, std::optional<Hash> root);
Task<std::vector<ItemRecord>> load_records(ClientPtr client, std::vector<LocatedEntry> entries);

// What changed from the tree under `old_root` to the tree under `new_root`. Only folders whose
// listing hash changed are listed; an old listing that every asked holder lacks counts as
// empty. One that could not be fetched otherwise fails the run with MetaUnavailable, miss
// EarlierTree: the caller lists the tree anew rather than lose removals.
Task<ItemChanges> list(ClientPtr client, CachePtr cache, std::optional<Hash> old_root, std::optional<Hash> new_root);

// ---- lookup ----

struct FoundItem {
  // From the root down; empty for the root. An item lying in a trash day folder: ".trash", the
  // day folder, its stored name.
  Path path;
  OpenedEntry entry;
  ItemId parent;
};

// The item with this id: at `known_path` when it is still there, else found by a search of the
// live tree, then the trash and the folders in it. Never uses the catalogue.
Task<FoundItem> lookup(ClientPtr client, ItemId id, Path known_path, std::optional<Hash> root, BatchRef batch = {});
// The found item's record; its name is the last name of its path, without a trash prefix.
Task<ItemRecord> stat(ClientPtr client, FoundItem found, BatchRef batch = {});
// The record of a listed entry: a directory's needs no fetch, a file's reads its stored record.
Task<ItemRecord> read_file_meta(ClientPtr client, LocatedEntry entry, BatchRef batch = {});
// The current root, then lookup and stat.
Task<ItemRecord> open_file(ClientPtr client, Path known_path, ItemId id);

// ---- changes ----

// Uploaded content: the stripes, segment keys and lengths, and a packed range if any.
struct Upload {
  store_core::ManifestBuilder content;
  std::optional<store_core::PackedRange> packed;
};

// The two versions a caller last saw of an item.
struct Versions {
  Hash content;
  Hash metadata;
  friend bool operator==(const Versions&, const Versions&) = default;
};

// Seals the file record, stores it in the batch and gives the item's record.
Task<ItemRecord> make_file_entry(ClientPtr client, EpochKeys keys, ItemId id, ItemId parent, std::string name,
                                 int128 mtime_ns, Upload upload, std::optional<Hash> previous, BatchRef batch);
// The record again under a new name, folder and time, same content.
Task<ItemRecord> rewrite_file(ClientPtr client, EpochKeys keys, ItemRecord present, ItemId parent, std::string name,
                              int128 mtime_ns, BatchRef batch);

// A new folder (no upload) or file in the folder `parent` at `parent_path`. `id` is drawn by the
// caller once, so every attempt makes the same item.
Task<ItemRecord> create(ClientPtr client, ItemId parent, Path parent_path, ItemId id, std::string name,
                        int128 mtime_ns, std::optional<Upload> upload);

struct NewParent {
  ItemId id;
  Path path;
};

struct ChangeRequest {
  ItemId id;
  Path known_path;
  Versions expected;
  std::string device;  // in conflict-copy names
  std::optional<Upload> content;
  std::optional<int128> new_mtime_ns;
  std::optional<std::string> new_name;
  std::optional<NewParent> new_parent;
  // Without content: the change holds only for the expected content, other content there is
  // VersionConflict (a new time for bytes found to be the item's).
  bool same_content = false;
};

struct ChangeResult {
  std::optional<ItemRecord> item;  // the item after the change
  std::optional<ItemRecord> copy;  // the conflict copy the change made instead
};

// New content, name, folder or time for an item; into or out of the trash. Content for an item
// that changed elsewhere, vanished or lies in the trash is kept as a copy, never dropped.
Task<ChangeResult> change(ClientPtr client, ChangeRequest request);

// Stores the content as a new file in `folder` under the first free conflict name; gives the
// new root listing hash and the copy's record. Runs inside a change step.
struct SavedCopy {
  Hash dir;
  ItemRecord record;
};
Task<SavedCopy> save_copy(ClientPtr client, EpochKeys keys, std::optional<Hash> root, Path folder_path,
                          ItemId folder, std::string name, std::string device, Upload upload, int128 mtime_ns,
                          BatchRef batch);

struct DeleteRequest {
  ItemId id;
  Path known_path;
  std::optional<Versions> expected;
  bool recursive = false;
  bool to_trash = true;
};

// Moves the item into the trash, or removes it for good (always so for what lies in the trash).
// Gives whether it left the tree without going into the trash; the root it commits carries
// `release` set exactly then.
Task<bool> delete_item(ClientPtr client, DeleteRequest request);

}  // namespace store_client::items

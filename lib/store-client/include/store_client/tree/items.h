#pragma once

// Item records of the remote tree and the changes between two versions of it. A record carries
// two versions: the content version changes with a file's content, the metadata version with its
// place, name or modification time. Every builder derives both the same way.

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/file.h"
#include "store_core/format.h"
#include "store_core/hash.h"
#include "store_core/ids.h"
#include "store_client/error.h"

namespace store_client {

using store_core::Hash;
using store_core::int128;
using store_core::ItemId;

// BLAKE3 (key derivation, "store/metadata-version/v1") over parent ‖ name length (u64 LE) ‖ name ‖
// mtime (16 bytes LE, two's complement).
Hash metadata_version(const ItemId& parent, std::string_view name, int128 mtime_ns);
// BLAKE3 (key derivation, "store/content-version/v1") over each stripe key, each segment length
// (u32 LE) and, when packed, the packed offset and length (u64 LE). Renames never change it.
Hash content_version(const store_core::FileRecord& record, const store_core::Manifest& manifest);

struct ItemRecord {
  ItemId id;
  ItemId parent;
  std::string name;
  bool is_dir = false;
  // Hash of the item's blob: a file's stored record, a directory's listing.
  Hash blob;
  std::uint64_t size = 0;
  int128 mtime_ns = 0;
  Hash content_version;  // all zero for a directory
  Hash metadata_version;

  static ItemRecord new_dir(const ItemId& id, const ItemId& parent, std::string name, const Hash& blob);
  // Size is the packed length when the manifest has a packed range, else the sum of its segments.
  static ItemRecord new_file(const ItemId& id, const ItemId& parent, std::string name, const Hash& blob,
                             const store_core::FileRecord& record, const store_core::Manifest& manifest);
  // The same item under a new parent and name: only the metadata version is derived again.
  static ItemRecord renamed(ItemRecord record, const ItemId& parent, std::string name);

  // Fields in declared order; the flag is one byte and reads back as a two-way choice index.
  void encode(store_core::Writer& w) const;
  static store_core::Decoded<ItemRecord> decode(store_core::Reader& r);
  void debug(store_core::DebugOut& out) const;
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// "root", "trash" or 32 hex digits of either case; anything else is NotFound "идентификатор {}"
// with the text as given.
std::expected<ItemId, ClientError> parse_item_id(std::string_view text);

// One entry of a listed directory, its name and id opened.
struct ListedEntry {
  std::string name;
  ItemId id;
  Hash blob;
  bool is_dir = false;
  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

struct DirChange;

// A listed entry with the directory it was listed from.
struct LocatedEntry {
  ListedEntry entry;
  ItemId parent;
  friend bool operator==(const LocatedEntry&, const LocatedEntry&) = default;

  // Compares the freshly listed entry with the known one of the same item: two directories
  // whose listings differ queue a DirChange; a new place or name, or a file's new blob, puts
  // the new entry on `changed`.
  static void merge_changed(LocatedEntry fresh, LocatedEntry known, std::deque<DirChange>& queue,
                            std::vector<LocatedEntry>& changed);
};

// An entry inside a trash day folder: its name is the display name, `path` is ".trash", the day
// folder and the stored name.
struct TrashedEntry {
  ListedEntry entry;
  std::vector<std::string> path;
  friend bool operator==(const TrashedEntry&, const TrashedEntry&) = default;
};

// A queued note that a directory's listing changed; either hash may be unknown.
struct DirChange {
  std::optional<Hash> old;
  ItemId id;
  std::optional<Hash> new_;
  friend bool operator==(const DirChange&, const DirChange&) = default;
};

// A folder compared between two trees that exists in the new one.
struct ChangedDir {
  std::optional<Hash> old;
  ItemId id;
  Hash new_;
  friend bool operator==(const ChangedDir&, const ChangedDir&) = default;
};

// What changed between two versions of the remote tree: the records of new, moved, renamed or
// rewritten items, the ids of items gone, and the folders whose listing changed.
struct ItemChanges {
  std::vector<ItemRecord> records;
  std::vector<ItemId> removed;
  std::vector<ChangedDir> dirs;
};

}  // namespace store_client

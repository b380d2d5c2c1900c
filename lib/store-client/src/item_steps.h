#pragma once

// What the change steps of the item code share among their source files.

#include "store_client/item_tree.h"
#include "store_client/path.h"

namespace store_client::items {

inline std::string joined(const Path& p) { return path::join(p, p.size()); }

// Stores a sealed file record in the batch and gives the item's record.
Task<ItemRecord> store_record(ClientPtr client, EpochKeys keys, ItemId id, ItemId parent, std::string name,
                              store_core::FileRecord record, BatchRef batch);

struct Moved {
  Hash dir;
  ItemRecord item;
};

// The found item moved into today's trash folder under a free stored name.
Task<Moved> trash_move(ClientPtr client, FoundItem found, ItemRecord present, EpochKeys keys,
                       std::optional<Hash> root, BatchRef batch);
// A trashed item renamed in its day folder, keeping its stored prefix.
Task<Moved> trash_rename(ClientPtr client, FoundItem found, ItemRecord present, std::string new_name, EpochKeys keys,
                         std::optional<Hash> root, BatchRef batch);

}  // namespace store_client::items

#pragma once

// What the change steps of the item code share among their source files.

#include <utility>

#include "store_client/client.h"
#include "store_client/tree/item_tree.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/path.h"

namespace store_client::items {

inline std::string joined(const Path& p) { return path::join(p, p.size()); }

// Stores a sealed file record in the batch and gives the item's record.
Task<ItemRecord> store_record(ClientPtr client, EpochKeys keys, ItemId id, ItemId parent, std::string name,
                              store_core::FileRecord record, BatchRef batch);

// The listing `dir` as the client reads it, through the directory-blob cache: from the client's
// listings, else the cache's copy, else fetched and handed to the cache.
Task<std::shared_ptr<const names::ReadListing>> read_through(ClientPtr client, CachePtr cache, Hash dir,
                                                             BatchRef batch = {});
// The entries a listing shows (listing.h), the root's reserved folders left out when asked.
std::expected<std::vector<ListedEntry>, ClientError> listed_entries(const names::ReadListing& listing,
                                                                    bool hide_reserved);
// Of two listings of one folder, the entries each has that the other does not hold stored as
// they are (first the earlier listing's, then the later's), found without opening any; none
// when the listings are not both plain enough for that (see ReadListing).
std::optional<std::pair<std::vector<ListedEntry>, std::vector<ListedEntry>>> differing_entries(
    const names::ReadListing& before, const names::ReadListing& after, bool hide_reserved);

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

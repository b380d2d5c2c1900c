#pragma once

// Whether uploaded content is byte for byte what an existing file holds, told from the file's
// record and manifest without reading its content. Coding is deterministic, so content coded
// alike has the record's content version; coded under other stripe parameters it still has the
// manifest's segment lengths and keys (keyed hashes of each segment's plaintext). Segment keys
// drawn under another epoch's subkey never match, so such content counts as different.

#include "store_client/tree/item_tree.h"

namespace store_client::items {

bool same_version(const Upload& upload, const ItemRecord& present);
bool same_segments(const Upload& upload, const store_core::Manifest& manifest);

}  // namespace store_client::items

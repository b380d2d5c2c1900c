#pragma once

// Whether uploaded content is byte for byte what an existing file holds, told from the file's
// record and manifest without reading its content. Coding is deterministic, so content coded
// alike has the record's content version; coded under other stripe parameters it still has the
// manifest's segment lengths and keys (keyed hashes of each segment's plaintext). Segment keys
// drawn under another epoch's subkey never match, so such content counts as different.

#include <expected>

#include "store_client/tree/item_tree.h"
#include "store_core/chunk.h"
#include "store_core/crypto.h"

namespace store_client::items {

bool same_version(const Upload& upload, const ItemRecord& present);
bool same_segments(const Upload& upload, const store_core::Manifest& manifest);

// Whether a local file's bytes are the manifest's content, from one read of it and no coding:
// cut as an upload cuts it under `subkey`, each segment's length and key held against the
// manifest's as it is cut, the read stopped at the first that differs. A packed manifest's keys
// are a shared segment's, so it never matches. Io with the source's error.
std::expected<bool, store_core::CoreError> source_matches(store_core::ByteSource& source,
                                                          const store_core::chunk::Sizes& sizes,
                                                          const store_core::crypto::Key& subkey,
                                                          const store_core::Manifest& manifest);

}  // namespace store_client::items

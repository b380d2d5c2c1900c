/*
 * Decides whether an upload or a local source holds the same content as a stored file, without
 * reading the stored content. The cheap test compares size and content version, and a stricter one
 * compares segment lengths and keys. source_matches chunks a source again to rebuild the lengths
 * and keys that the stricter test needs.
 */
#include "store_client/tree/content_match.h"

#include "store_core/codec.h"

namespace store_client::items {

namespace {

std::uint64_t uploaded_size(const Upload& upload) {
  if (upload.packed) return upload.packed->length;
  std::uint64_t total = 0;
  for (std::uint32_t l : upload.content.lengths) total += l;
  return total;
}

// Declared right after the Upload it refers to, so it is destroyed first and wipes the keys on
// each way out of source_matches.
struct ZeroKeys {
  Upload& upload;
  ~ZeroKeys() {
    for (auto& k : upload.content.keys) store_core::secure_zero(k);
  }
};

}  // namespace

// Segment keys take no part here: the version is computed from stripes, lengths and the packed
// value.
bool same_version(const Upload& upload, const ItemRecord& present) {
  if (present.is_dir || uploaded_size(upload) != present.size) return false;
  store_core::FileRecord record;
  record.stripes = upload.content.stripes;
  store_core::Manifest manifest;
  manifest.lengths = upload.content.lengths;
  manifest.packed = upload.packed;
  return content_version(record, manifest) == present.content_version;
}

bool same_segments(const Upload& upload, const store_core::Manifest& manifest) {
  return upload.packed == manifest.packed && upload.content.lengths == manifest.lengths &&
         upload.content.keys == manifest.keys;
}

std::expected<bool, store_core::CoreError> source_matches(store_core::ByteSource& source,
                                                          const store_core::chunk::Sizes& sizes,
                                                          const store_core::crypto::Key& subkey,
                                                          const store_core::Manifest& manifest) {
  if (manifest.packed) return false;
  Upload seen;
  ZeroKeys zero{seen};
  store_core::Chunker chunker(source, sizes, subkey);
  for (;;) {
    auto next = chunker.next_chunk();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) break;
    const std::size_t i = seen.content.lengths.size();
    const std::size_t len = (*next)->size();
    // The index test comes first, so a source longer than the manifest never reads past the end of
    // lengths.
    if (i >= manifest.lengths.size() || len != manifest.lengths[i]) return false;
    seen.content.keys.push_back(store_core::codec::segment_key(subkey, **next));
    seen.content.lengths.push_back(static_cast<std::uint32_t>(len));
    if (seen.content.keys.back() != manifest.keys[i]) return false;
  }
  // Catches a source that ended early: 3 matching segments against a manifest of 5 still differ in
  // lengths.
  return same_segments(seen, manifest);
}

}  // namespace store_client::items

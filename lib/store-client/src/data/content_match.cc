/*
 * Tells whether an upload matches content that is already recorded, by version against an item or
 * by segments against a manifest.
 */
#include "store_client/data/content_match.h"

namespace store_client::items {

namespace {

std::uint64_t uploaded_size(const Upload& upload) {
  if (upload.packed) return upload.packed->length;
  // Summed in 64 bits because the lengths are 32-bit: two segments of 3 GiB already exceed that
  // range.
  std::uint64_t total = 0;
  for (std::uint32_t l : upload.content.lengths) total += l;
  return total;
}

}  // namespace

bool same_version(const Upload& upload, const ItemRecord& present) {
  // Directories and differing sizes are settled here, before a content version has to be computed.
  if (present.is_dir || uploaded_size(upload) != present.size) return false;
  store_core::FileRecord record;
  record.stripes = upload.content.stripes;
  store_core::Manifest manifest;
  manifest.lengths = upload.content.lengths;
  manifest.packed = upload.packed;
  return content_version(record, manifest) == present.content_version;
}

bool same_segments(const Upload& upload, const store_core::Manifest& manifest) {
  // Stricter than same_version, which leaves the segment keys out of the manifest it builds.
  return upload.packed == manifest.packed && upload.content.lengths == manifest.lengths &&
         upload.content.keys == manifest.keys;
}

}  // namespace store_client::items

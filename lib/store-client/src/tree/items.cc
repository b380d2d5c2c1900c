/*
 * Builds, compares and serialises the records that describe items, and derives the two hashes that
 * show whether an item's metadata or content has changed. The factories for folders, files and
 * renamed items compute the metadata version from parent, name and mtime; for files the content
 * version comes from the stripes and the manifest. Encoding and decoding go through the same
 * fields in the same order, so a change to one needs the same change in the other. Merging two
 * states of an entry decides whether a folder must be compared further and whether the entry
 * itself is reported.
 */
#include "store_client/tree/items.h"

#include <array>
#include <utility>

#include "store_core/blake3.h"
#include "store_core/contexts.h"

namespace store_client {

using store_core::Decoded;
using store_core::Reader;
using store_core::Writer;

namespace {

// Hashes the low N bytes of `v`, lowest first, whatever the host's byte order: put_le<4> of 258
// gives 02 01 00 00. N must not exceed 16, the width of the value.
template <std::size_t N>
void put_le(store_core::blake3::Hasher& h, store_core::uint128 v) {
  std::array<std::uint8_t, N> b;
  for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

}  // namespace

Hash metadata_version(const ItemId& parent, std::string_view name, int128 mtime_ns) {
  auto h = store_core::blake3::Hasher::derive_key(store_core::contexts::kMetadataVersion);
  h.update(parent.bytes);
  // The length goes ahead of the name because the name varies in size and the mtime follows it;
  // without it the border between them would be unmarked.
  put_le<8>(h, name.size());
  h.update(store_core::ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  put_le<16>(h, static_cast<store_core::uint128>(mtime_ns));
  return h.finalize();
}

// Depends on stripe keys and lengths in their order, and on the packed range if there is one.
// Name, parent and mtime stay out, so a rename or move keeps this version.
Hash content_version(const store_core::FileRecord& record, const store_core::Manifest& manifest) {
  auto h = store_core::blake3::Hasher::derive_key(store_core::contexts::kContentVersion);
  for (const auto& stripe : record.stripes) h.update(stripe.stripe_key().bytes);
  for (std::uint32_t len : manifest.lengths) put_le<4>(h, len);
  if (manifest.packed) {
    put_le<8>(h, manifest.packed->offset);
    put_le<8>(h, manifest.packed->length);
  }
  return h.finalize();
}

std::expected<ItemId, ClientError> parse_item_id(std::string_view text) {
  if (auto id = ItemId::from_text(text)) return *id;
  return std::unexpected(ClientError::not_found("идентификатор " + std::string(text)));
}

// Handles two separate questions. A folder whose blob differs is queued with its old and new hash,
// so its contents can be compared; an entry that was moved or renamed, or a file with a new blob,
// goes to `changed`. A folder both renamed and edited lands in both.
void LocatedEntry::merge_changed(LocatedEntry fresh, LocatedEntry known, std::deque<DirChange>& queue,
                                 std::vector<LocatedEntry>& changed) {
  const bool same_blob = fresh.entry.blob == known.entry.blob;
  if (fresh.entry.is_dir && known.entry.is_dir && !same_blob) {
    queue.push_back(DirChange{known.entry.blob, fresh.entry.id, fresh.entry.blob});
  }
  const bool same_place = fresh.parent == known.parent && fresh.entry.name == known.entry.name;
  if (same_place && (fresh.entry.is_dir || same_blob)) return;
  changed.push_back(std::move(fresh));
}

ItemRecord ItemRecord::new_dir(const ItemId& id, const ItemId& parent, std::string name, const Hash& blob) {
  ItemRecord r;
  r.id = id;
  r.parent = parent;
  // Hashed before `name` is moved from. The namespace is spelled out because the plain name would
  // find the data member. Folders have no mtime here and use 0.
  r.metadata_version = store_client::metadata_version(parent, name, 0);
  r.name = std::move(name);
  r.is_dir = true;
  r.blob = blob;
  return r;
}

ItemRecord ItemRecord::new_file(const ItemId& id, const ItemId& parent, std::string name, const Hash& blob,
                                const store_core::FileRecord& record, const store_core::Manifest& manifest) {
  ItemRecord r;
  r.id = id;
  r.parent = parent;
  r.mtime_ns = manifest.mtime;
  r.metadata_version = store_client::metadata_version(parent, name, r.mtime_ns);
  r.name = std::move(name);
  r.blob = blob;
  r.size = manifest.size();
  r.content_version = store_client::content_version(record, manifest);
  return r;
}

// Blob, size, mtime and content version carry over; only the metadata version is computed anew,
// while `name` is still intact.
ItemRecord ItemRecord::renamed(ItemRecord record, const ItemId& parent, std::string name) {
  record.metadata_version = store_client::metadata_version(parent, name, record.mtime_ns);
  record.parent = parent;
  record.name = std::move(name);
  return record;
}

void ItemRecord::encode(Writer& w) const {
  w.fixed(id);
  w.fixed(parent);
  w.text(name);
  w.boolean(is_dir);
  w.fixed(blob);
  w.varint(size);
  w.svarint128(mtime_ns);
  w.fixed(content_version);
  w.fixed(metadata_version);
}

// Both versions are taken from the bytes as written, not computed again from the other fields.
Decoded<ItemRecord> ItemRecord::decode(Reader& r) {
  ItemRecord out;
  STORE_TRY(out.id, r.fixed_id<ItemId>());
  STORE_TRY(out.parent, r.fixed_id<ItemId>());
  STORE_TRY(out.name, r.text());
  STORE_TRY(auto kind, r.index(2));
  out.is_dir = kind == 1;
  STORE_TRY(out.blob, r.fixed_id<Hash>());
  STORE_TRY(out.size, r.u64());
  STORE_TRY(out.mtime_ns, r.i128());
  STORE_TRY(out.content_version, r.fixed_id<Hash>());
  STORE_TRY(out.metadata_version, r.fixed_id<Hash>());
  return out;
}

void ItemRecord::debug(store_core::DebugOut& out) const {
  out.record("ItemRecord")
      .field("id", id)
      .field("parent", parent)
      .field("name", name)
      .field("is_dir", is_dir)
      .field("blob", blob)
      .field("size", size)
      .field("mtime_ns", mtime_ns)
      .field("content_version", content_version)
      .field("metadata_version", metadata_version);
}

}  // namespace store_client

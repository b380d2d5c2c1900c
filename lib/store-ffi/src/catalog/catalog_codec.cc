/*
 * Turns catalogue records, usage figures and small fixed-layout values into bytes and back.
 * Records and usage go through Writer and Reader in a fixed field order that each encoder shares
 * with its decoder, so a field changes in both or in neither. Anchors, floors and the two kinds of
 * key are laid out by hand, with byte order chosen for each.
 */
#include "store_ffi/catalog.h"

namespace store_ffi::catalog {

using store_core::Decoded;
using store_core::EncodingError;
using store_core::Reader;
using store_core::Writer;

void encode_item(const ItemRecord& record, Writer& w) { record.encode(w); }

Decoded<ItemRecord> decode_item(ByteSpan data) {
  Reader r(data);
  return ItemRecord::decode(r);
}

Decoded<CatalogItem> decode_entry(ByteSpan data) {
  Reader r(data);
  CatalogItem out;
  STORE_TRY(out.record, ItemRecord::decode(r));
  STORE_TRY(out.listing, r.option([](Reader& rr) { return rr.fixed_id<Hash>(); }));
  return out;
}

Bytes encode_entry(const CatalogItem& item) {
  Writer w(160 + item.record.name.size());
  encode_item(item.record, w);
  w.option(item.listing, [](Writer& ww, const Hash& h) { ww.fixed(h); });
  return std::move(w).take();
}

// The parent id comes first, so in byte order the children of one parent lie together, sorted by
// the bytes of their names.
Bytes child_key(const ItemId& parent, std::string_view name) {
  Bytes key(parent.bytes.begin(), parent.bytes.end());
  key.insert(key.end(), name.begin(), name.end());
  return key;
}

void encode_option_u64(const std::optional<std::uint64_t>& v, Writer& w) {
  w.option(v, [](Writer& ww, std::uint64_t x) { ww.varint(x); });
}

// Layout: version in bytes 0 to 7, lowest byte first, then dir from byte 8. Without a dir those
// bytes stay zero.
Bytes encode_anchor(const Anchor& anchor) {
  Bytes out(40, 0);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(anchor.version >> (8 * i));
  if (anchor.dir) std::copy(anchor.dir->bytes.begin(), anchor.dir->bytes.end(), out.begin() + 8);
  return out;
}

std::optional<Anchor> decode_anchor(ByteSpan data) {
  if (data.size() != 40) return std::nullopt;
  Anchor a;
  for (int i = 0; i < 8; ++i) a.version |= std::uint64_t{data[i]} << (8 * i);
  Hash dir;
  std::copy(data.begin() + 8, data.end(), dir.bytes.begin());
  // A default Hash stands for no dir, the counterpart of the zeros encode_anchor leaves.
  if (dir != Hash{}) a.dir = dir;
  return a;
}

std::uint64_t decode_floor(ByteSpan data) {
  // Any other length counts as floor 0, the same answer as a stored zero.
  if (data.size() != 8) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{data[i]} << (8 * i);
  return v;
}

Bytes aged_key(std::uint64_t version, const Hash& blob) {
  Bytes out(40);
  // Highest byte first, so byte order is numeric order: 255 ends in 00 FF and sorts before 256,
  // which ends in 01 00.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(version >> (8 * (7 - i)));
  std::copy(blob.bytes.begin(), blob.bytes.end(), out.begin() + 8);
  return out;
}

void encode_usage(const UsageSnapshot& u, Writer& w) {
  encode_option_u64(u.files_total, w);
  w.varint(u.used);
  encode_option_u64(u.files, w);
  w.boolean(u.stale);
  w.varint(u.freeing);
  w.varint(u.shared);
  encode_option_u64(u.quota, w);
  w.boolean(u.frozen);
  w.boolean(u.delete_only);
  w.varint(u.nodes_answered);
  w.varint(u.nodes_asked);
}

// Reads the fields in the order encode_usage writes them; the two node counts are taken as 32-bit
// values.
Decoded<UsageSnapshot> decode_usage(ByteSpan data) {
  Reader r(data);
  auto opt = [&r]() { return r.option([](Reader& rr) { return rr.u64(); }); };
  UsageSnapshot u;
  STORE_TRY(u.files_total, opt());
  STORE_TRY(u.used, r.u64());
  STORE_TRY(u.files, opt());
  STORE_TRY(u.stale, r.boolean());
  STORE_TRY(u.freeing, r.u64());
  STORE_TRY(u.shared, r.u64());
  STORE_TRY(u.quota, opt());
  STORE_TRY(u.frozen, r.boolean());
  STORE_TRY(u.delete_only, r.boolean());
  STORE_TRY(u.nodes_answered, r.u32());
  STORE_TRY(u.nodes_asked, r.u32());
  return u;
}

}  // namespace store_ffi::catalog

/*
 * Defines how a directory and its entries are ordered, serialized and printed. Dir::create sorts
 * the entries by name, while encode and decode keep whatever order they are given. Encoding and
 * decoding walk the fields in the same sequence, so a change to one side must be mirrored in the
 * other.
 */
#include "store_core/dir.h"

#include <algorithm>
#include <string_view>

#include "store_core/record.h"

namespace store_core {

namespace {

// Gives the kind a debug method of its own, so that field() in DirEntry::debug has a word to
// print.
struct KindText {
  EntryKind kind;
  std::string debug() const { return kind == EntryKind::File ? "File" : "Dir"; }
};

}  // namespace

void DirEntry::encode(Writer& w) const {
  w.bytes(name);
  w.index(static_cast<std::uint32_t>(kind));
  w.fixed(value);
  w.bytes(payload);
  w.bytes(extra);
}

Decoded<DirEntry> DirEntry::decode(Reader& r) {
  DirEntry e;
  STORE_TRY(e.name, r.bytes());
  // index(2) refuses anything but 0 and 1 before the cast to the enum.
  STORE_TRY(auto kind, r.index(2));
  e.kind = static_cast<EntryKind>(kind);
  STORE_TRY(e.value, r.fixed<32>());
  STORE_TRY(e.payload, r.bytes());
  STORE_TRY(e.extra, r.bytes());
  return e;
}

void DirEntry::debug(DebugOut& out) const {
  out.record("DirEntry")
      .field("name", name)
      .field("kind", KindText{kind})
      .field("value", value)
      .field("payload", payload)
      .field("extra", extra);
}

// Compares byte by byte, with no locale or case folding; a name that is a prefix of another sorts
// first, so "a" comes before "ab".
bool dir_name_less(ByteSpan a, ByteSpan b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

Dir Dir::create(std::uint64_t epoch, std::vector<DirEntry> entries) {
  // Duplicate names are kept, and the stable sort leaves them in the order the caller gave.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& x, const DirEntry& y) { return dir_name_less(x.name, y.name); });
  return Dir{epoch, std::move(entries)};
}

Decoded<std::vector<DirEntry>> Dir::decode_entries(Reader& r) { return r.list<DirEntry>(); }

void Dir::encode(Writer& w) const {
  w.varint(epoch);
  w.list(entries);
}

Decoded<Dir> Dir::decode(Reader& r) {
  Dir d;
  STORE_TRY(d.epoch, r.u64());
  STORE_TRY(d.entries, decode_entries(r));
  return d;
}

void Dir::debug(DebugOut& out) const { out.record("Dir").field("epoch", epoch).field("entries", entries); }

namespace format {

Bytes encode_dir(const Dir& dir) { return encode_store_record(kStoreRecordVersion, dir); }

std::expected<Dir, CoreError> decode_dir(ByteSpan blob) { return decode_store_record<Dir>(blob); }

}  // namespace format

}  // namespace store_core

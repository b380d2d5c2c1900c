#pragma once

// Directory blobs: the key epoch that sealed a listing's entries and the entries themselves,
// kept in the canonical order of their sealed names. What the entry fields mean is the item
// tree's business; here they are only laid out, ordered and encoded.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/error.h"
#include "store_core/format.h"

namespace store_core {

// Written as its variant index, 0 or 1; any other index is refused.
enum class EntryKind : std::uint8_t { File, Dir };

struct DirEntry {
  Bytes name;  // the sealed name; the sort key
  EntryKind kind = EntryKind::File;
  std::array<std::uint8_t, 32> value{};
  Bytes payload;
  Bytes extra;

  void encode(Writer& w) const;
  static Decoded<DirEntry> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The canonical order: names compared as unsigned bytes, a prefix before its extensions.
bool dir_name_less(ByteSpan a, ByteSpan b);

struct Dir {
  std::uint64_t epoch = 0;
  std::vector<DirEntry> entries;

  // Sorts the entries into the canonical order; entries with equal names keep their given order.
  static Dir create(std::uint64_t epoch, std::vector<DirEntry> entries);

  // The compact form, without a version byte.
  Bytes serialize() const { return encode_to_vec(*this); }
  // The entry list (count and entries) in stored order: neither order nor uniqueness is checked.
  static Decoded<std::vector<DirEntry>> decode_entries(Reader& r);

  void encode(Writer& w) const;
  static Decoded<Dir> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const Dir&, const Dir&) = default;
};

namespace format {

// Always writes store-record version 5, the only one any reader accepts.
Bytes encode_dir(const Dir& dir);
// EmptyBlob, UnsupportedVersion unless the first byte is 5, Encoding; trailing bytes are ignored.
std::expected<Dir, CoreError> decode_dir(ByteSpan blob);

}  // namespace format

}  // namespace store_core

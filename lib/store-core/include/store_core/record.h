#pragma once

// The versioned form of the two stored records (file records and directory blobs): one version
// byte, then the compact serialisation.

#include <cstdint>
#include <expected>

#include "store_core/error.h"
#include "store_core/format.h"

namespace store_core {

// The only store-record version this code reads, and the one it writes.
inline constexpr std::uint8_t kStoreRecordVersion = 5;

template <class T>
Bytes encode_store_record(std::uint8_t version, const T& value) {
  Writer w;
  w.u8(version);
  value.encode(w);
  return std::move(w).take();
}

// Bytes after the record are ignored: newer writers may append fields.
template <class T>
std::expected<T, CoreError> decode_store_record(ByteSpan blob) {
  if (blob.empty()) return std::unexpected(CoreError::empty_blob());
  if (blob[0] != kStoreRecordVersion) return std::unexpected(CoreError::unsupported_version(blob[0]));
  Reader r(blob.subspan(1));
  STORE_TRY(T value, T::decode(r));
  return value;
}

}  // namespace store_core

#pragma once

// File records: a file's stripes in the clear and a manifest sealed under a per-file key (derived
// from a per-epoch key and a random 16-byte file id) that holds the file's name, time, and the
// key and plaintext length of every segment. Also the share bundle that hands file keys out.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/codec.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_core/error.h"
#include "store_core/format.h"

namespace store_core {

using FileKey = std::array<std::uint8_t, 32>;
using FileId = std::array<std::uint8_t, 16>;
using AuxValue = std::array<std::uint8_t, 32>;

// A packed small file's bytes inside its only segment.
struct PackedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const PackedRange&, const PackedRange&) = default;
};

// The parts of a file record collected while its segments are encoded: three lists that grow
// together.
struct ManifestBuilder {
  std::vector<Stripe> stripes;
  std::vector<FileKey> keys;
  std::vector<std::uint32_t> lengths;
};

// The sealed part of a file record. It holds segment keys, so it has no debug form: it must
// never reach a log line.
struct Manifest {
  std::string name;
  int128 mtime = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  std::vector<FileKey> keys;
  std::vector<std::uint32_t> lengths;
  std::optional<PackedRange> packed;

  // Appends the segment's stripe, key and plaintext length. The codec refuses segments of 4 GiB
  // or more, so the length fits in 32 bits.
  static void push_segment(ManifestBuilder& builder, const EncodedSegment& segment);

  // The packed length when packed, else the sum of the segment lengths.
  std::uint64_t size() const;

  void encode(Writer& w) const;
  static Decoded<Manifest> decode(Reader& r);
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct FileRecord {
  std::uint64_t epoch = 0;      // the key epoch whose key sealed the manifest
  Bytes manifest;               // file id (16) ‖ nonce (24) ‖ ciphertext ‖ tag (16)
  std::vector<Stripe> stripes;  // one per segment, in file order
  std::optional<AuxValue> aux;  // stored in the clear, passed on unchanged

  // Builds the manifest from the builder's keys and lengths and seals it; the stripes are moved
  // out of the builder.
  static FileRecord create(ManifestBuilder builder, std::uint64_t epoch, const FileKey& epoch_key, std::string name,
                           int128 mtime, std::optional<AuxValue> aux, std::optional<PackedRange> packed);

  // The compact form after a record's version byte; a failure is Encoding.
  static std::expected<FileRecord, CoreError> deserialize(ByteSpan compact);

  void encode(Writer& w) const;
  static Decoded<FileRecord> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct ShareBundleEntry {
  std::string name;
  std::uint32_t manifest = 0;  // index into the share's list of file records; checked by the opener
  FileKey file_key{};

  void encode(Writer& w) const;
  static Decoded<ShareBundleEntry> decode(Reader& r);
  friend bool operator==(const ShareBundleEntry&, const ShareBundleEntry&) = default;
};

// Written by a share's creator outside this program; decoded here, never written by the client.
struct ShareBundle {
  std::string label;
  std::uint64_t value = 0;
  std::vector<ShareBundleEntry> entries;

  void encode(Writer& w) const;
  static Decoded<ShareBundle> decode(Reader& r);
  friend bool operator==(const ShareBundle&, const ShareBundle&) = default;
};

namespace file {

inline constexpr std::size_t kFileIdLen = 16;
// File id, nonce and tag around the ciphertext.
inline constexpr std::size_t kMinSealedManifest = kFileIdLen + crypto::kSealOverhead;

// "store/file-meta/v2" ‖ epoch (u64 LE) ‖ file id: 42 bytes.
std::array<std::uint8_t, 42> meta_ad(std::uint64_t epoch, const FileId& file_id);

// keyed_hash(epoch_key, "store/file-key/v1" ‖ file id).
FileKey file_key(const FileKey& epoch_key, const FileId& file_id);

// Draws a fresh file id and seals the manifest under the file key it gives. Cannot fail.
FileRecord seal_manifest(const FileKey& epoch_key, std::uint64_t epoch, const Manifest& manifest,
                         std::vector<Stripe> stripes, std::optional<AuxValue> aux);

// Decrypt when the manifest field is shorter than the file id; otherwise derives the file key
// and goes on as open_manifest_with_key.
std::expected<Manifest, CoreError> open_manifest(const FileKey& epoch_key, const FileRecord& record);

// Checks in order: length (Decrypt), opening (Decrypt), decoding (Encoding), key count
// (KeyCountMismatch), length count, packed range (SegmentLenMismatch).
std::expected<Manifest, CoreError> open_manifest_with_key(const FileKey& file_key, const FileRecord& record);

}  // namespace file

namespace format {

// Always writes store-record version 5, the only one any reader accepts.
Bytes encode_file_record(const FileRecord& record);
// EmptyBlob, UnsupportedVersion unless the first byte is 5, Encoding; trailing bytes are ignored.
std::expected<FileRecord, CoreError> decode_file_record(ByteSpan blob);

}  // namespace format

}  // namespace store_core

/*
 * Serializes file records and share bundles, and seals and opens the manifest inside a record. A
 * manifest holds the name, time, segment keys and lengths; it is encrypted under a key derived
 * from the epoch key and a random file id, while the stripes stay outside it in the record.
 * Writing goes from push_segment through FileRecord::create to seal_manifest. Reading goes from a
 * decoded record through open_manifest to open_manifest_with_key, which also checks that manifest
 * and stripes agree.
 */
#include "store_core/file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"
#include "store_core/record.h"

namespace store_core {

namespace {

constexpr std::string_view kNotOneSegment = "упакованный файл должен иметь один сегмент";
constexpr std::string_view kRangeOutside = "range выходит за пределы сегмента";
constexpr std::string_view kLengthCount = "число длин не равно числу страйпов";

// Plaintext manifests carry segment keys: wiped as soon as they are not needed.
struct WipedBytes {
  Bytes b;
  // Being a destructor, it also runs on the early returns hidden in STORE_TRY.
  ~WipedBytes() { secure_zero(b.data(), b.size()); }
};

}  // namespace

// ---- Manifest ----

void Manifest::push_segment(ManifestBuilder& builder, const EncodedSegment& segment) {
  // The three lists run in parallel: index i in each describes the same segment. Pushing to only
  // one of them would make the record fail the count checks on opening. plain_len has to fit in 32
  // bits.
  builder.stripes.push_back(segment.stripe);
  builder.keys.push_back(segment.segment_key);
  builder.lengths.push_back(static_cast<std::uint32_t>(segment.plain_len));
}

std::uint64_t Manifest::size() const {
  // A packed file owns only a range of its segment: with offset 10 and length 20 in a segment of
  // 100 bytes, its size is 20, not 100.
  if (packed) return packed->length;
  // Summed in 64 bits, since many 32-bit lengths can exceed 32 bits together.
  std::uint64_t total = 0;
  for (std::uint32_t l : lengths) total += l;
  return total;
}

void Manifest::encode(Writer& w) const {
  w.text(name);
  // Signed, so times before zero survive; the zigzag form keeps small negative values short.
  w.svarint128(mtime);
  w.list(keys, [](Writer& o, const FileKey& k) { o.fixed(k); });
  w.list(lengths, [](Writer& o, std::uint32_t l) { o.varint(l); });
  w.option(packed, [](Writer& o, const PackedRange& p) {
    o.varint(p.offset);
    o.varint(p.length);
  });
}

Decoded<Manifest> Manifest::decode(Reader& r) {
  Manifest m;
  STORE_TRY(m.name, r.text());
  STORE_TRY(m.mtime, r.i128());
  STORE_TRY(m.keys, r.list([](Reader& in) { return in.fixed<32>(); }));
  STORE_TRY(m.lengths, r.list([](Reader& in) { return in.u32(); }));
  STORE_TRY(m.packed, r.option([](Reader& in) -> Decoded<PackedRange> {
    PackedRange p;
    STORE_TRY(p.offset, in.u64());
    STORE_TRY(p.length, in.u64());
    return p;
  }));
  return m;
}

// ---- FileRecord ----

FileRecord FileRecord::create(ManifestBuilder builder, std::uint64_t epoch, const FileKey& epoch_key,
                              std::string name, int128 mtime, std::optional<AuxValue> aux,
                              std::optional<PackedRange> packed) {
  Manifest m;
  m.name = std::move(name);
  m.mtime = mtime;
  // Moved, not copied, so that the builder keeps no second copy of the keys and the wipe below
  // reaches the only one left here.
  m.keys = std::move(builder.keys);
  m.lengths = std::move(builder.lengths);
  m.packed = packed;
  FileRecord record = file::seal_manifest(epoch_key, epoch, m, std::move(builder.stripes), aux);
  for (auto& k : m.keys) secure_zero(k);
  return record;
}

// Reads the bare form without a version byte; decode_file_record handles the versioned one.
std::expected<FileRecord, CoreError> FileRecord::deserialize(ByteSpan compact) {
  Reader r(compact);
  STORE_TRY(FileRecord record, decode(r));
  return record;
}

void FileRecord::encode(Writer& w) const {
  w.varint(epoch);
  // These are the sealed bytes, file id in front, and not the plain manifest.
  w.bytes(manifest);
  w.list(stripes);
  w.option(aux, [](Writer& o, const AuxValue& a) { o.fixed(a); });
}

Decoded<FileRecord> FileRecord::decode(Reader& r) {
  FileRecord f;
  STORE_TRY(f.epoch, r.u64());
  STORE_TRY(f.manifest, r.bytes());
  STORE_TRY(f.stripes, r.list<Stripe>());
  STORE_TRY(f.aux, r.option([](Reader& in) { return in.fixed<32>(); }));
  return f;
}

void FileRecord::debug(DebugOut& out) const {
  out.record("FileRecord").field("epoch", epoch).field("manifest", manifest).field("stripes", stripes).field("aux", aux);
}

// ---- ShareBundle ----

void ShareBundleEntry::encode(Writer& w) const {
  w.text(name);
  w.varint(manifest);
  // Written as it stands, with no encryption at this level.
  w.fixed(file_key);
}

Decoded<ShareBundleEntry> ShareBundleEntry::decode(Reader& r) {
  ShareBundleEntry e;
  STORE_TRY(e.name, r.text());
  STORE_TRY(e.manifest, r.u32());
  STORE_TRY(e.file_key, r.fixed<32>());
  return e;
}

void ShareBundle::encode(Writer& w) const {
  w.text(label);
  w.varint(value);
  w.list(entries);
}

Decoded<ShareBundle> ShareBundle::decode(Reader& r) {
  ShareBundle b;
  STORE_TRY(b.label, r.text());
  STORE_TRY(b.value, r.u64());
  STORE_TRY(b.entries, r.list<ShareBundleEntry>());
  return b;
}

// ---- sealing ----

namespace file {

std::array<std::uint8_t, 42> meta_ad(std::uint64_t epoch, const FileId& file_id) {
  std::array<std::uint8_t, 42> ad{};
  // The sizes are spelled out as offsets below; a context string of another length must fail the
  // build instead of shifting the fields.
  static_assert(contexts::kFileMeta.size() == 18);
  std::memcpy(ad.data(), contexts::kFileMeta.data(), 18);
  // Little-endian, whatever the machine: epoch 258 gives 02 01 followed by six zero bytes. With 18
  // bytes of context and 8 of epoch, the file id starts at 26.
  for (int i = 0; i < 8; ++i) ad[18 + i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  std::memcpy(ad.data() + 26, file_id.data(), file_id.size());
  return ad;
}

// Deterministic: the same epoch key and id give the same key, which is how open_manifest gets it
// back without it being stored. The context string keeps this use of the epoch key apart from
// others.
FileKey file_key(const FileKey& epoch_key, const FileId& file_id) {
  static_assert(contexts::kFileKey.size() == 17);
  std::array<std::uint8_t, 17 + kFileIdLen> data;
  std::memcpy(data.data(), contexts::kFileKey.data(), 17);
  std::memcpy(data.data() + 17, file_id.data(), file_id.size());
  return blake3::keyed_hash(epoch_key, data).bytes;
}

FileRecord seal_manifest(const FileKey& epoch_key, std::uint64_t epoch, const Manifest& manifest,
                         std::vector<Stripe> stripes, std::optional<AuxValue> aux) {
  // A fresh id for each sealing gives a fresh key, even when the same manifest is sealed twice.
  const FileId id = crypto::random_array<kFileIdLen>();
  FileKey key = file_key(epoch_key, id);
  const WipedBytes plain{encode_to_vec(manifest)};
  // Epoch and id are authenticated along with the text, so a manifest will not open under another
  // epoch or id.
  const Bytes sealed = crypto::seal(key, plain.b, meta_ad(epoch, id));
  secure_zero(key);

  FileRecord record;
  record.epoch = epoch;
  record.manifest.reserve(id.size() + sealed.size());
  // The id goes in front unencrypted, because the opener needs it to derive the key.
  record.manifest.assign(id.begin(), id.end());
  record.manifest.insert(record.manifest.end(), sealed.begin(), sealed.end());
  record.stripes = std::move(stripes);
  record.aux = aux;
  return record;
}

std::expected<Manifest, CoreError> open_manifest(const FileKey& epoch_key, const FileRecord& record) {
  // Must come before the copy, which reads kFileIdLen bytes. Too short a field is reported like
  // any other failed decryption.
  if (record.manifest.size() < kFileIdLen) return std::unexpected(CoreError::decrypt());
  FileId id;
  std::copy_n(record.manifest.begin(), kFileIdLen, id.begin());
  FileKey key = file_key(epoch_key, id);
  auto m = open_manifest_with_key(key, record);
  // Wiped before the result is returned, whether opening worked or not.
  secure_zero(key);
  return m;
}

std::expected<Manifest, CoreError> open_manifest_with_key(const FileKey& file_key, const FileRecord& record) {
  const ByteSpan field = record.manifest;
  if (field.size() < kMinSealedManifest) return std::unexpected(CoreError::decrypt());
  FileId id;
  std::copy_n(field.begin(), kFileIdLen, id.begin());
  STORE_TRY(Bytes opened, crypto::open(file_key, field.subspan(kFileIdLen), meta_ad(record.epoch, id)));
  const WipedBytes plain{std::move(opened)};

  Reader r(plain.b);
  STORE_TRY(Manifest m, Manifest::decode(r));
  const std::size_t stripes = record.stripes.size();
  // Successful decryption does not prove that the manifest belongs to these stripes, which lie
  // outside the encrypted part; the counts are compared so that later code can index all three
  // lists together.
  if (m.keys.size() != stripes) return std::unexpected(CoreError::key_count_mismatch(m.keys.size(), stripes));
  if (m.lengths.size() != stripes) return std::unexpected(CoreError::segment_len_mismatch(kLengthCount));
  if (m.packed) {
    // This also guarantees that lengths[0] below exists, as the length count has just been matched
    // to the stripes.
    if (stripes != 1) return std::unexpected(CoreError::segment_len_mismatch(kNotOneSegment));
    const PackedRange& p = *m.packed;
    // The first test keeps the sum from wrapping: offset 2^64-1 with length 2 would add up to 1
    // and seem to fit. In a segment of 30 bytes, offset 10 with length 20 passes and offset 11
    // does not.
    if (p.offset > std::numeric_limits<std::uint64_t>::max() - p.length || p.offset + p.length > m.lengths[0])
      return std::unexpected(CoreError::segment_len_mismatch(kRangeOutside));
  }
  return m;
}

}  // namespace file

// ---- versioned form ----

namespace format {

Bytes encode_file_record(const FileRecord& record) { return encode_store_record(kStoreRecordVersion, record); }

std::expected<FileRecord, CoreError> decode_file_record(ByteSpan blob) { return decode_store_record<FileRecord>(blob); }

}  // namespace format

}  // namespace store_core

/*
 * Follows a file record from encoded segments through sealing, storage form and opening. A
 * ManifestBuilder collects segments, FileRecord::create seals the manifest under a key derived
 * from the epoch key and a file id, and file::open_manifest authenticates, decodes and then checks
 * the manifest against the record's stripes. The tests build records damaged at each of these
 * stages and expect that stage's error. The versioned byte form and the share bundle are compared
 * with hand-written bytes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store_core/blake3.h"
#include "store_core/codec.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_core/file.h"

namespace store_core {
namespace {

FileKey filled(std::uint8_t v) {
  FileKey k;
  k.fill(v);
  return k;
}

Bytes hex(std::string_view h) { return *from_hex(h); }

// A stripe that matches no real data; only its shape is consistent, with k + m = 3 shard hashes.
// The tag tells stripes apart in comparisons.
Stripe fake_stripe(std::uint8_t tag) {
  Stripe s;
  s.hash.bytes.fill(tag);
  s.k = 2;
  s.m = 1;
  s.shard_len = 64;
  s.shard_hashes.assign(3, s.hash);
  return s;
}

// The arguments may contradict each other, which lets the tests seal manifests that open_manifest
// must refuse. The mtime of -2^80 is negative and wider than 64 bits, so round trips cover the
// full-width type as well.
Manifest manifest_with(std::size_t keys, std::vector<std::uint32_t> lengths, std::optional<PackedRange> packed) {
  Manifest m;
  m.name = "отчёт.txt";
  m.mtime = -(int128{1} << 80);
  for (std::size_t i = 0; i < keys; ++i) m.keys.push_back(filled(static_cast<std::uint8_t>(0x80 + i)));
  m.lengths = std::move(lengths);
  m.packed = packed;
  return m;
}

std::vector<Stripe> stripes(std::size_t n) {
  std::vector<Stripe> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(fake_stripe(static_cast<std::uint8_t>(i)));
  return v;
}

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(FileRecord, SegmentsSealAndOpen) {
  const FileKey epoch_key = filled(0x11);
  const FileKey chunk_key = filled(0x22);
  ManifestBuilder builder;
  std::vector<EncodedSegment> segments;
  for (std::string_view text : {"первый сегмент", "second segment, a little longer"}) {
    auto seg = codec::encode_segment(as_bytes(text), 2, 1, false, chunk_key);
    ASSERT_TRUE(seg) << seg.error().display();
    Manifest::push_segment(builder, *seg);
    segments.push_back(std::move(*seg));
  }
  const int128 mtime = int128{1'700'000'000} * 1'000'000'000 + 123;
  // The builder is used twice, so create must leave its contents in place for the second record.
  const FileRecord a = FileRecord::create(builder, 4, epoch_key, "a.bin", mtime, std::nullopt, std::nullopt);
  const FileRecord b = FileRecord::create(builder, 4, epoch_key, "a.bin", mtime, std::nullopt, std::nullopt);

  EXPECT_EQ(a.epoch, 4u);
  ASSERT_EQ(a.stripes.size(), 2u);
  EXPECT_EQ(a.stripes[1], segments[1].stripe);
  // Each sealing draws its own file id, so the bytes differ while the content is the same.
  EXPECT_NE(Bytes(a.manifest.begin(), a.manifest.begin() + 16), Bytes(b.manifest.begin(), b.manifest.begin() + 16));
  EXPECT_NE(a.manifest, b.manifest);

  auto opened = file::open_manifest(epoch_key, a);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(file::open_manifest(epoch_key, b), opened);
  EXPECT_EQ(opened->name, "a.bin");
  EXPECT_TRUE(opened->mtime == mtime);
  EXPECT_EQ(opened->keys, (std::vector<FileKey>{segments[0].segment_key, segments[1].segment_key}));
  // Lengths count UTF-8 bytes, not letters: the 13 Cyrillic letters take 26 bytes and the space
  // one, which makes 27. With the 31 bytes of the second text the size is 58.
  EXPECT_EQ(opened->lengths, (std::vector<std::uint32_t>{27, 31}));
  EXPECT_EQ(opened->packed, std::nullopt);
  EXPECT_EQ(opened->size(), 58u);

  // With the file key directly, as a share hands it out.
  FileId id;
  // The file id is stored in the clear as the first 16 bytes of the manifest, because the file key
  // cannot be derived without it.
  std::copy_n(a.manifest.begin(), 16, id.begin());
  EXPECT_EQ(file::open_manifest_with_key(file::file_key(epoch_key, id), a), opened);
}

TEST(FileRecord, TamperingGivesDecrypt) {
  const FileKey key = filled(0x33);
  const FileRecord good = file::seal_manifest(key, 2, manifest_with(1, {100}, std::nullopt), stripes(1), std::nullopt);
  ASSERT_TRUE(file::open_manifest(key, good));

  // Edits a copy, so each row differs from the good record in its own change only.
  auto changed = [&](auto edit) {
    FileRecord r = good;
    edit(r);
    return r;
  };
  struct Case {
    const char* what;
    FileKey key;
    FileRecord record;
  };
  // The epoch is not an input of file_key; changing it fails because meta_ad covers it. 55 bytes
  // is one less than the 16-byte id plus the 40 that seal adds, and 15 bytes do not even hold the
  // id. All rows must give the same error.
  const Case cases[] = {
      {"other epoch", key, changed([](FileRecord& r) { r.epoch = 3; })},
      {"other per-epoch key", filled(0x34), good},
      {"file id changed", key, changed([](FileRecord& r) { r.manifest[0] ^= 1; })},
      {"ciphertext changed", key, changed([](FileRecord& r) { r.manifest[45] ^= 1; })},
      {"tag changed", key, changed([](FileRecord& r) { r.manifest.back() ^= 1; })},
      {"55 bytes", key, changed([](FileRecord& r) { r.manifest.resize(55); })},
      {"15 bytes", key, changed([](FileRecord& r) { r.manifest.resize(15); })},
      {"empty", key, changed([](FileRecord& r) { r.manifest.clear(); })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file::open_manifest(c.key, c.record), std::unexpected(CoreError::decrypt())) << c.what;
  }
}

TEST(FileRecord, ChecksRunInOrder) {
  const FileKey key = filled(0x44);
  const auto lengths = [](std::size_t n, std::uint32_t l) { return std::vector<std::uint32_t>(n, l); };
  struct Case {
    const char* what;
    Manifest manifest;
    std::size_t stripe_count;
    std::optional<CoreError> error;
  };
  // Rows that break several rules show which check comes first: key count, then number of lengths,
  // then the single segment of a packed file, then its range. The range may end exactly at the
  // segment's end, so 10 + 20 fits in 30 but not in 29. The sum of kMax64 and 2 would wrap to 1
  // and seem to fit, so the check must not rely on a wrapping addition.
  const Case cases[] = {
      {"empty file", manifest_with(0, {}, std::nullopt), 0, std::nullopt},
      {"three keys, two stripes, before the lengths", manifest_with(3, {}, PackedRange{0, 99}), 2,
       CoreError::key_count_mismatch(3, 2)},
      {"one length for two stripes, before the range", manifest_with(2, lengths(1, 5), PackedRange{0, 99}), 2,
       CoreError::segment_len_mismatch("число длин не равно числу страйпов")},
      {"packed over two segments", manifest_with(2, lengths(2, 30), PackedRange{0, 1}), 2,
       CoreError::segment_len_mismatch("упакованный файл должен иметь один сегмент")},
      {"packed empty file", manifest_with(0, {}, PackedRange{0, 0}), 0,
       CoreError::segment_len_mismatch("упакованный файл должен иметь один сегмент")},
      {"range 10+20 in 30", manifest_with(1, lengths(1, 30), PackedRange{10, 20}), 1, std::nullopt},
      {"range 10+20 in 29", manifest_with(1, lengths(1, 29), PackedRange{10, 20}), 1,
       CoreError::segment_len_mismatch("range выходит за пределы сегмента")},
      {"range sum overflows", manifest_with(1, lengths(1, 30), PackedRange{kMax64, 2}), 1,
       CoreError::segment_len_mismatch("range выходит за пределы сегмента")},
      {"range at the very end", manifest_with(1, lengths(1, 30), PackedRange{30, 0}), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Sealing accepts inconsistent manifests; the checks happen on opening.
    const FileRecord r = file::seal_manifest(key, 0, c.manifest, stripes(c.stripe_count), std::nullopt);
    const auto opened = file::open_manifest(key, r);
    if (c.error) {
      EXPECT_EQ(opened, std::unexpected(*c.error)) << c.what;
    } else {
      EXPECT_EQ(opened, c.manifest) << c.what;
    }
  }
  const Manifest packed = manifest_with(1, lengths(1, 30), PackedRange{10, 20});
  // A packed file's size is the length of its range, 20, not that of the segment it lies in, 30.
  EXPECT_EQ(packed.size(), 20u);
}

TEST(FileRecord, ManifestThatDoesNotDecodeGivesEncoding) {
  const FileKey epoch_key = filled(0x55);
  const FileId id = {1, 2, 3};
  struct Case {
    Bytes plain;
    EncodingError::Kind kind;
  };
  // In the last row four zero bytes pass as empty or zero values, and the 2 then stands where an
  // option tag is read, which may only be 0 or 1.
  const Case cases[] = {
      {hex("05"), EncodingError::Kind::InputTooShort},   // text length 5, nothing after it
      {hex("01ff"), EncodingError::Kind::InvalidUtf8},   // the name
      {hex("0000000002"), EncodingError::Kind::InvalidOptionTag},
  };
  for (const auto& c : cases) {
    FileRecord r;
    r.epoch = 9;
    r.manifest.assign(id.begin(), id.end());
    // Builds the manifest by hand, file id first and sealed bytes after it, with the right key and
    // associated data. Authentication succeeds, so the error has to come from decoding.
    const Bytes sealed = crypto::seal(file::file_key(epoch_key, id), c.plain, file::meta_ad(9, id));
    r.manifest.insert(r.manifest.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(file::open_manifest(epoch_key, r), std::unexpected(CoreError(c.kind))) << to_hex(c.plain);
  }
}

TEST(FileRecord, AssociatedDataAndFileKey) {
  const FileId id = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  const auto ad = file::meta_ad(0x0102030405060708, id);
  // The epoch is written as eight fixed little-endian bytes between the label and the id, not as a
  // varint.
  EXPECT_EQ(to_hex(ad), to_hex(as_bytes("store/file-meta/v2")) + "0807060504030201" + "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

  const Bytes data = hex(to_hex(as_bytes("store/file-key/v1")) + "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(file::file_key(filled(7), id), blake3::keyed_hash(filled(7), data).bytes);
}

TEST(FileRecord, VersionedForm) {
  FileRecord r;
  r.epoch = 7;
  r.manifest = hex("0102");
  // In order: version 5, epoch 7, the manifest with its length 2, no stripes, no aux.
  EXPECT_EQ(to_hex(format::encode_file_record(r)), "05" "07" "020102" "00" "00");

  r.stripes = stripes(2);
  AuxValue aux;
  aux.fill(0xee);
  r.aux = aux;
  Bytes blob = format::encode_file_record(r);
  EXPECT_EQ(format::decode_file_record(blob), r);
  // deserialize takes the form without the leading version byte, hence the subspan.
  EXPECT_EQ(FileRecord::deserialize(ByteSpan(blob).subspan(1)), r);
  // A byte after the last known field is ignored, so records that a later writer has extended
  // still decode.
  blob.push_back(0);
  EXPECT_EQ(format::decode_file_record(blob), r);

  Bytes v6 = blob;
  v6[0] = 6;
  EXPECT_EQ(format::decode_file_record(v6), std::unexpected(CoreError::unsupported_version(6)));
  EXPECT_EQ(format::decode_file_record({}), std::unexpected(CoreError::empty_blob()));
  EXPECT_EQ(format::decode_file_record(hex("05")), std::unexpected(CoreError(EncodingError::Kind::InputTooShort)));
  Bytes bad_aux_tag = format::encode_file_record(FileRecord{1, {}, {}, std::nullopt});
  // With no aux, the last byte of the encoding is its option tag.
  bad_aux_tag.back() = 2;
  EXPECT_EQ(format::decode_file_record(bad_aux_tag),
            std::unexpected(CoreError(EncodingError::Kind::InvalidOptionTag)));

  EXPECT_EQ(debug_text(FileRecord{1, hex("09"), {}, std::nullopt}),
            "FileRecord { epoch: 1, manifest: [9], stripes: [], aux: None }");
}

TEST(ShareBundle, Decodes) {
  // label "ab", value 300, one entry: name "f", manifest 2, key 0x77…
  const Bytes wire = hex("026162" "ac02" "01" "0166" "02" + std::string(64, '7'));
  Reader r(wire);
  const auto bundle = ShareBundle::decode(r);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->label, "ab");
  EXPECT_EQ(bundle->value, 300u);
  ASSERT_EQ(bundle->entries.size(), 1u);
  EXPECT_EQ(bundle->entries[0].name, "f");
  EXPECT_EQ(bundle->entries[0].manifest, 2u);
  EXPECT_EQ(bundle->entries[0].file_key, filled(0x77));
  // Encoding gives back the same bytes, so this also covers the writing side.
  EXPECT_EQ(encode_to_vec(*bundle), wire);

  struct Case {
    Bytes wire;
    EncodingError::Kind kind;
  };
  // In the last row 0x10 is shifted by 28 bits, which gives 2^32, one more than a u32 can hold.
  const Case cases[] = {
      {Bytes(wire.begin(), wire.end() - 1), EncodingError::Kind::InputTooShort},
      {hex("01ff"), EncodingError::Kind::InvalidUtf8},
      // A manifest index beyond u32.
      {hex("00" "00" "01" "00" "8080808010"), EncodingError::Kind::MalformedVarint},
  };
  for (const auto& c : cases) {
    Reader in(c.wire);
    EXPECT_EQ(ShareBundle::decode(in), std::unexpected(c.kind)) << to_hex(c.wire);
  }
}

}  // namespace
}  // namespace store_core

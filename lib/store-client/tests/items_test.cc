/*
 * Checks how item records get their versions and sizes, and how content already stored is
 * recognised. The version tests rebuild the hashed bytes by hand, so a change in field order or
 * width shows up as a mismatch. The content tests compare an upload or a local file with a stored
 * manifest, varying one thing at a time: bytes, cuts, coding, subkey or packing. Small helpers
 * make ids, hashes and records from single bytes, and a counting source shows how much of a file
 * was read. The last test covers the two simple folder caches.
 */
#include "store_client/tree/items.h"

#include <gtest/gtest.h>

#include "store_client/tree/content_match.h"
#include "store_client/tree/dir_cache.h"
#include "store_core/blake3.h"
#include "store_core/chunk.h"
#include "store_core/codec.h"
#include "store_core/contexts.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::FileRecord;
using store_core::Manifest;

ItemId id_of(std::uint8_t b) {
  ItemId id;
  id.bytes.fill(b);
  return id;
}
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// A file of two stripes with lengths 100 and 28, optionally packed.
std::pair<FileRecord, Manifest> two_segment_file(std::optional<store_core::PackedRange> packed) {
  FileRecord rec;
  for (std::uint8_t i = 0; i < 2; ++i) {
    store_core::Stripe s;
    s.hash = hash_of(0x10 + i);
    s.k = 8;
    s.m = 6;
    s.shard_len = 64;
    // One hash per shard: 8 data and 6 parity shards make 14.
    s.shard_hashes.assign(14, hash_of(0x20 + i));
    rec.stripes.push_back(s);
  }
  Manifest m;
  m.name = "f";
  // A negative time, before 1970, so that the sign has to survive.
  m.mtime = -1'700'000'000'000'000'000;
  m.keys.resize(2);
  m.lengths = {100, 28};
  m.packed = packed;
  return {rec, m};
}

TEST(ItemRecord, MetadataVersionIsTheSpecifiedDerivation) {
  // parent ‖ len (u64 LE) ‖ name ‖ mtime (i128 LE)
  Bytes material(16, 0x07);
  // The length of "abc" goes before the name, so that name and time cannot run into each other and
  // give the same bytes for different items.
  for (std::uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0}) material.push_back(b);
  for (char c : std::string("abc")) material.push_back(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 16; ++i) material.push_back(0xff);  // -1
  const auto expected = store_core::blake3::derive_key(store_core::contexts::kMetadataVersion, material);
  EXPECT_EQ(metadata_version(id_of(7), "abc", -1).bytes, expected);
}

TEST(ItemRecord, ContentVersionHashesStripeKeysLengthsAndPackedRange) {
  auto [rec, plain] = two_segment_file(std::nullopt);
  Bytes material;
  for (const auto& s : rec.stripes) {
    const Hash key = s.stripe_key();
    material.insert(material.end(), key.bytes.begin(), key.bytes.end());
  }
  // Segment lengths are hashed as four bytes each, lowest first, after all the stripe keys: 100
  // and then 28.
  for (std::uint8_t b : {100, 0, 0, 0, 28, 0, 0, 0}) material.push_back(b);
  EXPECT_EQ(content_version(rec, plain).bytes,
            store_core::blake3::derive_key(store_core::contexts::kContentVersion, material));

  Manifest packed = plain;
  packed.packed = store_core::PackedRange{5, 7};
  // The packed range adds its offset and length, eight bytes each. An unpacked file adds nothing
  // at this place, so the material of the first check is reused as it stands.
  for (std::uint8_t b : {5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}) material.push_back(b);
  EXPECT_EQ(content_version(rec, packed).bytes,
            store_core::blake3::derive_key(store_core::contexts::kContentVersion, material));
}

TEST(ItemRecord, Builders) {
  const ItemId a = id_of(1), b = id_of(2);
  // The two folders differ in the parent alone, which is enough for different metadata versions.
  const ItemRecord dir_a = ItemRecord::new_dir(id_of(9), a, "docs", hash_of(3));
  const ItemRecord dir_b = ItemRecord::new_dir(id_of(9), b, "docs", hash_of(3));
  EXPECT_TRUE(dir_a.is_dir);
  EXPECT_EQ(dir_a.size, 0u);
  EXPECT_EQ(dir_a.mtime_ns, 0);
  EXPECT_EQ(dir_a.content_version, Hash{});
  EXPECT_NE(dir_a.metadata_version, dir_b.metadata_version);
  // Back to the old name and parent: the old metadata version again.
  EXPECT_EQ(ItemRecord::renamed(ItemRecord::renamed(dir_a, b, "x"), a, "docs"), dir_a);

  auto [rec, plain] = two_segment_file(std::nullopt);
  const ItemRecord f = ItemRecord::new_file(id_of(4), a, "f.txt", hash_of(5), rec, plain);
  EXPECT_FALSE(f.is_dir);
  // The size of an unpacked file is the sum of its segments, 100 + 28.
  EXPECT_EQ(f.size, 128u);
  EXPECT_EQ(f.mtime_ns, plain.mtime);
  EXPECT_EQ(f.metadata_version, metadata_version(a, "f.txt", plain.mtime));
  EXPECT_EQ(f.content_version, content_version(rec, plain));

  Manifest packed = plain;
  packed.packed = store_core::PackedRange{10, 17};
  // The size of a packed file is the length of its range, 17, not the 128 bytes of the segments
  // that hold it.
  EXPECT_EQ(ItemRecord::new_file(id_of(4), a, "f.txt", hash_of(5), rec, packed).size, 17u);
  Manifest empty;
  EXPECT_EQ(ItemRecord::new_file(id_of(4), a, "e", hash_of(5), FileRecord{}, empty).size, 0u);

  // A rename recomputes the metadata version from the new parent and name and leaves content
  // version, size and blob alone, so a moved file need not be fetched again.
  const ItemRecord moved = ItemRecord::renamed(f, b, "g.txt");
  EXPECT_EQ(moved.parent, b);
  EXPECT_EQ(moved.name, "g.txt");
  EXPECT_EQ(moved.content_version, f.content_version);
  EXPECT_EQ(moved.size, f.size);
  EXPECT_EQ(moved.blob, f.blob);
  EXPECT_EQ(moved.metadata_version, metadata_version(b, "g.txt", f.mtime_ns));
  EXPECT_NE(moved.metadata_version, f.metadata_version);

  // A folder and a file of the same place, name and time share a metadata version.
  Manifest zero_time = plain;
  // Folders carry time 0, so a file with time 0 hashes the same material. The metadata version
  // covers neither the kind nor the id nor the blob, so it cannot tell items apart by itself.
  zero_time.mtime = 0;
  EXPECT_EQ(ItemRecord::new_file(id_of(4), a, "docs", hash_of(5), rec, zero_time).metadata_version,
            dir_a.metadata_version);
}

// The upload of `bytes` cut into segments of `cut` bytes, coded k+m under a segment subkey.
items::Upload coded_upload(const Bytes& bytes, std::size_t cut, std::uint8_t k, std::uint8_t m, std::uint8_t subkey) {
  store_core::crypto::Key key;
  key.fill(subkey);
  items::Upload up;
  for (std::size_t at = 0; at < bytes.size(); at += cut) {
    // The last segment takes what is left: 5000 bytes cut at 2000 give 2000, 2000 and 1000.
    const auto n = std::min(cut, bytes.size() - at);
    auto segment = store_core::codec::encode_segment(store_core::ByteSpan(bytes.data() + at, n), k, m, false, key);
    // An ASSERT cannot be used in a function that returns a value, so a failure is noted here and
    // the segment is skipped.
    EXPECT_TRUE(segment);
    if (segment) Manifest::push_segment(up.content, *segment);
  }
  return up;
}

TEST(SameContent, AnUploadIsKnownForTheFileItHoldsFromTheRecordAndManifestAlone) {
  Bytes bytes(5'000);
  // The i / 256 term keeps the pattern from repeating every 256 bytes, so no two segments hold the
  // same bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const auto present_upload = coded_upload(bytes, 2'000, 8, 6, 1);
  FileRecord rec;
  rec.stripes = present_upload.content.stripes;
  Manifest manifest;
  manifest.keys = present_upload.content.keys;
  manifest.lengths = present_upload.content.lengths;
  const ItemRecord present = ItemRecord::new_file(id_of(4), id_of(1), "f.txt", hash_of(5), rec, manifest);

  Bytes one_byte = bytes;
  // Byte 4321 lies in the third segment, so the first two still match and the comparison has to
  // reach the last one.
  one_byte[4'321] ^= 1;
  Bytes longer = bytes;
  longer.push_back(0);
  const struct {
    const char* what;
    items::Upload upload;
    bool by_version, by_segments;
  } cases[] = {
      {"the same bytes coded alike", coded_upload(bytes, 2'000, 8, 6, 1), true, true},
      {"the same bytes coded 4+2", coded_upload(bytes, 2'000, 4, 2, 1), false, true},
      {"one byte changed", coded_upload(one_byte, 2'000, 8, 6, 1), false, false},
      {"one byte more", coded_upload(longer, 2'000, 8, 6, 1), false, false},
      {"the same bytes cut elsewhere", coded_upload(bytes, 2'500, 8, 6, 1), false, false},
      {"the same bytes under another epoch's subkey", coded_upload(bytes, 2'000, 8, 6, 2), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(items::same_version(c.upload, present), c.by_version);
    EXPECT_EQ(items::same_segments(c.upload, manifest), c.by_segments);
  }
  items::Upload packed = coded_upload(bytes, 2'000, 8, 6, 1);
  packed.packed = store_core::PackedRange{0, 100};
  EXPECT_FALSE(items::same_version(packed, present));
  EXPECT_FALSE(items::same_segments(packed, manifest));
  // A folder of the same id, parent and name must not pass for the file.
  EXPECT_FALSE(items::same_version(coded_upload(bytes, 2'000, 8, 6, 1),
                                   ItemRecord::new_dir(id_of(4), id_of(1), "f.txt", hash_of(5))));
}

// Reads its bytes in steps of at most `step`, counting them; fails every read once `fail_at` is
// reached.
class CountedSource final : public store_core::ByteSource {
 public:
  // The bytes are held by reference, so the caller's buffer has to outlive the source.
  CountedSource(const Bytes& bytes, std::size_t step, std::size_t fail_at = SIZE_MAX)
      : bytes_(bytes), step_(step), fail_at_(fail_at) {}
  std::expected<std::size_t, store_core::IoError> read(std::span<std::uint8_t> out) override {
    // Checked before the read, so the position may pass the limit first. With a limit of 5000 and
    // full steps of 4096, the reads at 0 and 4096 succeed and the one at 8192 fails.
    if (at_ >= fail_at_) return std::unexpected(store_core::IoError(store_core::IoError::Kind::Other, "диск"));
    // At the end of the bytes the remainder is 0, and the read returns 0, which marks the end of
    // the input.
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  std::size_t read_so_far() const { return at_; }

 private:
  const Bytes& bytes_;
  std::size_t step_, fail_at_, at_ = 0;
};

TEST(SameContent, ALocalFileIsKnownForTheManifestsContentFromOneReadWithoutCoding) {
  const store_core::chunk::Sizes sizes{256, 512, 1024};
  Bytes bytes(12'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  store_core::crypto::Key subkey, other;
  subkey.fill(1);
  other.fill(2);
  // The manifest as the upload made it: the same cuts, each segment coded under the subkey.
  Manifest manifest;
  {
    CountedSource source(bytes, 4096);
    // Sizes and subkey must be the ones given to source_matches below; with others the segments
    // would not line up with this manifest.
    store_core::Chunker chunker(source, sizes, subkey);
    items::Upload up;
    while (auto next = chunker.next_chunk()) {
      // A failed read ends the loop through its condition, the end of the input through this empty
      // value.
      if (!*next) break;
      auto segment = store_core::codec::encode_segment(**next, 4, 2, false, subkey);
      ASSERT_TRUE(segment);
      Manifest::push_segment(up.content, *segment);
    }
    manifest.keys = up.content.keys;
    manifest.lengths = up.content.lengths;
  }
  ASSERT_GT(manifest.lengths.size(), 5u) << "several segments";

  Bytes first = bytes, last = bytes, shorter = bytes, longer = bytes;
  first[10] ^= 1;
  last.back() ^= 1;
  shorter.pop_back();
  longer.push_back(0);
  Manifest packed = manifest;
  // The range covers the whole file, yet a packed record must not match: its segments may hold
  // other files as well.
  packed.packed = store_core::PackedRange{0, bytes.size()};
  const Bytes none;
  const struct {
    const char* what;
    // The rows hold references. The temporary Manifest{} in the last row lives as long as the
    // array because the braces bind it directly; filling a vector with such rows would leave it
    // dangling.
    const Bytes& file;
    const store_core::crypto::Key& key;
    const Manifest& manifest;
    bool same;
  } cases[] = {
      {"the same bytes", bytes, subkey, manifest, true},
      {"the first segment changed", first, subkey, manifest, false},
      {"the last byte changed", last, subkey, manifest, false},
      {"one byte fewer", shorter, subkey, manifest, false},
      {"one byte more", longer, subkey, manifest, false},
      {"the same bytes under another epoch's subkey", bytes, other, manifest, false},
      {"a packed record of the same bytes", bytes, subkey, packed, false},
      {"an empty file against one of content", none, subkey, manifest, false},
      {"an empty file against an empty one", none, subkey, Manifest{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A step of 1 MiB offers the whole file at once, while 97 bytes is less than a segment and
    // makes reads straddle the cuts. The answer must not depend on how the source hands out its
    // bytes.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{97}}) {
      CountedSource source(c.file, step);
      auto same = items::source_matches(source, sizes, c.key, c.manifest);
      ASSERT_TRUE(same) << same.error().display();
      EXPECT_EQ(*same, c.same);
    }
  }

  // A difference in the first segment ends the read there.
  CountedSource early(first, 4096);
  ASSERT_TRUE(items::source_matches(early, sizes, subkey, manifest));
  // At most one full segment plus one read step, 1024 + 4096 = 5120 of the 12000 bytes.
  EXPECT_LE(early.read_so_far(), sizes.max + 4096);
  // A read that fails is the source's error, never an answer.
  CountedSource failing(bytes, 4096, 5000);
  auto failed = items::source_matches(failing, sizes, subkey, manifest);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("диск"), std::string::npos) << failed.error().display();
}

TEST(DirCacheDoubles, MemoryCacheKeepsTheLastBytesAndNoCacheNothing) {
  MemoryDirCache mem;
  EXPECT_FALSE(mem.get(hash_of(1)));
  const Bytes one{1, 2}, two{3};
  mem.put(hash_of(1), one);
  mem.put(hash_of(1), two);
  // The second put under the same hash replaces the first, so the size stays 1. Together with the
  // miss at the start this makes two gets and one hit.
  EXPECT_EQ(mem.get(hash_of(1)), two);
  EXPECT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem.gets(), 2u);
  EXPECT_EQ(mem.hits(), 1u);
  NoDirCache none;
  none.put(hash_of(1), one);
  EXPECT_FALSE(none.get(hash_of(1)));
}

}  // namespace
}  // namespace store_client

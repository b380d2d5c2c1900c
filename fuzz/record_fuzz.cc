// Fuzz entry for the record and protocol decoders: any input must decode or fail with an error, never crash,
// never reserve beyond the input, and a decoded record must re-encode to a blob that decodes to
// the same record.
#include <cstdint>
#include <cstdlib>

#include "store_core/codec.h"
#include "store_core/dir.h"
#include "store_core/file.h"
#include "store_proto/api.h"
#include "store_proto/lib.h"

using namespace store_core;

// Valid blobs to mutate from: a directory with entries and a file record with a stripe.
std::vector<Bytes> fuzz_seeds() {
  DirEntry a{Bytes{1, 2, 3}, EntryKind::File, {}, Bytes{9}, {}};
  DirEntry b{Bytes{1}, EntryKind::Dir, {}, {}, Bytes{7, 7}};
  Dir dir = Dir::create(3, {a, b});
  Bytes data(100000, 0x42);
  auto seg = codec::encode_segment(data, 2, 1, false, {});
  ManifestBuilder builder;
  if (seg) Manifest::push_segment(builder, *seg);
  FileRecord rec = FileRecord::create(std::move(builder), 1, {}, "name", 5, std::nullopt, std::nullopt);
  return {format::encode_dir(dir), format::encode_file_record(rec)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  if (auto dir = format::decode_dir(in)) {
    const Bytes again = format::encode_dir(*dir);
    auto back = format::decode_dir(again);
    if (!back || format::encode_dir(*back) != again) std::abort();
  }
  if (auto rec = format::decode_file_record(in)) {
    const Bytes again = format::encode_file_record(*rec);
    auto back = format::decode_file_record(again);
    if (!back || format::encode_file_record(*back) != again) std::abort();
  }
  // Protocol messages: decoding must fail cleanly or succeed; the answer is not inspected.
  (void)store_proto::lib::decode_ctl_response(in);
  (void)store_proto::lib::decode_api_response(in);
  (void)store_proto::lib::decode_api_request(in);
  return 0;
}

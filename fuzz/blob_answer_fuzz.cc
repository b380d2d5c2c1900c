// Range answers, as the asking side verifies them piece by piece. The first byte picks the range;
// the rest is the answer. Whatever verifies must be the blob's own bytes, a size that the answer
// proves must be the blob's, and an answer that verifies to its end with the blob's size must be
// exactly the one the serving side encodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport_fuzz.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "blob answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace store_transport;
  if (size == 0) return 0;
  const auto& blob = fuzz::AnswerBlob::get();
  const ChunkRange range = fuzz::kRanges[data[0] % fuzz::kRanges.size()];
  const ByteSpan in(data + 1, size - 1);
  AnswerDecoder decoder(blob.tree.root, range);
  std::size_t at = 0;
  bool in_place = (data[0] & 0x80) != 0;
  for (;;) {
    const auto next = decoder.next();
    if (next == AnswerDecoder::Next::Done) break;
    if (next == AnswerDecoder::Next::Failed) return 0;
    const std::size_t len = decoder.next_len();
    if (in.size() - at < len) return 0;  // the answer ends early
    const ByteSpan piece = in.subspan(at, len);
    at += len;
    switch (next) {
      case AnswerDecoder::Next::Size: {
        auto s = decoder.size_header(piece);
        if (!s) return 0;
        break;
      }
      case AnswerDecoder::Next::Parent:
        if (!decoder.parent(piece)) return 0;
        break;
      case AnswerDecoder::Next::Leaf: {
        std::uint64_t offset = 0;
        if (in_place) {
          auto o = decoder.leaf_in_place(piece);
          if (!o) return 0;
          offset = *o;
        } else {
          auto leaf = decoder.leaf(Bytes(piece.begin(), piece.end()));
          if (!leaf) return 0;
          offset = leaf->offset;
        }
        if (offset > blob.data.size() || blob.data.size() - offset < piece.size() ||
            std::memcmp(blob.data.data() + offset, piece.data(), piece.size()) != 0)
          fail("a leaf verified that is not the blob's");
        in_place = !in_place;
        break;
      }
      default:
        fail("an item after the end");
    }
  }
  // The size is proved by the last group only (as in any BLAKE3 tree): an answer that stops
  // short of it may announce any size of the same tree shape.
  if (decoder.size() && *decoder.size() != blob.data.size()) {
    const std::uint64_t announced = *decoder.size();
    if (answered_groups(announced, range).end == group_count(announced)) fail("a wrong size verified");
    return 0;
  }
  const Bytes expected = encode_answer(blob.data, blob.tree.outboard, range);
  if (at != expected.size() || (at > 0 && std::memcmp(in.data(), expected.data(), at) != 0))
    fail("a complete answer other than the encoded one verified");
  return 0;
}

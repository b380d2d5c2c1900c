#pragma once

// Shared by the transport's fuzz entries: the blob that answers are checked against and the
// ranges an input picks from.

#include <array>
#include <cstdint>

#include "store_core/bytes.h"
#include "store_transport/blob_tree.h"

namespace fuzz {

// 2.5 groups of fixed bytes: parents at two levels, a short last group.
struct AnswerBlob {
  store_core::Bytes data;
  store_transport::BlobTree tree;

  static const AnswerBlob& get() {
    static const AnswerBlob b = [] {
      AnswerBlob out;
      out.data.resize(5 * store_transport::kGroupLen / 2);
      std::uint32_t x = 0x9e3779b9u;
      for (auto& byte : out.data) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(x >> 24);
      }
      out.tree = store_transport::build_tree(out.data);
      return out;
    }();
    return b;
  }
};

// What the first input byte selects: the whole blob, ranges inside, across and past groups, empty.
inline constexpr std::array<store_transport::ChunkRange, 8> kRanges{{
    store_transport::ChunkRange::all(),
    {0, 1},
    {3, 20},
    {16, 32},
    {31, 40},
    {39, 1000},
    {5000, 6000},
    {7, 7},
}};

}  // namespace fuzz

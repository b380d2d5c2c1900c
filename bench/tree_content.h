#pragma once

// Shared by the benchmarks that build trees: stand-in file content (no stripes are stored) and
// zero-padded names, so folders list in creation order.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store_client/tree/tree.h"
#include "store_core/file.h"

namespace bench_tree {

// One 8 MiB stripe whose hash (and key) carries `n`.
inline store_core::ManifestBuilder content(std::uint32_t n) {
  store_core::ManifestBuilder b;
  store_core::Stripe s;
  for (int i = 0; i < 4; ++i) s.hash.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  s.k = 8;
  s.m = 6;
  s.shard_len = 1 << 20;
  s.shard_hashes.assign(14, s.hash);
  b.stripes.push_back(s);
  b.keys.push_back(s.hash.bytes);
  b.lengths.push_back(8 << 20);
  return b;
}

inline std::string name_of(const char* prefix, std::size_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s%04zu", prefix, i);
  return buf;
}

// `n` stand-in files of 100 bytes in `folder`, named f100000 onwards, for one tree commit.
inline std::vector<store_client::TreeWrite> small_files(const std::string& folder, std::size_t n) {
  store_core::Stripe stripe;
  stripe.hash.bytes.fill(3);
  stripe.k = 8;
  stripe.m = 6;
  stripe.shard_len = 64;
  stripe.shard_hashes.assign(14, stripe.hash);
  std::vector<store_client::TreeWrite> writes;
  writes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    store_client::TreeWrite w;
    w.path = {folder, "f" + std::to_string(100000 + i)};
    w.content.stripes.push_back(stripe);
    store_core::FileKey k;
    k.fill(static_cast<std::uint8_t>(i));
    w.content.keys.push_back(k);
    w.content.lengths.push_back(100);
    writes.push_back(std::move(w));
  }
  return writes;
}

}  // namespace bench_tree

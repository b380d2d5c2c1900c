#pragma once

// The metadata blobs one change-step attempt writes, held back until its commit: the tree
// operations fill the batch, the metadata store reads from it and flushes it.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "store_core/bytes.h"
#include "store_core/hash.h"

namespace store_client {

// The metadata blobs written during one change-step attempt, held back until the commit uploads
// the ones the new root reaches. Handed down explicitly: a task that was not given it writes
// straight to the nodes.
class MetaBatch {
 public:
  using Blob = std::shared_ptr<const store_core::Bytes>;
  void put(const store_core::Hash& hash, store_core::Bytes bytes) {
    put(hash, std::make_shared<const store_core::Bytes>(std::move(bytes)));
  }
  // Shared with the metadata cache: a listing of many entries is held once.
  void put(const store_core::Hash& hash, Blob bytes) {
    std::lock_guard lock(mu_);
    blobs_[hash] = std::move(bytes);
  }
  std::optional<store_core::Bytes> get(const store_core::Hash& hash) const {
    auto b = get_shared(hash);
    if (!b) return std::nullopt;
    return *b;
  }
  Blob get_shared(const store_core::Hash& hash) const {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(hash);
    return it == blobs_.end() ? nullptr : it->second;
  }
  // Everything held, leaving the batch empty.
  std::map<store_core::Hash, Blob> take() {
    std::lock_guard lock(mu_);
    return std::exchange(blobs_, {});
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return blobs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<store_core::Hash, Blob> blobs_;
};

// Null: no batch, writes go to the nodes.
using BatchRef = std::shared_ptr<MetaBatch>;

}  // namespace store_client

#pragma once

// The bytes of the blobs a cluster's nodes hold, kept on disk in one blob store that the nodes
// share: each blob once, however many nodes hold it. Which blobs a node holds stays the node's
// own, in memory. For clusters whose nodes would hold more than memory takes: every commit writes
// its folder's whole listing anew and the nodes keep every one, so a folder of n files filled one
// at a time leaves some 150 × n² / 2 bytes of listings on each of the nodes that store them.
// Test support only.

#include <cstddef>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "store_client/net/blocking.h"
#include "store_core/bytes.h"
#include "store_core/hash.h"
#include "store_transport/blob_store.h"

namespace cluster {

// A blob's content and its outboard tree, as a node answers gets from them.
struct StoredBlob {
  store_core::Bytes data;
  store_core::Bytes outboard;
};

class DiskBlobs {
 public:
  // Opens "blobs.db" in `folder`, creating both when missing. The folder is the caller's to
  // remove once the cluster is gone.
  static std::expected<std::shared_ptr<DiskBlobs>, std::string> open(const std::filesystem::path& folder);

  // Blocking: called by a test thread. Storing a blob held already changes nothing.
  store_transport::BlobResult<void> put(store_core::ByteSpan data) const;
  // The blob of `hash`, `size` bytes long; NotFound when the store does not hold it.
  store_transport::BlobResult<StoredBlob> get(const store_core::Hash& hash, std::uint64_t size) const;

  // The same from a node's coroutines: the database work runs on the store's own pool.
  asio::awaitable<store_transport::BlobResult<void>> put_async(store_core::Bytes data) const;
  asio::awaitable<store_transport::BlobResult<StoredBlob>> get_async(store_core::Hash hash, std::uint64_t size) const;

  // Distinct blobs the store holds.
  store_transport::BlobResult<std::size_t> count() const;

  // Waits for the pool's jobs and ends it; the async calls fail from then on. Called once the
  // runtime that awaits them has stopped, so no job completes into a runtime being destroyed.
  void close();

 private:
  explicit DiskBlobs(store_transport::BlobStore store);

  store_transport::BlobStore store_;
  // Two threads: the store takes one writer at a time, and a read waits for it anyway.
  std::unique_ptr<store_client::BlockingPool> pool_;
};

}  // namespace cluster

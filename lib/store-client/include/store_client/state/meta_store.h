#pragma once

// Metadata blobs: written whole to holders in distinct failure domains, read back from any one
// of them with hedged requests, and kept in a bounded cache (blobs are named by content, so a
// cached blob never goes stale). Held through a shared handle; every method may be called from
// any task of the client's runtime.

#include <cstddef>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/net/net.h"
#include "store_client/state/meta_batch.h"
#include "store_core/bytes.h"
#include "store_core/dir.h"
#include "store_core/hash.h"

namespace store_client {

class Nodes;

class MetaStore : public std::enable_shared_from_this<MetaStore> {
 public:
  MetaStore(std::shared_ptr<Net> net, std::shared_ptr<const ClientConfig> config, std::shared_ptr<Nodes> nodes);

  // A cached blob is at most 16 MiB; the cache holds at most 32 MiB and 100,000 blobs, and an
  // insert past either bound drops the oldest blobs first. Every commit into a big folder writes
  // its listing anew: the bound is what keeps a long run of them from filling the memory, and the
  // newest listings, the ones read next, stay.
  static constexpr std::uint64_t kMetaCacheBlobMax = std::uint64_t{16} << 20;
  static constexpr std::uint64_t kMetaCacheBytesMax = std::uint64_t{32} << 20;
  static constexpr std::size_t kMetaCacheEntriesMax = 100'000;

  // Caches the blob, then records it in `batch`, or without one stores it on its holders.
  asio::awaitable<std::expected<Hash, ClientError>> put_meta(store_core::Bytes bytes, BatchRef batch = {});
  asio::awaitable<std::expected<Hash, ClientError>> put_meta(std::shared_ptr<const store_core::Bytes> bytes,
                                                             BatchRef batch = {});
  // Stores the blobs 32 at a time; the first failure in item order of a chunk ends it, later
  // chunks are not started. The stores share the list: a cancelled flush returns at once and
  // leaves them running with their bytes.
  asio::awaitable<std::expected<void, ClientError>> flush(std::vector<std::pair<Hash, store_core::Bytes>> items);
  asio::awaitable<std::expected<void, ClientError>> flush(std::vector<std::pair<Hash, MetaBatch::Blob>> items);
  // One blob on m + 1 holders of distinct domains; t + 2 acknowledging domains make it stored.
  // `blob` is borrowed for the call.
  asio::awaitable<std::expected<void, ClientError>> store_meta(Hash hash, const store_core::Bytes* blob);
  // From the batch, the cache, else hedged requests to its holders: one more every hedge
  // interval, a failed one replaced at once. MetaUnavailable when every holder failed: Absent
  // when each said it lacks the blob, else Unreached.
  asio::awaitable<std::expected<store_core::Bytes, ClientError>> fetch_meta(Hash hash, BatchRef batch = {});
  // The same, the bytes shared with the batch or the cache rather than copied.
  asio::awaitable<std::expected<MetaBatch::Blob, ClientError>> fetch_shared(Hash hash, BatchRef batch = {});
  // The decoded listing; none gives an empty listing of epoch 0.
  asio::awaitable<std::expected<store_core::Dir, ClientError>> read_meta(std::optional<Hash> dir, BatchRef batch = {});
  void cache_meta(const Hash& hash, const store_core::Bytes& blob);
  void cache_meta(const Hash& hash, MetaBatch::Blob blob);
  std::optional<store_core::Bytes> cached_meta(const Hash& hash) const;
  // Entries and bytes held.
  std::pair<std::size_t, std::uint64_t> meta_cache_size() const;
  static std::optional<store_core::Bytes> batch_lookup(const BatchRef& batch, const Hash& hash);

 private:
  std::shared_ptr<Net> net_;
  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<Nodes> nodes_;

  mutable std::mutex meta_mu_;
  std::map<Hash, MetaBatch::Blob> meta_cache_;
  std::deque<Hash> meta_cache_order_;  // oldest first
  std::uint64_t meta_cache_bytes_ = 0;
};

}  // namespace store_client

#pragma once

// Listings as the tree code reads them: a stored listing read in place and checked under the
// keys of its epoch (tree/listing.h says which entries a reader believes), kept under its hash
// in a bounded cache so that neither is done twice, the search for a name's kept entry, and the
// walk that opens a path's last entry. Held through a shared handle; every method may be called
// from any task of the client's runtime.

#include <cstddef>

#include <asio/awaitable.hpp>

#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store_client/account/keys.h"
#include "store_client/error.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/names.h"
#include "store_client/tree/tree.h"
#include "store_core/bytes.h"
#include "store_core/dir.h"
#include "store_core/hash.h"

namespace store_client {

using store_core::Hash;

class Epochs;
class MetaStore;

class Listings {
 public:
  Listings(std::shared_ptr<MetaStore> meta, std::shared_ptr<Epochs> epochs);

  // The entry's opened extra data; empty without any cryptography when it has none.
  static std::expected<store_core::Bytes, ClientError> open_entry_record(const EpochKeys& keys,
                                                                         const store_core::DirEntry& entry);
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The listing `hash` as a reader takes it (listing.h): from the cache, else checked under the
  // keys of its epoch, each entry passed over logged once, and cached. `dir` is its content.
  asio::awaitable<std::expected<std::shared_ptr<const names::CheckedListing>, ClientError>> checked_listing(
      const Hash& hash, const store_core::Dir& dir);
  // A listing is read and checked once: its entries are named by its hash. At most 100,000
  // entries are held; the listings used least recently make room for a new one.
  void cache_listing(const Hash& hash, std::shared_ptr<const names::ReadListing> listing);
  std::shared_ptr<const names::ReadListing> cached_listing(const Hash& hash) const;
  static constexpr std::size_t kCheckedEntriesMax = 100'000;
  // The listing `dir` read in place and checked (listing.h): from the client's listings, else
  // its blob from the batch, the metadata cache or the nodes. None gives an empty listing.
  asio::awaitable<std::expected<std::shared_ptr<const names::ReadListing>, ClientError>> read_listing(
      std::optional<Hash> dir, BatchRef batch = {});
  // The same over a blob the caller holds (the directory-blob cache's copy of `hash`).
  asio::awaitable<std::expected<std::shared_ptr<const names::ReadListing>, ClientError>> read_listing(
      const Hash& hash, std::shared_ptr<const store_core::Bytes> blob);
  // The index of the entry kept under the name whose nonce is `key` (listing.h), or npos.
  // Opens nothing.
  static std::size_t find_entry(const store_core::Dir& dir, const names::CheckedListing& checked,
                                const names::NameNonce& key);
  static std::size_t find_entry(const names::ReadListing& listing, const names::NameNonce& key);
  // Walks `names` from the listing `start`; none when a name on the way is missing.
  asio::awaitable<std::expected<std::optional<OpenedEntry>, ClientError>> open_entry(std::optional<Hash> start,
                                                                                     std::vector<std::string> names,
                                                                                     BatchRef batch = {});

 private:
  std::shared_ptr<MetaStore> meta_;
  std::shared_ptr<Epochs> epochs_;

  mutable std::mutex checked_mu_;
  struct HeldListing {
    std::shared_ptr<const names::ReadListing> listing;
    std::list<Hash>::iterator used;
  };
  // Least recently used first.
  mutable std::list<Hash> listing_order_;
  std::map<Hash, HeldListing> listing_cache_;
  std::size_t checked_entries_ = 0;
};

}  // namespace store_client

#pragma once

// The directory-blob cache the item code asks before it fetches a listing blob, and hands every
// fetched listing blob to. It is advisory: it never fails; a failed read is a miss, a failed
// write is dropped. Implementations may be called from several threads at once.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "store_core/bytes.h"
#include "store_core/hash.h"

namespace store_client {

class DirCache {
 public:
  virtual ~DirCache() = default;
  // The bytes stored for this hash, or nothing.
  virtual std::optional<store_core::Bytes> get(const store_core::Hash& hash) = 0;
  // Stores the bytes under the hash, replacing what was there; may drop them.
  virtual void put(const store_core::Hash& hash, store_core::ByteSpan bytes) = 0;
  // Whether bytes are stored for this hash. A listing runs to megabytes: an implementation that
  // can tell without reading them should.
  virtual bool contains(const store_core::Hash& hash) { return get(hash).has_value(); }
};

// Caches nothing: every listing is fetched.
class NoDirCache final : public DirCache {
 public:
  std::optional<store_core::Bytes> get(const store_core::Hash&) override { return std::nullopt; }
  void put(const store_core::Hash&, store_core::ByteSpan) override {}
};

// In memory, for tests: counts its calls so a test can see what was fetched.
class MemoryDirCache final : public DirCache {
 public:
  std::optional<store_core::Bytes> get(const store_core::Hash& hash) override {
    gets_.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) return std::nullopt;
    hits_.fetch_add(1);
    return it->second;
  }
  void put(const store_core::Hash& hash, store_core::ByteSpan bytes) override {
    puts_.fetch_add(1);
    std::lock_guard lock(mu_);
    blobs_[hash].assign(bytes.begin(), bytes.end());
  }

  std::size_t gets() const { return gets_.load(); }
  std::size_t hits() const { return hits_.load(); }
  std::size_t puts() const { return puts_.load(); }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return blobs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<store_core::Hash, store_core::Bytes> blobs_;
  std::atomic<std::size_t> gets_{0}, hits_{0}, puts_{0};
};

}  // namespace store_client

/*
 * Keeps blobs in one on-disk store, found by the root hash of their tree, and hands each back with
 * its outboard tree. The blocking calls and the coroutine calls go through the same two free
 * functions; the coroutine ones run them as jobs on the pool. Store errors pass up to the caller
 * unchanged. Closing drops the pool, after which the coroutine calls answer an I/O error, while
 * the blocking ones need only the store.
 */
#include "cluster/disk_blobs.h"

#include <array>
#include <system_error>

#include "store_transport/blob_tree.h"

namespace cluster {

namespace st = store_transport;

namespace {

// Enough for the recent blobs' pages; what a node reads back later is mostly the newest.
constexpr std::uint64_t kDiskBlobsCache = std::uint64_t{64} << 20;

st::BlobResult<void> put_into(const st::BlobStore& store, store_core::ByteSpan data) {
  // Nodes that store the same blob each pull it; the bytes are written once.
  const auto hash = st::build_tree(data).root;
  // No result means the lookup itself failed; a result that tests false means the blob is not held
  // and has to be added.
  auto have = store.size(hash);
  if (!have) return std::unexpected(have.error());
  if (*have) return {};
  auto tag = store.add_bytes(data);
  if (!tag) return std::unexpected(tag.error());
  return {};
}

st::BlobResult<StoredBlob> get_from(const st::BlobStore& store, const store_core::Hash& hash, std::uint64_t size) {
  const std::uint64_t tree = st::outboard_len(size);
  const std::array<st::BlobPart, 2> parts{st::BlobPart{st::BlobPart::Source::Data, 0, size},
                                          st::BlobPart{st::BlobPart::Source::Outboard, 0, tree}};
  auto both = store.read_parts(hash, parts);
  if (!both) return std::unexpected(both.error());
  StoredBlob out;
  // The buffer holds the data, then the tree: for a size of 1000 the tree starts at index 1000. It
  // is copied out before the resize cuts it off.
  out.outboard.assign(both->begin() + static_cast<std::ptrdiff_t>(size), both->end());
  both->resize(size);
  out.data = std::move(*both);
  return out;
}

}  // namespace

std::expected<std::shared_ptr<DiskBlobs>, std::string> DiskBlobs::open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  auto options = st::BlobStoreOptions::in_folder(folder);
  options.cache_bytes = kDiskBlobsCache;
  // A test cluster keeps nothing across its runs: no syncs.
  options.durable = false;
  auto store = st::BlobStore::open(std::move(options));
  if (!store) return std::unexpected(store.error().display());
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<DiskBlobs>(new DiskBlobs(std::move(*store)));
}

DiskBlobs::DiskBlobs(st::BlobStore store)
    : store_(std::move(store)), pool_(std::make_unique<store_client::BlockingPool>("cluster-blobs", 2)) {}

void DiskBlobs::close() { pool_.reset(); }

st::BlobResult<void> DiskBlobs::put(store_core::ByteSpan data) const { return put_into(store_, data); }

st::BlobResult<StoredBlob> DiskBlobs::get(const store_core::Hash& hash, std::uint64_t size) const {
  return get_from(store_, hash, size);
}

asio::awaitable<st::BlobResult<void>> DiskBlobs::put_async(store_core::Bytes data) const {
  if (!pool_) co_return std::unexpected(st::BlobError::io("кластер остановлен"));
  // The job runs on a pool thread, so it owns the bytes and its own copy of the store handle.
  auto job = [store = store_, data = std::move(data)] { return put_into(store, data); };
  co_return co_await pool_->run(std::move(job));
}

asio::awaitable<st::BlobResult<StoredBlob>> DiskBlobs::get_async(store_core::Hash hash, std::uint64_t size) const {
  if (!pool_) co_return std::unexpected(st::BlobError::io("кластер остановлен"));
  auto job = [store = store_, hash, size] { return get_from(store, hash, size); };
  co_return co_await pool_->run(std::move(job));
}

st::BlobResult<std::size_t> DiskBlobs::count() const {
  auto all = store_.list();
  if (!all) return std::unexpected(all.error());
  return all->size();
}

}  // namespace cluster

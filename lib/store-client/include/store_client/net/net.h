#pragma once

// The client's handle on the peer-to-peer network: one QUIC endpoint, the local blob store in
// which blobs are staged for the storage nodes that pull them, and the tables every node
// operation shares (open connections, recently failed nodes, blobs in use, bytes received).
//
// Threading: a Net is shared by every task of the client's runtime; all methods may be called
// from any thread. Each table has its own mutex, held for one lookup or change only.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include "store_client/net/blocking.h"
#include "store_client/net/clock.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/hash.h"
#include "store_core/ids.h"
#include "store_proto/api_client.h"
#include "store_proto/ctl.h"
#include "store_proto/endpoint_setup.h"
#include "store_proto/placement.h"
#include "store_proto/types.h"
#include "store_transport/blob_store.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/deadline.h"
#include "store_transport/endpoint.h"

namespace store_client {

using store_core::Bytes;
using store_core::Hash;
using store_core::PeerId;
using store_proto::PlacementNode;
using store_transport::ConnectionPtr;

using store_proto::kCtlAlpn;
inline constexpr std::string_view kBlobsAlpn = store_transport::kBlobsAlpn;
// How long a failed node counts as recently failed.
inline constexpr std::chrono::seconds kFailedWindow{30};

// The message error of the network operations: a text and the texts of the error it wraps.
// The connect flag tells the failed-node bookkeeping that the error arose while dialling.
class NetError {
 public:
  explicit NetError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}
  // The error as a message error with the same text and causes.
  template <class E>
  static NetError wrap(const E& e) {
    std::vector<std::string> causes;
    e.causes(causes);
    return NetError(e.display(), std::move(causes));
  }
  static NetError timeout() { return NetError("таймаут"); }
  static NetError connect_timeout() { return NetError("подключение: таймаут"); }

  const std::string& message() const { return message_; }
  bool connect_failure() const { return connect_; }
  NetError& set_connect_failure(bool v = true) {
    connect_ = v;
    return *this;
  }
  // The node answered that it does not hold the blob asked for.
  bool absent() const { return absent_; }
  NetError& set_absent(bool v = true) {
    absent_ = v;
    return *this;
  }

  std::string display() const { return message_; }
  std::string debug() const;
  void causes(std::vector<std::string>& out) const { out.insert(out.end(), causes_.begin(), causes_.end()); }
  // The message and its causes joined by ": ".
  std::string full_text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  bool connect_ = false;
  bool absent_ = false;
};

template <class T>
using NetResult = std::expected<T, NetError>;

// now + limit, or none when the sum is beyond the clock's range.
std::optional<MonoTime> deadline_after(MonoTime now, Duration limit);

struct NetOptions {
  std::vector<std::string> relays;
  std::optional<std::filesystem::path> blob_dir;
  // Set: the blob store in memory, no folder at all (see ClientConfig).
  bool blobs_in_memory = false;
  Duration connect_timeout = std::chrono::seconds(10);
  std::uint16_t mtu_upper_bound = 9000;
  // A connection without traffic closes after this; a cached connection nobody uses goes so.
  std::chrono::milliseconds idle_timeout{30'000};
  std::uint64_t cache_bytes = std::uint64_t{32} << 20;
  // Bytes of staged blobs held in memory at once; further blobs are staged in the store.
  std::uint64_t held_limit = std::uint64_t{96} << 20;
  std::chrono::milliseconds gc_interval{500};
  // Null: the steady clock.
  std::shared_ptr<const MonotonicClock> clock;
  // Null: a pool of the Net's own.
  std::shared_ptr<BlockingPool> pool;
  // Endpoints the node connections are spread over (at least 1). Each has its own UDP socket and
  // strand, on which every packet of its connections is sealed, sent, received and opened: with
  // one, a transfer to many nodes is bound to a single thread.
  std::size_t lanes = 1;
  // Handed to the blob store, which lets go of it once its database file is closed.
  std::shared_ptr<const void> store_token;
};

class Net : public std::enable_shared_from_this<Net> {
 public:
  // Brings up endpoint ("0.0.0.0:0" only), blob store and router (blob ALPN only). All or
  // nothing: a failure leaves no endpoint bound and no temporary folder behind.
  static asio::awaitable<NetResult<std::shared_ptr<Net>>> bind(asio::any_io_executor ex,
                                                              store_core::crypto::SigningKey key, NetOptions options);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Shuts the router down, which closes the endpoints. The store and folder go with the Net.
  // Fails only when the router's accept loop had failed.
  asio::awaitable<NetResult<void>> close();
  // Closes every endpoint, and with them every connection, leaving the store to those who still
  // hold the Net.
  asio::awaitable<void> close_endpoints();

  const asio::any_io_executor& executor() const { return ex_; }

  const PeerId& id() const;
  // The endpoint that serves our blobs, speaks to the control plane and whose addresses we give
  // as providers; node connections may also go through the other lanes.
  const store_transport::EndpointPtr& endpoint() const;
  // Every endpoint, that one first.
  std::vector<store_transport::EndpointPtr> endpoints() const;
  // Our own address as providers carry it: our id and the IPv4 addresses we are reachable on.
  store_proto::PeerAddr self_addr() const;
  // Empty for a store in memory.
  const std::filesystem::path& blob_dir() const { return blob_dir_; }
  // The relay-guess lookup over the relays kept from the configuration; none without relays.
  const std::optional<store_proto::RelayGuess>& relay_guess() const { return relay_guess_; }
  const store_transport::BlobStore& store() const { return *store_; }
  // The pool the client's CPU-heavy work runs on.
  BlockingPool& pool() const { return *pool_; }

  // ---- dialling ----

  // A connection to `node` for `alpn`: an open cached one, or a new dial under connect_timeout.
  // A new "/store/ctl/1" connection also serves our blob store to the node.
  asio::awaitable<NetResult<ConnectionPtr>> connect(PlacementNode node, std::string_view alpn);

  // Connect and `op` under one deadline; the failed-node table records the outcome.
  template <class T>
  using Op = std::function<asio::awaitable<NetResult<T>>(ConnectionPtr)>;
  template <class T>
  asio::awaitable<NetResult<T>> connect_node(PlacementNode node, std::string_view alpn, Duration limit,
                                             Op<T> op);

  void mark_failed(const PeerId& id);
  void mark_alive(const PeerId& id);
  bool recently_failed(const PeerId& id) const;

  // ---- node control ----

  asio::awaitable<NetResult<store_proto::CtlResponse>> ctl_exchange(ConnectionPtr connection,
                                                                    store_proto::CtlRequest request);

  // ---- blobs ----

  // One piece of a shard from its holders in order, skipping recently failed ones. Gives the
  // piece index back with the bytes or the last error.
  asio::awaitable<std::pair<std::uint64_t, NetResult<Bytes>>> fetch_range(std::uint64_t shard_index,
                                                                         std::vector<PlacementNode> holders,
                                                                         Hash hash, std::uint64_t offset,
                                                                         std::uint64_t length, Duration limit,
                                                                         std::uint64_t piece);
  asio::awaitable<NetResult<Bytes>> fetch_range_from(PlacementNode holder, Hash hash, std::uint64_t offset,
                                                     std::uint64_t length, Duration limit);
  asio::awaitable<NetResult<Bytes>> get_range(ConnectionPtr connection, Hash hash, std::uint64_t first_chunk,
                                              std::uint64_t end_chunk, std::uint64_t offset, std::uint64_t length,
                                              std::uint64_t end);
  // The same, written straight into `place` (shard bytes [offset, offset + place.size())), which
  // the caller keeps alive until the fetch has ended. After a failure what `place` holds is not
  // to be used.
  asio::awaitable<std::pair<std::uint64_t, NetResult<void>>> fetch_range_into(std::uint64_t shard_index,
                                                                              std::vector<PlacementNode> holders,
                                                                              Hash hash, std::uint64_t offset,
                                                                              std::span<std::uint8_t> place,
                                                                              Duration limit, std::uint64_t piece);
  asio::awaitable<NetResult<void>> fetch_range_from_into(PlacementNode holder, Hash hash, std::uint64_t offset,
                                                         std::span<std::uint8_t> place, Duration limit);
  asio::awaitable<NetResult<void>> get_range_into(ConnectionPtr connection, Hash hash, std::uint64_t first_chunk,
                                                  std::uint64_t end_chunk, std::uint64_t offset,
                                                  std::span<std::uint8_t> place, std::uint64_t end);

  // The whole verified blob from one node.
  asio::awaitable<NetResult<Bytes>> get_blob(PlacementNode node, Hash hash, Duration limit);

  // Stages a blob and counts one more user of it; gives its hash. While the held blobs stay
  // within `held_limit`, a staged blob is held in memory and served from there to the nodes that
  // pull it, and the last release drops it; past the limit it goes to the store, where the
  // count protects it from the collector. A failed add takes the count back, so a failed
  // staging never pins a blob. A caller that built the blob's tree already (the encoder, while
  // hashing the shard) hands it in and the blob is not hashed again; such a tree is checked at
  // its ends (check_tree_ends), and in full where the blob goes to the store.
  asio::awaitable<NetResult<Hash>> add_blob(Bytes data, std::optional<store_transport::BlobTree> tree = std::nullopt);
  void release_blob(const Hash& hash);

  // ---- observation ----

  std::uint64_t in_use_count(const Hash& hash) const;
  // Bytes of the staged blobs held in memory (content and outboards).
  std::uint64_t held_bytes() const;
  std::uint64_t received_bytes() const { return received_bytes_.load(std::memory_order_relaxed); }
  // Dials made and blob-serving tasks started on node-control connections, so far.
  std::uint64_t dials() const { return dials_.load(); }
  std::uint64_t serving_tasks_started() const { return serving_started_.load(); }
  std::uint64_t serving_tasks_running() const { return serving_running_->load(); }
  // Address texts handed to the system resolver, so far.
  std::uint64_t resolver_calls() const { return resolver_calls_.load(); }
  std::size_t cached_connections() const;
  // The cached connection for (node, alpn), open or not.
  ConnectionPtr cached(const PeerId& id, std::string_view alpn) const;

 private:
  struct Staged {
    std::uint64_t count = 0;
    std::shared_ptr<const store_transport::HeldBlob> blob;
  };
  struct InUse {
    std::mutex mu;
    std::map<Hash, Staged> counts;
    std::uint64_t held_bytes = 0;
    std::uint64_t held_limit = 0;
  };
  Net() = default;
  static store_transport::BlobStoreOptions store_options_for(const std::filesystem::path& dir, std::uint64_t cache_bytes,
                                                             std::chrono::milliseconds interval,
                                                             std::shared_ptr<InUse> in_use);
  static store_transport::HeldLookup held_lookup(std::shared_ptr<InUse> in_use);
  asio::awaitable<NetResult<store_transport::PeerAddr>> resolve(PlacementNode node);
  // Named coroutines, not lambdas: g++ 12 miscompiles coroutine lambdas nested in coroutines.
  template <class T>
  static asio::awaitable<NetResult<T>> connect_then(std::shared_ptr<Net> net, PlacementNode node, std::string alpn,
                                                    Op<T> op);
  template <class T>
  asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, std::optional<MonoTime> deadline);
  static asio::awaitable<NetResult<Bytes>> get_whole(std::shared_ptr<Net> self, Hash hash, ConnectionPtr c);
  static asio::awaitable<void> accept_blobs(ConnectionPtr connection, std::shared_ptr<store_transport::BlobServer> blobs,
                                            std::shared_ptr<std::atomic<std::uint64_t>> running);

  asio::any_io_executor ex_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::shared_ptr<BlockingPool> pool_;
  std::unique_ptr<asio::thread_pool> blob_pool_;
  // Declared before the store so that the folder outlives it.
  std::optional<store_transport::TempDir> temp_dir_;
  std::filesystem::path blob_dir_;
  std::optional<store_transport::BlobStore> store_;
  Duration connect_timeout_{};
  std::optional<store_proto::RelayGuess> relay_guess_;
  std::shared_ptr<store_transport::Router> router_;
  store_transport::EndpointPtr endpoint_;
  // The endpoints beyond the first; they only dial.
  std::vector<store_transport::EndpointPtr> lanes_;
  std::shared_ptr<store_transport::BlobServer> blobs_;
  std::shared_ptr<InUse> in_use_;

  // The endpoint a node is dialled from: each new node takes the next lane in turn.
  const store_transport::EndpointPtr& lane_for(const PeerId& node);

  mutable std::mutex conn_mu_;
  std::map<std::pair<PeerId, std::string>, ConnectionPtr> connections_;
  std::map<PeerId, std::size_t> lane_of_;
  mutable std::mutex failed_mu_;
  std::map<PeerId, MonoTime> failed_;
  // self_addr as last taken from the system's interfaces, and when.
  mutable std::mutex self_mu_;
  mutable std::optional<std::pair<std::chrono::steady_clock::time_point, store_proto::PeerAddr>> self_;

  std::atomic<std::uint64_t> received_bytes_{0};
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<std::uint64_t> serving_started_{0};
  std::atomic<std::uint64_t> resolver_calls_{0};
  std::shared_ptr<std::atomic<std::uint64_t>> serving_running_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace store_client

// ---- templates ----

namespace store_client {

template <class T>
asio::awaitable<std::optional<T>> Net::until(asio::awaitable<T> op, std::optional<MonoTime> deadline) {
  if (!deadline) co_return co_await std::move(op);
  co_return co_await store_transport::until(std::move(op), *deadline);
}

template <class T>
asio::awaitable<NetResult<T>> Net::connect_then(std::shared_ptr<Net> net, PlacementNode node, std::string alpn,
                                                Op<T> op) {
  auto c = co_await net->connect(node, alpn);
  if (!c) co_return std::unexpected(std::move(c.error().set_connect_failure()));
  co_return co_await op(std::move(*c));
}

template <class T>
asio::awaitable<NetResult<T>> Net::connect_node(PlacementNode node, std::string_view alpn, Duration limit,
                                                Op<T> op) {
  auto self = shared_from_this();
  const PeerId id = node.node_id;
  // Real time for the limit; the failed-node table keeps its own clock.
  auto deadline = deadline_after(std::chrono::steady_clock::now(), limit);
  std::string alpn_text(alpn);
  auto attempt = connect_then<T>(self, node, std::move(alpn_text), std::move(op));
  auto r = co_await until(std::move(attempt), deadline);
  // A request its caller stopped says nothing about the node. The stop also cancels the time
  // limit's timer, so it may come back as if the limit had passed.
  const auto state = co_await asio::this_coro::cancellation_state;
  if ((!r || !*r) && state.cancelled() != asio::cancellation_type::none) {
    if (!r) co_return std::unexpected(NetError("задача прервана"));
    co_return std::move(*r);
  }
  if (!r) {
    mark_failed(id);
    co_return std::unexpected(NetError::timeout());
  }
  if (!*r) {
    if (r->error().connect_failure()) mark_failed(id);
    co_return std::move(*r);
  }
  mark_alive(id);
  co_return std::move(*r);
}

}  // namespace store_client

#pragma once

// A loopback storage node for tests: it speaks the real "/store/ctl/1" and blob protocols over
// the real transport on 127.0.0.1. On Store it pulls the blob from the provider, checks length
// and hash, keeps it (in memory, or in the cluster's blob store on disk) and answers Stored; it
// serves whole-blob and range gets. Faults and scripted answers are set per node. Test support
// only.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cluster/disk_blobs.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/hash.h"
#include "store_proto/ctl.h"
#include "store_proto/placement.h"
#include "store_transport/endpoint.h"

namespace cluster {

using store_core::Bytes;
using store_core::Hash;
using store_core::PeerId;

// How a node fetches the blob a Store request names.
enum class PullMode : std::uint8_t {
  SameConnection,  // over the node-control connection the client dialled
  Dial,            // by dialling the provider on the blob ALPN
};

// An answer record sent as it is: the frame carries `record` (already versioned), or only
// announces `announced` bytes when set.
struct RawAnswer {
  Bytes record;
  std::optional<std::uint32_t> announced;
};
using Answer = std::variant<store_proto::CtlResponse, RawAnswer>;

struct NodeFaults {
  // Ctl answers and blob answers start this late.
  std::chrono::milliseconds first_byte_delay{0};
  // Blob answers stop after this many bytes and the stream is held open.
  std::optional<std::size_t> stall_after;
  // Blob answers have their last byte flipped.
  bool corrupt = false;
  // Blob gets are answered as if the node held nothing.
  bool blob_missing = false;
  // Store is answered Stored without pulling.
  bool store_without_pull = false;
  // Store requests wait this long before the node acts on them.
  std::chrono::milliseconds store_delay{0};
};

struct NodeOptions {
  std::string domain;
  PullMode pull = PullMode::SameConnection;
  std::optional<store_core::crypto::SigningKey> key;
  // Where the bytes of held blobs go: none keeps them in memory.
  std::shared_ptr<const DiskBlobs> disk;
};

class StorageNode : public std::enable_shared_from_this<StorageNode> {
 public:
  static std::shared_ptr<StorageNode> start(asio::any_io_executor ex, NodeOptions options);
  ~StorageNode();

  const PeerId& id() const { return id_; }
  std::uint16_t port() const { return port_; }
  const std::string& domain() const { return options_.domain; }
  // "127.0.0.1:<port>"
  std::string addr_text() const;
  store_proto::PlacementNode placement() const;

  // ---- faults ----
  void set_faults(NodeFaults f);
  NodeFaults faults() const;
  // Down: nothing listens on the port. Black hole: a socket takes every packet and answers none.
  // Both hold the port; set_up() brings the endpoint back on it.
  void set_down();
  void set_black_hole();
  // False when the endpoint could not bind its port again.
  bool set_up();
  void set_pull_mode(PullMode m);

  // Scripted Store answers: each queued answer is used once, in order; then `always` if set.
  void script_once(Answer a);
  void script_always(Answer a);
  void clear_script();
  // Usage requests whose signature verifies under "usage-query" are answered with what the node
  // holds: the node keeps no owners, so every shard and metadata blob counts for the asking
  // user. Once this is set they get `answer` instead (none: the general script, else
  // Unavailable). The last verified query is kept.
  void set_usage_answer(std::optional<store_proto::CtlResponse> answer);
  std::optional<store_proto::Signed<store_proto::UsageQuery>> last_usage_query() const;

  // ---- blobs ----
  // Counted as shard bytes by Usage unless `meta`.
  void put_blob(Bytes data, bool meta = false);
  bool has_blob(const Hash& hash) const;
  // Forgets a held blob, as if it was lost after the write; false when it was not held. On disk
  // the bytes stay for the other nodes that hold them.
  bool drop_blob(const Hash& hash);
  std::optional<Bytes> blob(const Hash& hash) const;

  // ---- counters ----
  std::uint64_t requests(std::size_t kind) const { return requests_[kind].load(); }
  std::uint64_t stores() const { return requests(0); }
  // Store requests by key kind (0 shard, 1 metadata).
  std::uint64_t stores_of_kind(std::size_t kind) const { return store_kinds_[kind].load(); }
  std::uint64_t meta_stores() const { return stores_of_kind(1); }
  // The hashes of every blob held.
  std::vector<Hash> held() const;
  std::uint64_t ctl_connections() const { return ctl_connections_.load(); }
  std::uint64_t blob_gets() const { return blob_gets_.load(); }
  // Blob gets for part of a blob, and for all of it.
  std::uint64_t range_gets() const { return range_gets_.load(); }
  std::uint64_t whole_gets() const { return blob_gets_.load() - range_gets_.load(); }
  // Blob answers written to their end, and those whose reader stopped or reset the stream first.
  std::uint64_t answers_done() const { return answers_done_.load(); }
  std::uint64_t answers_cut() const { return answers_cut_.load(); }
  std::uint64_t pulls() const { return pulls_.load(); }
  // Store requests for a blob the node held already, answered without a pull.
  std::uint64_t held_stores() const { return held_stores_.load(); }
  // Pulls for which the node dialled the provider's blob ALPN.
  std::uint64_t pull_dials() const { return pull_dials_.load(); }
  // The source ports of the connections Store requests came on.
  std::set<std::uint16_t> store_ports() const {
    std::lock_guard lock(mu_);
    return store_ports_;
  }
  // Store requests naming `hash`.
  std::uint64_t stores_of(const Hash& hash) const;
  // When each Store request arrived.
  std::vector<std::chrono::steady_clock::time_point> store_times() const;
  // When a Store request for `hash` first arrived, if one did.
  std::optional<std::chrono::steady_clock::time_point> store_time(const Hash& hash) const;

  void stop();
  // A socket on the node's port in `hole_`: connected to itself it takes no packets, else all.
  void hold_port(bool connected);

 private:
  // With a disk store only the size and kind are in memory; `data` and `outboard` stay empty.
  struct Blob {
    Bytes data;
    Bytes outboard;
    std::uint64_t size = 0;
    bool meta = false;
  };
  class CtlHandler;
  class BlobsHandler;

  StorageNode(asio::any_io_executor ex, NodeOptions options);
  bool bind_endpoint();
  std::optional<Answer> next_scripted();
  // What the node holds, as a Usage answer for `user`; called with mu_ held.
  store_proto::CtlResponse held_usage(const store_proto::PublicKey& user) const;
  asio::awaitable<void> serve_ctl(store_transport::ConnectionPtr conn);
  asio::awaitable<void> serve_ctl_stream(store_transport::ConnectionPtr conn, store_transport::StreamPtr stream);
  asio::awaitable<store_proto::CtlResponse> handle_store(store_transport::ConnectionPtr conn,
                                                        store_proto::CtlRequest::Store store);
  asio::awaitable<void> serve_blob_stream(store_transport::StreamPtr stream);
  // Records a blob the node now holds whose bytes are kept already (on disk) or go with it.
  void hold(const Hash& hash, Bytes data, Bytes outboard, std::uint64_t size, bool meta);
  asio::awaitable<void> delay(std::chrono::milliseconds d);

  asio::any_io_executor ex_;
  NodeOptions options_;
  store_core::crypto::SigningKey key_;
  PeerId id_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  store_transport::EndpointPtr endpoint_;
  std::shared_ptr<store_transport::Router> router_;
  // Holds the port while the node is down or a black hole.
  std::unique_ptr<asio::ip::udp::socket> hole_;
  NodeFaults faults_;
  std::deque<Answer> once_;
  std::optional<Answer> always_;
  bool usage_scripted_ = false;
  std::optional<store_proto::CtlResponse> usage_answer_;
  std::optional<store_proto::Signed<store_proto::UsageQuery>> last_usage_;
  std::map<Hash, Blob> blobs_;
  std::vector<std::chrono::steady_clock::time_point> store_times_;
  std::map<Hash, std::chrono::steady_clock::time_point> first_store_;
  std::map<Hash, std::uint64_t> stores_by_hash_;

  std::array<std::atomic<std::uint64_t>, 10> requests_{};
  std::array<std::atomic<std::uint64_t>, 2> store_kinds_{};
  std::atomic<std::uint64_t> ctl_connections_{0};
  std::atomic<std::uint64_t> blob_gets_{0};
  std::atomic<std::uint64_t> range_gets_{0};
  std::atomic<std::uint64_t> pulls_{0};
  std::atomic<std::uint64_t> answers_done_{0};
  std::atomic<std::uint64_t> answers_cut_{0};
  std::set<std::uint16_t> store_ports_;
  std::atomic<std::uint64_t> held_stores_{0};
  std::atomic<std::uint64_t> pull_dials_{0};
};

}  // namespace cluster

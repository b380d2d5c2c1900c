#pragma once

// The store client's configuration: the connection set's parts it needs and every time limit
// of node work, as settings so that tests can use short ones.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_client/net/blocking.h"
#include "store_client/net/clock.h"
#include "store_core/ids.h"
#include "store_proto/api_settings.h"
#include "store_proto/util.h"

namespace store_client {

// A control-plane node of the connection set: its key and address texts, in the set's order.
struct ControlPlaneNode {
  store_core::PeerId node_id;
  std::vector<std::string> addrs;
};

struct ClientConfig {
  std::vector<ControlPlaneNode> control_plane;
  std::vector<std::string> relays;
  std::optional<std::filesystem::path> blob_dir;
  // Set: the local blob store lives in memory, for a data folder that cannot be written; neither
  // `blob_dir` nor a temporary folder is used.
  bool blobs_in_memory = false;
  // Where temporary plain-text copies go (the data folder's "parts", purged of old files at
  // start); the system's temporary folder when unset.
  std::optional<std::filesystem::path> parts_dir;
  // Dialling one node.
  Duration connect_timeout = std::chrono::seconds(10);
  std::uint16_t mtu_upper_bound = 9000;
  // Every Store request, dialling included.
  Duration store_timeout = std::chrono::seconds(120);
  // One attempt at one node: downloads, range fetches, requests to several nodes.
  Duration node_timeout = std::chrono::seconds(60);
  // The shard store pauses min(retry_wait, kMaxStoreRetryPause) before asking a node again.
  Duration retry_wait = std::chrono::seconds(60);
  // Transport idle timeout: an unused connection closes after it.
  std::chrono::milliseconds idle_timeout{30'000};
  // Null: the steady clock. Drives the failed-node table and the registry's age.
  std::shared_ptr<const MonotonicClock> clock;
  // Null: the system clock. Names trash entries and conflict copies.
  std::shared_ptr<const store_proto::Clock> wall_clock;
  // The cluster key of the connection set: every registry entry must carry its signature.
  store_core::crypto::PublicKey cluster_key{};
  // A loaded registry is reused while younger than this.
  Duration registry_max_age = std::chrono::seconds(60);
  // Set: the highest root version seen is kept in "<state_path>.root" across restarts.
  std::optional<std::filesystem::path> state_path;
  // Accept a root older than one seen, or none after one was seen (control plane restored
  // from a backup).
  bool allow_root_rollback = false;
  // Accept root signers among the key ring's devices that this device has not pinned, and
  // devices a key-ring change finds unpinned.
  bool accept_new_devices = false;
  // Accept an escrow key that neither derives from this device's master keys nor is pinned.
  bool accept_new_escrow = false;
  // Set: pin changes are merged into this account key file (never created anew: a missing
  // file means the device signed out). Unset: pins live in memory only.
  std::optional<std::filesystem::path> account_file;
  // The control-plane call's limits.
  store_proto::ApiClientSettings api;
  // Holders of a metadata blob (default m + 1) and acknowledging domains a write needs
  // (default t + 2).
  std::optional<std::uint64_t> meta_copies;
  std::optional<std::uint64_t> meta_quorum;
  // Attempts of one root commit.
  std::uint64_t max_cas_attempts = 20;
  // Versions of a file kept with the newest (0 counts as 1).
  std::uint64_t history_limit = 10;
  // Content-defined chunk bounds of uploads; the maximum is also the chunker's read buffer.
  std::uint64_t min_chunk_size = std::uint64_t{4} << 20;
  std::uint64_t avg_chunk_size = std::uint64_t{8} << 20;
  std::uint64_t max_chunk_size = std::uint64_t{16} << 20;
  // Unfinished segment tasks of one upload, and piece reads of one file read, at once.
  std::uint64_t segments_in_flight = 4;
  // Stripes with shards over 64 KiB staged at once per client (at least 1).
  std::uint64_t staging_permits = 6;
  // Staged blobs are held in memory up to this many bytes and served from there; past it they
  // go to the staging store on disk, which bounds the heap of an upload.
  std::uint64_t staging_memory = std::uint64_t{96} << 20;
  // The blocking pool of the client's network; null: the Net makes its own.
  std::shared_ptr<BlockingPool> pool;
  // Endpoints the node connections are spread over, so that the packets of a transfer to many
  // nodes are handled on several threads.
  std::size_t endpoint_lanes = 4;
  // Handed to the network's blob store, which lets go of it once its database file is closed.
  std::shared_ptr<const void> store_token;
  // Called after each root this client committed, on the committing task's thread; it must
  // return at once.
  std::function<void()> on_commit;
};

inline constexpr Duration kMaxStoreRetryPause = std::chrono::seconds(5);

}  // namespace store_client

#pragma once

// The stripe data path: uploads cut into chunks and stored as erasure-coded stripes over
// distinct failure domains (with the staging permits that bound the shards held for nodes to
// pull), and byte-range reads of stored files, from the sealed chunks of the data shards or
// else the whole stripe. Held through a shared handle; every method may be called from any
// task of the client's runtime.

#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store_client/client_config.h"
#include "store_client/data/transfer.h"
#include "store_client/error.h"
#include "store_client/net/net.h"
#include "store_client/state/node_registry.h"
#include "store_client/state/params.h"
#include "store_core/bytes.h"
#include "store_core/chunk.h"
#include "store_core/codec.h"
#include "store_core/crypto.h"
#include "store_core/file.h"
#include "store_proto/ctl.h"
#include "store_proto/types.h"

namespace store_client {

class Background;
class Epochs;
class Latch;
class Nodes;

// What one shard-store task reports.
namespace shard_outcome {
struct Stored {
  std::string domain;
  friend bool operator==(const Stored&, const Stored&) = default;
};
struct NewerRegistry {
  store_proto::VersionNo version;
  friend bool operator==(const NewerRegistry&, const NewerRegistry&) = default;
};
struct QuotaExceeded {
  friend bool operator==(const QuotaExceeded&, const QuotaExceeded&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace shard_outcome

using ShardStoreOutcome =
    std::variant<shard_outcome::Stored, shard_outcome::NewerRegistry, shard_outcome::QuotaExceeded, shard_outcome::Failed>;

// The inputs of one shard-store task; the shard is staged in the Net before the task starts
// and stays staged until it ends.
struct ShardStore {
  std::vector<PlacementNode> candidates;
  store_proto::StoreKind::Shard key;
  Hash hash;
  std::uint64_t length = 0;
  store_proto::VersionNo placement_version;
  std::uint64_t shard_index = 0;
};

// One write pass of a stripe: the quorum met (with the acknowledgements counted then and the
// latch of the shard stores still running), or a node's newer registry asking for a rewrite.
struct QuorumMet {
  std::uint64_t stored = 0;
  std::shared_ptr<Latch> drain;
};
struct RewriteWith {
  store_proto::VersionNo version;
};
using WritePass = std::variant<QuorumMet, RewriteWith>;

class Stripes : public std::enable_shared_from_this<Stripes> {
 public:
  using Key = store_core::crypto::Key;

  // At most config.staging_permits stripes (at least one) with large shards are staged at once.
  Stripes(std::shared_ptr<Net> net, std::shared_ptr<const ClientConfig> config, std::shared_ptr<Nodes> nodes,
          std::shared_ptr<Epochs> epochs, std::shared_ptr<Background> background);

  // Asks the candidates one after another to store the staged shard until one has.
  asio::awaitable<ShardStoreOutcome> store_shard(ShardStore task);

  // Cuts `source` into chunks, encodes and stores one stripe per chunk, and appends them to the
  // state's lists in source order. At most segments_in_flight segments are unfinished at once.
  asio::awaitable<std::expected<UploadState, ClientError>> upload_chunks(std::unique_ptr<store_core::ByteSource> source,
                                                                        UploadState state, OnSegment on_segment = {},
                                                                        Progress progress = {});
  // Encodes one chunk on the blocking pool and stores its stripe.
  asio::awaitable<std::expected<UploadedSegment, ClientError>> upload_segment(store_core::ChunkBytes chunk,
                                                                             StoreParams params, Key segment_subkey,
                                                                             Progress progress);
  // Stages the shards, writes them until the quorum holds, and leaves a tail that waits for the
  // remaining stores and then releases what was staged. Gives the acknowledgements at quorum.
  // `outboards`, when not empty, holds each shard's outboard from the encoding (the roots are
  // the stripe's shard hashes), so that staging does not hash the shards again.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> store_stripe(StoreParams params,
                                                                         store_core::EncodedSegment segment,
                                                                         Progress progress,
                                                                         std::vector<store_core::Bytes> outboards = {});
  // One pass: a shard store per index; the quorum is k + t + 1 distinct failure domains.
  asio::awaitable<std::expected<WritePass, ClientError>> put_shards(StoreParams params, NodeRegistryPtr snapshot,
                                                                   store_core::Stripe stripe,
                                                                   std::function<void()> on_new_domain);
  // Writes stripes whose shards are already where nodes can pull them, one after another, each
  // until every shard store has finished. Stages nothing.
  asio::awaitable<std::expected<void, ClientError>> write_stripe(StoreParams params,
                                                                std::vector<store_core::Stripe> stripes);

  // Delivers plaintext [offset, offset + length) of the file, clipped to its size, in order to
  // `writer`. Gives the bytes delivered; fewer than the clipped range is an error. Its first MiB
  // is read as a piece of its own, ahead of the rest.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> read_file_range(store_core::FileRecord record,
                                                                            store_core::Manifest manifest,
                                                                            std::uint64_t offset,
                                                                            std::optional<std::uint64_t> length,
                                                                            RangeWriter writer);
  // One piece's plaintext; read_file_range reads through read_piece.
  using PieceReader = std::function<asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>>(FilePiece)>;
  // read_file_range's pipeline: up to `in_flight` pieces read at once (a first piece of at most
  // 1 MiB before all others), handed in content order
  // through a channel of 2 to `writer` on `pool`. A piece of another length than planned ends
  // the read before the writer sees any of it. After a failure the writer still finishes what
  // it was handed, holding `pool`, and is not waited for.
  static asio::awaitable<std::expected<std::uint64_t, ClientError>> read_pieces(std::vector<FilePiece> pieces,
                                                                               std::size_t in_flight,
                                                                               PieceReader read,
                                                                               std::shared_ptr<BlockingPool> pool,
                                                                               RangeWriter writer);
  // Exactly end − start plaintext bytes of one segment: the ranged read, else the whole stripe.
  asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> read_piece(FilePiece piece, Duration hedge);
  // Only the sealed 64 KiB chunks over [start, end), from the data shards; no decoding. Its
  // failures are only logged before the whole stripe is read instead.
  asio::awaitable<std::expected<store_core::ChunkBytes, ClientError>> read_range(store_core::Stripe stripe,
                                                                           store_core::FileKey segment_key,
                                                                           std::uint32_t length, std::uint64_t start,
                                                                           std::uint64_t end);
  // k + m slots, at least k of them holding a verified whole shard.
  asio::awaitable<std::expected<std::vector<std::optional<store_core::Bytes>>, ClientError>> read_stripe(
      store_core::Stripe stripe, Duration hedge);
  // Per shard index: its placed candidates, then up to four more by rank over every node.
  static std::vector<std::vector<PlacementNode>> shard_holders(const store_core::Stripe& stripe,
                                                              const NodeRegistrySnapshot& snapshot);

  // Stripes with large shards staged now.
  std::uint64_t staging_in_use() const { return staging_in_use_.load(); }

 private:
  // The ranged read of a piece. With a hedge, a failure is logged and gives no error, so that the
  // whole stripe is read the plain way; a Reed-Solomon piece over every data shard goes on to the
  // whole-stripe read itself, keeping the spans that came, and gives its result. Without one the
  // failure is the result.
  asio::awaitable<std::expected<store_core::ChunkBytes, std::optional<ClientError>>> read_piece_keeping(
      FilePiece piece, std::optional<Duration> hedge);

  std::shared_ptr<Net> net_;
  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<Nodes> nodes_;
  std::shared_ptr<Epochs> epochs_;
  std::shared_ptr<Background> background_;
  // A permit is a message in it: acquiring sends, giving back receives.
  using Semaphore = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::shared_ptr<Semaphore> staging_;
  std::atomic<std::uint64_t> staging_in_use_{0};
  friend struct StagingPermit;
};

}  // namespace store_client

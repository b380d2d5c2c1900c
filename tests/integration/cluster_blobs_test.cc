// The loopback nodes keep their blobs in memory or in the cluster's blob store on disk; both
// must look the same to a client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>

#include "net_fixture.h"
#include "store_client/data/stripes.h"
#include "store_client/state/nodes.h"
#include "store_proto/ctl_records.h"
#include "store_proto/util.h"
#include "store_transport/blob_store.h"

namespace net_testing {
namespace {

enum class Keeping { Memory, Disk };

store_client::ShardStore one_shard(const cluster::StorageNode& node, const store_core::Hash& hash, std::uint64_t size) {
  store_proto::StoreKind::Shard key;
  key.shards = 3;
  return store_client::ShardStore{{node.placement()}, key, hash, size, {1, 1}, 0};
}

// A cluster whose blob folder, when it has one, goes after the cluster.
class BlobFolderTest : public NetTest {
 protected:
  void start_kept(std::size_t nodes, Keeping keeping) {
    cluster::ClusterOptions o;
    o.nodes = nodes;
    if (keeping == Keeping::Disk) {
      auto dir = store_transport::TempDir::create("cluster-blobs-test-");
      ASSERT_TRUE(dir);
      folder_.emplace(std::move(*dir));
      o.blob_folder = folder_->path() / "nodes";
    }
    cluster_ = std::make_unique<cluster::Cluster>(o);
    auto c = cluster_->run([&]() { return Client::connect(cluster_->executor(), short_config(), store_client::AccountFile{}, key_); });
    ASSERT_TRUE(c) << c.error().display();
    client_ = *c;
  }
  void TearDown() override {
    NetTest::TearDown();
    folder_.reset();
  }

  bool stored(std::size_t node, const store_core::Hash& hash, std::uint64_t size) {
    auto task = one_shard(cluster_->node(node), hash, size);
    auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
    return std::holds_alternative<store_client::shard_outcome::Stored>(outcome);
  }

  store_core::crypto::SigningKey key_ = store_core::crypto::SigningKey::generate();
  std::optional<store_transport::TempDir> folder_;
};

class KeptBlobs : public BlobFolderTest, public ::testing::WithParamInterface<Keeping> {};

// Stored, read back whole and in part, counted, forgotten by one node while another serves it.
TEST_P(KeptBlobs, StoredBlobsAreServedCountedAndDroppedPerNode) {
  start_kept(3, GetParam());
  const auto shard = pattern(300'000, 4);
  const auto meta = pattern(50'000, 5);
  auto hash = cluster_->run([&]() { return client_->net()->add_blob(shard); });
  ASSERT_TRUE(hash) << hash.error().display();
  ASSERT_TRUE(stored(0, *hash, shard.size()));
  ASSERT_TRUE(stored(1, *hash, shard.size()));
  cluster_->node(0).put_blob(meta, true);
  const auto meta_hash = store_core::blake3::hash(meta);

  EXPECT_EQ(cluster_->node(0).pulls() + cluster_->node(1).pulls(), 2u) << "each node pulls what it stores";
  EXPECT_EQ(cluster_->node(0).blob(*hash), shard);
  EXPECT_EQ(cluster_->node(1).blob(*hash), shard);
  EXPECT_EQ(cluster_->node(0).blob(meta_hash), meta);
  EXPECT_FALSE(cluster_->node(2).has_blob(*hash));
  EXPECT_FALSE(cluster_->node(2).blob(*hash)) << "bytes another node keeps are not this one's";
  if (GetParam() == Keeping::Disk) {
    ASSERT_NE(cluster_->disk_blobs(), nullptr);
    EXPECT_EQ(cluster_->disk_blobs()->count(), 2u) << "a blob two nodes hold is kept once";
    EXPECT_TRUE(std::filesystem::exists(folder_->path() / "nodes" / "blobs.db"));
  } else {
    EXPECT_EQ(cluster_->disk_blobs(), nullptr);
  }

  const auto node1 = cluster_->node(1).placement();
  auto whole = cluster_->run([&]() { return client_->net()->get_blob(node1, *hash, 2s); });
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, shard);
  // Across a chunk group's end, so the answer carries leaves of two groups and their parents.
  struct Piece {
    std::uint64_t offset, length;
  };
  for (const Piece p : {Piece{0, 1}, Piece{16'000, 1'000}, Piece{70'000, 5'000}, Piece{299'000, 1'000}}) {
    auto part = cluster_->run([&]() { return net().fetch_range_from(node1, *hash, p.offset, p.length, 2s); });
    ASSERT_TRUE(part) << p.offset << ": " << part.error().display();
    EXPECT_EQ(*part, store_core::Bytes(shard.begin() + static_cast<std::ptrdiff_t>(p.offset),
                                       shard.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length)))
        << p.offset;
  }

  const store_proto::CtlRequest usage =
      store_proto::CtlRequest::Usage{store_proto::sign_usage_query(key_, store_proto::util::now_ms(), key_.public_key())};
  auto counted = cluster_->run([&]() { return client_->nodes().ctl_request(cluster_->node(0).placement(), usage, 2s); });
  ASSERT_TRUE(counted) << counted.error().display();
  const auto* figures = counted->get_if<store_proto::CtlResponse::Usage>();
  ASSERT_NE(figures, nullptr);
  ASSERT_EQ(figures->value->users.size(), 1u);
  EXPECT_EQ(figures->value->users[0].data, shard.size());
  EXPECT_EQ(figures->value->users[0].meta, meta.size());
  EXPECT_EQ(figures->value->used_total, shard.size() + meta.size());

  // A second Store of a blob held is answered without a pull.
  ASSERT_TRUE(stored(1, *hash, shard.size()));
  EXPECT_EQ(cluster_->node(1).held_stores(), 1u);

  ASSERT_TRUE(cluster_->node(0).drop_blob(*hash));
  const auto node0 = cluster_->node(0).placement();
  auto gone = cluster_->run([&]() { return client_->net()->get_blob(node0, *hash, 2s); });
  EXPECT_FALSE(gone) << "a dropped blob is not served";
  auto still = cluster_->run([&]() { return client_->net()->get_blob(node1, *hash, 2s); });
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_EQ(*still, shard);
  net().release_blob(*hash);
}

INSTANTIATE_TEST_SUITE_P(Keepings, KeptBlobs, ::testing::Values(Keeping::Memory, Keeping::Disk),
                         [](const auto& info) { return info.param == Keeping::Disk ? "OnDisk" : "InMemory"; });

// Files may not grow past the limit while it is set; writes beyond fail (EFBIG) instead of
// killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cut = old_;
    cut.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cut);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

std::uintmax_t largest_file(const std::filesystem::path& dir) {
  std::uintmax_t most = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) most = std::max(most, e.file_size());
  return most;
}

// A node whose disk takes no more answers the Store as failed and holds nothing; once there is
// room the same blob is stored whole.
TEST_F(BlobFolderTest, ANodeThatCannotWriteTheBlobDoesNotSayStored) {
  start_kept(1, Keeping::Disk);
  const auto folder = folder_->path() / "nodes";
  // Staged in the client's memory: only the node's store writes to disk.
  const auto data = pattern(2'000'000, 6);
  auto hash = cluster_->run([&]() { return client_->net()->add_blob(data); });
  ASSERT_TRUE(hash) << hash.error().display();
  auto task = one_shard(cluster_->node(0), *hash, data.size());
  {
    FileSizeLimit full(static_cast<rlim_t>(largest_file(folder) + 256 * 1024));
    auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
    EXPECT_TRUE(std::holds_alternative<store_client::shard_outcome::Failed>(outcome));
  }
  EXPECT_EQ(cluster_->node(0).pulls(), 1u);
  EXPECT_FALSE(cluster_->node(0).has_blob(*hash));
  EXPECT_EQ(cluster_->disk_blobs()->count(), 0u) << "nothing torn is left";

  auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
  ASSERT_TRUE(std::holds_alternative<store_client::shard_outcome::Stored>(outcome));
  EXPECT_EQ(cluster_->node(0).blob(*hash), data);
  net().release_blob(*hash);
}

}  // namespace
}  // namespace net_testing

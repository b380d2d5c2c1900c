// File content on the loopback cluster: uploads through the pipeline, stripe writes with their
// quorum, and byte-range reads back, with Reed-Solomon and Clay stripes.

#include "cluster_state_fixture.h"
#include "child_process.h"
#include "net_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include "store_client/data/transfer.h"
#include "store_client/net/background.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_core/blake3.h"
#include "store_core/codec.h"
#include "store_core/format.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/names.h"
#include "store_client/data/stripes.h"
#include "support/log_capture.h"

namespace cluster_state_testing {
namespace {

using store_client::Stripes;
using store_client::UploadedSegment;
using store_client::UploadState;
using store_core::Bytes;

// 14 nodes, each its own failure domain, with the control plane and an account whose key ring
// this device opens.
class StripeDataTest : public ClusterStateTest {
 protected:
  void SetUp() override { start(false); }

  void start(bool clay) {
    cluster::ClusterOptions o;
    o.nodes = kNodes;
    for (std::size_t i = 0; i < kNodes; ++i) o.domains.push_back("d" + std::to_string(i));
    cluster_ = std::make_unique<cluster::Cluster>(o);
    cluster::ControlPlaneOptions cp;
    cp.followers = 0;
    if (clay) cp.config["code"] = "1";
    plane_component_ = cluster::attach_control_plane(*cluster_, cp);
    master_ = store_core::crypto::random_array<32>();
    user_ = store_core::crypto::account_signing_key(master_).public_key();
    plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key())}).account);
  }

  // Small chunks, so that a few MiB make several segments.
  ClientConfig small_chunks() {
    auto c = config();
    c.min_chunk_size = 256 << 10;
    c.avg_chunk_size = 512 << 10;
    c.max_chunk_size = 1 << 20;
    return c;
  }

  struct Uploaded {
    std::expected<UploadState, ClientError> state;
    std::vector<UploadedSegment> reported;
    std::uint64_t progress = 0;
  };

  Uploaded upload(Client& c, const Bytes& data, UploadState from = {}, std::size_t fail_at = 0) {
    Uploaded out{std::unexpected(ClientError::other("не запущено")), {}, 0};
    auto progress_sum = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto progress = std::make_shared<const std::function<void(std::uint64_t)>>(
        [progress_sum](std::uint64_t n) { progress_sum->fetch_add(n); });
    std::mutex mu;
    store_client::OnSegment on_segment = [&](const UploadedSegment& s) -> std::expected<void, store_core::IoError> {
      std::lock_guard lock(mu);
      out.reported.push_back(s);
      if (fail_at != 0 && out.reported.size() == fail_at)
        return std::unexpected(store_core::IoError(store_core::IoError::Kind::Other, "журнал полон"));
      return {};
    };
    auto self = c.shared_from_this();
    out.state = run([&]() {
      return self->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), std::move(from),
                                 on_segment, progress);
    });
    out.progress = progress_sum->load();
    return out;
  }

  std::expected<Bytes, ClientError> read(Client& c, const UploadState& state, std::uint64_t offset,
                                         std::optional<std::uint64_t> length) {
    store_core::FileRecord record;
    record.stripes = state.manifest.stripes;
    store_core::Manifest manifest;
    manifest.keys = state.manifest.keys;
    manifest.lengths = state.manifest.lengths;
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter writer = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto self = c.shared_from_this();
    auto n = run([&]() { return self->stripes().read_file_range(record, manifest, offset, length, writer); });
    if (!n) return std::unexpected(std::move(n).error());
    EXPECT_EQ(*n, sink->size());
    return std::move(*sink);
  }

  static Bytes slice(const Bytes& data, std::uint64_t from, std::uint64_t to) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
  }

  std::uint64_t range_gets() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).range_gets();
    return n;
  }
  std::uint64_t whole_gets() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).whole_gets();
    return n;
  }
};

struct RoundTripCase {
  const char* name;
  std::size_t size;
  bool clay;
  // Bytes of staged shards held in memory; the rest go through the staging store.
  std::uint64_t staging_memory = std::uint64_t{96} << 20;
};

class RoundTrip : public StripeDataTest, public ::testing::WithParamInterface<RoundTripCase> {
 protected:
  void SetUp() override { start(GetParam().clay); }
};

// Whole file, ranges at random, and the ranges whose fetch pattern matters: a range across the
// first chunk boundary and one across a data-shard boundary.
TEST_P(RoundTrip, BytesComeBackExactly) {
  const auto& p = GetParam();
  auto config = small_chunks();
  config.staging_memory = p.staging_memory;
  auto client = connect(config, account_file(), device_);
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(p.size, static_cast<std::uint32_t>(p.size));
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  const auto& st = *up.state;
  EXPECT_EQ(st.bytes_done, data.size());
  EXPECT_EQ(st.segments_done, st.manifest.stripes.size());
  EXPECT_EQ(up.reported.size(), st.manifest.stripes.size());
  EXPECT_EQ(up.progress, data.size());
  for (const auto& s : st.manifest.stripes) EXPECT_EQ(s.code == store_core::StripeCode::Clay, p.clay);

  auto whole = read(*client, st, 0, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_TRUE(*whole == data);
  if (data.empty()) return;

  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t a = rng() % data.size();
    const std::uint64_t len = 1 + rng() % std::min<std::uint64_t>(data.size() - a, 300'000);
    auto r = read(*client, st, a, len);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(*r == slice(data, a, a + len)) << "range " << a << "+" << len;
  }
  if (data.size() > 65'537) {
    const std::uint64_t before = range_gets();
    const std::uint64_t whole_before = whole_gets();
    auto r = read(*client, st, 65'535, 2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(*r == slice(data, 65'535, 65'537));
    EXPECT_GE(range_gets() - before, 1u);
    EXPECT_EQ(whole_gets(), whole_before) << "the ranged read needs no whole shard";
    // Across the boundary between data shards 0 and 1 of the first stripe.
    const auto& s0 = st.manifest.stripes[0];
    const std::uint64_t boundary = s0.shard_len - 4;  // the length prefix comes first
    if (boundary + 100 < st.manifest.lengths[0]) {
      auto b = read(*client, st, boundary - 100, 200);
      ASSERT_TRUE(b) << b.error().display();
      EXPECT_TRUE(*b == slice(data, boundary - 100, boundary + 100));
    }
  }
  // Past the end and empty ranges deliver nothing.
  auto past = read(*client, st, data.size() + 10, 5);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  auto none = read(*client, st, 3, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(RoundTripCase{"EmptyRs", 0, false}, RoundTripCase{"OneByteRs", 1, false},
                                           RoundTripCase{"OneByteClay", 1, true},
                                           RoundTripCase{"FourMiBLessOneRs", (4u << 20) - 1, false},
                                           RoundTripCase{"FourMiBLessOneClay", (4u << 20) - 1, true},
                                           // Some stripes held in memory, the others staged on disk.
                                           RoundTripCase{"FourMiBLessOneRsPartlyOnDisk", (4u << 20) - 1, false, 1u << 20},
                                           RoundTripCase{"OneByteRsOnDisk", 1, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// The default chunk sizes over 100 MiB: many segments, up to four in flight, 1,000 ranges.
TEST_F(StripeDataTest, HundredMiBRoundTripWithThousandRanges) {
  auto client = connect();
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(100u << 20, 100);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  EXPECT_EQ(up.progress, data.size());
  EXPECT_GE(up.state->manifest.stripes.size(), 7u);
  auto whole = read(*client, *up.state, 0, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_TRUE(*whole == data);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t a = rng() % data.size();
    const std::uint64_t len = 1 + rng() % std::min<std::uint64_t>(data.size() - a, 200'000);
    auto r = read(*client, *up.state, a, len);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(std::equal(r->begin(), r->end(), data.begin() + static_cast<std::ptrdiff_t>(a)) && r->size() == len)
        << "range " << a << "+" << len;
  }
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

using store_proto::CtlResponse;

// What a fault does to the cluster before the upload, and after it before the read.
struct FaultCase {
  const char* name;
  std::function<void(cluster::Cluster&)> before;
  std::function<void(cluster::Cluster&, const UploadState&)> after;
  // Empty: the upload succeeds.
  std::string upload_error;
  // Empty: the read is exact.
  std::string read_error;
};

void down(cluster::Cluster& c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c.node(i).set_down();
}
void script_all(cluster::Cluster& c, std::size_t n, CtlResponse a) {
  for (std::size_t i = 0; i < n; ++i) c.node(i).script_always(a);
}
void fault(cluster::Cluster& c, std::size_t n, const std::function<void(cluster::NodeFaults&)>& f) {
  for (std::size_t i = 0; i < n; ++i) {
    auto faults = c.node(i).faults();
    f(faults);
    c.node(i).set_faults(faults);
  }
}
// Every holder of each of the first `n` shards of every stripe forgets it.
void lose_shards(cluster::Cluster& c, const UploadState& st, std::size_t n) {
  for (const auto& s : st.manifest.stripes)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < c.size(); ++j) c.node(j).drop_blob(s.shard_hashes[i]);
}
// The holders of data shard 0 send it with a flipped byte.
void corrupt_first_shard(cluster::Cluster& c, const UploadState& st) {
  for (std::size_t j = 0; j < c.size(); ++j) {
    if (!c.node(j).has_blob(st.manifest.stripes[0].shard_hashes[0])) continue;
    auto f = c.node(j).faults();
    f.corrupt = true;
    c.node(j).set_faults(f);
  }
}

class Faults : public StripeDataTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, UploadAndReadOutcome) {
  const auto& p = GetParam();
  auto client = connect(small_chunks(), account_file(), device_);
  ASSERT_TRUE(client);
  if (p.before) p.before(*cluster_);
  const Bytes data = random_bytes(700'000, 3);
  auto up = upload(*client, data);
  if (!p.upload_error.empty()) {
    ASSERT_FALSE(up.state);
    EXPECT_EQ(up.state.error().display(), p.upload_error);
    EXPECT_TRUE(up.reported.empty()) << "a stripe without its quorum never reaches on_segment";
    // Every shard staged by the failed stripes is dropped, once the segment tasks still running end.
    EXPECT_TRUE(net_testing::eventually([&] { return client->net()->held_bytes() == 0; }, std::chrono::seconds(30)))
        << client->net()->held_bytes() << " bytes still held";
    return;
  }
  ASSERT_TRUE(up.state) << up.state.error().display();
  // The fault hits the shards where they end up: a tail still storing would place them again.
  ASSERT_TRUE(net_testing::eventually([&] { return client->background().pending_tails() == 0; }, std::chrono::seconds(30)));
  if (p.after) p.after(*cluster_, *up.state);
  auto r = read(*client, *up.state, 0, std::nullopt);
  if (!p.read_error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), p.read_error);
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r == data);
  // A range inside the first segment as well: the ranged read or its fallback.
  auto part = read(*client, *up.state, 1'000, 70'000);
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_TRUE(*part == slice(data, 1'000, 71'000));
}

const store_proto::VersionNo kFarAhead{1'000'000, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"ThreeNodesDown", [](auto& c) { down(c, 3); }, {}, "", ""},
        FaultCase{"FourNodesDown", [](auto& c) { down(c, 4); }, {}, "кворум записи не набран: 10 из 11", ""},
        FaultCase{"ThreeStoreWithoutPulling",
                  [](auto& c) { fault(c, 3, [](auto& f) { f.store_without_pull = true; }); }, {}, "", ""},
        FaultCase{"CorruptHolder", {}, [](auto& c, const auto& st) { corrupt_first_shard(c, st); }, "", ""},
        FaultCase{"SevenShardsLost", {}, [](auto& c, const auto& st) { lose_shards(c, st, 7); }, "",
                  "не удалось прочитать страйп: получено 7 шардов из 8"},
        FaultCase{"SixShardsLost", {}, [](auto& c, const auto& st) { lose_shards(c, st, 6); }, "", ""},
        FaultCase{"QuotaWithTooFewStores",
                  [](auto& c) { script_all(c, 4, CtlResponse(CtlResponse::QuotaExceeded{{}, 10, 10})); }, {},
                  "квота превышена: узлы отказали по квоте пользователя, удалите файлы (и очистите корзину)", ""},
        FaultCase{"NewerRegistryInThreePasses",
                  [](auto& c) { script_all(c, c.size(), CtlResponse(CtlResponse::DeniedVersion{kFarAhead})); }, {},
                  "кворум записи не набран: 0 из 11", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two nodes answer late: the upload returns at the quorum, their stores go on as tails, and
// closing the client waits for them.
TEST_F(StripeDataTest, SlowTailsFinishAndCloseWaitsForThem) {
  auto client = connect();
  ASSERT_TRUE(client);
  fault(*cluster_, 2, [](auto& f) { f.store_delay = std::chrono::seconds(3); });
  // One segment with shards over 64 KiB, so that it holds a staging permit.
  const Bytes data = random_bytes(900'000, 5);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  ASSERT_EQ(up.state->manifest.stripes.size(), 1u);
  const auto& stripe = up.state->manifest.stripes[0];
  EXPECT_GE(client->background().pending_tails(), 1u);
  EXPECT_EQ(client->stripes().staging_in_use(), 1u) << "the permit is held until the tail ends";
  for (const auto& h : stripe.shard_hashes) EXPECT_GE(client->net()->in_use_count(h), 1u);
  EXPECT_GE(client->net()->held_bytes(), stripe.shard_hashes.size() * stripe.shard_len) << "the tail's shards";
  auto closed = run([c = client]() mutable { return Client::close(std::move(c)); });
  ASSERT_TRUE(closed) << closed.error().display();
  std::erase(clients_, client);
  for (std::size_t i = 0; i < 2; ++i) {
    bool holds = false;
    for (const auto& h : stripe.shard_hashes) holds = holds || cluster_->node(i).has_blob(h);
    EXPECT_TRUE(holds) << "slow node " << i << " got its shard before close returned";
  }
  EXPECT_EQ(client->stripes().staging_in_use(), 0u);
  for (const auto& h : stripe.shard_hashes) EXPECT_EQ(client->net()->in_use_count(h), 0u);
  EXPECT_EQ(client->net()->held_bytes(), 0u) << "the tail dropped its shards";
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// Four nodes first report a newer registry: the first pass counts ten domains, the rewrite
// counts all of them again, and the reports still add up to the file size.
TEST_F(StripeDataTest, ProgressSumsToTheFileSizeAcrossRewrites) {
  auto client = connect();
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < 4; ++i) cluster_->node(i).script_once(CtlResponse(CtlResponse::DeniedVersion{kFarAhead}));
  // One segment, so that the one-off answers meet its first pass.
  const Bytes data = random_bytes(900'000, 9);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  EXPECT_EQ(up.progress, data.size());
  auto r = read(*client, *up.state, 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r == data);
}

// The journal refusing the second segment ends the upload with Io; the first stays reported
// and no later one is offered.
TEST_F(StripeDataTest, OnSegmentFailureEndsTheUploadWithIo) {
  auto client = connect(small_chunks(), account_file(), device_);
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(3u << 20, 13);
  auto up = upload(*client, data, {}, 2);
  ASSERT_FALSE(up.state);
  EXPECT_EQ(up.state.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(up.state.error().display(), "ввод-вывод: журнал полон");
  ASSERT_EQ(up.reported.size(), 2u);
}

// A resumed upload continues the lists it is given, and the file reads back whole.
TEST_F(StripeDataTest, ResumedUploadContinuesTheLists) {
  auto client = connect(small_chunks(), account_file(), device_);
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(2u << 20, 17);
  const std::size_t cut = 700'000;
  auto first = upload(*client, slice(data, 0, cut));
  ASSERT_TRUE(first.state) << first.state.error().display();
  auto second = upload(*client, slice(data, cut, data.size()), *first.state);
  ASSERT_TRUE(second.state) << second.state.error().display();
  EXPECT_EQ(second.state->bytes_done, data.size());
  EXPECT_EQ(second.state->segments_done, second.state->manifest.stripes.size());
  auto r = read(*client, *second.state, 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r == data);
}

// A hand-made segment of 14 shards of the given length, for the staging rules.
store_core::EncodedSegment segment_of_shard_len(std::uint32_t shard_len, std::uint32_t seed) {
  store_core::EncodedSegment seg;
  seg.stripe.k = 8;
  seg.stripe.m = 6;
  seg.stripe.shard_len = shard_len;
  for (std::uint32_t i = 0; i < 14; ++i) {
    seg.shards.push_back(random_bytes(shard_len, seed * 100 + i));
    seg.stripe.shard_hashes.push_back(store_core::blake3::hash(seg.shards.back()));
  }
  seg.stripe.hash = store_core::blake3::hash(seg.shards[0]);
  seg.plain_len = 1000;
  return seg;
}

// Shards up to 64 KiB take no permit; a larger one holds its permit until its tail ends, and a
// stripe beyond the permits waits for it.
TEST_F(StripeDataTest, StagingPermitsBoundLargeStripesUntilTheirTailsEnd) {
  auto cfg = config();
  cfg.staging_permits = 2;
  auto client = connect(cfg, account_file(), device_);
  ASSERT_TRUE(client);
  auto params = run([&]() { return client->nodes().code_params(); });
  ASSERT_TRUE(params) << params.error().display();
  const auto delay = std::chrono::seconds(2);
  fault(*cluster_, 1, [&](auto& f) { f.store_delay = delay; });

  auto small = run([&]() { return client->stripes().store_stripe(*params, segment_of_shard_len(65'536, 1), {}); });
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(client->stripes().staging_in_use(), 0u) << "a 65,536-byte shard takes no permit";

  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto big = run([&]() { return client->stripes().store_stripe(*params, segment_of_shard_len(65'538, 10 + i), {}); });
    ASSERT_TRUE(big) << big.error().display();
    EXPECT_GE(client->stripes().staging_in_use(), 1u);
  }
  // The third waited for the first one's tail, which waits for the slow node.
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
  auto closed = run([c = client]() mutable { return Client::close(std::move(c)); });
  ASSERT_TRUE(closed) << closed.error().display();
  std::erase(clients_, client);
  EXPECT_EQ(client->stripes().staging_in_use(), 0u);
  EXPECT_EQ(client->background().pending_tails(), 0u);
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// Every node answers late, so segments finish slowly: when the first one is handed to
// on_segment, no more than segments_in_flight stripes can have sent their Store requests.
TEST_F(StripeDataTest, NoMoreThanFourSegmentsAreInFlight) {
  auto client = connect(small_chunks(), account_file(), device_);
  ASSERT_TRUE(client);
  fault(*cluster_, kNodes, [](auto& f) { f.store_delay = std::chrono::milliseconds(400); });
  const Bytes data = random_bytes(6u << 20, 21);
  auto stores = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).stores();
    return n;
  };
  std::optional<std::uint64_t> at_first;
  std::vector<std::uint64_t> lengths;
  store_client::OnSegment on_segment = [&](const UploadedSegment& s) -> std::expected<void, store_core::IoError> {
    if (!at_first) at_first = stores();
    lengths.push_back(s.length);
    return {};
  };
  auto self = client;
  auto r = run([&]() {
    return self->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}, on_segment, {});
  });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_GE(r->manifest.stripes.size(), 6u);
  ASSERT_TRUE(at_first);
  EXPECT_LE(*at_first, 4u * kNodes);
  // Reported in source order: the lengths are the manifest's.
  EXPECT_EQ(lengths, std::vector<std::uint64_t>(r->manifest.lengths.begin(), r->manifest.lengths.end()));
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

using store_core::Hash;

// The file record `name` names in listing `dir`.
asio::awaitable<std::expected<Hash, ClientError>> entry_in(std::shared_ptr<Client> c, store_client::EpochKeys keys,
                                                           Hash dir, std::string name) {
  auto listing = co_await c->meta().read_meta(dir);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  for (const auto& e : listing->entries) {
    auto n = store_client::names::check_entry(keys, e);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == name) co_return Hash(store_core::FixedBytes<32>(e.value));
  }
  co_return std::unexpected(ClientError::other("нет записи " + name));
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

struct KillCase {
  const char* name;
  std::size_t after;  // on_segment lines read before the kill
};

class UploadKill : public StripeDataTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    StripeDataTest::TearDown();
  }
  // The committed file at `path` under the root's listing, read whole.
  std::expected<Bytes, ClientError> read_committed(const std::shared_ptr<Client>& c, Hash top,
                                                   const std::vector<std::string>& path) {
    auto keys = run([&]() { return c->epochs().current_keys(); });
    if (!keys) return std::unexpected(std::move(keys).error());
    Hash at = top;
    for (const auto& name : path) {
      auto next = run([&]() { return entry_in(c, *keys, at, name); });
      if (!next) return std::unexpected(std::move(next).error());
      at = *next;
    }
    auto blob = run([&]() { return c->meta().fetch_meta(at); });
    if (!blob) return std::unexpected(std::move(blob).error());
    auto record = store_core::format::decode_file_record(*blob);
    if (!record) return std::unexpected(ClientError(std::move(record).error()));
    auto manifest = run([&]() { return c->epochs().file_key(*record); });
    if (!manifest) return std::unexpected(std::move(manifest).error());
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter writer = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto n = run([&]() { return c->stripes().read_file_range(*record, *manifest, 0, std::nullopt, writer); });
    if (!n) return std::unexpected(std::move(n).error());
    return std::move(*sink);
  }

  std::string dir_;
};

// A device commits two files, then is killed while it uploads a third: the tree still holds
// the two exactly, the root is where the commit left it, and every segment the upload reported
// reads back, so a resume may continue after the last one.
TEST_P(UploadKill, CommittedFilesAndReportedSegmentsSurvive) {
  char tmpl[] = "/tmp/vkillXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  const Bytes a = random_bytes(300'000, 31);
  const Bytes b = random_bytes((3u << 20) / 2 + 7, 32);
  // 64 MiB in segments of about 512 KiB: the kills land long before the end.
  const Bytes big = random_bytes(64u << 20, 33);
  write_file(dir_ + "/a.bin", a);
  write_file(dir_ + "/b.bin", b);
  write_file(dir_ + "/big.bin", big);

  const std::string input = plane().join_text() + "\n" + store_core::to_hex(user_) + "\n" +
                            store_core::to_hex(master_) + "\n" + store_core::to_hex(device_.seed()) + "\n";
  Child child(VELTRANE_UPLOAD_DRIVER, std::vector<std::string>{dir_}, input);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  ASSERT_EQ(child.line(deadline), std::optional<std::string>("ready"));
  auto committed = child.line(deadline);
  ASSERT_TRUE(committed && committed->rfind("committed ", 0) == 0) << committed.value_or("(no line)");
  const std::uint64_t version = std::stoull(committed->substr(10));
  const auto before = plane().root(user_);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->version, version);

  UploadState reported;
  for (std::size_t i = 0; i < GetParam().after; ++i) {
    auto l = child.line(deadline);
    ASSERT_TRUE(l && l->rfind("segment ", 0) == 0) << l.value_or("(no line)");
    std::istringstream fields(l->substr(8));
    std::string stripe_hex, key_hex;
    std::uint64_t length = 0;
    fields >> stripe_hex >> key_hex >> length;
    auto stripe_bytes = store_core::from_hex(stripe_hex);
    auto key = store_core::from_hex(key_hex);
    ASSERT_TRUE(stripe_bytes && key && key->size() == 32) << *l;
    store_core::Reader r(*stripe_bytes);
    auto stripe = store_core::Stripe::decode(r);
    ASSERT_TRUE(stripe && r.at_end()) << *l;
    reported.manifest.stripes.push_back(*stripe);
    store_core::FileKey k{};
    std::copy(key->begin(), key->end(), k.begin());
    reported.manifest.keys.push_back(k);
    reported.manifest.lengths.push_back(static_cast<std::uint32_t>(length));
    reported.bytes_done += length;
  }
  ASSERT_TRUE(child.kill()) << "the driver ended on its own";

  const auto after = plane().root(user_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->version, before->version) << "the upload moved the root";
  EXPECT_EQ(after->dir, before->dir);

  auto fresh = connect();
  ASSERT_TRUE(fresh);
  auto got_a = read_committed(fresh, after->dir, {"a.bin"});
  ASSERT_TRUE(got_a) << got_a.error().display();
  EXPECT_TRUE(*got_a == a);
  auto got_b = read_committed(fresh, after->dir, {"docs", "b.bin"});
  ASSERT_TRUE(got_b) << got_b.error().display();
  EXPECT_TRUE(*got_b == b);

  // The reported segments are the file's first bytes, in order.
  auto prefix = read(*fresh, reported, 0, std::nullopt);
  ASSERT_TRUE(prefix) << prefix.error().display();
  ASSERT_EQ(prefix->size(), reported.bytes_done);
  EXPECT_TRUE(*prefix == slice(big, 0, reported.bytes_done));
}

INSTANTIATE_TEST_SUITE_P(Kills, UploadKill,
                         ::testing::Values(KillCase{"AfterFirstSegment", 1}, KillCase{"AfterThird", 3},
                                           KillCase{"AfterSixth", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// Chunks of exactly `size` bytes, so that a test knows where segments begin.
ClientConfig fixed_chunks(ClientConfig c, std::uint64_t size) {
  c.min_chunk_size = size;
  c.avg_chunk_size = size;
  c.max_chunk_size = size;
  return c;
}

// Every node answers late, so the first segment finishes late: with n segments in flight, no
// node sees a Store for segment n + 1 before segment 1 has been handed to on_segment.
class InFlight : public StripeDataTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(InFlight, TheNextSegmentStartsOnlyAfterTheFirstFinishes) {
  const std::size_t n = GetParam();
  auto cfg = fixed_chunks(config(), 256 << 10);
  cfg.segments_in_flight = n;
  auto client = connect(cfg, account_file(), device_);
  ASSERT_TRUE(client);
  fault(*cluster_, kNodes, [](auto& f) { f.store_delay = std::chrono::milliseconds(400); });
  const Bytes data = random_bytes((n + 2) * (256 << 10), 23);
  std::optional<std::chrono::steady_clock::time_point> first_reported;
  store_client::OnSegment on_segment = [&](const UploadedSegment&) -> std::expected<void, store_core::IoError> {
    if (!first_reported) first_reported = std::chrono::steady_clock::now();
    return {};
  };
  auto self = client;
  auto r = run([&]() {
    return self->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}, on_segment, {});
  });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->manifest.stripes.size(), n + 2);
  ASSERT_TRUE(first_reported);
  const auto& next = r->manifest.stripes[n];
  std::size_t seen = 0;
  for (const auto& h : next.shard_hashes) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      const auto at = cluster_->node(i).store_time(h);
      if (!at) continue;
      ++seen;
      EXPECT_GE(*at, *first_reported) << "a Store of segment " << n + 1 << " came before segment 1 was reported";
    }
  }
  EXPECT_GE(seen, next.shard_hashes.size());
}

INSTANTIATE_TEST_SUITE_P(Depths, InFlight, ::testing::Values(1, 4),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

// A source that hands out its first `open` bytes, then runs `gate` once (on the chunker's
// thread) before the rest.
class GatedSource final : public store_core::ByteSource {
 public:
  GatedSource(Bytes data, std::size_t open, std::function<void()> gate)
      : data_(std::move(data)), open_(open), gate_(std::move(gate)) {}
  std::expected<std::size_t, store_core::IoError> read(std::span<std::uint8_t> out) override {
    if (pos_ >= open_ && gate_) {
      gate_();
      gate_ = nullptr;
    }
    const std::size_t limit = gate_ ? open_ : data_.size();
    const std::size_t n = std::min(out.size(), limit - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t open_;
  std::size_t pos_ = 0;
  std::function<void()> gate_;
};

// Segment 1 waits for four slow nodes (the quorum needs one of them) while segment 2 is stored
// at full speed: segment 2 finishes first, yet the lists and on_segment keep source order.
TEST_F(StripeDataTest, OutOfOrderFinishesArriveInOrder) {
  constexpr std::size_t kChunk = 256 << 10;
  auto client = connect(fixed_chunks(config(), kChunk), account_file(), device_);
  ASSERT_TRUE(client);
  constexpr std::size_t kSlow = 4;
  fault(*cluster_, kSlow, [](auto& f) { f.store_delay = std::chrono::seconds(3); });
  const Bytes data = random_bytes(2 * kChunk + 1000, 27);
  bool gate_passed = false;
  // Segment 2 is cut only once segment 1's Stores are held up at the slow nodes, which then
  // answer new requests at once.
  auto gate = [&] {
    gate_passed = net_testing::eventually(
        [&] {
          for (std::size_t i = 0; i < kSlow; ++i)
            if (cluster_->node(i).stores() == 0) return false;
          return true;
        },
        30s);
    fault(*cluster_, kSlow, [](auto& f) { f.store_delay = {}; });
  };
  auto progress_sum = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto progress = std::make_shared<const std::function<void(std::uint64_t)>>(
      [progress_sum](std::uint64_t n) { progress_sum->fetch_add(n); });
  std::vector<std::uint64_t> lengths;
  std::optional<std::uint64_t> progress_at_first;
  store_client::OnSegment on_segment = [&](const UploadedSegment& s) -> std::expected<void, store_core::IoError> {
    if (!progress_at_first) progress_at_first = progress_sum->load();
    lengths.push_back(s.length);
    return {};
  };
  auto self = client;
  auto r = run([&]() {
    return self->stripes().upload_chunks(std::make_unique<GatedSource>(data, kChunk, gate), {}, on_segment, progress);
  });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(gate_passed);
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{kChunk, kChunk, 1000}));
  // Each segment reports its length once it is done, so segment 2 (and 3) had finished when
  // segment 1 was handed over.
  ASSERT_TRUE(progress_at_first);
  EXPECT_GE(*progress_at_first, 2 * kChunk) << "segment 2 did not finish first";
  auto back = read(*client, *r, 0, std::nullopt);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == data);
}

// The node that `read_stripe` and `read_range` ask first for `shard`.
cluster::StorageNode* first_holder(cluster::Cluster& c,
                                   const std::vector<std::vector<store_proto::PlacementNode>>& holders,
                                   std::size_t shard) {
  for (std::size_t i = 0; i < c.size(); ++i)
    if (c.node(i).id() == holders.at(shard).at(0).node_id) return &c.node(i);
  return nullptr;
}

// Once the read has returned, the slow holder starts sending and finds its stream stopped,
// instead of sending its bytes to nobody.
void expect_cut(cluster::StorageNode& slow) {
  ASSERT_TRUE(net_testing::eventually([&] { return slow.answers_cut() + slow.answers_done() > 0; }, 10s));
  EXPECT_EQ(slow.answers_cut(), 1u);
  EXPECT_EQ(slow.answers_done(), 0u);
}

// A whole-stripe read returns once k shards are in, and the fetch of the slow first holder of
// shard 0 is stopped then.
TEST_F(StripeDataTest, WholeStripeReadStopsTheFetchesLeftOver) {
  auto client = connect();
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(300'000, 31);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  ASSERT_TRUE(net_testing::eventually([&] { return client->background().pending_tails() == 0; }, 30s));
  const store_core::Stripe stripe = up.state->manifest.stripes.at(0);
  auto reg = run([&]() { return client->nodes().load_registry(); });
  ASSERT_TRUE(reg) << reg.error().display();
  const auto holders = Stripes::shard_holders(stripe, **reg);
  cluster::StorageNode* slow = first_holder(*cluster_, holders, 0);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->has_blob(stripe.shard_hashes[0]));
  cluster::NodeFaults late;
  late.first_byte_delay = 2000ms;
  slow->set_faults(late);

  auto slots = run([&]() { return client->stripes().read_stripe(stripe, 50ms); });
  ASSERT_TRUE(slots) << slots.error().display();
  std::size_t got = 0;
  for (const auto& s : *slots) got += s ? 1 : 0;
  EXPECT_GE(got, stripe.k);
  EXPECT_FALSE((*slots)[0]);
  expect_cut(*slow);
  EXPECT_FALSE(client->net()->recently_failed(slow->id()));
}

// A ranged read ends at its first failed piece: the piece still coming from a slow holder is
// stopped then.
TEST_F(StripeDataTest, RangedReadStopsTheFetchesLeftOver) {
  auto client = connect();
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(300'000, 32);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  ASSERT_TRUE(net_testing::eventually([&] { return client->background().pending_tails() == 0; }, 30s));
  const auto& manifest = up.state->manifest;
  const store_core::Stripe stripe = manifest.stripes.at(0);
  const std::uint32_t length = manifest.lengths.at(0);
  auto spans = store_core::codec::shard_ranges(stripe, length, 0, length);
  ASSERT_TRUE(spans) << spans.error().display();
  auto reg = run([&]() { return client->nodes().load_registry(); });
  ASSERT_TRUE(reg) << reg.error().display();
  const auto holders = Stripes::shard_holders(stripe, **reg);
  const std::size_t slow_shard = spans->front().shard;
  cluster::StorageNode* slow = first_holder(*cluster_, holders, slow_shard);
  ASSERT_TRUE(slow);
  // A piece none of whose holders is the slow one fails at once: every holder has lost it.
  std::optional<std::size_t> lost;
  for (const auto& span : *spans) {
    const auto& hs = holders.at(span.shard);
    if (span.shard != slow_shard &&
        std::none_of(hs.begin(), hs.end(), [&](const auto& h) { return h.node_id == slow->id(); }))
      lost = span.shard;
  }
  ASSERT_TRUE(lost);
  for (std::size_t j = 0; j < cluster_->size(); ++j) cluster_->node(j).drop_blob(stripe.shard_hashes[*lost]);
  cluster::NodeFaults late;
  late.first_byte_delay = 2000ms;
  slow->set_faults(late);

  auto r = run([&]() { return client->stripes().read_range(stripe, manifest.keys.at(0), length, 0, length); });
  ASSERT_FALSE(r);
  expect_cut(*slow);
  EXPECT_FALSE(client->net()->recently_failed(slow->id()));
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// Data shards out of reach on every holder, in every stripe: lost, or sent wrong.
struct DegradedCase {
  const char* name;
  std::vector<std::size_t> lost;
  std::vector<std::size_t> corrupt;
  // Empty: the reads are exact.
  std::string read_error;
};

class Degraded : public StripeDataTest, public ::testing::WithParamInterface<DegradedCase> {};

// A whole-segment piece whose ranged read fails keeps the spans that came: the whole-stripe
// read fetches only what they lack, the shards they bring (the first one without the length
// prefix, the last without the zero fill) go into the decoding as they are, and a shard that
// is wrong on its holders is refused all the same.
TEST_P(Degraded, ReadsRestoreWhatTheSpansLack) {
  const auto& p = GetParam();
  auto client = connect(small_chunks(), account_file(), device_);
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(2'500'000, 17);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  ASSERT_TRUE(net_testing::eventually([&] { return client->background().pending_tails() == 0; }, 30s));
  const auto& stripes = up.state->manifest.stripes;
  ASSERT_GE(stripes.size(), 2u);
  for (const auto& stripe : stripes) {
    ASSERT_EQ(stripe.k, 8u);
    for (std::size_t j = 0; j < cluster_->size(); ++j) {
      for (const std::size_t i : p.lost) cluster_->node(j).drop_blob(stripe.shard_hashes[i]);
    }
  }
  for (std::size_t j = 0; j < cluster_->size(); ++j) {
    bool holds = false;
    for (const std::size_t i : p.corrupt) holds = holds || cluster_->node(j).has_blob(stripes[0].shard_hashes[i]);
    if (!holds) continue;
    // Every answer of such a node is wrong, whatever it holds: in the other stripes it is the
    // holder of another shard.
    auto f = cluster_->node(j).faults();
    f.corrupt = true;
    cluster_->node(j).set_faults(f);
  }

  veltrane::testing::LogCapture log("%v", spdlog::level::debug, "debug");
  const std::uint64_t whole_before = whole_gets();
  auto whole = read(*client, *up.state, 0, std::nullopt);
  const std::uint64_t whole_read = whole_gets() - whole_before;
  if (!p.read_error.empty()) {
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().display(), p.read_error);
    return;
  }
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_TRUE(*whole == data);
  EXPECT_EQ(log.count("страйп не собрался"), 0u) << log.text();
  // Per stripe: a first holder asked again and a parity shard for each bad shard, and the
  // hedge's two; the plain whole-stripe read asks at least k.
  const std::size_t bad = p.lost.size() + p.corrupt.size();
  if (p.corrupt.empty()) {
    EXPECT_LE(whole_read, stripes.size() * (2 * bad + 2));
  }
  // Pieces that start or end inside a segment, the first of them inside data shard 0.
  const std::uint64_t first_len = up.state->manifest.lengths.at(0);
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {70'000, first_len}, {1, first_len - 1}, {first_len - 200'000, first_len + 300'000}};
  for (const auto& [from, to] : ranges) {
    auto r = read(*client, *up.state, from, to - from);
    ASSERT_TRUE(r) << r.error().display() << " at " << from;
    EXPECT_TRUE(*r == slice(data, from, to)) << "range " << from << ".." << to;
  }
}

// Holders in the failed-node table are skipped for as long as they stay there (the clock does not
// move here): reads go to the others, again and again, without a node time limit passing and
// without another node marked failed.
TEST_F(StripeDataTest, ReadsGoAroundHoldersMarkedFailed) {
  auto client = connect(small_chunks(), account_file(), device_);
  ASSERT_TRUE(client);
  const Bytes data = random_bytes(2'500'000, 19);
  auto up = upload(*client, data);
  ASSERT_TRUE(up.state) << up.state.error().display();
  ASSERT_TRUE(net_testing::eventually([&] { return client->background().pending_tails() == 0; }, 30s));
  auto reg = run([&]() { return client->nodes().load_registry(); });
  ASSERT_TRUE(reg) << reg.error().display();
  const auto holders = Stripes::shard_holders(up.state->manifest.stripes.at(0), **reg);
  std::vector<cluster::StorageNode*> marked;
  for (const std::size_t shard : {0u, 1u}) {
    marked.push_back(first_holder(*cluster_, holders, shard));
    ASSERT_TRUE(marked.back());
    client->net()->mark_failed(marked.back()->id());
  }
  const auto gets = [](const cluster::StorageNode* n) { return n->range_gets() + n->whole_gets(); };
  const std::uint64_t before = gets(marked[0]) + gets(marked[1]);
  for (int round = 0; round < 3; ++round) {
    auto r = read(*client, *up.state, 0, std::nullopt);
    ASSERT_TRUE(r) << r.error().display() << " in round " << round;
    EXPECT_TRUE(*r == data) << "round " << round;
  }
  EXPECT_EQ(gets(marked[0]) + gets(marked[1]), before) << "a marked holder was asked";
  for (std::size_t j = 0; j < cluster_->size(); ++j) {
    const auto& node = cluster_->node(j);
    const bool is_marked = &node == marked[0] || &node == marked[1];
    EXPECT_EQ(client->net()->recently_failed(node.id()), is_marked) << "node " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Degraded,
    ::testing::Values(DegradedCase{"FirstLost", {0}, {}, ""}, DegradedCase{"LastLost", {7}, {}, ""},
                      DegradedCase{"FirstTwoLost", {0, 1}, {}, ""},
                      // Shards 0 and 7 are restored from: their spans lack the prefix and the fill.
                      DegradedCase{"MiddleTwoLost", {2, 3}, {}, ""},
                      DegradedCase{"OneLostOneWrong", {3}, {5}, ""},
                      DegradedCase{"SixLostOneWrong", {0, 1, 2, 3, 4, 5}, {6},
                                   "не удалось прочитать страйп: получено 7 шардов из 8"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cluster_state_testing

#ifdef VELTRANE_CLUSTER_EXE
namespace cluster_state_testing {
namespace {

// The cluster in a process of its own with a test account for the device, and the device in a
// third: the driver connects with the printed account, commits and uploads to the end.
TEST(ClusterProcess, ADeviceUsesTheTestAccountItPrints) {
  const auto device = store_core::crypto::SigningKey::generate();
  Child cluster(VELTRANE_CLUSTER_EXE, std::vector<std::string>{"14", "--account", store_core::to_hex(device.public_key())}, "");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string join, account;
  for (;;) {
    auto l = cluster.line(deadline);
    ASSERT_TRUE(l) << "the cluster printed no account";
    if (l->rfind("store-join:", 0) == 0) join = *l;
    if (l->rfind("account ", 0) == 0) {
      account = l->substr(8);
      break;
    }
  }
  ASSERT_FALSE(join.empty());
  std::istringstream fields(account);
  std::string user, master;
  fields >> user >> master;
  ASSERT_EQ(user.size(), 64u);
  ASSERT_EQ(master.size(), 64u);

  char tmpl[] = "/tmp/vclusterXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  write_file(dir + "/a.bin", random_bytes(1000, 41));
  write_file(dir + "/b.bin", random_bytes(70'000, 42));
  write_file(dir + "/big.bin", random_bytes(3u << 20, 43));
  Child driver(VELTRANE_UPLOAD_DRIVER, std::vector<std::string>{dir},
               join + "\n" + user + "\n" + master + "\n" + store_core::to_hex(device.seed()) + "\n");
  std::vector<std::string> lines;
  while (auto l = driver.line(deadline)) {
    lines.push_back(*l);
    if (*l == "done" || l->rfind("error", 0) == 0) break;
  }
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done") << lines.back();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ready");
  EXPECT_EQ(lines[1], "committed 1");
  EXPECT_EQ(lines[2].rfind("segment ", 0), 0u);
}

}  // namespace
}  // namespace cluster_state_testing
#endif

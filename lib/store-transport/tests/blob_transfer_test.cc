/*
 * Drives blob gets over in-memory stream pairs against a server reading from a store in a
 * temporary folder, and checks what arrives, what is counted and how each side fails. Client and
 * server coroutines share one io_context on the test's thread, while the store's reads run on a
 * small thread pool. A test spawns the serving side first, which only queues it, and then drives
 * both sides by running the context. Hence results written inside coroutines are looked at after
 * the run, and the context is restarted before its next use. Some tests put a hand-made answer or
 * a silent peer in the server's place.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <deque>
#include <optional>

#include "store_core/blake3.h"
#include "store_core/error.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/memory_stream.h"
#include "support/pseudo_random.h"

namespace store_transport {
namespace {

using namespace asio::experimental::awaitable_operators;

using test_support::pseudo_random;

// Runs a test coroutine to its end on `io`; a failed assertion inside it ends it early.
template <class F>
void run(asio::io_context& io, F body) {
  // Stays false when the body throws, since asio::detached discards the exception. A body that
  // leaves early by co_return still counts as finished, so callers have to check their results
  // after the run.
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, asio::detached);
  // Returns once the context has no work left, so serving coroutines spawned before the call have
  // ended too. That is why tests may read their results right afterwards.
  io.run();
  // A context that ran out of work is stopped, and without the restart the next run on it would
  // return at once.
  io.restart();
  EXPECT_TRUE(finished);
}

// What a get delivered before it ended.
struct GetOutcome {
  // Keeps its zero when the get never reaches a header, as with an empty range.
  std::uint64_t size = 0;
  std::vector<Leaf> leaves;
  int nodes = 0;
  std::optional<TransferStats> stats;  // set when the get closed cleanly
  std::optional<BlobError> error;
};

// Takes one get through all its phases: start, header, steps until the end, close. An error
// returns at once with the leaves gathered so far, so tests can check what was handed out before
// the failure. Either the stats or the error is set, never both.
asio::awaitable<GetOutcome> take_steps(StreamPtr stream, Hash hash, ChunkRange range) {
  GetOutcome out;
  auto get = co_await BlobGet::start(std::move(stream), hash, range);
  if (!get) {
    out.error = get.error();
    co_return out;
  }
  // An empty range has no content phase: the get goes from its start straight to close, with no
  // header to read.
  if (get->first() == GetPhase::Blob) {
    auto size = co_await get->header();
    if (!size) {
      out.error = size.error();
      co_return out;
    }
    out.size = *size;
    for (;;) {
      auto step = co_await get->next();
      if (!step) {
        out.error = step.error();
        co_return out;
      }
      // The leaf is moved out because the step holding it dies with this turn of the loop. A step
      // that is neither leaf nor node is the end of the blob.
      if (auto* leaf = std::get_if<Leaf>(&*step)) out.leaves.push_back(std::move(*leaf));
      else if (std::holds_alternative<TreeNode>(*step)) ++out.nodes;
      else break;
    }
  }
  // Reaching the last leaf is not yet success: the get has to close without an error before its
  // counts are taken.
  auto stats = co_await get->close();
  if (!stats) out.error = stats.error();
  else out.stats = *stats;
  co_return out;
}

// One store in a folder of its own and one server over it, new for each test. Members are
// destroyed in reverse order, so the server goes before the store, the store before its folder,
// and the context last. Moving a declaration changes that order.
class BlobTransferTest : public testing::Test {
 protected:
  BlobTransferTest() {
    auto options = BlobStoreOptions::in_folder(dir_->path());
    store_.emplace(std::move(*BlobStore::open(std::move(options))));
    server_.emplace(*store_, pool_.get_executor());
  }
  // Waits for the pool's reads to end while the store and the server still exist, as members are
  // destroyed only after this body.
  ~BlobTransferTest() override { pool_.join(); }

  // The tag that add_bytes returns dies with this expression and only the hash is kept. The
  // fixture sets no collector option; with a collecting store the blob would need some other
  // protection.
  Hash add(ByteSpan blob) { return store_->add_bytes(blob)->hash(); }

  // One get against the serving side over a fresh in-memory stream.
  GetOutcome get(const Hash& hash, ChunkRange range, MemoryStreamFaults server_faults = {},
                 std::size_t window = 256 * 1024) {
    // The faults are given to the server's end, so they damage the answer and leave the request as
    // it was. The window bounds what one side can write ahead of the other's reads.
    auto pair = memory_stream_pair(io_.get_executor(), window, {}, server_faults);
    // Only queued here: serving begins when run() drives the context and then takes turns with the
    // client.
    asio::co_spawn(io_, server_->serve_stream(std::move(pair.b)), asio::detached);
    GetOutcome out;
    run(io_, [&]() -> asio::awaitable<void> { out = co_await take_steps(std::move(pair.a), hash, range); });
    return out;
  }

  // Alters one byte of a stored chunk group behind the store's back.
  void corrupt_group(const Hash& hash, std::uint64_t group) {
    // A second connection to the database file that the store has open. The ASSERTs below return
    // from this helper only, so the calling test goes on after a failure here.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_->path() / "blobs.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Replaces the 101st byte of the group by zero and keeps its length, so only the hash check
    // can notice. The || operator yields text in SQLite, hence the cast back to a blob.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE groups SET data = CAST(substr(data, 1, 100) || x'00' || substr(data, 102) AS BLOB)"
                                 " WHERE blob = (SELECT id FROM blobs WHERE hash = ?1) AND idx = ?2",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the hash has to outlive the
    // statement. The caller's reference does.
    sqlite3_bind_blob(st, 1, hash.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(group));
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // Exactly one row must match; zero would mean that the hash or the group index is not in the
    // store and nothing was altered.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  BlobResult<TempDir> dir_ = TempDir::create();
  std::optional<BlobStore> store_;
  std::optional<BlobServer> server_;
};

TEST_F(BlobTransferTest, WholeBlobsArriveVerifiedAndCountedExactly) {
  struct Case {
    std::size_t size;
    std::uint64_t counted;
  };
  // Counted bytes are the blob, 8 for the size header and 64 for each parent node. A blob of n
  // groups of 16384 bytes has n - 1 parents: 100000 bytes make 7 groups, so 100000 + 8 + 6 * 64 =
  // 100392. Blobs of up to one group have no parent at all.
  const Case cases[] = {{0, 8}, {1, 9}, {16384, 16392}, {16385, 16385 + 8 + 64}, {100000, 100392},
                        {(1 << 20) + 1, (1 << 20) + 1 + 8 + 64 * 64},
                        // More batches than the server's two batch buffers.
                        {(3 << 20) + 5, (3 << 20) + 5 + 8 + 64 * 192}};
  for (const auto& c : cases) {
    const Bytes blob = pseudo_random(c.size, c.size);
    const Hash h = add(blob);
    // A window of 7 bytes hands the reader every node and leaf in pieces.
    for (const std::size_t window : {std::size_t{7}, std::size_t{64 * 1024}}) {
      // The tiny window runs only with blobs of up to 100000 bytes; a blob of 1 MiB would take
      // some 150000 exchanges of 7 bytes.
      if (window < 1024 && c.size > 200000) continue;
      SCOPED_TRACE(testing::Message() << c.size << " bytes, window " << window);
      auto pair = memory_stream_pair(io_.get_executor(), window);
      asio::co_spawn(io_, server_->serve_stream(std::move(pair.b)), asio::detached);
      std::optional<BlobResult<FetchedBlob>> got;
      run(io_, [&]() -> asio::awaitable<void> { got = co_await fetch_blob(std::move(pair.a), h); });
      ASSERT_TRUE(got && *got) << (*got).error().display();
      EXPECT_EQ((*got)->data, blob);
      EXPECT_EQ((*got)->stats.payload_bytes_read, c.size);
      EXPECT_EQ((*got)->stats.total(), c.counted);
    }
  }
}

TEST_F(BlobTransferTest, RangeGetsStepThroughTheirNodesAndGroups) {
  const Bytes blob = pseudo_random(100000, 5);
  const Hash h = add(blob);
  struct Case {
    ChunkRange range;
    std::vector<std::uint64_t> leaf_offsets;
    int nodes;
    std::uint64_t counted;
  };
  // The 7 groups split as 4 and 3 under the root. Groups 0 and 1 lie under the same three parents:
  // the root, the node over groups 0 to 3 and the one over 0 and 1. Group 6 hangs directly below
  // the root's right child, so two nodes prove it, and it holds the last 100000 - 98304 = 1696
  // bytes.
  const Case cases[] = {
      // Bytes 5000..7999: group 0 under three parents.
      {ChunkRange::covering(5000, 8000), {0}, 3, 16584},
      {ChunkRange::covering(16000, 17000), {0, 16384}, 3, 2 * 16384 + 8 + 3 * 64},
      {ChunkRange::covering(99999, 100000), {98304}, 2, 1696 + 8 + 2 * 64},
      // Beyond the end the last group comes, proving the size.
      {{500, 600}, {98304}, 2, 1696 + 8 + 2 * 64},
      // An empty range is answered with nothing and goes straight to closing.
      {{7, 7}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.range.first << ", " << c.range.end << ")");
    const GetOutcome got = get(h, c.range);
    ASSERT_FALSE(got.error) << got.error->display();
    // With an empty range the client learns no size, even though the blob exists.
    EXPECT_EQ(got.size, c.range.empty() ? 0u : 100000u);
    std::vector<std::uint64_t> offsets;
    for (const auto& leaf : got.leaves) {
      offsets.push_back(leaf.offset);
      EXPECT_TRUE(std::equal(leaf.data.begin(), leaf.data.end(), blob.begin() + static_cast<std::ptrdiff_t>(leaf.offset)));
    }
    EXPECT_EQ(offsets, c.leaf_offsets);
    EXPECT_EQ(got.nodes, c.nodes);
    EXPECT_EQ(got.stats->total(), c.counted);
    // Everything besides leaf data: the 8 bytes of the size and 64 for each node. Nothing at all
    // is read for the empty range.
    EXPECT_EQ(got.stats->other_bytes_read, c.range.empty() ? 0u : 8u + 64u * c.nodes);
  }
}

// A range read into a caller's place: blob bytes [at, at + len), from the answer to `range`.
// `ranged` reads as the client's ranged reads do: the header alone, then each item taken at once
// where a read has brought it.
struct PlaceOutcome {
  Bytes place;
  std::optional<BlobError> error;
};

// Reads an answer into a buffer standing for blob bytes [at, at + len), which may be narrower than
// the range asked for. The leaves then carry no data of their own.
asio::awaitable<PlaceOutcome> take_into_place(StreamPtr stream, Hash hash, ChunkRange range, std::uint64_t at,
                                              std::size_t len, bool ranged) {
  PlaceOutcome out;
  // A filler rather than zeros or leftovers, so that a place the get failed to write shows up when
  // it is compared with the blob.
  out.place.assign(len, 0xEE);
  auto get = co_await BlobGet::start(std::move(stream), hash, range);
  if (!get) {
    out.error = get.error();
    co_return out;
  }
  auto size = co_await get->header(!ranged);
  if (!size) {
    out.error = size.error();
    co_return out;
  }
  for (;;) {
    std::optional<BlobResult<ContentStep>> step;
    // Gives an empty optional when no whole item has been read yet; only then does the loop fall
    // back to the awaiting call. After both lines the step is set, so it can be dereferenced.
    if (ranged) step = get->next_ready(std::span(out.place), at);
    if (!step) step = co_await get->next_into(std::span(out.place), at);
    if (!*step) {
      out.error = step->error();
      co_return out;
    }
    if (const auto* leaf = std::get_if<Leaf>(&**step)) {
      // The bytes went to the place, or were left out as lying beside it, so the leaf itself has
      // to come back empty.
      EXPECT_TRUE(leaf->data.empty());
    } else if (std::holds_alternative<BlobEnd>(**step)) {
      break;
    }
  }
  auto stats = co_await get->close();
  if (!stats) out.error = stats.error();
  co_return out;
}

TEST_F(BlobTransferTest, LeavesAreWrittenIntoTheirPlaceAndOnlyWhatTheyOverlap) {
  const Bytes blob = pseudo_random(100000, 11);
  const Hash h = add(blob);
  struct Case {
    std::uint64_t at;
    std::size_t len;
    ChunkRange range;
  };
  // Place and range are chosen apart. In the last case the whole blob is fetched, but only group
  // 2, bytes 32768 to 49151, overlaps the place of 40000 to 40999.
  const Case cases[] = {
      // Whole groups, each leaf straight into its place.
      {0, 3 * 16384, ChunkRange::covering(0, 3 * 16384)},
      // Starts and ends inside a leaf: both ends pass through the get's buffer.
      {5000, 40000, ChunkRange::covering(5000, 45000)},
      // Inside one leaf.
      {20000, 100, ChunkRange::covering(20000, 20100)},
      // The short last leaf, and a place that ends with it.
      {90000, 10000, ChunkRange::covering(90000, 100000)},
      // The answer covers more than the place: leaves beside it are verified, nothing written.
      {40000, 1000, ChunkRange::all()},
  };
  for (const auto& c : cases) {
    // A window of 7 bytes splits every node and leaf across reads.
    for (const std::size_t window : {std::size_t{7}, std::size_t{256 * 1024}}) {
      for (const bool ranged : {false, true}) {
        SCOPED_TRACE(testing::Message() << "[" << c.at << ", +" << c.len << "), window " << window << ", ranged " << ranged);
        auto pair = memory_stream_pair(io_.get_executor(), window);
        asio::co_spawn(io_, server_->serve_stream(std::move(pair.b)), asio::detached);
        PlaceOutcome got;
        run(io_, [&]() -> asio::awaitable<void> {
          got = co_await take_into_place(std::move(pair.a), h, c.range, c.at, c.len, ranged);
        });
        ASSERT_FALSE(got.error) << got.error->display();
        const auto from = blob.begin() + static_cast<std::ptrdiff_t>(c.at);
        EXPECT_EQ(got.place, Bytes(from, from + static_cast<std::ptrdiff_t>(c.len)));
      }
    }
  }
  // A corrupt group fails the get whether it lies inside the place or only touches it.
  corrupt_group(h, 1);
  // Group 1 holds bytes 16384 to 32767. The first place is exactly that group; the second starts
  // at 30000 and takes only its last 2768 bytes. This part comes last because the stored blob
  // stays damaged from here on.
  for (const auto& [at, len] : {std::pair<std::uint64_t, std::size_t>{16384, 16384}, {30000, 5000}}) {
    for (const bool ranged : {false, true}) {
      SCOPED_TRACE(testing::Message() << at << ", ranged " << ranged);
      auto pair = memory_stream_pair(io_.get_executor());
      asio::co_spawn(io_, server_->serve_stream(std::move(pair.b)), asio::detached);
      PlaceOutcome got;
      run(io_, [&]() -> asio::awaitable<void> {
        got = co_await take_into_place(std::move(pair.a), h, ChunkRange::covering(at, at + len), at, len, ranged);
      });
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->kind(), BlobError::Kind::Corrupt);
    }
  }
}

TEST_F(BlobTransferTest, AGetMovedMidAnswerKeepsWhatItHadReadAhead) {
  const Bytes blob = pseudo_random(100000, 12);
  const Hash h = add(blob);
  auto first = memory_stream_pair(io_.get_executor());
  auto second = memory_stream_pair(io_.get_executor());
  bool served = false;
  // A completion handler instead of asio::detached, so that the client can tell when the whole
  // answer has been written.
  asio::co_spawn(io_, server_->serve_stream(std::move(first.b)), [&](std::exception_ptr, BlobResult<void>) { served = true; });
  asio::co_spawn(io_, server_->serve_stream(std::move(second.b)), asio::detached);
  Bytes data;
  std::optional<BlobError> error;
  run(io_, [&]() -> asio::awaitable<void> {
    auto moved = co_await BlobGet::start(std::move(first.a), h);
    // The target is a started get with a stream of its own, so the move assignment has to give up
    // one get as well as take over the other.
    auto kept = co_await BlobGet::start(std::move(second.a), h);
    // Leaving here still fails the test: the data stays empty and the comparison after the run
    // sees it.
    if (!moved || !kept) co_return;
    // The whole answer fits the window: once it is all sent, the header's read brings the start
    // of the content with it.
    asio::steady_timer tick(io_);
    // Bounds the wait, so a server that never finishes makes the test fail instead of hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!served && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(served);
    auto size = co_await moved->header();
    if (!size) co_return;
    *kept = std::move(*moved);
    for (;;) {
      // The moved-to get continues where the other stopped. Had the bytes read along with the
      // header been lost in the move, the next item would start at the wrong place and fail.
      auto step = co_await kept->next_into(data);
      if (!step) {
        error = step.error();
        co_return;
      }
      if (std::holds_alternative<BlobEnd>(*step)) break;
    }
    auto stats = co_await kept->close();
    if (!stats) error = stats.error();
  });
  ASSERT_FALSE(error) << error->display();
  EXPECT_EQ(data, blob);
}

TEST_F(BlobTransferTest, ACorruptGroupFailsEveryGetThatCoversItAndOnlyThose) {
  const Bytes blob = pseudo_random(100000, 6);
  const Hash h = add(blob);
  // Group 2 is chunks 32 to 47, at 16 chunks of 1024 bytes to a group.
  corrupt_group(h, 2);
  struct Case {
    ChunkRange range;
    bool fails;
  };
  // A range fails as soon as it touches chunks 32 to 47. [40, 41) asks for one chunk but is
  // answered with its whole group, and [31, 33) takes the last chunk of group 1 and the first of
  // group 2. [48, 98) passes because the damaged group is proven by its hash in a node and need
  // not be sent.
  const Case cases[] = {
      {{0, 16}, false}, {{16, 32}, false}, {{32, 48}, true}, {{40, 41}, true}, {{16, 64}, true},
      {{0, 98}, true},  {{48, 98}, false}, {ChunkRange::all(), true}, {{31, 33}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.range.first << ", " << c.range.end << ")");
    const GetOutcome got = get(h, c.range);
    EXPECT_EQ(got.error.has_value(), c.fails);
    if (got.error) {
      EXPECT_EQ(got.error->kind(), BlobError::Kind::Corrupt);
    }
    // Nothing of the corrupt group is ever handed out; what is handed out is true.
    for (const auto& leaf : got.leaves) {
      // The offset at which group 2 starts.
      EXPECT_NE(leaf.offset, 2 * kGroupLen);
      EXPECT_TRUE(std::equal(leaf.data.begin(), leaf.data.end(), blob.begin() + static_cast<std::ptrdiff_t>(leaf.offset)));
    }
  }
  // The whole-blob helper returns nothing partial.
  auto pair = memory_stream_pair(io_.get_executor());
  asio::co_spawn(io_, server_->serve_stream(std::move(pair.b)), asio::detached);
  std::optional<BlobResult<FetchedBlob>> whole;
  run(io_, [&]() -> asio::awaitable<void> { whole = co_await fetch_blob(std::move(pair.a), h); });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->error().kind(), BlobError::Kind::Corrupt);
}

TEST_F(BlobTransferTest, DamageInTransitIsRefused) {
  const Bytes blob = pseudo_random(100000, 7);
  const Hash h = add(blob);
  const std::uint64_t whole = answer_len(blob.size(), ChunkRange::all());
  struct Case {
    const char* name;
    MemoryStreamFaults faults;
    BlobError::Kind kind;
  };
  // The faults are a length to cut at, an offset to alter and the bits to flip there. Offsets
  // count from the start of the answer: 8 bytes of size, then three nodes of 64 bytes before group
  // 0. So 8 + 64 * 3 + 5000 is byte 5000 of that group, and 8 + 64 + 10 lies in the second node.
  // The size is little-endian: 100000 is 0x186A0, and clearing its third byte leaves 0x86A0, which
  // is 34464.
  const Case cases[] = {
      {"flipped leaf byte", {std::nullopt, 8 + 64 * 3 + 5000, 0x80}, BlobError::Kind::Corrupt},
      {"flipped node byte", {std::nullopt, 8 + 64 + 10, 0x01}, BlobError::Kind::Corrupt},
      // 100,000 announced as 34,464: the smaller tree reads a node where it expects a leaf.
      {"smaller size announced", {std::nullopt, 2, 0x01}, BlobError::Kind::Corrupt},
      {"cut in the header", {5, std::nullopt, 0}, BlobError::Kind::ShortAnswer},
      {"cut in a node", {8 + 30, std::nullopt, 0}, BlobError::Kind::ShortAnswer},
      {"cut in the last leaf", {whole - 1, std::nullopt, 0}, BlobError::Kind::ShortAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GetOutcome got = get(h, ChunkRange::all(), c.faults);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), c.kind) << got.error->display();
    EXPECT_FALSE(got.stats);
    // Leaves that came before the damage was met have been verified already, so they must match
    // the blob.
    for (const auto& leaf : got.leaves) {
      EXPECT_TRUE(std::equal(leaf.data.begin(), leaf.data.end(), blob.begin() + static_cast<std::ptrdiff_t>(leaf.offset)));
    }
  }
}

// A serving side that writes whatever bytes it is given as its answer.
asio::awaitable<void> answer_with(StreamPtr stream, Bytes answer) {
  // The request is drained to its end and thrown away, so the answer does not depend on what was
  // asked.
  std::array<std::uint8_t, 256> request;
  while (true) {
    auto n = co_await stream->read_some(request);
    if (!n || *n == 0) break;
  }
  (void)co_await stream->write_all(answer);
  (void)co_await stream->finish();
}

TEST_F(BlobTransferTest, OverlappingAndOverlongAnswersAreRefused) {
  const Bytes blob = pseudo_random(100000, 8);
  const BlobTree tree = build_tree(blob);
  const ChunkRange range{0, 32};  // groups 0 and 1
  // The header, three nodes, group 0 and group 1, in that order, so the last kGroupLen bytes are
  // group 1. The blob is never added to the store; the tree built here supplies the hash to ask
  // for.
  const Bytes answer = encode_answer(blob, tree.outboard, range);
  const ByteSpan group0 = ByteSpan(blob).first(kGroupLen);

  // Group 0 again where group 1 belongs.
  Bytes overlap(answer.begin(), answer.end() - static_cast<std::ptrdiff_t>(kGroupLen));
  overlap.insert(overlap.end(), group0.begin(), group0.end());
  // The whole answer, then group 1 once more.
  Bytes overlong = answer;
  // Copied from the untouched answer, since a vector must not be given a range of its own elements
  // to insert.
  overlong.insert(overlong.end(), answer.end() - static_cast<std::ptrdiff_t>(kGroupLen), answer.end());

  struct Case {
    const char* name;
    Bytes answer;
    BlobError::Kind kind;
    std::size_t leaves;
  };
  // The overlapping answer has the right length, so only the hash check can refuse its second
  // leaf. In the overlong one both leaves verify, and the error comes from what follows them.
  const Case cases[] = {
      {"overlapping leaf", overlap, BlobError::Kind::Corrupt, 1},
      {"repeated leaf after the end", overlong, BlobError::Kind::TrailingBytes, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = memory_stream_pair(io_.get_executor());
    asio::co_spawn(io_, answer_with(std::move(pair.b), c.answer), asio::detached);
    GetOutcome got;
    run(io_, [&]() -> asio::awaitable<void> { got = co_await take_steps(std::move(pair.a), tree.root, range); });
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), c.kind);
    EXPECT_EQ(got.leaves.size(), c.leaves);
  }
}

TEST_F(BlobTransferTest, PushesAndBadRequestsAreRefusedOnTheirOwnStream) {
  const Bytes blob = pseudo_random(20000, 9);
  const Hash h = add(blob);
  const Hash missing = store_core::blake3::hash(store_core::as_bytes("nobody has this"));
  // One byte above the longest request allowed.
  Bytes oversized(kMaxRequestLen + 1, 0);
  Bytes trailing = store_core::encode_to_vec(BlobRequest::get(h));
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes request;
    BlobError::Kind server;
    std::uint64_t reset;
  };
  // The leading 0 of the truncated request is the index of a get, followed by 2 of the 32 hash
  // bytes. Each case names both the error the server returns and the code its peer sees in the
  // reset.
  const Case cases[] = {
      {"push", store_core::encode_to_vec(BlobRequest::push(h, 20000)), BlobError::Kind::Refused, kResetRefused},
      {"unknown kind", {7}, BlobError::Kind::BadRequest, kResetBadRequest},
      {"truncated", {0, 1, 2}, BlobError::Kind::BadRequest, kResetBadRequest},
      {"trailing byte", trailing, BlobError::Kind::BadRequest, kResetBadRequest},
      {"oversized", oversized, BlobError::Kind::BadRequest, kResetBadRequest},
      {"missing blob", store_core::encode_to_vec(BlobRequest::get(missing)), BlobError::Kind::NotFound, kResetNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = memory_stream_pair(io_.get_executor());
    std::optional<BlobResult<void>> served;
    // The stream moves into the lambda, and co_spawn keeps that lambda alive until the coroutine
    // ends. It has to be mutable for the stream to be moved on from it.
    asio::co_spawn(io_, [&, s = std::move(pair.b)]() mutable -> asio::awaitable<void> {
      served = co_await server_->serve_stream(std::move(s));
    }, asio::detached);
    std::optional<Result<void>> read;
    // Works on the bare stream, because a BlobGet would turn the reset code into an error of its
    // own. The write results are ignored: the server may refuse before the whole request is
    // written, and the read shows the outcome.
    run(io_, [&]() -> asio::awaitable<void> {
      (void)co_await pair.a->write_all(c.request);
      (void)co_await pair.a->finish();
      std::array<std::uint8_t, 8> header;
      read = co_await pair.a->read_exact(header);
    });
    ASSERT_TRUE(served && read);
    ASSERT_FALSE(*served);
    EXPECT_EQ(served->error().kind(), c.server);
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind(), TransportError::Kind::Reset);
    EXPECT_EQ(read->error().value(), c.reset);
  }
  // Nothing was taken in, and the asking side names the refusals.
  EXPECT_EQ(store_->list()->size(), 1u);
  EXPECT_EQ(get(missing, ChunkRange::all()).error->kind(), BlobError::Kind::NotFound);
}

TEST_F(BlobTransferTest, OneServingLoopAnswersManyStreamsAndAFailureEndsOnlyItsOwn) {
  const Bytes blob = pseudo_random(300000, 10);
  const Hash h = add(blob);
  std::deque<StreamPtr> incoming;
  std::vector<StreamPtr> ours;
  for (int i = 0; i < 6; ++i) {
    auto pair = memory_stream_pair(io_.get_executor(), 32 * 1024);
    incoming.push_back(std::move(pair.b));
    ours.push_back(std::move(pair.a));
  }
  bool loop_ended = false;
  // Hands out the queued streams in order and then reports the connection as closed, which is what
  // ends the serving loop.
  BlobServer::AcceptBi accept = [&]() -> asio::awaitable<Result<StreamPtr>> {
    if (incoming.empty()) co_return std::unexpected(TransportError(TransportError::Kind::Closed, "закрыто"));
    StreamPtr s = std::move(incoming.front());
    incoming.pop_front();
    co_return s;
  };
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await server_->serve(accept);
    loop_ended = true;
  }, asio::detached);

  std::vector<std::optional<BlobResult<FetchedBlob>>> results(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    asio::co_spawn(io_, [&, i]() -> asio::awaitable<void> {
      if (i == 2) {
        // A push in the middle of the gets.
        (void)co_await ours[i]->write_all(store_core::encode_to_vec(BlobRequest::push(h, 1)));
        (void)co_await ours[i]->finish();
        // Waits for the server's reply to the push, so that the refusal happens while the other
        // gets are under way.
        std::array<std::uint8_t, 1> b;
        (void)co_await ours[i]->read_exact(b);
        co_return;
      }
      results[i] = co_await fetch_blob(std::move(ours[i]), h);
    }, asio::detached);
  }
  // Runs the loop and all six clients to their end, so the results can be read without further
  // waiting.
  io_.run();
  io_.restart();
  EXPECT_TRUE(loop_ended);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i == 2) continue;
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i] && *results[i]);
    EXPECT_EQ((*results[i])->data, blob);
  }
}

// Runs `io` until `done()` holds or `limit` passes; whether it holds.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // A plain run() would not return while a stalled get keeps its server coroutine suspended.
  // Running one handler at a time lets the condition be checked in between, and the 50 ms cap lets
  // the deadline be noticed when nothing is ready.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(50));
  // Asked once more, as the last handler may have met the condition just when the time ran out.
  return done();
}

TEST_F(BlobTransferTest, AConnectionGetsOnlyItsShareOfServingAndTheRestWaitsItsTurn) {
  // A blob far larger than what the stream buffers, so that a get nobody reads holds its task.
  const Bytes blob = pseudo_random(3 << 20, 12);
  const Hash h = add(blob);
  struct Case {
    std::size_t limit;
    std::size_t stalled;
    std::size_t reading;
  };
  // Limit, stalled gets, reading gets. The first three leave no slot free; with {2, 4, 2} two of
  // the stalled gets are themselves still waiting to be accepted. {4, 2, 3} leaves two slots for
  // three readers, so a slot has to be used again.
  const Case cases[] = {{1, 1, 2}, {3, 3, 2}, {2, 4, 2}, {4, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    BlobServer server(*store_, pool_.get_executor(), BlobServeLimits{c.limit, std::chrono::seconds(5)});
    std::deque<StreamPtr> incoming;
    std::vector<StreamPtr> ours;
    for (std::size_t i = 0; i < c.stalled + c.reading; ++i) {
      auto pair = memory_stream_pair(io_.get_executor(), 16 * 1024);
      incoming.push_back(std::move(pair.b));
      ours.push_back(std::move(pair.a));
    }
    std::size_t accepted = 0;
    BlobServer::AcceptBi accept = [&]() -> asio::awaitable<Result<StreamPtr>> {
      if (incoming.empty()) co_return std::unexpected(TransportError(TransportError::Kind::Closed, "закрыто"));
      // Counts the streams the loop has taken, which shows how many slots it has given out.
      ++accepted;
      StreamPtr s = std::move(incoming.front());
      incoming.pop_front();
      co_return s;
    };
    bool loop_ended = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await server.serve(accept);
      loop_ended = true;
    }, asio::detached);
    // The stalled gets go first and read nothing; the reading ones queue behind them.
    std::vector<BlobGet> stalled;
    std::size_t fetched = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      asio::co_spawn(io_, [&, i]() -> asio::awaitable<void> {
        if (i < c.stalled) {
          auto get = co_await BlobGet::start(std::move(ours[i]), h);
          // Keeping the get alive keeps its stream open and its slot taken; dropping it resets the
          // stream.
          if (get) stalled.push_back(std::move(*get));
          co_return;
        }
        auto got = co_await fetch_blob(std::move(ours[i]), h);
        if (got && got->data == blob) ++fetched;
      }, asio::detached);
    }
    if (c.limit <= c.stalled) {
      ASSERT_TRUE(run_until(io_, [&] { return accepted >= c.limit && stalled.size() == c.stalled; }));
      // Lets every handler that is ready run first, so a stream accepted beyond the limit would
      // show in the count below.
      io_.poll();
      // Every slot is held by a get that reads nothing: the next stream waits for one to end.
      EXPECT_EQ(accepted, c.limit);
      EXPECT_EQ(fetched, 0u);
    } else {
      // The slots beside the stalled gets serve the reading ones, one after another.
      EXPECT_TRUE(run_until(io_, [&] { return fetched == c.reading && stalled.size() == c.stalled; }));
    }
    // Dropping the stalled gets frees their slots; everything queued is then served.
    stalled.clear();
    // Streams of stalled gets that were still queued are accepted now as well and end quickly,
    // since their clients are gone. Then the readers get their turn and the loop meets the closed
    // connection.
    EXPECT_TRUE(run_until(io_, [&] { return fetched == c.reading && loop_ended; }));
    EXPECT_EQ(accepted, ours.size());
    // Drains the context before this turn of the loop ends, because the coroutines refer to the
    // server, the queue and the counters declared in it.
    io_.run();
    io_.restart();
  }
}

TEST_F(BlobTransferTest, ARequestWithoutItsEndIsResetAfterTheLimit) {
  const Bytes blob = pseudo_random(20000, 13);
  const Hash h = add(blob);
  const Bytes request = store_core::encode_to_vec(BlobRequest::get(h));
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the request written
    bool fin;
  };
  // The request counts as complete only when the stream is finished: the third case sends every
  // byte and still times out for want of the end.
  const Case cases[] = {
      {"nothing", 0, false},
      {"part of it", 5, false},
      {"all of it but the end", request.size(), false},
      {"all of it in time", request.size(), true},
  };
  // The 100 ms are the time a peer has to deliver its whole request.
  const BlobServer server(*store_, pool_.get_executor(), BlobServeLimits{16, std::chrono::milliseconds(100)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = memory_stream_pair(io_.get_executor());
    std::optional<BlobResult<void>> served;
    asio::co_spawn(io_, [&, s = std::move(pair.b)]() mutable -> asio::awaitable<void> {
      served = co_await server.serve_stream(std::move(s));
    }, asio::detached);
    std::optional<Result<void>> read;
    run(io_, [&]() -> asio::awaitable<void> {
      if (c.sent > 0) (void)co_await pair.a->write_all(ByteSpan(request).first(c.sent));
      if (c.fin) (void)co_await pair.a->finish();
      std::array<std::uint8_t, 8> header;
      read = co_await pair.a->read_exact(header);
    });
    ASSERT_TRUE(served && read);
    if (c.fin) {
      EXPECT_TRUE(*served);
      EXPECT_TRUE(*read);
      continue;
    }
    ASSERT_FALSE(*served);
    ASSERT_EQ(served->error().kind(), BlobError::Kind::Transport);
    // Both sides see the same event differently: the server reports its own timeout, while the
    // client gets a reset with the code for a slow request.
    EXPECT_EQ(served->error().transport_error()->kind(), TransportError::Kind::Timeout);
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind(), TransportError::Kind::Reset);
    EXPECT_EQ(read->error().value(), kResetSlowRequest);
  }
}

TEST_F(BlobTransferTest, DroppingAGetMidwayStopsTheServingSide) {
  const Bytes blob = pseudo_random(2 << 20, 11);
  const Hash h = add(blob);
  // With 16 KiB of window against a blob of 2 MiB, the server is certain to be waiting for room
  // when the client leaves after three leaves.
  auto pair = memory_stream_pair(io_.get_executor(), 16 * 1024);
  std::optional<BlobResult<void>> served;
  asio::co_spawn(io_, [&, s = std::move(pair.b)]() mutable -> asio::awaitable<void> {
    served = co_await server_->serve_stream(std::move(s));
  }, asio::detached);
  std::uint64_t delivered = 0;
  run(io_, [&]() -> asio::awaitable<void> {
    auto get = co_await BlobGet::start(std::move(pair.a), h);
    EXPECT_TRUE(get && co_await get->header());
    while (delivered < 3) {
      auto step = co_await get->next();
      EXPECT_TRUE(step);
      if (!step) break;
      if (std::holds_alternative<Leaf>(*step)) ++delivered;
    }
    // The get goes out of scope here, half read.
  });
  EXPECT_EQ(delivered, 3u);
  // The serving side saw the reset and gave up instead of waiting for credit forever.
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  ASSERT_EQ(served->error().kind(), BlobError::Kind::Transport);
  EXPECT_EQ(served->error().transport_error()->kind(), TransportError::Kind::Reset);
  // The code comes from the client: dropping an unfinished get resets its stream as cancelled.
  EXPECT_EQ(served->error().transport_error()->value(), kResetCancelled);
}

TEST_F(BlobTransferTest, AGetRacedAgainstATimerIsCancelledAndItsStreamStaysUsable) {
  // A peer that never answers: the get waits for the size header until the timer wins.
  auto pair = memory_stream_pair(io_.get_executor());
  const Hash h = store_core::blake3::hash(store_core::as_bytes("slow"));
  // Index 0 is the fetch and index 1 the timer, whose void result becomes a monostate.
  std::optional<std::variant<BlobResult<FetchedBlob>, std::monostate>> raced;
  run(io_, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    // The || operator cancels the side that loses and waits for it to stop, so the fetch has let
    // go of its stream before the run ends. The peer's end stays open in this test, so the get
    // cannot end on a closed stream instead.
    raced = co_await (fetch_blob(std::move(pair.a), h) || timer.async_wait(asio::use_awaitable));
  });
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->index(), 1u);

  // On a stream of its own a cancelled read consumes nothing and the next read gets the data.
  auto p2 = memory_stream_pair(io_.get_executor());
  run(io_, [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 4> buf{};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    auto first = co_await (p2.a->read_exact(buf) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    // Five bytes for two reads of four: the first takes 1 to 4, the second finds a single byte and
    // then the end. Had the cancelled read taken anything, the first comparison would fail.
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(co_await p2.b->write_all(data));
    EXPECT_TRUE(co_await p2.b->finish());
    EXPECT_TRUE(co_await p2.a->read_exact(buf));
    EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    std::array<std::uint8_t, 4> rest{};
    auto short_read = co_await p2.a->read_exact(rest);
    EXPECT_EQ(short_read.error().kind(), TransportError::Kind::EarlyEnd);
    // The value of an early end is the number of bytes that did arrive.
    EXPECT_EQ(short_read.error().value(), 1u);
  });
}

TEST(BlobRequest, EncodesAndDecodesEveryKind) {
  const Hash h = store_core::blake3::hash(store_core::as_bytes("x"));
  for (const BlobRequest& req : {BlobRequest::get(h), BlobRequest::get(h, {4, 8}), BlobRequest::get(h, {0, 1}),
                                 BlobRequest::push(h, 123456)}) {
    const Bytes bytes = store_core::encode_to_vec(req);
    EXPECT_LE(bytes.size(), kMaxRequestLen);
    store_core::Reader r(bytes);
    auto back = BlobRequest::decode(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, req);
    // Decoding has to use up the encoding exactly; a byte left over is what the server refuses as
    // a bad request.
    EXPECT_TRUE(r.at_end());
  }
  // Index, hash, then "whole blob" as an absent option.
  const Bytes whole = store_core::encode_to_vec(BlobRequest::get(h));
  // 1 byte of index, 32 of hash and 1 for the absent range.
  ASSERT_EQ(whole.size(), 34u);
  EXPECT_EQ(whole.front(), 0);
  EXPECT_EQ(whole.back(), 0);
}

TEST(BlobError, TextsChainTheirCauses) {
  // full_text appends the cause after the error's own text, while display, used below, is checked
  // without one.
  EXPECT_EQ(store_core::full_text(BlobError::database("disk I/O error")), "база блобов: disk I/O error");
  EXPECT_EQ(BlobError::corrupt().display(), "блоб не прошёл проверку хеша");
  EXPECT_EQ(BlobError::too_large(5).display(), "блоб больше 5 байт");
  const auto t = BlobError::transport(TransportError(TransportError::Kind::Reset, {}, 9));
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // cause's wording open.
  EXPECT_EQ(store_core::full_text(t).rfind("передача блоба: ", 0), 0u);
  EXPECT_EQ(t.debug().rfind("Transport(", 0), 0u);
}

}  // namespace
}  // namespace store_transport

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "store_core/blake3.h"
#include "store_core/error.h"
#include "store_transport/blob_store.h"
#include "support/pseudo_random.h"

namespace store_transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::pseudo_random;

bool holds(const BlobStore& store, const Hash& h) {
  auto size = store.size(h);
  EXPECT_TRUE(size);
  return size && size->has_value();
}

// Waits, run by run, until `done` holds or the deadline passes.
template <class F>
bool wait_for_collection(const BlobStore& store, F done, Clock::time_point deadline) {
  while (!done()) {
    if (!store.wait_gc_runs(store.gc_runs() + 1, deadline)) return done();
  }
  return true;
}

// The protection callback of a client: a set behind its own mutex, read on the collector's thread.
struct InUse {
  std::mutex mu;
  LiveSet hashes;

  ProtectFn callback() {
    return [this](LiveSet& live) {
      std::lock_guard lk(mu);
      live.insert(hashes.begin(), hashes.end());
    };
  }
  void add(const Hash& h) {
    std::lock_guard lk(mu);
    hashes.insert(h);
  }
  void remove(const Hash& h) {
    std::lock_guard lk(mu);
    hashes.erase(h);
  }
};

TEST(TempDir, NamedWithPrefixAndSixCharactersAndRemovedWithItsGuard) {
  std::filesystem::path path;
  {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir) << dir.error().display();
    path = dir->path();
    const std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("store-client-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("store-client-").size() + 6);
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directory(path / "sub");
    { std::ofstream(path / "sub" / "f") << "x"; }
    // Moving hands the folder on without deleting it.
    TempDir moved = std::move(*dir);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

class BlobStoreTest : public testing::Test {
 protected:
  BlobStore open(std::optional<GcOptions> gc = std::nullopt) {
    auto options = BlobStoreOptions::in_folder(dir_->path());
    options.cache_bytes = 32 << 20;
    options.gc = std::move(gc);
    auto store = BlobStore::open(std::move(options));
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

  BlobResult<TempDir> dir_ = TempDir::create();
};

TEST_F(BlobStoreTest, StoresBlobsWithTheirTreesAndServesParts) {
  BlobStore store = open();
  EXPECT_TRUE(std::filesystem::exists(dir_->path() / "blobs.db"));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{100000}, std::size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    const Bytes blob = pseudo_random(size, size + 1);
    auto tag = store.add_bytes(blob);
    ASSERT_TRUE(tag) << tag.error().display();
    EXPECT_EQ(tag->hash(), store_core::blake3::hash(blob));
    EXPECT_EQ(store.size(tag->hash()).value(), std::optional<std::uint64_t>(size));

    const BlobTree tree = build_tree(blob);
    const std::uint64_t mid = size / 3;
    const BlobPart parts[] = {
        {BlobPart::Source::Data, 0, size},
        {BlobPart::Source::Outboard, 0, tree.outboard.size()},
        {BlobPart::Source::Data, mid, size - mid},
    };
    auto got = store.read_parts(tag->hash(), parts);
    ASSERT_TRUE(got) << got.error().display();
    Bytes want = blob;
    want.insert(want.end(), tree.outboard.begin(), tree.outboard.end());
    want.insert(want.end(), blob.begin() + static_cast<std::ptrdiff_t>(mid), blob.end());
    EXPECT_EQ(*got, want);
    // Into a buffer that held a longer read: sized to these parts, nothing of the old one left.
    Bytes reused(want.size() + 4096, 0xA5);
    ASSERT_TRUE(store.read_parts(tag->hash(), parts, reused));
    EXPECT_EQ(reused, want);

    // Parts beyond what is stored are refused, not read past.
    const BlobPart beyond{BlobPart::Source::Data, size, 1};
    EXPECT_EQ(store.read_parts(tag->hash(), std::span(&beyond, 1)).error().kind(), BlobError::Kind::Database);
  }
  // The same bytes again are the same blob.
  const Bytes blob = pseudo_random(100000, 100001);
  ASSERT_TRUE(store.add_bytes(blob));
  EXPECT_EQ(store.list()->size(), 5u);

  const Hash missing = store_core::blake3::hash(store_core::as_bytes("missing"));
  EXPECT_EQ(store.size(missing).value(), std::nullopt);
  EXPECT_EQ(store.read(missing, 0, 1).error().kind(), BlobError::Kind::NotFound);
}

TEST_F(BlobStoreTest, BlobsOutliveTheStoreHandle) {
  const Bytes blob = pseudo_random(50000, 3);
  Hash h;
  {
    BlobStore store = open();
    h = store.add_bytes(blob)->hash();
  }
  BlobStore again = open();
  EXPECT_EQ(again.read(h, 0, blob.size()).value(), blob);
}

// The store of a data folder that cannot be written: it serves what it is given, collects as
// any store does, and makes no file anywhere (the working folder included).
TEST_F(BlobStoreTest, AStoreInMemoryMakesNoFile) {
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(dir_->path());
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{was};
  InUse in_use;
  auto options = BlobStoreOptions::in_memory();
  options.gc = GcOptions{500ms, in_use.callback()};
  auto store = BlobStore::open(std::move(options));
  ASSERT_TRUE(store) << store.error().display();
  const Bytes kept = pseudo_random(100000, 4), dropped = pseudo_random(30000, 5);
  Hash hk, hd;
  {
    auto a = store->add_bytes(kept);
    ASSERT_TRUE(a) << a.error().display();
    hk = a->hash();
    in_use.add(hk);
    auto b = store->add_bytes(dropped);
    ASSERT_TRUE(b) << b.error().display();
    hd = b->hash();
  }
  EXPECT_EQ(store->read(hk, 1000, 5000).value(), Bytes(kept.begin() + 1000, kept.begin() + 6000));
  ASSERT_TRUE(store->wait_gc_runs(store->gc_runs() + 2, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(store->size(hd).value(), std::nullopt);
  EXPECT_EQ(store->size(hk).value(), std::optional<std::uint64_t>(kept.size()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_->path()));
  // A second one shares nothing with the first.
  auto other = BlobStore::open(BlobStoreOptions::in_memory());
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->size(hk).value(), std::nullopt);
}

TEST_F(BlobStoreTest, OpeningWhereNoDatabaseCanBeIsAnError) {
  auto options = BlobStoreOptions::in_folder(dir_->path() / "no" / "such" / "folder");
  auto store = BlobStore::open(std::move(options));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), BlobError::Kind::Database);
  EXPECT_NE(store_core::full_text(store.error()).find("база блобов: "), std::string::npos);
}

// A durable store never throws away a file it cannot read; a staging store, whose content is
// sent again anyway, starts afresh instead of failing to open.
TEST_F(BlobStoreTest, AnUnreadableFileFailsADurableStoreAndIsReplacedInAStagingOne) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable);
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    const auto db = dir->path() / "blobs.db";
    const std::string junk(8192, 'x');
    {
      std::ofstream out(db, std::ios::binary);
      out << junk;
    }
    auto options = BlobStoreOptions::in_folder(dir->path());
    options.durable = durable;
    auto store = BlobStore::open(std::move(options));
    if (durable) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind(), BlobError::Kind::Database);
      std::ifstream in(db, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
      continue;
    }
    ASSERT_TRUE(store) << store.error().display();
    const Bytes blob = pseudo_random(70000, 9);
    auto tag = store->add_bytes(blob);
    ASSERT_TRUE(tag) << tag.error().display();
    EXPECT_EQ(store->read(tag->hash(), 0, blob.size()).value(), blob);
  }
}

TEST_F(BlobStoreTest, CollectionKeepsProtectedBlobsAndRemovesTheRestWithinASecond) {
  InUse in_use;
  BlobStore store = open(GcOptions{500ms, in_use.callback()});
  const Bytes a = pseudo_random(40000, 1), b = pseudo_random(40000, 2), c = pseudo_random(10, 3);
  Hash ha, hb;
  {
    auto tag_a = store.add_bytes(a);
    ASSERT_TRUE(tag_a);
    ha = tag_a->hash();
    in_use.add(ha);
    hb = store.add_bytes(b)->hash();
  }
  // A held TempTag protects too.
  auto added_c = store.add_bytes(c);
  ASSERT_TRUE(added_c);
  std::optional<TempTag> tag_c(std::move(*added_c));

  auto deadline = Clock::now() + 1s;
  EXPECT_TRUE(wait_for_collection(store, [&] { return !holds(store, hb); }, deadline));
  // Several more runs leave the protected ones alone.
  ASSERT_TRUE(store.wait_gc_runs(store.gc_runs() + 2, Clock::now() + 2s));
  EXPECT_TRUE(holds(store, ha));
  EXPECT_TRUE(holds(store, tag_c->hash()));

  in_use.remove(ha);
  const Hash hc = tag_c->hash();
  tag_c.reset();
  deadline = Clock::now() + 1s;
  EXPECT_TRUE(wait_for_collection(store, [&] { return !holds(store, ha) && !holds(store, hc); }, deadline));
  EXPECT_TRUE(store.list()->empty());
}

TEST_F(BlobStoreTest, ABlobAddedWhileARunChoosesWhatToKeepSurvivesThatRun) {
  // The run's callback sees an empty in-use set; meanwhile a caller stages a blob, marks it in
  // use (too late for this run) and drops the store's tag. That run must not take the blob.
  std::promise<void> callback_entered, added;
  std::shared_future<void> added_f = added.get_future().share();
  std::atomic<int> calls{0};
  std::mutex mu;
  std::optional<Hash> protected_hash;
  BlobStore store = open(GcOptions{20ms, [&](LiveSet& live) {
                                     if (calls++ == 0) {
                                       callback_entered.set_value();
                                       added_f.wait();
                                       return;  // this run's view predates the blob
                                     }
                                     std::lock_guard lk(mu);
                                     if (protected_hash) live.insert(*protected_hash);
                                   }});
  callback_entered.get_future().wait();
  const Bytes blob = pseudo_random(30000, 9);
  Hash h;
  {
    auto tag = store.add_bytes(blob);
    ASSERT_TRUE(tag);
    h = tag->hash();
    std::lock_guard lk(mu);
    protected_hash = h;
  }
  added.set_value();
  ASSERT_TRUE(store.wait_gc_runs(3, Clock::now() + 5s));
  EXPECT_TRUE(holds(store, h));
}

}  // namespace
}  // namespace store_transport

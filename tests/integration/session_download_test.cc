// The session's resumable download and item lookup on the loopback cluster.

#include "session_ops_fixture.h"

#include "child_process.h"

#include <thread>

#include "store_core/file.h"

namespace cluster_state_testing {
namespace {

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct Recorder {
  std::mutex mu;
  Calls calls;
  store_ffi::Progress2 fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard l(mu);
      calls.emplace_back(done, total);
    };
  }
};

Bytes le8(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

Bytes flipped(Bytes b) {
  for (auto& x : b) x = static_cast<std::uint8_t>(~x);
  return b;
}

class SessionDownloadTest : public SessionOpsTest {
 protected:
  std::filesystem::path parts() const { return data() / "parts"; }
  std::filesystem::path part_of(const ItemRecord& r) const { return parts() / (r.blob.hex() + ".part"); }
  std::filesystem::path len_of(const ItemRecord& r) const { return parts() / (r.blob.hex() + ".len"); }
  std::uint64_t range_gets() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).range_gets();
    return n;
  }
  store_ffi::Result<SessionItem> download(const ItemRecord& r, const std::filesystem::path& target, Recorder* rec,
                                          std::optional<Bytes> expected = std::nullopt) {
    return store_ffi::download(session_, r.id.to_string(), std::move(expected), target, rec ? rec->fn() : nullptr);
  }
};

TEST_F(SessionDownloadTest, ResumesFromTheConfirmedLength) {
  const Bytes content = random_bytes((1 << 20) + 777, 25);
  const std::uint64_t size = content.size();
  const ItemRecord file = mkfile(nullptr, {}, "big.bin", content);
  const Bytes garbage = flipped(content);
  // What the part file held before `from`, then the content.
  const auto expected = [&](const std::optional<Bytes>& part, std::uint64_t from) {
    Bytes b;
    if (part) b.assign(part->begin(), part->begin() + static_cast<std::ptrdiff_t>(from));
    b.insert(b.end(), content.begin() + static_cast<std::ptrdiff_t>(from), content.end());
    return b;
  };
  Bytes whole_plus = content;
  whole_plus.resize(size + 100, 9);

  struct Case {
    const char* name;
    std::optional<Bytes> part;
    std::optional<Bytes> len;
    std::uint64_t resume;
  };
  const std::uint64_t half = size / 2 + 123;
  const std::uint64_t third = size / 3;
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, std::nullopt, 0},
      {"confirmed half of a longer part", garbage, le8(half), half},
      {"length file of 7 bytes", garbage, Bytes(7, 1), 0},
      {"length file of 9 bytes", garbage, Bytes(9, 1), 0},
      {"length above the part", Bytes(garbage.begin(), garbage.begin() + third), le8(half), third},
      {"length above the content", whole_plus, le8(size + 50), size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(parts());
    if (c.part) write_file("p", *c.part), std::filesystem::rename(dir_ / "p", part_of(file));
    if (c.len) write_file("l", *c.len), std::filesystem::rename(dir_ / "l", len_of(file));
    const std::uint64_t gets = range_gets();
    Recorder rec;
    const auto target = dir_ / "out.bin";
    auto r = download(file, target, &rec);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, file.id.to_string());
    EXPECT_EQ(r->size, size);
    // Bytes before the resume point are never fetched again: they stay what the part file held.
    EXPECT_TRUE(read_file(target) == expected(c.part, c.resume));
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.front(), std::make_pair(c.resume, size));
    EXPECT_EQ(rec.calls.back(), std::make_pair(size, size));
    EXPECT_TRUE(std::is_sorted(rec.calls.begin(), rec.calls.end()));
    if (c.resume == size) {
      EXPECT_EQ(rec.calls.size(), 1u);
      EXPECT_EQ(range_gets(), gets);
    } else {
      EXPECT_GT(range_gets(), gets);
    }
    EXPECT_EQ(files_in(parts()), 0u);
  }
}

// The data path's speed is the benchmark's; a few MiB in small segments show the resume.
TEST_F(SessionDownloadTest, AKilledDownloadResumesFromItsLengthFile) {
  const Bytes content = random_bytes(3 << 20, 26);
  const std::uint64_t size = content.size();
  const ItemRecord file = mkfile(nullptr, {}, "killed.bin", content);
  const auto target = dir_ / "killed.out";
  std::uint64_t held = 0;
  {
    // The fixture's session has not brought its network up: the child takes the folder's lock.
    Child child(VELTRANE_SESSION_CHILD,
                {"download", data().string(), "id=" + file.id.to_string(), "target=" + target.string(), "hold=3"},
                plane().join_text() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().rfind("held ", 0) != 0) {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(lines);
      lines.push_back(*l);
    }
    held = std::stoull(lines.back().substr(5));
    ASSERT_TRUE(child.kill());
  }
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, size);
  EXPECT_EQ(session::stored_length(len_of(file)), held);
  EXPECT_FALSE(std::filesystem::exists(target));
  // A confirmed byte marked, and an unconfirmed tail: the marker must survive, the tail must go.
  {
    Bytes part = read_file(part_of(file));
    ASSERT_GE(part.size(), held);
    part[0] ^= 0xFF;
    part.resize(held + 5000, 0xEE);
    write_file("p", part);
    std::filesystem::rename(dir_ / "p", part_of(file));
  }
  Recorder rec;
  auto r = download(file, target, &rec);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_FALSE(rec.calls.empty());
  EXPECT_EQ(rec.calls.front(), std::make_pair(held, size));
  Bytes expected = content;
  expected[0] ^= 0xFF;
  EXPECT_TRUE(read_file(target) == expected);
  EXPECT_EQ(files_in(parts()), 0u);
}

TEST_F(SessionDownloadTest, EmptyFilesFoldersVersionsAndDamagedRecords) {
  const ItemRecord empty = mkfile(nullptr, {}, "empty", Bytes{});
  Recorder rec;
  const std::uint64_t gets = range_gets();
  auto e = download(empty, dir_ / "empty.out", &rec, store_ffi::Bytes(cv(empty)));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(rec.calls, (Calls{{0, 0}}));
  EXPECT_EQ(range_gets(), gets);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "empty.out"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "empty.out"), 0u);

  std::filesystem::remove_all(parts());
  const ItemRecord folder = mkdir(nullptr, {}, "folder");
  auto d = download(folder, dir_ / "folder.out", nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), SessionError::Kind::InvalidArgument);
  EXPECT_EQ(d.error().display(), "это каталог: folder");
  EXPECT_FALSE(std::filesystem::exists(parts()));

  const ItemRecord small = mkfile(nullptr, {}, "small", random_bytes(5000, 3));
  Bytes wrong = cv(small);
  wrong[0] ^= 1;
  Bytes short_v = cv(small);
  short_v.pop_back();
  Bytes long_v = cv(small);
  long_v.push_back(0);
  for (const Bytes& v : {wrong, short_v, long_v}) {
    auto r = download(small, dir_ / "small.out", nullptr, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SessionError::Kind::VersionConflict) << v.size();
  }
  EXPECT_FALSE(std::filesystem::exists(parts()));

  // A record blob of format version 4, as the catalogue knows it.
  Bytes v4{4, 1, 2, 3};
  auto c = other_;
  auto hash = run([&]() { return c->put_meta(v4); });
  ASSERT_TRUE(hash) << hash.error().display();
  ItemRecord damaged = small;
  damaged.blob = *hash;
  auto put = session_.run_task(nullptr, [damaged](StatePtr st) { return put_catalog_record(std::move(st), damaged); });
  ASSERT_TRUE(put) << put.error().display();
  auto bad = download(damaged, dir_ / "damaged.out", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SessionError::Kind::Internal);
  EXPECT_EQ(bad.error().display(), ClientError::format(store_core::CoreError::unsupported_version(4)).display());
}

TEST_F(SessionDownloadTest, TwoDownloadsOfOneContentAtOnceBothComplete) {
  const Bytes content = random_bytes(900'000, 8);
  const ItemRecord file = mkfile(nullptr, {}, "shared.bin", content);
  std::vector<store_ffi::Result<SessionItem>> results(2, std::unexpected(SessionError::closed()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { results[i] = download(file, dir_ / ("copy" + std::to_string(i)), nullptr); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().display();
    EXPECT_TRUE(read_file(dir_ / ("copy" + std::to_string(i))) == content) << i;
  }
  EXPECT_EQ(files_in(parts()), 0u);
}

TEST_F(SessionDownloadTest, LookupPrefersTheCatalogueAndStoresNoRemoteFind) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  auto first = store_ffi::lookup_item(session_, a.id.to_string());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->name, "a");

  // Made on the other device after the last sync: found through the sync, so it is stored.
  const ItemRecord b = mkdir(&a, {"a"}, "b");
  auto second = store_ffi::lookup_item(session_, b.id.to_string());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->parent, a.id.to_string());
  auto held = session_.run_task(nullptr, [id = b.id](StatePtr st) { return session::catalog_item(std::move(st), id); });
  ASSERT_TRUE(held && *held);

  const ItemId unknown = store_client::keys::random_id();
  auto none = store_ffi::lookup_item(session_, unknown.to_string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), SessionError::Kind::NotFound);
  auto absent = session_.run_task(nullptr, [unknown](StatePtr st) { return session::catalog_item(std::move(st), unknown); });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Without an account (and with no "net.lock") a catalogue item is still answered.
  close_session();
  std::filesystem::remove(data() / session::kAccountKey);
  std::filesystem::remove(data() / session::kNetLock);
  open_session();
  auto offline = store_ffi::lookup_item(session_, b.id.to_string());
  ASSERT_TRUE(offline) << offline.error().display();
  EXPECT_EQ(offline->name, "b");
  EXPECT_FALSE(std::filesystem::exists(data() / session::kNetLock));
  auto gone = store_ffi::lookup_item(session_, unknown.to_string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), SessionError::Kind::NotSignedIn);
}

}  // namespace
}  // namespace cluster_state_testing

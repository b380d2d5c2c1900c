// The session's resumable upload on the loopback cluster: the journal threshold, resuming after
// journaled stripes, and a journal whose records belong to other bytes.

#include "cluster_state_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <random>

#include "store_client/blocking.h"
#include "store_client/journal.h"
#include "store_core/codec.h"
#include "store_ffi/session_items.h"

namespace cluster_state_testing {
namespace {

using store_core::Bytes;
using store_ffi::UploadedContent;
using store_ffi::UploadOptions;

class SessionUploadTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key())}).account);
    char tmpl[] = "/tmp/vupXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = std::make_shared<store_ffi::SessionState>();
    state_->data_dir = dir_ / "data";
    state_->pool = &pool_;
    auto c = config();
    c.min_chunk_size = 256 << 10;
    c.avg_chunk_size = 512 << 10;
    c.max_chunk_size = 1 << 20;
    client_ = connect(c, account_file(), device_);
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // The client goes down while the cluster's runtime still runs, not after it.
    client_.reset();
    state_.reset();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path write_file(const std::string& name, const Bytes& data) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    return p;
  }

  store_ffi::Result<UploadedContent> upload(const std::filesystem::path& p, UploadOptions o = {}) {
    auto st = state_;
    auto client = client_;
    return run([&]() { return store_ffi::session::upload_content(st, client, p, 7, o); });
  }

  // Fails the upload once `n` records are on disk.
  static UploadOptions stop_after(std::size_t n) {
    UploadOptions o;
    o.after_record = [n](std::size_t written) -> std::expected<void, store_core::IoError> {
      if (written >= n) return std::unexpected(store_core::IoError(store_core::IoError::Kind::Other, "стоп"));
      return {};
    };
    return o;
  }

  std::vector<store_proto::JournalEntry> records(const std::filesystem::path& journal, std::uint64_t size) {
    auto keys = run([c = client_]() { return c->current_keys(); });
    EXPECT_TRUE(keys);
    auto j = store_client::journal::open(journal, keys->epoch, size);
    EXPECT_TRUE(j) << j.error().display();
    return j ? j->entries : std::vector<store_proto::JournalEntry>{};
  }

  Bytes read_back(const UploadedContent& u) {
    store_core::FileRecord record;
    record.stripes = u.manifest.stripes;
    store_core::Manifest manifest;
    manifest.keys = u.manifest.keys;
    manifest.lengths = u.manifest.lengths;
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter writer = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto c = client_;
    auto n = run([&]() { return c->read_file_range(record, manifest, 0, std::nullopt, writer); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  }

  std::filesystem::path dir_;
  store_client::BlockingPool pool_{"vup-test", 4};
  store_ffi::StatePtr state_;
  std::shared_ptr<Client> client_;
};

TEST_F(SessionUploadTest, JournalFromTheThresholdOn) {
  struct Case {
    std::size_t size;
    bool journal;
  };
  for (const Case& c : {Case{1'048'575, false}, Case{1'048'576, true}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove_all(state_->data_dir);
    const Bytes data = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    auto u = upload(write_file("f", data));
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->journal.has_value(), c.journal);
    EXPECT_EQ(std::filesystem::exists(store_ffi::session::uploads_dir(*state_)), c.journal);
    if (c.journal) {
      EXPECT_EQ(records(*u->journal, c.size).size(), u->manifest.stripes.size());
    }
    EXPECT_EQ(u->size, c.size);
    EXPECT_EQ(read_back(*u), data);
  }
}

TEST_F(SessionUploadTest, ResumesAfterTheJournaledStripesWithProgressThatOnlyGrows) {
  const Bytes data = random_bytes(5 << 20, 1);
  const auto path = write_file("big", data);
  auto first = upload(path, stop_after(3));
  ASSERT_FALSE(first);
  const auto journal = store_ffi::session::uploads_dir(*state_) / (store_core::blake3::hash(data).hex() + ".up");
  const auto kept = records(journal, data.size());
  ASSERT_EQ(kept.size(), 3u);
  std::uint64_t kept_bytes = 0;
  for (const auto& e : kept) kept_bytes += e.plain_len;

  auto calls = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
  auto mu = std::make_shared<std::mutex>();
  UploadOptions o;
  o.progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
      [calls, mu](std::uint64_t done, std::uint64_t total) {
        std::lock_guard l(*mu);
        calls->emplace_back(done, total);
      });
  LogCapture log;
  store_core::log::set_filter("debug");
  auto u = upload(path, o);
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_NE(log.text().find(fmt::format("докачка загрузки bytes={}", kept_bytes)), std::string::npos) << log.text();
  ASSERT_FALSE(calls->empty());
  EXPECT_EQ(calls->front(), std::make_pair(kept_bytes, std::uint64_t{data.size()}));
  EXPECT_EQ(calls->back(), std::make_pair(std::uint64_t{data.size()}, std::uint64_t{data.size()}));
  for (std::size_t i = 1; i < calls->size(); ++i) EXPECT_LE((*calls)[i - 1].first, (*calls)[i].first);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(u->manifest.stripes[i], kept[i].stripe);
  EXPECT_EQ(records(journal, data.size()).size(), u->manifest.stripes.size());
  EXPECT_EQ(read_back(*u), data);
}

TEST_F(SessionUploadTest, AnotherFilesJournalUnderThisNameIsCutWhole) {
  const Bytes other = random_bytes(3 << 20, 2);
  ASSERT_FALSE(upload(write_file("other", other), stop_after(2)));
  const auto dir = store_ffi::session::uploads_dir(*state_);
  const auto other_journal = dir / (store_core::blake3::hash(other).hex() + ".up");
  ASSERT_EQ(records(other_journal, other.size()).size(), 2u);

  const Bytes data = random_bytes(other.size(), 3);
  const auto journal = dir / (store_core::blake3::hash(data).hex() + ".up");
  std::filesystem::copy_file(other_journal, journal);
  LogCapture log;
  store_core::log::set_filter("debug");
  auto u = upload(write_file("mine", data));
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(log.count("докачка: страйп не подтвердился: содержимое файла не совпадает с журналом"), 1u);
  EXPECT_NE(log.text().find("докачка загрузки bytes=0"), std::string::npos);
  EXPECT_EQ(read_back(*u), data);
}

TEST_F(SessionUploadTest, SourceErrors) {
  auto gone = upload(dir_ / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), store_ffi::SessionError::Kind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(store_ffi::session::uploads_dir(*state_)));
}

}  // namespace
}  // namespace cluster_state_testing

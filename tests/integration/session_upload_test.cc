// The session's resumable upload on the loopback cluster: the journal threshold, resuming after
// journaled stripes, and a journal whose records belong to other bytes.

#include "cluster_state_fixture.h"

#include "child_process.h"

#include <stdlib.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "store_client/net/blocking.h"
#include "store_client/fs/file.h"
#include "store_client/data/journal.h"
#include "store_client/state/epochs.h"
#include "store_client/data/stripes.h"
#include "store_core/codec.h"
#include "session_items.h"

namespace cluster_state_testing {
namespace {

using store_core::Bytes;
using store_ffi::UploadedContent;
using store_ffi::UploadOptions;

// Runs session uploads against the loopback cluster and checks what their journal makes of a later
// try. A test writes a file, lets the upload end early through a record hook or a node fault, then
// uploads the same path again and reads the content back from the cluster. The resume point is
// seen through the debug log line with its byte count, through the progress calls and through the
// journal's records. The client, the session state and the temporary folder are shared by the
// helpers, so a test that needs another client replaces client_ before its next upload.
class SessionUploadTest : public ClusterStateTest {
 protected:
  // The base sets up the cluster first, because the account and the client below need its control
  // plane. mkdtemp writes the final name into its argument, so the template has to be a writable
  // array and not a string literal.
  void SetUp() override {
    ClusterStateTest::SetUp();
    account_ = cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key())});
    plane().put_account(account_.account);
    char tmpl[] = "/tmp/vupXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = std::make_shared<store_ffi::SessionState>();
    // The data folder is only named here, not created. Tests check that the uploads folder is
    // absent, which would prove nothing if the setup had made it.
    state_->data_dir = dir_ / "data";
    state_->pool = &pool_;
    auto c = config();
    // Chunks of at most 1 MiB make a 5 MiB file need at least five of them, so an upload stopped
    // after three or four records still has work left to resume.
    c.min_chunk_size = 256 << 10;
    c.avg_chunk_size = 512 << 10;
    c.max_chunk_size = 1 << 20;
    client_ = connect(c, account_file(), device_);
    ASSERT_TRUE(client_);
  }
  // A second client of this device with the fixture's segment sizes.
  std::shared_ptr<Client> connect_again(std::chrono::milliseconds store_timeout = 10s) {
    auto c = config();
    c.min_chunk_size = 256 << 10;
    c.avg_chunk_size = 512 << 10;
    c.max_chunk_size = 1 << 20;
    // One limit serves both the store and the node timeout. The test with silent nodes passes
    // 1500ms so that waiting on them ends soon, while other callers keep ten seconds.
    c.store_timeout = store_timeout;
    c.node_timeout = store_timeout;
    return connect(c, account_file(), device_);
  }
  void TearDown() override {
    // The client goes down while the cluster's runtime still runs, not after it.
    client_.reset();
    state_.reset();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // The stream is a temporary that is closed at the end of the statement, so the bytes are written
  // out before the path is returned. A second call with the same name truncates the earlier file.
  std::filesystem::path write_file(const std::string& name, const Bytes& data) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    return p;
  }

  store_ffi::Result<UploadedContent> upload(const std::filesystem::path& p, UploadOptions o = {}) {
    // The lambda holds references, which is enough because run gives the result back before these
    // locals go. The locals themselves keep the state and the client alive for the length of the
    // call.
    auto st = state_;
    auto client = client_;
    return run([&]() { return store_ffi::session::upload_content(st, client, p, 7, o); });
  }

  // Fails the upload once `n` records are on disk.
  static UploadOptions stop_after(std::size_t n) {
    UploadOptions o;
    // The hook is given the number of records written so far and its error ends the upload. With n
    // = 3 the calls with 1 and 2 pass and the call with 3 fails, which leaves three records in the
    // journal. The lambda takes n by value because it outlives this function.
    o.after_record = [n](std::size_t written) -> std::expected<void, store_core::IoError> {
      if (written >= n) return std::unexpected(store_core::IoError(store_core::IoError::Kind::Other, "стоп"));
      return {};
    };
    return o;
  }

  // The journal is opened under the epoch the current client reports, so a test that moves the
  // account on has to read its records before it does so. A journal that does not open gives an
  // empty list, and the caller's size check fails too.
  std::vector<store_proto::JournalEntry> records(const std::filesystem::path& journal, std::uint64_t size) {
    auto keys = run([c = client_]() { return c->epochs().current_keys(); });
    EXPECT_TRUE(keys);
    auto j = store_client::journal::open(journal, keys->epoch, size);
    EXPECT_TRUE(j) << j.error().display();
    return j ? j->entries : std::vector<store_proto::JournalEntry>{};
  }

  // No file record is stored by these tests, so one is put together from the stripes, keys and
  // lengths the upload returned. Reading from 0 with no end covers the whole content, which shows
  // that the cluster holds it.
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
    auto n = run([&]() { return c->stripes().read_file_range(record, manifest, 0, std::nullopt, writer); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  }

  // The name comes from the hash of the content, not from the path. Copying a journal to the name
  // of other bytes is therefore how the tests present an upload with records that are not its own.
  std::filesystem::path journal_of(const Bytes& data) {
    return store_ffi::session::uploads_dir(*state_) / (store_core::blake3::hash(data).hex() + ".up");
  }

  // Kept because next_epoch builds the following account from the present one.
  cluster::TestAccount account_;
  std::filesystem::path dir_;
  // state_ holds a plain pointer to this pool, so the pool is declared first and destroyed after
  // it.
  store_client::BlockingPool pool_{"vup-test", 4};
  store_ffi::StatePtr state_;
  std::shared_ptr<Client> client_;
};

TEST_F(SessionUploadTest, JournalFromTheThresholdOn) {
  struct Case {
    std::size_t size;
    bool journal;
  };
  // The two sizes stand on either side of the limit: 1,048,575 bytes leave no journal and
  // 1,048,576 bytes, exactly 1 MiB, do.
  for (const Case& c : {Case{1'048'575, false}, Case{1'048'576, true}}) {
    SCOPED_TRACE(c.size);
    // Whatever an earlier case left is removed, so the check that the uploads folder exists speaks
    // for this case alone.
    std::filesystem::remove_all(state_->data_dir);
    const Bytes data = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    auto u = upload(write_file("f", data));
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->journal.has_value(), c.journal);
    EXPECT_EQ(std::filesystem::exists(store_ffi::session::uploads_dir(*state_)), c.journal);
    if (c.journal) {
      // A finished upload leaves its journal in place, with one record for each stripe of the
      // manifest.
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
  // The plain lengths of the kept records add up to the resume point. Records of 600, 500 and 700
  // KiB, for example, would make the first progress call report 1800 of 5120 KiB.
  std::uint64_t kept_bytes = 0;
  for (const auto& e : kept) kept_bytes += e.plain_len;

  auto calls = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
  auto mu = std::make_shared<std::mutex>();
  UploadOptions o;
  o.progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
      [calls, mu](std::uint64_t done, std::uint64_t total) {
        // The lock keeps the list whole should progress be reported from more than one thread.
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
  // Equal neighbours are allowed; what must not happen is a count that goes back.
  for (std::size_t i = 1; i < calls->size(); ++i) EXPECT_LE((*calls)[i - 1].first, (*calls)[i].first);
  // The journaled stripes come back unchanged at the front of the manifest, so resuming keeps them
  // instead of encoding those bytes anew.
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

  // The size matches the other file on purpose. A journal of another size starts again for that
  // reason alone, and the comparison of content would not be reached.
  const Bytes data = random_bytes(other.size(), 3);
  const auto journal = dir / (store_core::blake3::hash(data).hex() + ".up");
  std::filesystem::copy_file(other_journal, journal);
  LogCapture log;
  store_core::log::set_filter("debug");
  auto u = upload(write_file("mine", data));
  ASSERT_TRUE(u) << u.error().display();
  // Two records were copied but one mismatch is logged: checking ends at the first record that
  // does not match, and everything from there on is cut.
  EXPECT_EQ(log.count("докачка: страйп не подтвердился: содержимое файла не совпадает с журналом"), 1u);
  EXPECT_NE(log.text().find("докачка загрузки bytes=0"), std::string::npos);
  EXPECT_EQ(read_back(*u), data);
}

TEST_F(SessionUploadTest, ARecordTheClusterNoLongerHoldsIsCutWithAllAfterIt) {
  const Bytes data = random_bytes(5 << 20, 5);
  const auto path = write_file("big", data);
  ASSERT_FALSE(upload(path, stop_after(4)));
  const auto kept = records(journal_of(data), data.size());
  ASSERT_EQ(kept.size(), 4u);
  // The second record's shards are lost on every node, and a new client has none of them
  // staged to give when asked for them again.
  for (const auto& h : kept[1].stripe.shard_hashes)
    for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->node(i).drop_blob(h);
  client_ = connect_again();
  ASSERT_TRUE(client_);
  LogCapture log;
  store_core::log::set_filter("debug");
  auto u = upload(path);
  ASSERT_TRUE(u) << u.error().display();
  // Records three and four still have their shards, yet they go with the second one and are not
  // reported separately. Only the first record's length counts as resumed.
  EXPECT_EQ(log.count("докачка: страйп не подтвердился: "), 1u) << log.text();
  EXPECT_NE(log.text().find(fmt::format("докачка загрузки bytes={}", kept[0].plain_len)), std::string::npos) << log.text();
  EXPECT_EQ(u->manifest.stripes[0], kept[0].stripe);
  EXPECT_EQ(read_back(*u), data);
}

TEST_F(SessionUploadTest, AJournalOfAnotherEpochOrSizeStartsAgain) {
  struct Case {
    const char* what;
    bool new_epoch;
  };
  for (const Case& c : {Case{"another size", false}, Case{"another epoch", true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state_->data_dir);
    const Bytes data = random_bytes(3 << 20, c.new_epoch ? 6 : 7);
    const auto path = write_file("big", data);
    if (c.new_epoch) {
      // The journal is written and read while client_ is still on the old epoch; after the switch
      // below records() would open it under the new one.
      ASSERT_FALSE(upload(path, stop_after(2)));
      ASSERT_EQ(records(journal_of(data), data.size()).size(), 2u);
      // The account moves on to the next epoch; a new client uploads under it.
      account_ = cluster::next_epoch(account_, {store_proto::PeerId(device_.public_key())});
      plane().put_account(account_.account);
      client_ = connect_again();
      ASSERT_TRUE(client_);
    } else {
      // A journal of a longer file under this file's name.
      Bytes longer = data;
      // The longer file begins with all of this file's bytes, so its early records could describe
      // content that matches. The size is what tells the two journals apart.
      longer.resize(data.size() + 4096, 1);
      ASSERT_FALSE(upload(write_file("longer", longer), stop_after(2)));
      std::filesystem::copy_file(journal_of(longer), journal_of(data));
    }
    LogCapture log;
    store_core::log::set_filter("debug");
    auto u = upload(path);
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_NE(log.text().find("докачка загрузки bytes=0"), std::string::npos) << log.text();
    EXPECT_EQ(read_back(*u), data);
  }
}

TEST_F(SessionUploadTest, QuotaAtTheRecheckLeavesTheJournalAsItWas) {
  const Bytes data = random_bytes(3 << 20, 8);
  const auto path = write_file("big", data);
  ASSERT_FALSE(upload(path, stop_after(2)));
  // The raw bytes are kept rather than the parsed records, so any rewriting of the journal shows.
  // A quota refusal must not be taken for a lost stripe, which would cut the records.
  const auto before = store_client::fs::read_file(journal_of(data));
  ASSERT_TRUE(before);
  for (std::size_t i = 0; i < cluster_->size(); ++i)
    cluster_->node(i).script_always(store_proto::CtlResponse(store_proto::CtlResponse::QuotaExceeded{{}, 10, 10}));
  auto u = upload(path);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), store_ffi::SessionError::Kind::QuotaExceeded);
  EXPECT_FALSE(u.error().delete_only());
  EXPECT_EQ(store_client::fs::read_file(journal_of(data)), before);
}

TEST_F(SessionUploadTest, WithHalfTheNodesSilentTheUploadFailsAndIsResumedLater) {
  client_ = connect_again(1500ms);
  ASSERT_TRUE(client_);
  const Bytes data = random_bytes(5 << 20, 9);
  const auto path = write_file("big", data);
  // After the second record seven of the fourteen nodes stop answering; the nodes are changed
  // from this thread while the upload waits in its record hook.
  UploadOptions o;
  auto reached = std::make_shared<std::promise<void>>();
  auto go = std::make_shared<std::promise<void>>();
  // A shared future can be copied along with the hook that captures it, which a plain future
  // cannot.
  std::shared_future<void> going = go->get_future().share();
  o.after_record = [reached, going](std::size_t n) -> std::expected<void, store_core::IoError> {
    // The test is for equality because setting a promise a second time throws, and later records
    // pass through this hook as well.
    if (n == 2) {
      reached->set_value();
      going.wait();
    }
    return {};
  };
  auto reached_future = reached->get_future();
  // upload blocks its caller until it ends, so it needs a thread of its own while this one changes
  // the nodes.
  auto uploading = std::async(std::launch::async, [&] { return upload(path, o); });
  ASSERT_EQ(reached_future.wait_for(60s), std::future_status::ready);
  for (std::size_t i = 0; i < 7; ++i) cluster_->node(i).set_black_hole();
  go->set_value();
  auto failed = uploading.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), store_ffi::SessionError::Kind::NoNetwork);
  EXPECT_NE(failed.error().message().find("кворум записи не набран: "), std::string::npos) << failed.error().display();
  const auto kept = records(journal_of(data), data.size());
  // At least two, not exactly two: a stripe that was already stored when the nodes fell silent may
  // still get its record. The resume point is therefore summed from what the journal really holds.
  ASSERT_GE(kept.size(), 2u);
  std::uint64_t kept_bytes = 0;
  for (const auto& e : kept) kept_bytes += e.plain_len;

  for (std::size_t i = 0; i < 7; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  LogCapture log;
  store_core::log::set_filter("debug");
  auto u = upload(path);
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_NE(log.text().find(fmt::format("докачка загрузки bytes={}", kept_bytes)), std::string::npos) << log.text();
  EXPECT_EQ(read_back(*u), data);
}

TEST_F(SessionUploadTest, NodesDownAndBackWhileAChildProcessRunsTakeUploadsAgain) {
  // At 300,000 bytes these files are below the journal threshold, so nothing is resumed here. Each
  // upload has its own seed and so brings content the nodes have not seen.
  auto before = upload(write_file("before", random_bytes(300'000, 39)));
  ASSERT_TRUE(before) << before.error().display();
  // A process started while the nodes' sockets are open, as another device of the tests is; it
  // waits on its input until the test ends.
  cluster::Child other("/bin/cat", std::vector<std::string>{}, "", true);
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_down();
  auto failed = upload(write_file("off", random_bytes(300'000, 40)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), store_ffi::SessionError::Kind::NoNetwork) << failed.error().display();
  // A listening socket inherited by the child would stay open there after the node closed its own
  // and would keep the port taken. Binding again while the child still runs shows that this does
  // not happen.
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  const Bytes data = random_bytes(300'000, 50);
  auto u = upload(write_file("on", data));
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(read_back(*u), data);
}

TEST_F(SessionUploadTest, SourceErrors) {
  auto gone = upload(dir_ / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), store_ffi::SessionError::Kind::NotFound);
  // A missing source fails before the uploads folder is made.
  EXPECT_FALSE(std::filesystem::exists(store_ffi::session::uploads_dir(*state_)));
}

}  // namespace
}  // namespace cluster_state_testing

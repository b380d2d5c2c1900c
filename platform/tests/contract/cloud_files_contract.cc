/*
 * Runs the same contract tests against each back end that cloud_backends() returns. A test creates
 * placeholders through the harness and opens, renames or removes them as a program would. The
 * resulting callbacks find the fixture's Provider through the connection's context, and it answers
 * through a Recorder, which notes transfers and progress and forwards them to the back end. The
 * test then compares what the opener got, what the provider was asked and what the placeholder
 * says of itself. Callbacks can run on other threads, so the harness has to end before the
 * provider and the recorder do.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "contract/contract.h"

namespace veltrane::platform::contract {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t BLOCK = 1 << 20;

// What the provider asked of the system, seen through a forwarding wrapper.
struct Recorder : CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  // The status is what the provider put into the operation, while ok tells whether the system
  // accepted that operation. A refusal sent by the provider can therefore be a call that went
  // through.
  struct Call {
    std::int64_t offset, length;
    std::uint32_t status;
    bool ok;
  };
  std::mutex mutex;
  std::vector<Call> transfers;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;

  // Forwards first, because the outcome is part of the entry, and takes the lock only afterwards,
  // so it is not held during the back end's work. Acknowledgements pass through without being
  // noted.
  Result<void> execute(const Operation& op) override {
    auto r = CloudFilesWrapper::execute(op);
    std::lock_guard lock(mutex);
    if (op.type == cf::OperationType::TransferData)
      transfers.push_back({op.offset, static_cast<std::int64_t>(op.buffer.size()), op.completion_status, r.has_value()});
    return r;
  }
  // Noted before it is forwarded, so a report the system turns down is listed too. The inner block
  // gives up the lock before the back end is called.
  Result<void> report_progress(std::int64_t ck, std::int64_t tk, std::int64_t total, std::int64_t done) override {
    {
      std::lock_guard lock(mutex);
      progress.emplace_back(total, done);
    }
    return CloudFilesWrapper::report_progress(ck, tk, total, done);
  }
  void clear() {
    std::lock_guard lock(mutex);
    transfers.clear();
    progress.clear();
  }
};

// A provider that serves content by identity the way the sync engine does: the whole file
// from offset 0 in 1 MiB blocks, progress in two halves.
struct Provider {
  // Where the answers go: normally the fixture's recorder, and the child's back end while a killed
  // transfer is tested. It has to be set before the first callback arrives.
  CloudFiles* cf = nullptr;
  // Keyed by identity and not by path, so a placeholder that was renamed or moved still finds its
  // bytes.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> content;
  // Zero serves the content; another value is sent as the answer in place of data. This and the
  // following settings are atomic because a test may change them while a callback thread reads
  // them.
  std::atomic<std::uint32_t> fetch_status{0};
  std::atomic<std::int64_t> stop_after{-1};  // hand over only this many bytes, then return
  std::atomic<std::int64_t> misalign{0};     // first transfer at this offset instead of 0
  std::atomic<std::uint32_t> delete_status{0};
  std::atomic<std::uint32_t> rename_status{0};
  std::atomic<bool> hold{false};

  // Guards seen and released, and is the mutex cv waits with.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CallbackInfo> seen;
  // Stays true until start() clears it, so once release() has been called, setting hold again no
  // longer makes a fetch wait.
  bool released = false;

  // Runs before the answer is sent, so a test whose open, delete or rename was answered by the
  // provider finds the call already in the list.
  void record(const CallbackInfo& i) {
    std::lock_guard lock(mutex);
    seen.push_back(i);
    cv.notify_all();
  }

  // Counts the calls of this type since the fixture was built, as seen is not emptied by a restart
  // or a new connection. Returns false if fewer than n have come within the limit. Tests need it
  // where nothing else makes them wait for the callback.
  bool wait_seen(cf::CallbackType type, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](auto& i) { return i.type == type; })) >= n;
    });
  }

  // Hands out copies, so a test can look at them without the lock while further callbacks are
  // recorded.
  std::vector<CallbackInfo> of(cf::CallbackType type) {
    std::lock_guard lock(mutex);
    std::vector<CallbackInfo> out;
    for (auto& i : seen)
      if (i.type == type) out.push_back(i);
    return out;
  }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }

  // Answers one request for content, in the way the settings above ask for. The call is recorded
  // before any waiting, so wait_seen() can find a fetch that is still held.
  void fetch(const CallbackInfo& i) {
    record(i);
    if (hold) {
      std::unique_lock lock(mutex);
      // The wait gives up after 20 s and goes on to answer, so a test that never releases the
      // provider cannot hang for good.
      cv.wait_for(lock, 20s, [&] { return released; });
    }
    Operation op;
    op.connection_key = i.connection_key;
    op.transfer_key = i.transfer_key;
    // A refusal is one transfer that carries the status and no bytes. Returning here keeps data
    // and progress from following it.
    if (auto s = fetch_status.load()) {
      op.completion_status = s;
      (void)cf->execute(op);
      return;
    }
    const auto& data = content[i.identity];
    std::int64_t size = std::max<std::int64_t>(i.file_size, 0);
    std::int64_t total = std::max<std::int64_t>(i.file_size, 1);
    // The first half is reported before any data. For 5 bytes that is 5 / 2 = 2, and the transfer
    // then brings it to 2 + 5 / 2 = 4, because each half is rounded down. A file of 0 or 1 bytes
    // skips this report.
    if (size / 2) (void)cf->report_progress(i.connection_key, i.transfer_key, total, size / 2);
    // A negative stop_after means the whole content. A value set by a test must not exceed the
    // content's size, since subspan() requires its range to lie inside the data.
    std::int64_t limit = stop_after >= 0 ? stop_after.load() : static_cast<std::int64_t>(data.size());
    // With nothing to hand over the loop does not run, so an empty file is answered just by
    // returning from the callback.
    for (std::int64_t off = 0; off < limit; off += BLOCK) {
      auto n = std::min<std::int64_t>(BLOCK, limit - off);
      op.buffer = std::span(data).subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
      // Only the first block can be displaced; later offsets are not zero and are used as they
      // are. The bytes themselves still come from the right place in the content.
      op.offset = off ? off : misalign.load();
      (void)cf->execute(op);
      (void)cf->report_progress(i.connection_key, i.transfer_key, total, size / 2 + std::min(off + n, size) / 2);
    }
  }

  // Answers a delete or rename request: status 0 lets it go ahead, another value vetoes it and is
  // what the program gets to see. The keys from the callback tie the answer to its request.
  void ack(const CallbackInfo& i, cf::OperationType type, std::uint32_t status) {
    record(i);
    Operation op;
    op.type = type;
    op.connection_key = i.connection_key;
    op.transfer_key = i.transfer_key;
    op.completion_status = status;
    (void)cf->execute(op);
  }
};

// The context is the provider's address as given to connect(), so the provider must stay where it
// is for as long as callbacks can arrive.
Provider* of(const CallbackInfo& i) { return reinterpret_cast<Provider*>(static_cast<std::uintptr_t>(i.context)); }
void on_fetch(const CallbackInfo& i) { of(i)->fetch(i); }
void on_delete(const CallbackInfo& i) { of(i)->ack(i, cf::OperationType::AckDelete, of(i)->delete_status); }
void on_rename(const CallbackInfo& i) { of(i)->ack(i, cf::OperationType::AckRename, of(i)->rename_status); }
// A notice of something already done: it is recorded and gets no answer.
void on_rename_done(const CallbackInfo& i) { of(i)->record(i); }

// The None entry closes the table, as the Cloud Files API expects, and has to stay last.
constexpr CallbackEntry TABLE[] = {
    {cf::CallbackType::FetchData, on_fetch},
    {cf::CallbackType::NotifyDelete, on_delete},
    {cf::CallbackType::NotifyRename, on_rename},
    {cf::CallbackType::NotifyRenameCompletion, on_rename_done},
    {cf::CallbackType::None, nullptr},
};
// The tests compare the process id and the full path in the callbacks, which is what these flags
// ask for.
constexpr std::uint32_t CONNECT_FLAGS = cf::CONNECT_FLAG_REQUIRE_PROCESS_INFO | cf::CONNECT_FLAG_REQUIRE_FULL_FILE_PATH;
// A label for the program that opens files. Back ends may show another number in the callback, so
// tests compare with opener_pid(OPENER) and not with this value.
constexpr std::uint32_t OPENER = 4242;

std::vector<std::uint8_t> id_of(const std::string& s) { return {s.begin(), s.end()}; }

// Gives each test a registered, connected sync root on one back end, with a provider that answers
// for it. The order matters on the way down: let waiting fetches go, disconnect, end the harness,
// and only then let the members go.
class Cloud : public testing::TestWithParam<CloudBackend> {
 protected:
  // Long enough that an ordinary fetch does not run into it; the timeout test starts again with
  // 300 ms.
  void SetUp() override { start(60s); }
  void TearDown() override {
    // A held fetch would otherwise keep the harness waiting for its callback until the 20 s in
    // fetch() are over.
    provider_.release();
    if (key_) (void)h_->cloud().disconnect(*key_);
    // Callbacks still running use the provider and the recorder: the harness joins them first.
    h_.reset();
  }

  // Builds a fresh harness and root. It can be called again within a test, but only after
  // TearDown(), so that the earlier harness and its callbacks are gone.
  void start(std::chrono::milliseconds timeout) {
    // A key belongs to the harness that gave it. If this start is skipped or fails, TearDown()
    // must find no key from an earlier one.
    key_.reset();
    provider_.released = false;
    h_ = GetParam().make(timeout);
    // The skip leaves only start(), but GoogleTest then does not run the test body. Without a key,
    // TearDown() does not try to disconnect.
    if (auto why = h_->unavailable()) GTEST_SKIP() << *why;
    SyncRootInfo info;
    info.id = "Veltrane!S-1-5-21-0-0-0-0!test";
    info.path = h_->root();
    info.display_name = "Veltrane";
    ASSERT_TRUE(h_->roots().register_root(info));
    connect();
  }

  // Connects the provider to the present harness; tests call it again after a disconnect or a
  // restart. The old recorder is destroyed here along with its lists, so no callback may still be
  // using it.
  void connect() {
    recorder_ = std::make_unique<Recorder>(h_->cloud());
    // Set before connecting, because a callback can come as soon as the connection exists.
    provider_.cf = recorder_.get();
    auto k = h_->cloud().connect(h_->root(), TABLE, reinterpret_cast<std::uintptr_t>(&provider_), CONNECT_FLAGS);
    ASSERT_TRUE(k) << k.error().debug();
    key_ = *k;
  }

  // A dehydrated placeholder of `data` under identity `name`.
  fs::path placeholder(const std::string& name, const std::vector<std::uint8_t>& data, const fs::path& parent = {}) {
    // The identity is made from the name alone, so two placeholders of the same name in different
    // folders would share one entry in content, and the later data would replace the earlier.
    PlaceholderCreate e;
    e.name = name;
    e.identity = id_of("id:" + name);
    e.metadata.file_size = static_cast<std::int64_t>(data.size());
    e.metadata.last_write_time = filetime_from_unix_ns(1'700'000'000'000'000'000);
    e.flags = cf::CREATE_FLAG_MARK_IN_SYNC;
    // Stored before the placeholder is created, so there is no moment at which an open could ask
    // for content the provider lacks.
    provider_.content[e.identity] = data;
    auto dir = parent.empty() ? h_->root() : parent;
    auto r = h_->cloud().create(dir, e);
    EXPECT_TRUE(r) << r.error().debug();
    return dir / name;
  }

  // The flags declare the folder's listing complete. Otherwise listing it could ask the provider
  // for its entries, and TABLE has no callback for that.
  fs::path folder_placeholder(const std::string& name) {
    PlaceholderCreate e;
    e.name = name;
    e.identity = id_of("id:" + name);
    e.metadata.attributes = attr::DIRECTORY;
    e.flags = cf::CREATE_FLAG_MARK_IN_SYNC | cf::CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    EXPECT_TRUE(h_->cloud().create(h_->root(), e));
    return h_->root() / name;
  }

  // As the first member it would be destroyed last, after the provider its callbacks use.
  // TearDown() therefore resets it by hand.
  std::unique_ptr<CloudHarness> h_;
  std::unique_ptr<Recorder> recorder_;
  Provider provider_;
  // Empty whenever there is no connection to close. A test that disconnects resets it, so
  // TearDown() does not disconnect a second time.
  std::optional<std::int64_t> key_;
};

struct FetchCase {
  std::int64_t size;
  std::vector<std::int64_t> offsets;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;  // (total, completed)
};

// Opens a placeholder without content for each size and checks the whole round: the request the
// provider got, the transfers and progress it sent, the bytes the program read and the state left
// behind.
TEST_P(Cloud, FetchHandsOverEveryByteAtTheCallbacksKeys) {
  constexpr std::int64_t M = BLOCK;
  // For 2 * M + 1 bytes, half the size rounds down to M. The three transfers end at M, 2 * M and 2
  // * M + 1, which add M / 2, M and again M, so the last two reports are the same.
  const FetchCase cases[] = {
      {0, {}, {}},
      {5, {0}, {{5, 2}, {5, 4}}},
      {2 * M, {0, M}, {{2 * M, M}, {2 * M, M + M / 2}, {2 * M, 2 * M}}},
      {2 * M + 1, {0, M, 2 * M}, {{2 * M + 1, M}, {2 * M + 1, M + M / 2}, {2 * M + 1, 2 * M}, {2 * M + 1, 2 * M}}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The round's number goes into both the pattern and the name, so that content served under the
    // wrong identity would show.
    auto data = pattern(static_cast<std::size_t>(c.size), static_cast<std::uint8_t>(n));
    auto name = "f" + std::to_string(n++);
    auto path = placeholder(name, data);
    auto before = h_->cloud().read(path);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->on_disk_size, 0);
    EXPECT_EQ(h_->allocated(path), 0u);
    recorder_->clear();

    // The provider's list still holds the calls of earlier rounds, so the new fetch is counted
    // from here.
    std::size_t fetches = provider_.of(cf::CallbackType::FetchData).size();
    auto got = h_->open_read(path, OPENER);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, data);

    auto calls = provider_.of(cf::CallbackType::FetchData);
    ASSERT_EQ(calls.size(), fetches + 1);
    auto& call = calls.back();
    EXPECT_EQ(call.process_id, h_->opener_pid(OPENER));
    EXPECT_EQ(call.file_size, c.size);
    EXPECT_EQ(call.identity, id_of("id:" + name));
    // The callback splits the location into volume and path; joined, they must give the very path
    // the test opened.
    EXPECT_EQ(fs::path(call.volume + call.path), path);
    std::vector<std::int64_t> offsets;
    for (auto& t : recorder_->transfers) {
      EXPECT_TRUE(t.ok);
      offsets.push_back(t.offset);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(recorder_->progress, c.progress);

    auto after = h_->cloud().read(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->on_disk_size, c.size);
    EXPECT_TRUE(after->in_sync) << "the system's own writes keep the placeholder in sync";
    // Opened again: the content is there and nothing is fetched.
    ASSERT_TRUE(h_->open_read(path, OPENER));
    EXPECT_EQ(provider_.of(cf::CallbackType::FetchData).size(), fetches + 1);
  }
}

TEST_P(Cloud, ProviderRefusalReachesTheOpener) {
  struct Case {
    const char* what;
    std::uint32_t refuse;
    std::int64_t stop_after;
    std::int64_t misalign;
    std::uint32_t opener_sees;
  };
  // All files hold 10000 bytes. In the second case 4096 of them arrive and the provider returns
  // without an error. In the third, offset 100 is no multiple of 4096, so the one transfer is
  // turned down and the provider carries on as if it had worked.
  const Case cases[] = {
      {"refused", status::CLOUD_FILE_NETWORK_UNAVAILABLE, -1, 0, status::CLOUD_FILE_NETWORK_UNAVAILABLE},
      {"success with bytes missing", 0, 4096, 0, status::CLOUD_FILE_UNSUCCESSFUL},
      {"success after a misaligned transfer", 0, -1, 100, status::CLOUD_FILE_UNSUCCESSFUL},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = placeholder("r" + std::to_string(n++), pattern(10000, 1));
    provider_.fetch_status = c.refuse;
    provider_.stop_after = c.stop_after;
    provider_.misalign = c.misalign;
    recorder_->clear();
    auto got = h_->open_read(path, OPENER);
    ASSERT_FALSE(got);
    EXPECT_TRUE(h_->refused_as(got.error(), c.opener_sees)) << got.error().debug();
    auto info = h_->cloud().read(path);
    ASSERT_TRUE(info);
    // Less than the full size and not zero, because the 4096 bytes that were accepted in the
    // second case may remain on disk.
    EXPECT_LT(info->on_disk_size, 10000);
  }
  // The recorder is cleared in each round, so these are the transfers of the last case, the
  // misaligned one.
  ASSERT_FALSE(recorder_->transfers.empty());
  EXPECT_FALSE(recorder_->transfers.front().ok) << "a transfer off the 4 KiB grid is refused";
}

// A transfer never changes what the placeholder says of itself. Cut off between writes (the
// provider gives up, the disk is full), the placeholder keeps its in-sync state, size and time,
// also across a restart, and a later open fetches it whole. A process that ends in the middle of
// a write leaves the write's time on the file, which nothing tells from a program's write: the
// placeholder keeps its size but is no longer vouched to be in sync; a later open still fetches
// it whole.
TEST_P(Cloud, ACutOffTransferLeavesThePlaceholderAsItWas) {
  struct Case {
    const char* what;
    std::int64_t stop_after;             // the provider hands over this many bytes
    std::optional<std::int64_t> kill_at;  // the process ends inside the transfer at this offset
    bool small_volume;                    // on a volume with room for about one block and a half
  };
  const Case cases[] = {
      {"the provider stops after a block", BLOCK, {}, false},
      {"killed inside the first block", -1, 0, false},
      {"killed inside a middle block", -1, BLOCK, false},
      {"killed inside the last block", -1, 2 * BLOCK, false},
      {"the disk fills in the second block", -1, {}, true},
  };
  // This makes 3145628 bytes and three transfers, at 0, BLOCK and 2 * BLOCK, the last one 100
  // bytes short of a block. The small volume has room for the first and not for the second.
  const auto data = pattern(static_cast<std::size_t>(3 * BLOCK - 100), 16);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parent = h_->root();
    if (c.small_volume) {
      auto small = h_->small_volume(BLOCK + BLOCK / 2);
      if (!small) {
        std::printf("skipped \"%s\": no small volume can be made here\n", c.what);
        continue;
      }
      parent = *small;
    }
    const auto path = placeholder("cut" + std::to_string(n++), data, parent);
    const auto before = h_->files().attributes(path, Follow::NoLinks);
    ASSERT_TRUE(before);
    // After a kill only the size and the missing content can be checked, as the time of the last
    // write may have stayed on the file.
    const bool vouched = !c.kill_at;
    // Called right after the cut and again after the restart. A failed assertion or the early
    // return leaves only this lambda, and the case goes on.
    auto same_as_before = [&](const char* when) {
      SCOPED_TRACE(when);
      auto info = h_->cloud().read(path);
      ASSERT_TRUE(info);
      EXPECT_LT(info->on_disk_size, static_cast<std::int64_t>(data.size()));
      auto now = h_->files().attributes(path, Follow::NoLinks);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->size, before->size);
      if (!vouched) return;
      EXPECT_TRUE(info->in_sync);
      EXPECT_EQ(now->last_write_time, before->last_write_time);
    };

    if (c.kill_at) {
      // The callback gets a harness of its own, so it has to connect there and answer through that
      // harness's back end. An empty result means the back end cannot do this, and false that the
      // process did not die in the transfer.
      auto died = h_->killed_in_transfer(*c.kill_at, [&](CloudHarness& child) {
        provider_.cf = &child.cloud();
        if (child.cloud().connect(child.root(), TABLE, reinterpret_cast<std::uintptr_t>(&provider_), CONNECT_FLAGS))
          (void)child.open_read(path, OPENER);
      });
      if (!died) {
        std::printf("skipped \"%s\": the back end cannot end a process mid-transfer\n", c.what);
        continue;
      }
      EXPECT_TRUE(*died) << "killed inside the transfer";
      provider_.cf = recorder_.get();
    } else {
      provider_.stop_after = c.stop_after;
      // In the full disk case stop_after is -1: the provider offers everything, and the open must
      // fail for lack of room.
      EXPECT_FALSE(h_->open_read(path, OPENER));
      provider_.stop_after = -1;
    }
    same_as_before("at once");
    provider_.release();
    // The restart ends the connection, so connect() follows to get a new key and a recorder around
    // the back end as it is now.
    h_->restart();
    connect();
    same_as_before("after a restart");
    // The whole file can never fit on the small volume, so there is no later open to try.
    if (c.small_volume) continue;
    auto got = h_->open_read(path, OPENER);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_TRUE(*got == data);
    auto info = h_->cloud().read(path);
    EXPECT_EQ(info->on_disk_size, static_cast<std::int64_t>(data.size()));
    if (!vouched) continue;
    EXPECT_TRUE(info->in_sync);
    EXPECT_EQ(h_->files().attributes(path, Follow::NoLinks)->last_write_time, before->last_write_time);
  }
}

// After a transfer that was cut off, a program that writes into the placeholder (the same size,
// in place) is seen: the time shown is the file's own and the placeholder is no longer in sync.
TEST_P(Cloud, AWriteAfterACutOffTransferShows) {
  const auto data = pattern(static_cast<std::size_t>(3 * BLOCK - 100), 21);
  const auto path = placeholder("cut-then-written", data);
  const auto before = h_->files().attributes(path, Follow::NoLinks);
  ASSERT_TRUE(before);
  provider_.stop_after = BLOCK;
  EXPECT_FALSE(h_->open_read(path, OPENER));
  provider_.stop_after = -1;
  // Shows that the cut alone did not clear the state, so that the loss of it below can be put down
  // to the program's write.
  ASSERT_TRUE(h_->cloud().read(path)->in_sync) << "cut off, not yet written";

  // Well after the transfer's own writes, so that the file's time surely moves.
  const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  {
    // Opening for reading and writing keeps the existing bytes, whereas output alone would cut the
    // file to nothing and change its size.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    // The 7 bytes at offset 10 fall inside the first block, the one the provider did hand over.
    f.seekp(10);
    f.write("program", 7);
  }
  // Set after the stream is closed, since closing writes out what is buffered and would move the
  // time again.
  std::filesystem::last_write_time(path, later);
  auto info = h_->cloud().read(path);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->in_sync) << "the program's write is no change of the server's";
  auto now = h_->files().attributes(path, Follow::NoLinks);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, before->size);
  EXPECT_NE(now->last_write_time, before->last_write_time);
}

TEST_P(Cloud, ProviderThatStaysSilentTimesOut) {
  // Replaces the harness from SetUp() by one with a short timeout. The full TearDown() is needed
  // so that the first one is disconnected and ended before the second starts.
  TearDown();
  start(300ms);
  auto path = placeholder("slow", pattern(100, 2));
  // The fetch can now wait up to 20 s, far beyond the 300 ms the system allows, so the open has to
  // fail first.
  provider_.hold = true;
  auto got = h_->open_read(path, OPENER);
  ASSERT_FALSE(got);
  EXPECT_TRUE(h_->refused_as(got.error(), status::IO_TIMEOUT)) << got.error().debug();
  // On a busy machine the open can time out before the callback thread has recorded its call.
  ASSERT_TRUE(provider_.wait_seen(cf::CallbackType::FetchData, 1));
  auto call = provider_.of(cf::CallbackType::FetchData).at(0);
  provider_.hold = false;
  // The held fetch now wakes up and sends its data late as well; the provider ignores the result,
  // so the test makes its own late transfer to see the error.
  provider_.release();
  // The abandoned request's keys no longer take data.
  Operation op;
  op.connection_key = call.connection_key;
  op.transfer_key = call.transfer_key;
  auto data = pattern(100, 2);
  op.buffer = data;
  auto late = h_->cloud().execute(op);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), hresult::CLOUD_FILE_INVALID_REQUEST);
}

TEST_P(Cloud, VetoedDeleteAndRenameLeaveTheFileAsItWas) {
  auto data = pattern(5000, 3);
  auto path = placeholder("keep", data);
  // The content is brought in first, so the comparison after the two vetoes reads what is on disk
  // and shows that neither attempt damaged it.
  ASSERT_TRUE(h_->open_read(path, OPENER));
  auto before = h_->cloud().read(path);
  // Two different refusals, so each error can be traced to the answer it came from.
  provider_.delete_status = status::CLOUD_FILE_NETWORK_UNAVAILABLE;
  provider_.rename_status = status::CLOUD_FILE_NOT_IN_SYNC;

  auto del = h_->remove(path, OPENER);
  ASSERT_FALSE(del);
  EXPECT_TRUE(h_->refused_as(del.error(), status::CLOUD_FILE_NETWORK_UNAVAILABLE)) << del.error().debug();
  auto ren = h_->rename(path, h_->root() / "moved", OPENER);
  ASSERT_FALSE(ren);
  EXPECT_TRUE(h_->refused_as(ren.error(), status::CLOUD_FILE_NOT_IN_SYNC)) << ren.error().debug();

  EXPECT_FALSE(fs::exists(h_->root() / "moved"));
  EXPECT_EQ(*h_->open_read(path, OPENER), data);
  auto after = h_->cloud().read(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->identity, before->identity);
  EXPECT_EQ(after->in_sync, before->in_sync);
  // The completion notice belongs to a rename that took place, so a vetoed one must not send it.
  EXPECT_EQ(provider_.of(cf::CallbackType::NotifyRenameCompletion).size(), 0u);

  auto d = provider_.of(cf::CallbackType::NotifyDelete).at(0);
  EXPECT_EQ(d.process_id, h_->opener_pid(OPENER));
  EXPECT_EQ(d.flags, 0u);
  auto r = provider_.of(cf::CallbackType::NotifyRename).at(0);
  // Both flags are set because the old and the new path lie under the sync root; a move out of it
  // carries only the first.
  EXPECT_EQ(r.flags, cf::RENAME_FLAG_SOURCE_IN_SCOPE | cf::RENAME_FLAG_TARGET_IN_SCOPE);
  EXPECT_EQ(fs::path(r.target_path), h_->root() / "moved");
}

TEST_P(Cloud, AcceptedRenameCompletesAndDeleteRemoves) {
  auto dir = folder_placeholder("dir");
  // The file goes into the folder so that the rename below crosses folders and leaves the folder
  // empty for the delete.
  auto path = placeholder("a", pattern(10, 4), dir);
  ASSERT_TRUE(h_->rename(path, h_->root() / "b", OPENER));
  EXPECT_TRUE(fs::exists(h_->root() / "b"));
  // Posted after the rename; the provider may not have seen it yet.
  ASSERT_TRUE(provider_.wait_seen(cf::CallbackType::NotifyRenameCompletion, 1));
  auto done = provider_.of(cf::CallbackType::NotifyRenameCompletion).at(0);
  // By the time of this notice the rename is done, so its path is the new one.
  EXPECT_EQ(fs::path(done.volume + done.path), h_->root() / "b");
  EXPECT_TRUE(h_->cloud().read(h_->root() / "b")) << "a renamed placeholder stays one";

  ASSERT_TRUE(h_->remove(dir, OPENER));
  auto d = provider_.of(cf::CallbackType::NotifyDelete).at(0);
  EXPECT_EQ(d.flags, cf::DELETE_FLAG_IS_DIRECTORY);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_P(Cloud, MovingOutOfTheRootFetchesAndStripsThePlaceholder) {
  if (!h_->moves_out_in_place()) GTEST_SKIP() << "programs move out of this root by copy and delete";
  auto data = pattern(9000, 5);
  auto path = placeholder("out", data);
  auto outside = fresh_dir("outside") / "out";
  ASSERT_TRUE(h_->rename(path, outside, OPENER));
  auto r = provider_.of(cf::CallbackType::NotifyRename).at(0);
  EXPECT_EQ(r.flags, cf::RENAME_FLAG_SOURCE_IN_SCOPE) << "target outside the root";
  // The file was not opened before, so this one fetch must come from the move itself: once outside
  // the root, nobody could supply the content.
  EXPECT_EQ(provider_.of(cf::CallbackType::FetchData).size(), 1u);
  auto info = h_->cloud().read(outside);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code(), hresult::CLOUD_FILE_NOT_A_CLOUD_FILE);
  EXPECT_EQ(*h_->open_read(outside, OPENER), data);
}

TEST_P(Cloud, MovingAFolderOutOfTheRootFetchesEveryFileBelowIt) {
  if (!h_->moves_out_in_place()) GTEST_SKIP() << "programs move out of this root by copy and delete";
  auto dir = folder_placeholder("tree");
  // Built by hand because folder_placeholder() creates folders only directly in the root.
  PlaceholderCreate sub;
  sub.name = "sub";
  sub.identity = id_of("id:sub");
  sub.metadata.attributes = attr::DIRECTORY;
  sub.flags = cf::CREATE_FLAG_MARK_IN_SYNC | cf::CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  ASSERT_TRUE(h_->cloud().create(dir, sub));
  auto a = pattern(5000, 14), b = pattern(BLOCK + 1, 15);
  placeholder("a", a, dir);
  placeholder("b", b, dir / "sub");
  placeholder("empty", {}, dir);
  auto outside = fresh_dir("outside-tree") / "tree";
  ASSERT_TRUE(h_->rename(dir, outside, OPENER));
  EXPECT_EQ(provider_.of(cf::CallbackType::NotifyRename).at(0).flags,
            cf::RENAME_FLAG_IS_DIRECTORY | cf::RENAME_FLAG_SOURCE_IN_SCOPE);
  // Counts requests, not transfers: b is one byte longer than a block and needs two transfers, yet
  // makes one request. The empty file makes a request that is answered without a transfer.
  EXPECT_EQ(provider_.of(cf::CallbackType::FetchData).size(), 3u) << "every file, the empty one too";
  EXPECT_EQ(*h_->open_read(outside / "a", OPENER), a);
  EXPECT_EQ(*h_->open_read(outside / "sub" / "b", OPENER), b);
  EXPECT_TRUE(h_->open_read(outside / "empty", OPENER)->empty());
  EXPECT_FALSE(h_->cloud().read(outside / "sub" / "b")) << "no placeholder is left outside the root";
}

TEST_P(Cloud, TheConnectedRootItselfCanBeMarkedInSync) {
  ASSERT_TRUE(h_->cloud().set_in_sync(h_->root(), true));
  ASSERT_TRUE(h_->cloud().set_in_sync(h_->root(), false));
  // A plain folder that was never registered, to show that the call works on the root because of
  // its connection and not on just any folder.
  auto stranger = fresh_dir("not-a-root");
  auto r = h_->cloud().set_in_sync(stranger, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), hresult::CLOUD_FILE_NOT_A_CLOUD_FILE);
  ASSERT_TRUE(h_->cloud().disconnect(*key_));
  key_.reset();
  EXPECT_FALSE(h_->cloud().set_in_sync(h_->root(), true)) << "only while connected";
}

TEST_P(Cloud, EngineOwnCallsCarryItsPid) {
  // Both operations go through files() and not through an opener. They still reach the provider,
  // which can recognise its own process by the id.
  auto path = placeholder("mine", pattern(3, 6));
  ASSERT_TRUE(h_->files().rename(path, h_->root() / "mine2"));
  ASSERT_TRUE(h_->files().remove(h_->root() / "mine2"));
  EXPECT_EQ(provider_.of(cf::CallbackType::NotifyRename).at(0).process_id, h_->engine_pid());
  EXPECT_EQ(provider_.of(cf::CallbackType::NotifyDelete).at(0).process_id, h_->engine_pid());
  EXPECT_FALSE(fs::exists(h_->root() / "mine2"));
}

TEST_P(Cloud, RawCallbackCarriesTheGivenKeysAndStaleAnswersFail) {
  auto path = placeholder("raw", pattern(10, 7));
  // Filled in by hand and without any keys. dispatch() has to supply them, and gives back the
  // status with which the provider acknowledged.
  CallbackInfo info;
  info.type = cf::CallbackType::NotifyDelete;
  info.context = reinterpret_cast<std::uintptr_t>(&provider_);
  info.path = path.string();
  info.identity = id_of("anything");
  info.process_id = 1;
  provider_.delete_status = status::CLOUD_FILE_UNSUCCESSFUL;
  EXPECT_EQ(h_->dispatch(*key_, info), status::CLOUD_FILE_UNSUCCESSFUL);
  auto seen = provider_.of(cf::CallbackType::NotifyDelete).at(0);
  EXPECT_EQ(seen.identity, id_of("anything"));
  EXPECT_EQ(seen.connection_key, *key_);
  EXPECT_TRUE(fs::exists(path)) << "a raw callback acts on nothing";

  // An answer at keys no request has is refused.
  Operation op;
  op.type = cf::OperationType::AckDelete;
  op.connection_key = *key_;
  // This key was good while dispatch() ran. The request was answered and is over, so a second
  // answer with the same key comes too late.
  op.transfer_key = seen.transfer_key;
  auto stale = h_->cloud().execute(op);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), hresult::CLOUD_FILE_INVALID_REQUEST);
}

TEST_P(Cloud, ConnectionRules) {
  auto data = pattern(100, 8);
  // Cold is never opened while the first connection lasts, so its bytes are missing when the
  // provider goes; warm is opened and has them on disk.
  auto cold = placeholder("cold", data);
  auto warm = placeholder("warm", data);
  ASSERT_TRUE(h_->open_read(warm, OPENER));

  // A zero context would not lead to a provider, but neither of these two connections may come
  // about, so no callback uses it.
  auto again = h_->cloud().connect(h_->root(), TABLE, 0, CONNECT_FLAGS);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), hresult::CLOUD_FILE_ALREADY_CONNECTED);
  auto stranger = h_->cloud().connect(fresh_dir("unregistered"), TABLE, 0, CONNECT_FLAGS);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code(), hresult::CLOUD_FILE_NOT_UNDER_SYNC_ROOT);

  ASSERT_TRUE(h_->cloud().disconnect(*key_));
  key_.reset();
  auto r = h_->open_read(cold, OPENER);
  ASSERT_FALSE(r);
  EXPECT_TRUE(h_->refused_as(r.error(), status::CLOUD_FILE_PROVIDER_NOT_RUNNING)) << r.error().debug();
  EXPECT_EQ(*h_->open_read(warm, OPENER), data) << "content on disk needs no provider";

  connect();
  EXPECT_EQ(*h_->open_read(cold, OPENER), data);
}

TEST_P(Cloud, InSyncFollowsChangesToTheFile) {
  auto path = placeholder("edit", pattern(8192, 9));
  // The same arguments give the same bytes as the provider's copy. This one is changed below to
  // follow the write, while the provider keeps the old content.
  auto data = pattern(8192, 9);
  ASSERT_TRUE(h_->cloud().read(path)->in_sync);
  std::uint8_t byte = 'x';
  ASSERT_TRUE(h_->write(path, 10, std::span(&byte, 1), OPENER));
  EXPECT_EQ(provider_.of(cf::CallbackType::FetchData).size(), 1u) << "a write fetches the content first";
  auto info = h_->cloud().read(path);
  EXPECT_FALSE(info->in_sync);
  // One byte was written but all 8192 are on disk, because the rest was fetched before the write.
  EXPECT_EQ(info->on_disk_size, 8192);
  data[10] = 'x';
  EXPECT_EQ(*h_->open_read(path, OPENER), data);

  // The state can be set by hand as well: the file still differs from the provider's copy, and the
  // call marks it in sync all the same.
  ASSERT_TRUE(h_->cloud().set_in_sync(path, true));
  EXPECT_TRUE(h_->cloud().read(path)->in_sync);
  ASSERT_TRUE(h_->cloud().set_in_sync(path, false));
  EXPECT_FALSE(h_->cloud().read(path)->in_sync);
}

TEST_P(Cloud, DehydrateKeepsIdentityAndSizeAndFreesTheSpace) {
  auto data = pattern(3 * BLOCK, 10);
  auto path = placeholder("big", data);
  // Asked for by the engine and not by a program, so the fetch carries the engine's process id.
  ASSERT_TRUE(h_->cloud().hydrate(path));
  EXPECT_EQ(provider_.of(cf::CallbackType::FetchData).at(0).process_id, h_->engine_pid());
  // At least the size and not exactly, since file systems hand out space in whole units.
  EXPECT_GE(h_->allocated(path), static_cast<std::uint64_t>(3 * BLOCK));

  ASSERT_TRUE(h_->cloud().dehydrate(path));
  auto info = h_->cloud().read(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, id_of("id:big"));
  EXPECT_EQ(info->on_disk_size, 0);
  EXPECT_TRUE(info->in_sync);
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(3 * BLOCK));
  EXPECT_EQ(h_->allocated(path), 0u);
  // Only the space was given up: opening the file fetches the content again under the identity it
  // kept.
  EXPECT_EQ(*h_->open_read(path, OPENER), data);

  // A changed file is not in sync and keeps its content.
  std::uint8_t byte = 1;
  // Freeing the space now would lose the only copy of the changed byte, so the call has to refuse.
  ASSERT_TRUE(h_->write(path, 0, std::span(&byte, 1), OPENER));
  EXPECT_FALSE(h_->cloud().dehydrate(path));
}

// The provider's update of the placeholder's metadata while a fetch waits for its content: the
// transfers leave the time the update set, so the placeholder stays in sync once the content is
// in, with its bytes.
TEST_P(Cloud, AnUpdateDuringAFetchKeepsItsTimeAndTheInSyncState) {
  const auto data = pattern(2 * BLOCK + 7, 16);
  auto path = placeholder("meanwhile", data);
  provider_.hold = true;
  std::optional<Result<std::vector<std::uint8_t>>> got;
  // The open blocks until the fetch is answered, so it needs a thread of its own while the test
  // makes the update.
  std::thread opener([&] { got = h_->open_read(path, OPENER); });
  // Kept and not asserted here: an assertion that returned before join() would destroy a running
  // thread, which ends the whole program. The checks wait until the opener is joined.
  const bool seen = provider_.wait_seen(cf::CallbackType::FetchData, 1);
  FsMetadata md;
  md.file_size = static_cast<std::int64_t>(data.size());
  md.last_write_time = filetime_from_unix_ns(1'750'000'000'000'000'000);
  // If no fetch was seen the update is left out, and the empty result counts as success, so the
  // test fails on what really went wrong.
  auto updated = seen ? h_->cloud().update(path, md, id_of("id:meanwhile"), cf::UPDATE_FLAG_MARK_IN_SYNC)
                      : Result<void>{};
  provider_.release();
  opener.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(updated) << updated.error().debug();
  // The optional tells whether the thread stored a result, the inner value whether the open
  // succeeded.
  ASSERT_TRUE(got && *got) << (got ? got->error().debug() : std::string());
  EXPECT_EQ(**got, data);
  auto info = h_->cloud().read(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->in_sync) << "the transfers put back a time from before the update";
  EXPECT_EQ(info->on_disk_size, static_cast<std::int64_t>(data.size()));
}

// Freeing the content, alone or with an update, never shows the file at another size: an open
// meanwhile takes the size it reads for the placeholder's and asks for that many bytes.
TEST_P(Cloud, FreeingTheContentNeverShowsAnotherSize) {
  const auto data = pattern(3 * BLOCK + 100, 15);
  const auto want = static_cast<std::uintmax_t>(data.size());
  auto path = placeholder("steady", data);
  ASSERT_TRUE(h_->cloud().hydrate(path));
  FsMetadata md;
  md.file_size = static_cast<std::int64_t>(data.size());
  md.last_write_time = filetime_from_unix_ns(1'700'000'000'000'000'000);
  const auto identity = id_of("id:steady");

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> looks{0};
  // Starts at the right size and keeps the last wrong one seen, so a single bad look is enough to
  // fail the test and shows its number.
  std::atomic<std::uintmax_t> other{want};
  std::thread looker([&] {
    while (!done) {
      std::error_code ec;
      const auto n = fs::file_size(path, ec);
      // A look that fails says nothing about the size and is left out, but it still counts as a
      // look, so the rounds go on.
      if (!ec && n != want) other = n;
      ++looks;
    }
  });
  // Each round starts only once the looker has looked again, so the two run side by side.
  for (int round = 0; round < 400 && !HasFailure(); ++round) {
    for (const auto before = looks.load(); looks.load() == before;) std::this_thread::yield();
    // Odd rounds free the content alone; even rounds do so as part of an update that repeats the
    // same size, time and identity.
    auto freed = round % 2 ? h_->cloud().dehydrate(path)
                           : h_->cloud().update(path, md, identity, cf::UPDATE_FLAG_MARK_IN_SYNC | cf::UPDATE_FLAG_DEHYDRATE);
    EXPECT_TRUE(freed) << freed.error().debug();
  }
  done = true;
  // Nothing between the start of the looker and this line may return early, which is why the loop
  // uses EXPECT and not ASSERT.
  looker.join();
  EXPECT_EQ(other.load(), want);
  auto info = h_->cloud().read(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->on_disk_size, 0);
  EXPECT_EQ(fs::file_size(path), want);
  EXPECT_EQ(*h_->open_read(path, OPENER), data);
}

TEST_P(Cloud, ConvertAndUpdate) {
  auto path = h_->root() / "local.txt";
  auto data = pattern(6000, 11);
  { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fwrite(data.data(), 1, data.size(), f); std::fclose(f); }
  EXPECT_FALSE(h_->cloud().read(path)) << "an ordinary file is no placeholder";
  auto id = id_of("server-id");
  // The file's own bytes become the placeholder's content, so all 6000 count as on disk and
  // nothing has to be fetched.
  ASSERT_TRUE(h_->cloud().convert(path, id, cf::CONVERT_FLAG_MARK_IN_SYNC));
  auto info = h_->cloud().read(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, id);
  EXPECT_TRUE(info->in_sync);
  EXPECT_EQ(info->on_disk_size, 6000);

  // One byte over the longest identity allowed. The update must fail as a whole, and the test then
  // goes on with the same placeholder.
  std::vector<std::uint8_t> too_long(cf::MAX_IDENTITY + 1, 1);
  auto bad = h_->cloud().update(path, std::nullopt, too_long, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), hresult::INVALID_ARG);

  FsMetadata md;
  md.file_size = 20000;
  md.last_write_time = filetime_from_unix_ns(1'600'000'000'000'000'000);
  auto id2 = id_of("server-id-v2");
  // The new version has to be in place before the update, since from then on an open asks for it
  // under the new identity.
  provider_.content[id2] = pattern(20000, 12);
  ASSERT_TRUE(h_->cloud().update(path, md, id2, cf::UPDATE_FLAG_MARK_IN_SYNC | cf::UPDATE_FLAG_DEHYDRATE));
  info = h_->cloud().read(path);
  EXPECT_EQ(info->identity, id2);
  // The 6000 old bytes are gone while the file already shows 20000, so the next open must bring in
  // the new version in full.
  EXPECT_EQ(info->on_disk_size, 0);
  EXPECT_TRUE(info->in_sync);
  EXPECT_EQ(fs::file_size(path), 20000u);
  EXPECT_EQ(*h_->open_read(path, OPENER), pattern(20000, 12));
  ASSERT_TRUE(h_->cloud().update(path, std::nullopt, id2, cf::UPDATE_FLAG_CLEAR_IN_SYNC));
  EXPECT_FALSE(h_->cloud().read(path)->in_sync);
}

TEST_P(Cloud, StateSurvivesARestart) {
  auto path = placeholder("kept", pattern(4097, 13));
  ASSERT_TRUE(h_->open_read(path, OPENER));
  provider_.release();
  h_->restart();
  // The restart ended the connection this key stood for. The checks that follow run without one,
  // which shows that the state is kept on disk and not by the provider.
  key_.reset();
  auto info = h_->cloud().read(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, id_of("id:kept"));
  EXPECT_EQ(info->on_disk_size, 4097);
  EXPECT_TRUE(info->in_sync);
  auto roots = h_->roots().list();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  // Works without registering the root again, so the registration has outlived the restart too.
  connect();
}

}  // namespace

// Runs each test once per back end; one that cannot work on this machine is reported as skipped by
// start().
INSTANTIATE_TEST_SUITE_P(Contract, Cloud, testing::ValuesIn(cloud_backends()), param_name<CloudBackend>);

}  // namespace veltrane::platform::contract

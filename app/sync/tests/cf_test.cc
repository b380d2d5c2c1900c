/*
 * Checks the layer between the sync engine and the cloud files API against a simulated system:
 * connections and their callbacks, placeholders, time conversion, pins and callback paths. The
 * fixture registers two roots and wraps the simulated cloud so that answers and disconnects can be
 * made to fail. Callbacks come either from simulated user actions or from hand-built records, and
 * end in a TestHandler that notes them. Tests then compare the handler's notes, the cloud's
 * journal, the captured log and the files on disk.
 */
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "fixture.h"
#include "veltrane/sync/cf.h"

namespace veltrane::sync::cf {
namespace {

namespace fs = std::filesystem;
namespace pcf = platform::cf;
namespace status = platform::status;
namespace attr = platform::attr;
using Level = store_core::log::Level;
using platform::CallbackInfo;
using veltrane::testing::eventually;
using veltrane::testing::ScopedCapture;

// 32 small hex digits, a form is_item_id_text() accepts, so an identity made from it can be parsed
// back.
constexpr const char* kHexId = "0123456789abcdef0123456789abcdef";

// The version number fills both version arrays with different bytes: version 2 gives 0x02 for the
// content and 0x12 for the metadata. Mixing the two up, or keeping an old one, therefore shows
// when identities are compared. A folder's content version is all zeros.
Item item(std::string name, bool dir = false, std::uint64_t size = 0, std::uint8_t version = 1) {
  Item i;
  i.id = kHexId;
  i.name = std::move(name);
  i.is_dir = dir;
  i.size = size;
  // A whole number of 100 ns steps, so the conversion to a file time loses nothing and can be
  // compared exactly.
  i.mtime_ns = 1'700'000'000'123'456'700;
  i.content_version.assign(32, dir ? 0 : version);
  i.metadata_version.assign(32, static_cast<std::uint8_t>(version + 0x10));
  return i;
}

// Stands in for the engine's filter: records what reached it and answers as told.
struct TestHandler : Handler {
  // Guards calls, which callbacks may append to while a test reads. The plain fields below have no
  // lock: a test sets the answers before it sets off a callback, and reads the results after that
  // callback is known to have run.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::uint32_t answer = status::SUCCESS;
  bool fail = false;  // throw
  std::string name;
  fs::path target;
  bool in_scope = false, directory = false, undelete = false;
  platform::CloudFiles* api = nullptr;
  std::vector<std::uint8_t> content;  // handed over by a successful fetch

  explicit TestHandler(std::string n) : name(std::move(n)) {}

  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(name + ":" + call);
    cv.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  // On success the handler itself hands the content over through execute(), and the returned
  // status only tells the entry point that nothing is left to answer. With another answer nothing
  // is transferred, and refusing the fetch is left to the entry point.
  std::uint32_t fetch_data(const CallbackInfo& info, std::int64_t ck, std::int64_t tk) override {
    note("fetch");
    if (fail) throw std::runtime_error("boom");
    if (answer == status::SUCCESS && api) {
      platform::Operation op;
      op.connection_key = ck;
      op.transfer_key = tk;
      op.buffer = content;
      (void)api->execute(op);
    }
    (void)info;
    return answer;
  }
  std::uint32_t on_delete(const CallbackInfo&, bool is_dir, bool is_undelete) override {
    note("delete");
    if (fail) throw std::runtime_error("boom");
    directory = is_dir;
    undelete = is_undelete;
    return answer;
  }
  std::uint32_t on_rename(const CallbackInfo&, const fs::path& t, bool scope, bool is_dir) override {
    note("rename");
    // Throws an int on purpose, so an entry point that caught only std::exception would let it
    // through.
    if (fail) throw 42;
    target = t;
    in_scope = scope;
    directory = is_dir;
    return answer;
  }
  void on_rename_done(const CallbackInfo& info) override {
    if (fail) {
      note("done");
      throw std::runtime_error("boom");
    }
    // Set before note(), whose lock makes the path visible to a test that has seen "done" in the
    // list.
    target = item_path(info);
    note("done");
  }
};

// Forwards to the simulated cloud until a test switches on one of the faults. The flags are atomic
// because callbacks may read them on another thread.
struct FaultyCloud : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  std::atomic<bool> fail_execute{false}, fail_disconnect{false};
  platform::Result<void> execute(const platform::Operation& op) override {
    // Returns before forwarding, so the simulated system gets no answer at all.
    if (fail_execute) return std::unexpected(platform::Error::hresult(platform::hresult::CLOUD_FILE_INVALID_REQUEST, "ответ"));
    return CloudFilesWrapper::execute(op);
  }
  platform::Result<void> disconnect(std::int64_t key) override {
    // The real disconnect still happens and only the reported result is a failure. The caller sees
    // an error while the connection below is in fact gone.
    if (fail_disconnect) {
      (void)CloudFilesWrapper::disconnect(key);
      return std::unexpected(platform::Error::hresult(platform::hresult::ACCESS_DENIED, "отключение"));
    }
    return CloudFilesWrapper::disconnect(key);
  }
};

class Cf : public ::testing::Test {
 public:
  // Both roots must exist on disk and be registered before a test connects to them;
  // FailedDisconnectIsLoggedAndTheEntryStillGoes shows that connecting an unregistered folder
  // fails.
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(other_root_);
    for (auto& [id, path] : {std::pair{"Veltrane!S-1!a", root_}, std::pair{"Veltrane!S-1!b", other_root_}}) {
      platform::SyncRootInfo info;
      info.id = id;
      info.path = path;
      ASSERT_TRUE(roots_.register_root(info));
    }
    h1_->api = &api_;
    h2_->api = &api_;
  }

  // A failed connect is recorded as a test failure but does not stop the test, which goes on with
  // an empty Connection.
  Connection connect_root(const fs::path& root, std::shared_ptr<TestHandler> h) {
    auto c = connect(api_, root, h);
    EXPECT_TRUE(c) << c.error().debug();
    return c ? std::move(*c) : Connection();
  }

  // Builds the callback record by hand, so a test can pair any context with any connection,
  // including keys that are no longer valid. Nothing has to exist at the path.
  CallbackInfo raw(pcf::CallbackType type, std::uint64_t context, const fs::path& path, std::uint32_t flags = 0) {
    CallbackInfo i;
    i.type = type;
    i.context = context;
    i.path = path.string();
    i.file_size = 10;
    i.flags = flags;
    i.process_id = 7;
    return i;
  }

  // The order of the members matters: the paths are built from base_, cloud_ uses roots_, and api_
  // and user_ use cloud_. Destruction runs the other way, so what is used outlives its users.
  fs::path base_ = veltrane::testing::fresh_dir("cf");
  fs::path root_ = base_ / "Veltrane";
  fs::path other_root_ = base_ / "Other";
  platform::sim::SyncRoots roots_{base_ / "roots"};
  platform::sim::CloudFiles cloud_{roots_, platform::sim::CloudSettings{std::chrono::milliseconds(5'000), 4}};
  FaultyCloud api_{cloud_};
  platform::sim::User user_{cloud_};
  platform::sim::Files files_;
  std::shared_ptr<TestHandler> h1_ = std::make_shared<TestHandler>("h1");
  std::shared_ptr<TestHandler> h2_ = std::make_shared<TestHandler>("h2");
};

// Two connections are needed here: with one, a lookup by connection and a lookup by callback key
// would give the same handler.
TEST_F(Cf, CallbacksReachTheHandlerFiledUnderTheirKey) {
  auto c1 = connect_root(root_, h1_);
  auto c2 = connect_root(other_root_, h2_);
  EXPECT_NE(c1.callback_key(), c2.callback_key());
  auto connects = cloud_.journal().entries("connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].flags, 6u);

  // The context, not the connection, picks the handler.
  EXPECT_EQ(user_.dispatch(c1.connection_key(), raw(pcf::CallbackType::NotifyDelete, c2.callback_key(), root_ / "x")), 0u);
  EXPECT_EQ(h2_->seen(), std::vector<std::string>{"h2:delete"});
  EXPECT_TRUE(h1_->seen().empty());

  // Through the system: a placeholder fetched, renamed and removed.
  auto data = std::vector<std::uint8_t>(5000, 7);
  h1_->content = data;
  // Drops the earlier entries, so the count of "execute" below covers this fetch alone.
  cloud_.journal().clear();
  auto p = create_placeholder(api_, root_, item("f.txt", false, data.size()));
  ASSERT_TRUE(p) << p.error().debug();
  auto got = user_.open_read(*p, 4242);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(cloud_.journal().entries("execute").size(), 1u) << "a successful fetch gets no extra answer";

  ASSERT_TRUE(user_.rename(*p, root_ / "g.txt", 4242));
  EXPECT_EQ(h1_->target, root_ / "g.txt");
  EXPECT_TRUE(h1_->in_scope);
  EXPECT_FALSE(h1_->directory);
  // The rename is answered before the user's call returns, but its completion may come later. The
  // third call after "fetch" and "rename" is "done", and only then is target known to come from
  // the completion.
  ASSERT_TRUE(eventually([&] { return h1_->seen().size() == 3; }));
  EXPECT_EQ(h1_->target, root_ / "g.txt") << "the completion carries the new path";

  ASSERT_TRUE(user_.remove(root_ / "g.txt", 4242));
  EXPECT_EQ(h1_->seen(), (std::vector<std::string>{"h1:fetch", "h1:rename", "h1:done", "h1:delete"}));
  EXPECT_FALSE(fs::exists(root_ / "g.txt"));

  // A refusal reaches the opener, answered by the entry point.
  auto q = create_placeholder(api_, root_, item("q.txt", false, 100));
  ASSERT_TRUE(q);
  // The placeholder q has never been fetched, so opening it has to ask the handler, and the
  // handler's status must come back to the opener unchanged.
  h1_->answer = status::CLOUD_FILE_NETWORK_UNAVAILABLE;
  auto refused = user_.open_read(*q, 4242);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), status::CLOUD_FILE_NETWORK_UNAVAILABLE);
  // Both flags are set at once to show that each reaches its own argument of on_delete().
  auto dir_delete = raw(pcf::CallbackType::NotifyDelete, c1.callback_key(), root_ / "d",
                        pcf::DELETE_FLAG_IS_DIRECTORY | pcf::DELETE_FLAG_IS_UNDELETE);
  h1_->answer = status::SUCCESS;
  EXPECT_EQ(user_.dispatch(c1.connection_key(), dir_delete), 0u);
  EXPECT_TRUE(h1_->directory);
  EXPECT_TRUE(h1_->undelete);
}

// Sends callbacks that arrive after the folder was disconnected. The handler must not run, yet a
// callback that expects an answer must still get one.
TEST_F(Cf, StaleKeysAreRefusedAfterDisconnect) {
  auto c = connect_root(root_, h1_);
  // Both keys are copied now, as the callbacks sent after the disconnect need them.
  auto ck = c.connection_key();
  auto key = c.callback_key();
  c.disconnect();
  EXPECT_FALSE(c.connected());
  cloud_.journal().clear();
  EXPECT_EQ(user_.dispatch(ck, raw(pcf::CallbackType::FetchData, key, root_ / "f")), status::CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(user_.dispatch(ck, raw(pcf::CallbackType::NotifyDelete, key, root_ / "f")), status::CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(user_.dispatch(ck, raw(pcf::CallbackType::NotifyRename, key, root_ / "f")), status::CLOUD_FILE_UNSUCCESSFUL);
  user_.dispatch(ck, raw(pcf::CallbackType::NotifyRenameCompletion, key, root_ / "f"));
  // Each was answered, with the operation of its kind.
  auto answers = cloud_.journal().entries("execute");
  // Four callbacks, three answers: a rename completion tells of something already done and is not
  // answered.
  ASSERT_EQ(answers.size(), 3u);
  const pcf::OperationType kinds[] = {pcf::OperationType::TransferData, pcf::OperationType::AckDelete,
                                      pcf::OperationType::AckRename};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].flags, static_cast<std::uint32_t>(kinds[i]));
    EXPECT_EQ(answers[i].status, status::CLOUD_FILE_UNSUCCESSFUL);
  }
  EXPECT_TRUE(h1_->seen().empty());
}

// An exception must not leave the entry point. It becomes an unsuccessful answer and an error in
// the log, whether the handler threw a std::exception, as for fetch and delete, or an int, as for
// rename.
TEST_F(Cf, ThrowingHandlerIsAnsweredUnsuccessfulAndLogged) {
  ScopedCapture capture;
  auto c = connect_root(root_, h1_);
  h1_->fail = true;
  const std::pair<pcf::CallbackType, const char*> cases[] = {
      {pcf::CallbackType::FetchData, "обработчик данных упал"},
      {pcf::CallbackType::NotifyDelete, "обработчик удаления упал"},
      {pcf::CallbackType::NotifyRename, "обработчик переноса упал"},
  };
  for (auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(user_.dispatch(c.connection_key(), raw(type, c.callback_key(), root_ / "f")), status::CLOUD_FILE_UNSUCCESSFUL);
    // One capture spans all the cases, so the errors add up and the newest is the one to check;
    // the completion below brings the fourth.
    auto errors = capture.sink->at(Level::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().message, text);
    EXPECT_EQ(errors.back().target, "Veltrane::sync::cf");
  }
  // Counted before the completion is sent, so that the comparison at the end shows it added no
  // answer.
  auto answered = cloud_.journal().entries("execute").size();
  user_.dispatch(c.connection_key(), raw(pcf::CallbackType::NotifyRenameCompletion, c.callback_key(), root_ / "f"));
  ASSERT_TRUE(eventually([&] { return capture.sink->at(Level::Error).size() == 4; }));
  EXPECT_EQ(capture.sink->at(Level::Error).back().message, "обработчик после переноса упал");
  EXPECT_EQ(cloud_.journal().entries("execute").size(), answered) << "a completion is never answered";
}

TEST_F(Cf, FailedAnswersAreLogged) {
  auto c = connect_root(root_, h1_);
  // Any status but success will do: the fetch handler then makes no transfer of its own, and the
  // one failing execute() is the entry point's answer.
  h1_->answer = status::CLOUD_FILE_NOT_IN_SYNC;
  api_.fail_execute = true;
  const std::pair<pcf::CallbackType, const char*> cases[] = {
      {pcf::CallbackType::FetchData, "отказ в данных не передан: ответ: HRESULT 0x8007017C"},
      {pcf::CallbackType::NotifyDelete, "ответ на удаление не передан: ответ: HRESULT 0x8007017C"},
      {pcf::CallbackType::NotifyRename, "ответ на перенос не передан: ответ: HRESULT 0x8007017C"},
  };
  for (auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    // A fresh capture for each case, so that exactly one warning can be required.
    ScopedCapture capture;
    // Nothing was answered, which the stand-in reports as unsuccessful.
    EXPECT_EQ(user_.dispatch(c.connection_key(), raw(type, c.callback_key(), root_ / "f")), status::CLOUD_FILE_UNSUCCESSFUL);
    auto warns = capture.sink->at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, text);
  }
}

// Removing the handler's entry must not depend on the disconnect succeeding, or late callbacks
// would still reach a handler whose connection has been given up.
TEST_F(Cf, FailedDisconnectIsLoggedAndTheEntryStillGoes) {
  auto c = connect_root(root_, h1_);
  auto ck = c.connection_key();
  auto key = c.callback_key();
  api_.fail_disconnect = true;
  {
    // The assignment below returns no result, so the warning is how the failure shows.
    ScopedCapture capture;
    c = Connection();  // releasing disconnects
    auto warns = capture.sink->at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "папка не отключена: отключение: HRESULT 0x80070005");
  }
  EXPECT_EQ(user_.dispatch(ck, raw(pcf::CallbackType::NotifyDelete, key, root_ / "f")), status::CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_TRUE(h1_->seen().empty());

  // A failed connect leaves no entry under its key either.
  auto stranger = base_ / "unregistered";
  fs::create_directories(stranger);
  auto failed = connect(api_, stranger, h2_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), platform::hresult::CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  auto next = connect_root(root_, h1_);
  // Keys are taken to be handed out one after another, so the one just before this connection's
  // belongs to the failed connect. Sending to it must not reach h2_.
  EXPECT_EQ(user_.dispatch(next.connection_key(), raw(pcf::CallbackType::NotifyDelete, next.callback_key() - 1, root_ / "f")),
            status::CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_TRUE(h2_->seen().empty());
}

TEST_F(Cf, PlaceholdersAreCreatedFromTheItem) {
  auto folder = create_placeholder(api_, root_, item("dir", true, 5000));
  ASSERT_TRUE(folder) << folder.error().debug();
  EXPECT_EQ(*folder, root_ / "dir");
  // The path returned for the folder serves as the parent here, so placeholders can be created
  // inside placeholders.
  auto file = create_placeholder(api_, *folder, item("f.bin", false, 12345));
  ASSERT_TRUE(file);
  auto created = cloud_.journal().entries("create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].flags, 0x3u);
  EXPECT_EQ(created[0].a, 0) << "a folder's size is 0 whatever the record says";
  EXPECT_EQ(created[0].b, 0x10);
  EXPECT_EQ(created[1].flags, 0x2u);
  EXPECT_EQ(created[1].a, 12345);
  EXPECT_EQ(created[1].b, 0x80);
  // The file shows its full size although none of its content is on disk, as on_disk_size below
  // confirms.
  EXPECT_EQ(fs::file_size(*file), 12345u);
  auto facts = read_placeholder(api_, *file);
  ASSERT_TRUE(facts);
  // The item compared has size 0 while the file was made with 12345; they still match, because an
  // identity holds the id and the two versions but no size.
  EXPECT_EQ(facts->identity, PlaceholderIdentity::from_item(item("f.bin")));
  EXPECT_EQ(facts->on_disk_size, 0);
  EXPECT_TRUE(facts->in_sync);
  auto written = files_.attributes(*file, platform::Follow::Links)->last_write_time;
  EXPECT_EQ(written, platform::filetime_from_unix_ns(item("f.bin").mtime_ns));

  // The name is taken by now. The error must carry the system's own cause beneath the message,
  // which is what system() checks.
  auto again = create_placeholder(api_, root_, item("dir", true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "заглушка не создана");
  ASSERT_TRUE(again.error().system());
}

// Covers path separators, parent steps, a reserved device name, a trailing dot, a control
// character, an empty name and one that is too long. The name has to be refused before the cloud
// is called, so the journal and the folder both stay empty.
TEST_F(Cf, NamesUnusableOnDiskAreRefused) {
  const std::string names[] = {"..\\evil", "CON.txt", "a:b", "x.", "\t", std::string(256, 'n'), "", "..", "a/b"};
  for (auto& n : names) {
    SCOPED_TRACE(n);
    auto r = create_placeholder(api_, root_, item(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "заглушка не создана: недопустимое имя");
  }
  EXPECT_TRUE(cloud_.journal().entries("create").empty());
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(Cf, Times) {
  auto md = [](std::int64_t ns) {
    auto i = item("t");
    i.mtime_ns = ns;
    return metadata_of(i);
  };
  // The Unix epoch counted in 100 ns steps since 1601, which is the offset between the two clocks.
  EXPECT_EQ(md(0).creation_time, 116'444'736'000'000'000LL);
  // -150 / 100 is -1 when truncated, which gives ...999'999; rounding down would give -2 and
  // ...999'998.
  auto m = md(-150);
  EXPECT_EQ(m.last_write_time, 116'444'735'999'999'999LL) << "division truncates toward zero";
  EXPECT_EQ(m.creation_time, m.last_write_time);
  EXPECT_EQ(m.last_access_time, m.last_write_time);
  EXPECT_EQ(m.change_time, m.last_write_time);

  constexpr auto kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
  // One step of file time is 100 ns, so one step past the epoch is 100 and one before it is -100.
  // File time 0 would be about -1.16e19 ns, below the 64-bit minimum of about -9.22e18, so it
  // stops at that minimum.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {116'444'736'000'000'000LL, 0},
      {116'444'736'000'000'001LL, 100},
      {116'444'735'999'999'999LL, -100},
      {0, kMin},       // 1601 is beyond the signed nanoseconds
      {kMax, kMax},    // the multiplication saturates
      {kMin, kMin},    // the subtraction overflows
      {kMin + 5, kMin},
  };
  for (auto& [ft, ns] : cases) EXPECT_EQ(unix_ns_from_filetime(ft), ns) << ft;
}

TEST_F(Cf, ReadPlaceholderIsAbsentForWhatIsNotOurs) {
  auto plain = root_ / "plain.txt";
  sync::testing::write_bytes(plain, "hello");
  EXPECT_FALSE(read_placeholder(api_, plain)) << "an ordinary file";
  EXPECT_FALSE(read_placeholder(api_, root_ / "missing"));
  platform::PlaceholderCreate foreign;
  foreign.name = "foreign";
  // Five bytes are enough for PlaceholderIdentity::parse to compare the magic, so this one is
  // refused for its content and not for being too short.
  foreign.identity = {'o', 't', 'h', 'e', 'r'};
  // Created through the cloud directly, as create_placeholder() would write an identity of our
  // own.
  ASSERT_TRUE(cloud_.create(root_, foreign));
  EXPECT_FALSE(read_placeholder(api_, root_ / "foreign")) << "another provider's identity";
}

// Follows one file through its life: an ordinary file becomes a placeholder, is marked out of sync
// and in sync again, then takes a newer record and loses its content.
TEST_F(Cf, ConvertUpdateAndMarkInSync) {
  auto path = root_ / "local.txt";
  sync::testing::write_bytes(path, "content");
  ASSERT_TRUE(convert_to_placeholder(api_, path, item("local.txt", false, 7), true));
  auto facts = read_placeholder(api_, path);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->in_sync);
  // Converting keeps the content: all 7 bytes are still on disk.
  EXPECT_EQ(facts->on_disk_size, 7);

  auto twice = convert_to_placeholder(api_, path, item("local.txt"), false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "файл не стал заглушкой");
  auto missing = convert_to_placeholder(api_, root_ / "missing", item("missing"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "файл не открыт");

  // Marking rewrites the identity with the record's versions either way.
  cloud_.journal().clear();
  // A new version with the same name and size, so a changed identity can only come from the
  // versions.
  auto v2 = item("local.txt", false, 7, 2);
  ASSERT_TRUE(set_in_sync(api_, path, v2, false));
  facts = read_placeholder(api_, path);
  EXPECT_EQ(facts->identity, PlaceholderIdentity::from_item(v2));
  EXPECT_FALSE(facts->in_sync);
  ASSERT_TRUE(set_in_sync(api_, path, v2, true));
  EXPECT_TRUE(read_placeholder(api_, path)->in_sync);
  auto updates = cloud_.journal().entries("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].flags, 0x40u);
  EXPECT_EQ(updates[0].a, -1) << "no metadata";
  EXPECT_EQ(updates[1].flags, 0x2u);

  auto plain = root_ / "plain.txt";
  sync::testing::write_bytes(plain, "x");
  auto refused = set_in_sync(api_, plain, v2, true);
  ASSERT_FALSE(refused);
  // The full text joins the messages from the outermost step down to the system's error, so this
  // checks every level of the wrapping.
  EXPECT_EQ(refused.error().full_text(), "метка не обновлена: заглушка не обновлена: не заглушка: HRESULT 0x80070178");
  auto gone = set_in_sync(api_, root_ / "gone", v2, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().full_text().starts_with("метка не обновлена: заглушка не открыта: ")) << gone.error().full_text();

  // From a newer record: metadata and identity, the content dropped on request (files only).
  cloud_.journal().clear();
  auto v3 = item("local.txt", false, 20, 3);
  ASSERT_TRUE(update_from_item(api_, path, v3, true));
  facts = read_placeholder(api_, path);
  EXPECT_EQ(facts->identity, PlaceholderIdentity::from_item(v3));
  // The content is gone from the disk while the file now shows the new record's 20 bytes.
  EXPECT_EQ(facts->on_disk_size, 0);
  EXPECT_EQ(fs::file_size(path), 20u);
  auto dir = create_placeholder(api_, root_, item("d", true));
  ASSERT_TRUE(dir);
  // Asks for the content to be dropped just as for the file, but the 0x4 bit in the file's flags
  // is missing from the folder's.
  ASSERT_TRUE(update_from_item(api_, *dir, item("d", true, 0, 4), true));
  updates = cloud_.journal().entries("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].flags, 0x6u);
  EXPECT_EQ(updates[0].a, 20);
  EXPECT_EQ(updates[1].flags, 0x2u) << "a folder is never dehydrated";
}

// A path's own pin comes first, then that of each parent up to and including the root; the first
// one found decides, whether it pins or unpins.
TEST_F(Cf, PinStateIsTheNearestPinUpToTheRoot) {
  fs::create_directories(root_ / "pinned" / "unpinned");
  fs::create_directories(root_ / "plain");
  for (auto f : {"pinned/a", "pinned/b", "pinned/unpinned/c", "plain/d"}) sync::testing::write_bytes(root_ / f, "x");
  ASSERT_TRUE(files_.set_attributes(root_ / "pinned", attr::PINNED));
  ASSERT_TRUE(files_.set_attributes(root_ / "pinned" / "unpinned", attr::UNPINNED));
  ASSERT_TRUE(files_.set_attributes(root_ / "pinned" / "b", attr::UNPINNED));
  ASSERT_TRUE(files_.set_attributes(base_, attr::PINNED));  // above the root: never looked at
  struct Case {
    fs::path path;
    PinState want;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (auto& c : cases) EXPECT_EQ(pin_state(files_, root_, c.path), c.want) << c.path;
  };
  // A missing file takes its parent's pin. "Veltrane2" begins with the root's name but is another
  // folder, so comparing paths as plain text would wrongly place it inside.
  check({
      {root_ / "pinned" / "a", PinState::Pinned},
      {root_ / "pinned" / "missing", PinState::Pinned},
      {root_ / "pinned" / "b", PinState::Unpinned},
      {root_ / "pinned" / "unpinned" / "c", PinState::Unpinned},
      {root_ / "plain" / "d", PinState::Unspecified},
      {root_, PinState::Unspecified},
      {base_ / "outside", PinState::Unspecified},
      {base_ / "Veltrane2" / "x", PinState::Unspecified},
  });
  ASSERT_TRUE(files_.set_attributes(root_, attr::PINNED));
  // With the root pinned, "plain/d" inherits from it, while the nearer unpinned folder still wins
  // for "c". base_ carries a pin itself, yet lies outside the root and stays unspecified.
  check({
      {root_ / "plain" / "d", PinState::Pinned},
      {root_ / "pinned" / "unpinned" / "c", PinState::Unpinned},
      {root_, PinState::Pinned},
      {base_, PinState::Unspecified},
  });
}

// The limit is inclusive: ten bytes pass at 10 and fail at 9. A missing file passes even at 0, so
// true does not prove that the file exists.
TEST_F(Cf, SizeAtMost) {
  auto f = root_ / "ten";
  sync::testing::write_bytes(f, "0123456789");
  EXPECT_TRUE(size_at_most(files_, f, 10));
  EXPECT_FALSE(size_at_most(files_, f, 9));
  EXPECT_TRUE(size_at_most(files_, root_ / "missing", 0));
}

// Plain joining of text: the path brings its own leading separator, and an empty volume leaves the
// path alone. In the last check info.path is still "/a/b", yet the result is "C:", so the path
// passed in is used and not the record's.
TEST(CfPath, JoinsTheVolumeAndThePathWithNothingBetween) {
  CallbackInfo info;
  info.volume = "C:";
  EXPECT_EQ(system::text_of(join_callback_path(info, "\\Users\\u\\x")), "C:\\Users\\u\\x");
  info.volume.clear();
  info.path = "/a/b";
  EXPECT_EQ(item_path(info), fs::path("/a/b"));
  info.volume = "C:";
  EXPECT_EQ(system::text_of(join_callback_path(info, "")), "C:");
}

}  // namespace
}  // namespace veltrane::sync::cf

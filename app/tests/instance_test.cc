// The single instance over the stand-ins' channel: messages whole or cut, a silent sender, the
// order of later copies, other users, and the back-offs of a failing listener.

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <mutex>

#include "capture.h"
#include "sim/child.h"
#include "veltrane/app/instance.h"
#include "veltrane/platform/sim.h"

namespace veltrane::instance_test {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using namespace std::chrono_literals;
using platform::Error;
using store_core::log::Level;

// What the "instance" thread posted, in order.
struct Posted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  // The callback keeps a pointer to this object, so a Posted must outlive the listener it is
  // handed to. It answers true for every text, so these tests never exercise a refused post.
  instance::Post post() {
    return [this](std::string t) {
      std::lock_guard lock(mu);
      texts.push_back(std::move(t));
      cv.notify_all();
      return true;
    };
  }
  // True means at least n texts have come, not exactly n, so tests compare the whole list
  // afterwards. The 30 seconds only bound a failing run; a passing one returns as soon as the
  // count is reached.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return texts.size() >= n; });
  }
};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A raw sender that stays connected until told.
struct RawClient {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit RawClient(const fs::path& dir) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto path = (dir / "veltrane-instance.sock").string();
    // The extra byte copies the terminating NUL. The directory must be short enough for the whole
    // path and that NUL to fit in sun_path.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // One call must take the whole text, so this suits the short messages used here; a partial write
  // fails the expectation and is not continued.
  void write(const std::string& s) { EXPECT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Closing is how a sender ends its message. Resetting fd lets a test close early without the
  // destructor closing the same number again, which could by then belong to another descriptor.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~RawClient() { close(); }
};

class Instance : public ::testing::Test {
 protected:
  // The listener is closed before its directory is removed. first_ stays null in tests where this
  // process never becomes the first copy, hence the check.
  ~Instance() override {
    if (first_) first_->close();
    fs::remove_all(dir_);
  }
  // This process becomes the first copy in `dir`.
  void become_first(const instance::Settings& settings = {}) {
    // A failed ASSERT leaves only this helper, not the calling test; first_ then stays null.
    auto a = instance::acquire(channel_, "", posted_.post(), settings);
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->outcome, instance::Outcome::First);
    first_ = a->listener;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& e : capture_.sink->at(Level::Warn)) out.push_back(e.message);
    return out;
  }

  veltrane::testing::ScopedCapture capture_;
  // A socket's path is short: the build tree is too deep for one.
  fs::path dir_ = platform::child::open_dir(0700);
  // Built from dir_, so it must be declared after it: members are initialised in declaration
  // order.
  sim::InstanceChannel channel_{dir_};
  Posted posted_;
  std::shared_ptr<platform::InstanceListener> first_;
};

// Four arguments are sent but only three texts arrive, because one is no longer valid UTF-8 after
// the cut. The empty argument still counts as a message.
TEST_F(Instance, LaterCopiesHandOverTheirArgumentWholeOrCutAtTheLimit) {
  become_first();
  const std::string whole(65'536, 'a');
  // The last character takes two bytes in UTF-8, giving 65,537 in all. Cutting at 65,536 keeps
  // only its first byte, so the message is dropped with a warning.
  const std::string longer = std::string(65'535, 'b') + "é";  // the cut falls inside the character
  // Also 65,537 bytes, but the cut removes just the "d" and leaves 65,536 valid characters, so
  // this one is delivered shortened.
  const std::string cut = std::string(65'536, 'c') + "d";
  for (const auto& arg : {std::string(), whole, longer, cut}) {
    sim::InstanceChannel later(dir_);
    auto a = instance::acquire(later, arg, [](std::string) { return true; });
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->outcome, instance::Outcome::AlreadyRunning);
    EXPECT_FALSE(a->listener);
  }
  ASSERT_TRUE(posted_.wait_for(3));
  // The dropped message adds no text to wait for, so its warning is awaited separately.
  ASSERT_TRUE(veltrane::testing::eventually([&] { return !warnings().empty(); }));
  std::lock_guard lock(posted_.mu);
  ASSERT_EQ(posted_.texts.size(), 3u);
  EXPECT_EQ(posted_.texts[0], "");
  EXPECT_EQ(posted_.texts[1], whole);
  EXPECT_EQ(posted_.texts[2], std::string(65'536, 'c'));
  EXPECT_EQ(warnings(), std::vector<std::string>{"канал: сообщение не UTF-8"});
}

TEST_F(Instance, ASilentSenderIsDroppedAfterTheReadLimitAndTheNextIsServed) {
  instance::Settings settings;
  // Shortened so that the test need not sit through the default limit.
  settings.read_limit = 200ms;
  become_first(settings);
  // It stays connected and writes nothing until the test ends, so the warning must come from the
  // time limit and not from a closed connection.
  RawClient silent(dir_);
  ASSERT_TRUE(veltrane::testing::eventually([&] { return !warnings().empty(); }));
  EXPECT_EQ(warnings(), std::vector<std::string>{"канал: сообщение не пришло вовремя"});
  ASSERT_TRUE(channel_.send(bytes("next")));
  ASSERT_TRUE(posted_.wait_for(1));
  EXPECT_EQ(posted_.texts, std::vector<std::string>{"next"});
}

TEST_F(Instance, LaterCopiesAreServedInConnectionOrder) {
  become_first();
  // Declarators are initialised left to right, so a connects before b. That order, not the order
  // of writing or closing, decides who is served first.
  RawClient a(dir_), b(dir_);
  a.write("first");
  b.write("second");
  // The second finishes before the first; it still waits its turn.
  b.close();
  a.close();
  ASSERT_TRUE(posted_.wait_for(2));
  EXPECT_EQ(posted_.texts, (std::vector<std::string>{"first", "second"}));
}

// A channel that never lets this copy in: what an unanswering first copy looks like.
struct Unanswered final : platform::InstanceChannel {
  int sends = 0;
  // Busy tells acquire that another copy is listening, which sends it down the later copy's path
  // to send().
  platform::Result<std::unique_ptr<platform::InstanceListener>> listen() override {
    return std::unexpected(Error::busy("канал занят другим экземпляром"));
  }
  platform::Result<void> send(std::span<const std::uint8_t>) override {
    ++sends;
    return std::unexpected(Error(Error::Kind::System, 2, "канал не открыт: нет файла"));
  }
};

TEST_F(Instance, AFirstCopyThatNeverAcceptsEndsTheLaterOneAfterItsAttempts) {
  Unanswered channel;
  std::vector<std::chrono::milliseconds> slept;
  instance::Settings settings;
  settings.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  auto a = instance::acquire(channel, "veltrane://auth?state=1", posted_.post(), settings);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "первый экземпляр не ответил: канал не открыт: нет файла");
  // Thirty sends have 29 pauses between them: none follows the last failure. The pauses are
  // recorded rather than slept, which saves 2.9 seconds.
  EXPECT_EQ(channel.sends, 30);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(29, 100ms));
  auto debug = capture_.sink->at(Level::Debug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.front().message, "канал занят: канал занят другим экземпляром");
  EXPECT_EQ(debug.front().target, "Veltrane::instance");
}

// Here the send fails with Closed, where the previous test's channel failed with System. The
// result is one send, no pause, and the error text without the "не ответил" prefix.
TEST_F(Instance, AWriteThatFailsOnceConnectedIsTheOutcomeAtOnce) {
  struct Cut final : platform::InstanceChannel {
    int sends = 0;
    platform::Result<std::unique_ptr<platform::InstanceListener>> listen() override {
      return std::unexpected(Error::busy("канал занят другим экземпляром"));
    }
    platform::Result<void> send(std::span<const std::uint8_t>) override {
      ++sends;
      return std::unexpected(Error(Error::Kind::Closed, 232, "канал: запись: канал закрыт"));
    }
  } channel;
  instance::Settings settings;
  int slept = 0;
  settings.sleep = [&](std::chrono::milliseconds) { ++slept; };
  auto a = instance::acquire(channel, "veltrane://s#x", posted_.post(), settings);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "канал: запись: канал закрыт") << "the write's error, unchanged";
  EXPECT_EQ(channel.sends, 1);
  EXPECT_EQ(slept, 0);
}

// A listener whose accepts fail as the test lists, then close.
struct FailingListener final : platform::InstanceListener {
  std::vector<Error> errors;
  platform::Result<std::unique_ptr<platform::InstanceConnection>> accept() override {
    // Once the listed errors are used up, Closed makes serve() return; it runs on the test's own
    // thread, so the test would otherwise never finish.
    if (errors.empty()) return std::unexpected(Error::closed("канал закрыт"));
    auto e = errors.front();
    errors.erase(errors.begin());
    return std::unexpected(e);
  }
  void close() override {}
};

TEST_F(Instance, AFailedAcceptWaitsShortAFailedRecreationLongerAndLouder) {
  FailingListener listener;
  listener.errors = {Error(Error::Kind::System, 232, "канал: соединение не принято: 232"),
                     Error(Error::Kind::Recreate, 231, "канал не пересоздан: 231")};
  std::vector<std::chrono::milliseconds> slept;
  instance::Settings settings;
  settings.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  instance::serve(listener, posted_.post(), settings);
  // The System error costs 200 ms and a warning, the Recreate error 1,000 ms and an error entry.
  // The final Closed adds neither a pause nor a log line.
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{200ms, 1'000ms}));
  // The phrase appears twice because serve() puts its own prefix before the error's text, which
  // here starts with the same words.
  EXPECT_EQ(warnings(), std::vector<std::string>{"канал: соединение не принято: канал: соединение не принято: 232"});
  auto errors = capture_.sink->at(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "канал не пересоздан: канал не пересоздан: 231");
}

class InstanceUsers : public Instance {
 protected:
  // Skipping in SetUp keeps the test body from running, so no child process is started without
  // root.
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  }
};

TEST_F(InstanceUsers, AnotherUsersMessageNeverReachesTheLoop) {
  // Other users need search permission on the directory to reach the socket inside it, and write
  // permission on the socket itself to connect; the chmod below grants the latter.
  auto open = platform::child::open_dir(0755);
  sim::InstanceChannel channel(open);
  auto a = instance::acquire(channel, "", posted_.post());
  ASSERT_TRUE(a && a->outcome == instance::Outcome::First);
  first_ = a->listener;
  ::chmod((open / "veltrane-instance.sock").c_str(), 0666);
  platform::child::Child intruder({"send-as", std::to_string(platform::child::NOBODY), open.string()});
  const int status = intruder.wait();
  // Cut off while writing, the stranger gets EPIPE, not SIGPIPE: it exits 0 once connected.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger could not connect at all";
  // Sent after the stranger has exited. Connections are served in order, so finding "mine" alone
  // shows that the stranger's message was passed over, not merely late.
  ASSERT_TRUE(channel.send(bytes("mine")));
  ASSERT_TRUE(posted_.wait_for(1));
  EXPECT_EQ(posted_.texts, std::vector<std::string>{"mine"});
  fs::remove_all(open);
}

TEST_F(InstanceUsers, ASquatterOfAnotherUserGetsNothingAndTheCopyFails) {
  // Writable by everyone, so that the other user can create a socket under the channel's name.
  auto open = platform::child::open_dir(0777);
  platform::child::Child squatter(
      {"squat", std::to_string(platform::child::NOBODY), (open / "veltrane-instance.sock").string()});
  // The squatter must hold the name before acquire runs, or there would be nothing to collide
  // with.
  ASSERT_TRUE(squatter.ready());
  // The squatter holds no lock of ours: this copy takes the lock, finds the name taken and fails.
  sim::InstanceChannel channel(open);
  instance::Settings settings;
  settings.sleep = [](std::chrono::milliseconds) {};
  // A real listen() would fail on the taken name. Answering Busy instead makes acquire act as a
  // later copy, so that its send meets the squatter's socket.
  struct Later final : platform::InstanceChannelWrapper {
    using InstanceChannelWrapper::InstanceChannelWrapper;
    platform::Result<std::unique_ptr<platform::InstanceListener>> listen() override {
      return std::unexpected(Error::busy("канал занят другим экземпляром"));
    }
  } later(channel);
  auto a = instance::acquire(later, "veltrane://auth?state=s&grant=secret", posted_.post(), settings);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "первый экземпляр не ответил: канал держит другой пользователь");
  fs::remove_all(open);
}

}  // namespace veltrane::instance_test

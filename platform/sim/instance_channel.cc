/*
 * Passes a message from one process of a user to another over a Unix socket, with an flock
 * deciding which process listens. The constructor picks the folder, and both listen and send put
 * it through the same check before touching anything in it. The listener owns the lock, the socket
 * and a wake pipe, and accept hands out connections that are read until the sender closes. Both
 * ends compare the peer's uid with their own and drop the connection on a mismatch.
 */
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "posix.h"
#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* SOCKET_NAME = "veltrane-instance.sock";
constexpr const char* LOCK_NAME = "veltrane-instance.lock";

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  auto s = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path a 107-byte path passes, and
  // a 108-byte one fails here instead of being cut to another name.
  if (s.size() >= sizeof a.sun_path) return std::unexpected(errno_error(ENAMETOOLONG, "путь канала слишком длинный"));
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

class Connection final : public InstanceConnection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() override { ::close(fd_); }

  // There is no length prefix: the message ends when the peer closes its side. The deadline covers
  // the whole message, so sending a byte at a time doesn't extend it, and bytes gathered before a
  // timeout are dropped. At max bytes the loop returns what it has, without checking for more.
  Result<std::vector<std::uint8_t>> read_all(std::size_t max, std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    std::vector<std::uint8_t> out;
    std::uint8_t buf[16384];
    while (out.size() < max) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(Error::timeout("сообщение не пришло вовремя"));
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(errno_error(errno, "канал: ожидание"));
      if (rc == 0) continue;
      // Asks for no more than the room left: with max 20000 and 16384 bytes held, this read takes
      // at most 3616.
      ssize_t n = ::read(fd_, buf, std::min(sizeof buf, max - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error(errno, "канал: чтение"));
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int fd_;
};

class Listener final : public InstanceListener {
 public:
  Listener(int lock_fd, int listen_fd, int wake_r, int wake_w, fs::path socket)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_r_(wake_r), wake_w_(wake_w), socket_(std::move(socket)) {}
  ~Listener() override {
    ::close(listen_fd_);
    ::unlink(socket_.c_str());
    ::close(wake_r_);
    ::close(wake_w_);
    ::close(lock_fd_);  // releases the flock last: the next instance finds no socket of ours
  }

  Result<std::unique_ptr<InstanceConnection>> accept() override {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(errno_error(errno, "канал: ожидание"));
      // Checked before the socket, so closing wins over a waiting connection. The byte is never
      // read out, so the pipe stays readable and later calls report closed too.
      if (p[1].revents) return std::unexpected(Error::closed("канал закрыт"));
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return std::unexpected(errno_error(errno, "канал: соединение не принято"));
      }
      // Another user's process never reaches the program, whatever the socket's mode.
      auto uid = peer_uid(fd);
      if (!uid || *uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      return std::unique_ptr<InstanceConnection>(std::make_unique<Connection>(fd));
    }
  }

  // Only wakes accept through the pipe. The descriptors stay open until the destructor, so the
  // listener must outlive a running accept.
  void close() override {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_w_, &c, 1);
  }

 private:
  int lock_fd_, listen_fd_, wake_r_, wake_w_;
  fs::path socket_;
};

// The user's cache folder: no other user can make a folder in it, as anyone can in /tmp.
fs::path cache_home() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  const char* home = std::getenv("HOME");
  // Declared outside the block because home may point into it after buf, which holds pw_dir, is
  // gone.
  std::string from_passwd;
  if (!home || *home != '/') {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/')
      from_passwd = found->pw_dir;
    home = from_passwd.empty() ? nullptr : from_passwd.c_str();
  }
  return home ? fs::path(home) / ".cache" : fs::path();
}

}  // namespace

InstanceChannel::InstanceChannel(fs::path dir) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (run && *run && fs::is_directory(run, ec)) {
      dir_ = run;
    } else if (auto cache = cache_home(); !cache.empty()) {
      dir_ = cache / "veltrane";
      // Folders the channel names itself are created and checked for owner and mode in folder(). A
      // given one or XDG_RUNTIME_DIR must already exist.
      private_dir_ = true;
    } else {
      // No home at all: the shared temporary folder, where the checks below may refuse a planted folder.
      const char* tmp = std::getenv("TMPDIR");
      dir_ = fs::path(tmp && *tmp ? tmp : "/tmp") / ("veltrane-" + std::to_string(::getuid()));
      private_dir_ = true;
    }
  }
}

Result<fs::path> InstanceChannel::folder() {
  bool private_dir = private_dir_;
  if (private_dir) {
    std::error_code ec;
    fs::create_directories(dir_.parent_path(), ec);
  }
  // EEXIST is fine, because the checks below judge the folder whoever made it.
  if (private_dir && ::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_error(errno, "папка канала не создана"));
  struct stat st;
  // lstat doesn't follow a link, so a symlink in the folder's place is refused as not a folder.
  // For a folder of our own, mode 0700 passes, while 0750 leaves 050 after the mask and is
  // refused.
  if (::lstat(dir_.c_str(), &st) != 0) return std::unexpected(errno_error(errno, "папка канала"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::refused("папка канала не папка: " + dir_.string()));
  // A folder of our own naming could have been planted, or opened to others.
  if (private_dir && (st.st_uid != ::getuid() || (st.st_mode & 077) != 0))
    return std::unexpected(Error::refused("папка канала чужая: " + dir_.string()));
  return dir_;
}

Result<std::unique_ptr<InstanceListener>> InstanceChannel::listen() {
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  auto lock_path = *dir / LOCK_NAME;
  auto sock_path = *dir / SOCKET_NAME;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_error(errno, "замок канала не открыт"));
  // Doesn't wait: a second instance gets busy at once. The kernel drops the flock when the
  // descriptor closes, even on a crash, so the lock file itself can stay on disk.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e == EWOULDBLOCK) return std::unexpected(Error::busy("канал занят другим экземпляром"));
    return std::unexpected(errno_error(e, "замок канала"));
  }
  auto addr = address(sock_path);
  if (!addr) {
    ::close(lock_fd);
    return std::unexpected(addr.error());
  }
  // Whoever held the lock before is gone; its socket is stale.
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int wake[2] = {-1, -1};
  auto fail = [&](int e, const char* what) -> Result<std::unique_ptr<InstanceListener>> {
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]), ::close(wake[1]);
    ::close(lock_fd);
    return std::unexpected(errno_error(e, what));
  };
  if (fd < 0) return fail(errno, "канал не создан");
  // bind refuses a path that already exists, hence the unlink above. That must happen under the
  // lock, or it would cut off a live listener's socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) return fail(errno, "канал не создан");
  // Set before listen, since connects are refused until then: no client gets in under the mode the
  // umask left.
  if (::chmod(sock_path.c_str(), 0600) != 0) return fail(errno, "канал не закрыт от других");
  if (::listen(fd, 16) != 0) return fail(errno, "канал не слушает");
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(errno, "канал не создан");
  return std::unique_ptr<InstanceListener>(std::make_unique<Listener>(lock_fd, fd, wake[0], wake[1], sock_path));
}

// Success means the kernel took all the bytes, not that the listener read them. An empty message
// still connects and arrives as zero bytes.
Result<void> InstanceChannel::send(std::span<const std::uint8_t> message) {
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  auto addr = address(*dir / SOCKET_NAME);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno, "канал не открыт"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_error(e, "канал не открыт"));
  }
  // The argument may carry a sign-in answer: it goes only to a program of this user.
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::getuid()) {
    ::close(fd);
    return std::unexpected(Error::refused("канал держит другой пользователь"));
  }
  std::size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE that would by default
    // end the process. A short send just moves done forward.
    ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      auto error = errno_error(e, "канал: запись");
      return std::unexpected(Error(Error::Kind::Closed, error.code(), error.text()));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace veltrane::platform::sim

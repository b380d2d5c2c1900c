/*
 * Watches a folder tree through inotify and hands changes to the caller's handler. Watcher::watch
 * opens the descriptors, add_tree puts a watch on every folder it can, and only then does start
 * launch the thread whose loop polls, reads and translates events. wds_ maps watch descriptors to
 * paths and has no lock: it is filled before the thread starts and afterwards used by that thread
 * alone. The handler therefore runs on the watch's thread, and an error passed to it is the last
 * thing it hears from the loop.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix.h"
#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

namespace fs = std::filesystem;

namespace {

// The last two flags make the add fail on anything but a real folder, so a path swapped for a link
// after the check in add_tree is not followed.
constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyWatch final : public Watch {
 public:
  InotifyWatch(int fd, int stop_r, int stop_w, fs::path root, WatchHandler handler)
      : fd_(fd), stop_r_(stop_r), stop_w_(stop_w), root_(std::move(root)), handler_(std::move(handler)) {}

  // The byte in the pipe wakes poll, and the descriptors are closed only after the join, as the
  // loop uses them until then. Must not run inside the handler: the thread would join itself.
  ~InotifyWatch() override {
    char c = 1;
    [[maybe_unused]] auto n = ::write(stop_w_, &c, 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stop_r_);
    ::close(stop_w_);
  }

  // Adds watches for `dir` and every folder below it; `report` lists what is already inside
  // (a folder created or moved in may have filled before its watch existed).
  Result<void> add_tree(const fs::path& dir, std::vector<fs::path>* report) {
    // The folder beneath a mount: the changes programs make through it are made there.
    int wd = ::inotify_add_watch(fd_, beneath(dir).c_str(), MASK);
    if (wd < 0) return std::unexpected(errno_error(errno, "наблюдение не добавлено: " + dir.string()));
    wds_[wd] = dir;
    if (dir == root_) root_wd_ = wd;
    std::error_code ec;
    // Lists after the watch is in place, so an entry made meanwhile is not missed, though it may
    // be both listed and reported by an event.
    for (auto it = fs::directory_iterator(beneath(dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto path = dir / it->path().filename();
      if (report) report->push_back(path);
      // A subfolder that cannot be watched (gone meanwhile, or the watch limit) is skipped.
      if (it->is_directory(ec) && !it->is_symlink(ec)) (void)add_tree(path, report);
    }
    return {};
  }

  void start() { thread_ = std::thread([this] { loop(); }); }

 private:
  void emit(WatchEvent::Kind kind, std::vector<fs::path> paths) {
    handler_(WatchEvent{kind, std::move(paths), false});
  }

  void forget_below(const fs::path& dir) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (is_within(dir, it->second)) {
        ::inotify_rm_watch(fd_, it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void moved(const fs::path& from, const fs::path& to) {
    // A watch follows its folder through a rename, so only the paths change: with /r/a moved to
    // /r/b, /r/a/x becomes /r/b/x. The folder itself is handled apart, since its relative path is
    // a dot.
    for (auto& [wd, p] : wds_)
      if (is_within(from, p)) p = normal(p) == normal(from) ? to : to / p.lexically_relative(from);
  }

  void loop() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // Looked at before any read, so a stop wins over events still queued.
      if (p[1].revents) return;
      if (rc < 0) {
        handler_(std::unexpected(errno_error(errno, "наблюдение прервано")));
        return;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        handler_(std::unexpected(errno_error(n < 0 ? errno : EIO, "наблюдение прервано")));
        return;
      }
      struct Pending {
        std::uint32_t cookie;
        fs::path path;
        bool dir;
      };
      // Move-from halves wait here for the move-to with the same cookie.
      std::vector<Pending> from;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        // Events vary in length: len counts the name with its padding and is 0 when the event is
        // about the watched folder itself.
        at += sizeof(inotify_event) + ev->len;
        // Must come before the lookup: an overflow event belongs to no watch, so it would be
        // dropped there.
        if (ev->mask & IN_Q_OVERFLOW) {
          handler_(WatchEvent{WatchEvent::Kind::Other, {}, true});
          continue;
        }
        auto wit = wds_.find(ev->wd);
        if (ev->mask & IN_IGNORED) {
          if (ev->wd == root_wd_) return gone();
          if (wit != wds_.end()) wds_.erase(wit);
          continue;
        }
        if (wit == wds_.end()) continue;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          if (ev->wd == root_wd_) return gone();
          continue;  // the parent reports it
        }
        fs::path path = ev->len ? wit->second / ev->name : wit->second;
        bool dir = ev->mask & IN_ISDIR;
        if (ev->mask & IN_MOVED_FROM) {
          from.push_back({ev->cookie, path, dir});
          continue;
        }
        if (ev->mask & IN_MOVED_TO) {
          std::vector<fs::path> paths;
          for (auto it = from.begin(); it != from.end(); ++it)
            if (it->cookie == ev->cookie) {
              paths.push_back(it->path);
              if (dir) moved(it->path, path);
              from.erase(it);
              break;
            }
          bool paired = !paths.empty();
          paths.push_back(path);
          std::vector<fs::path> inside;
          // Not paired means the folder came without a known old place and needs watches; a paired
          // one keeps those it had.
          if (dir && !paired) add_tree(path, &inside);
          emit(WatchEvent::Kind::Rename, std::move(paths));
          for (auto& p2 : inside) emit(WatchEvent::Kind::Create, {p2});
          continue;
        }
        if (ev->mask & IN_CREATE) {
          std::vector<fs::path> inside;
          if (dir) add_tree(path, &inside);
          emit(WatchEvent::Kind::Create, {path});
          for (auto& p2 : inside) emit(WatchEvent::Kind::Create, {p2});
        } else if (ev->mask & IN_DELETE) {
          emit(WatchEvent::Kind::Remove, {path});
        } else if (ev->mask & IN_MODIFY) {
          emit(WatchEvent::Kind::Modify, {path});
        } else if (ev->mask & IN_ATTRIB) {
          // Pin changes live in xattrs and arrive here.
          emit(WatchEvent::Kind::Attributes, {path});
        }
      }
      // Moved out of the tree: gone as far as the watcher can tell.
      for (auto& f : from) {
        // The kernel would go on reporting changes in the folder's new place, and they would
        // appear under its old path.
        if (f.dir) forget_below(f.path);
        emit(WatchEvent::Kind::Rename, {f.path});
      }
    }
  }

  void gone() { handler_(std::unexpected(Error(Error::Kind::System, 2, "папка наблюдения исчезла: " + root_.string()))); }

  int fd_, stop_r_, stop_w_;
  fs::path root_;
  WatchHandler handler_;
  std::map<int, fs::path> wds_;
  int root_wd_ = -1;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watch>> Watcher::watch(const fs::path& root, WatchHandler handler) {
  // Keeps code and text but turns the kind into Unsupported, for failures to set up inotify or the
  // pipe; add_tree's errors below keep their kind.
  auto unmade = [](int e, std::string_view what) {
    auto error = errno_error(e, what);
    return std::unexpected(Error(Error::Kind::Unsupported, error.code(), error.text()));
  };
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return unmade(errno, "inotify не открыт");
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return unmade(e, "канал остановки не создан");
  }
  // From here the object owns the three descriptors and closes them on an early return as well.
  auto w = std::make_unique<InotifyWatch>(fd, stop[0], stop[1], normal(root), std::move(handler));
  if (auto r = w->add_tree(normal(root), nullptr); !r) return std::unexpected(r.error());
  w->start();
  return std::unique_ptr<Watch>(std::move(w));
}

}  // namespace veltrane::platform::sim

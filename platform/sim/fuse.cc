// Lays a FUSE mount over a connected root folder, so that programs using the folder meet the cloud
// provider on the way. The handlers work on the real folder through a descriptor opened before the
// mount; they have missing content fetched before an open or a cut, and tell the provider of
// deletes and of placeholder renames. connect registers with the wrapped CloudFiles, then mounts
// and starts the loop thread; when mounting fails, the connection stays and works without
// interception. disconnect and the destructor go through unmount, which detaches the mount, clears
// the provider pointer and waits briefly for the loop.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>

#include "posix.h"
#include "veltrane/platform/file_names.h"
#include "veltrane/platform/sim_fuse.h"
#include "veltrane/platform/thread.h"

extern char** environ;

namespace veltrane::platform::sim {

namespace fs = std::filesystem;

// State of one mounted root, which the handlers reach through FUSE's private_data. They hold
// cf_mutex shared for as long as they use cf, and unmount takes it exclusively to clear the
// pointer, so the pointer never goes in the middle of a provider call. The loop thread sets done
// under done_mutex, and done_cv lets unmount wait for it with a time limit, which a plain join
// can't.
struct Intercepting::Mount {
  fs::path root;  // normal
  int fd = -1;    // the folder beneath the mount
  struct fuse* fuse = nullptr;
  pid_t own = ::getpid();
  // Null once disconnected: a program still holding a file then meets no provider.
  std::shared_mutex cf_mutex;
  sim::CloudFiles* cf = nullptr;
  std::thread loop;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  // Runs once the loop has ended: the mount is gone by then, so the unmount only closes the
  // device and frees what the mount kept.
  ~Mount() {
    if (fuse) {
      ::fuse_unmount(fuse);
      ::fuse_destroy(fuse);
    }
    // Closed after the FUSE handle is destroyed, because the handlers resolve their paths against
    // it.
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using Mount = Intercepting::Mount;

// Extended attributes with this prefix are kept from programs: reads and removals find nothing,
// writes are refused and listings leave them out.
constexpr std::string_view kHiddenPrefix = "user.veltrane.";

// Valid only while a request is being handled, when libfuse has a context for the calling thread.
Mount& fuse_mount_of() { return *static_cast<Mount*>(::fuse_get_context()->private_data); }

// "a/b" for "/a/b", "." for the root.
std::string fuse_rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? std::string(path) : std::string(".");
}

// The path as programs know it, which the provider and the mark helpers take. The root is returned
// as it stands, since joining would give "/r/." instead of "/r".
fs::path fuse_user_path(const Mount& m, const std::string& rel) { return rel == "." ? m.root : m.root / rel; }

// For the path calls that have no *at form (xattrs, truncate).
std::string fuse_proc_path(const Mount& m, const std::string& rel) {
  // With descriptor 7, "a/b" becomes "/proc/self/fd/7/a/b", which leads to the folder beneath and
  // not back into the mount.
  auto p = "/proc/self/fd/" + std::to_string(m.fd);
  return rel == "." ? p : p + "/" + rel;
}

// FUSE gives the calling thread; the provider is told its process.
std::uint32_t fuse_caller_process() {
  const pid_t tid = ::fuse_get_context()->pid;
  const auto status = "/proc/" + std::to_string(tid) + "/status";
  if (std::FILE* f = std::fopen(status.c_str(), "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Tgid:", 5) == 0) {
        std::fclose(f);
        // strtoul skips the tab after "Tgid:". For thread 4321 of process 4300 the result is 4300.
        return static_cast<std::uint32_t>(std::strtoul(line + 5, nullptr, 10));
      }
    std::fclose(f);
  }
  // If the status can't be read, for instance because the thread has already ended, the thread id
  // has to serve.
  return static_cast<std::uint32_t>(tid);
}

int fuse_errno_of(std::uint32_t nt) { return errno_for_status(nt); }

// The errno of a stand-in failure: a provider's status, or the file call's own error.
int fuse_errno_of(const Error& e) {
  // Status errors go through the NT table; other kinds are matched by Win32 code, and an unlisted
  // code becomes EIO.
  if (e.kind() == Error::Kind::Status) return fuse_errno_of(e.code());
  switch (e.code()) {
    case win32_error::FILE_NOT_FOUND: return ENOENT;
    case win32_error::PATH_NOT_FOUND: return ENOTDIR;
    case win32_error::ACCESS_DENIED: return EACCES;
    default: return EIO;
  }
}

// Looks at the last component only: for "a/b.txt" that is "b.txt". Handlers that give an entry a
// new name ask this; those that delete do not, so an unusable name already in the folder can still
// be removed.
bool fuse_name_ok(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return names::usable(slash == std::string::npos ? rel : rel.substr(slash + 1));
}

bool fuse_hidden(const char* name) { return std::string_view(name).starts_with(kHiddenPrefix); }

// What programs meet of a placeholder: its mark, when it is one (a link never is).
std::optional<Mark> fuse_mark_of(const Mount& m, const std::string& rel, struct stat* out = nullptr) {
  struct stat st;
  if (::fstatat(m.fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  if (out) *out = st;
  return read_mark(fuse_user_path(m, rel));
}

// The content is fetched before anything opens or cuts a placeholder without it.
int fuse_fetch_if_needed(Mount& m, const std::string& rel) {
  // Returns 0 when there is nothing to fetch: no mark, not a regular file, or content already
  // complete.
  struct stat st;
  auto mark = fuse_mark_of(m, rel, &st);
  if (!mark || !S_ISREG(st.st_mode) || mark->complete) return 0;
  std::shared_lock lock(m.cf_mutex);
  // Once disconnected nobody can supply the content, so the open fails instead of showing an
  // incomplete file.
  if (!m.cf) return -EIO;
  auto r = m.cf->fetch_for(fuse_user_path(m, rel), fuse_caller_process());
  return r ? 0 : -fuse_errno_of(r.error());
}

// A new entry belongs to the caller, not to the daemon, and has the mode it asked for.
void fuse_own_new(Mount& m, const std::string& rel, mode_t mode, bool link) {
  const auto* ctx = ::fuse_get_context();
  // The create call's mode was cut by the daemon's own umask: 0666 under umask 022 gives 0644, and
  // this puts 0666 back. A symlink is skipped, as fchmodat would follow it to its target.
  if (!link) (void)::fchmodat(m.fd, rel.c_str(), mode & 07777, 0);
  // Only root may give files away; without root the entry stays with the daemon's user.
  if (::geteuid() == 0) (void)::fchownat(m.fd, rel.c_str(), ctx->uid, ctx->gid, AT_SYMLINK_NOFOLLOW);
}

int fuse_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  auto& m = fuse_mount_of();
  // An open file is asked through its descriptor, which still works after its name is gone. With
  // nullpath_ok set, path may then be null, hence the test of path below.
  if (fi ? ::fstat(static_cast<int>(fi->fh), st) != 0 : ::fstatat(m.fd, fuse_rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
    return -errno;
  if (path && S_ISREG(st->st_mode)) {
    // During a fetch the placeholder shows its own time, not the one the transfers leave.
    const auto shown = shown_mtime_ns(read_mark(fuse_user_path(m, fuse_rel(path))), *st);
    st->st_mtim.tv_sec = shown / 1'000'000'000;
    st->st_mtim.tv_nsec = shown % 1'000'000'000;
    // Division rounds towards zero, so times before 1970 leave a negative remainder. For shown =
    // -1 the parts are 0 s and -1 ns, which become -1 s and 999999999 ns.
    if (st->st_mtim.tv_nsec < 0) {
      st->st_mtim.tv_nsec += 1'000'000'000;
      st->st_mtim.tv_sec -= 1;
    }
  }
  return 0;
}

int fuse_readlink(const char* path, char* buf, size_t size) {
  auto& m = fuse_mount_of();
  if (size == 0) return -EINVAL;
  // One byte is held back because readlinkat adds no terminator and FUSE expects one. A longer
  // target is cut to fit.
  ssize_t n = ::readlinkat(m.fd, fuse_rel(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fuse_mknod(const char* path, mode_t mode, dev_t dev) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  if (!fuse_name_ok(rel)) return -EINVAL;
  int rc;
  if (S_ISREG(mode)) {
    // O_EXCL gives mknod's own rule, that an existing name fails. The descriptor served only to
    // create the file and is closed at once.
    int fd = ::openat(m.fd, rel.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode & 07777);
    rc = fd < 0 ? -1 : ::close(fd);
  } else if (S_ISFIFO(mode)) {
    rc = ::mkfifoat(m.fd, rel.c_str(), mode & 07777);
  } else {
    rc = ::mknodat(m.fd, rel.c_str(), mode, dev);
  }
  if (rc != 0) return -errno;
  fuse_own_new(m, rel, mode, false);
  return 0;
}

int fuse_mkdir(const char* path, mode_t mode) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  if (!fuse_name_ok(rel)) return -EINVAL;
  if (::mkdirat(m.fd, rel.c_str(), mode & 07777) != 0) return -errno;
  fuse_own_new(m, rel, mode, false);
  return 0;
}

// Asks the provider about a delete; a status other than success comes back as a negated errno and
// stops the caller. Once disconnected, placeholders can't be deleted through the mount, while
// ordinary entries still can.
int fuse_tell_delete(Mount& m, const std::string& rel) {
  std::shared_lock lock(m.cf_mutex);
  if (!m.cf) return fuse_mark_of(m, rel) ? -EIO : 0;
  return -fuse_errno_of(m.cf->notify_delete(fuse_user_path(m, rel), fuse_caller_process()));
}

int fuse_unlink(const char* path) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  // Asked before the unlink, so a refusal leaves the entry in place.
  if (int e = fuse_tell_delete(m, rel)) return e;
  return ::unlinkat(m.fd, rel.c_str(), 0) == 0 ? 0 : -errno;
}

// Opens a folder beneath the mount as a listing: 0, or the negated errno with nothing left open.
int fuse_open_listing(Mount& m, const std::string& rel, int extra_flags, DIR*& out) {
  int fd = ::openat(m.fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return -errno;
  // From here the listing owns fd, and closedir closes it too. Only when fdopendir fails must fd
  // be closed by hand, with errno saved first because close may change it.
  out = ::fdopendir(fd);
  if (!out) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return 0;
}

// ENOTEMPTY when the folder beneath lists anything; the error of opening it otherwise.
int fuse_check_empty(Mount& m, const std::string& rel) {
  DIR* d = nullptr;
  // O_NOFOLLOW refuses a link in place of a folder, so the emptiness of some other folder is not
  // what gets checked.
  if (int e = fuse_open_listing(m, rel, O_NOFOLLOW, d)) return e;
  int rc = 0;
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      rc = -ENOTEMPTY;
      break;
    }
  }
  ::closedir(d);
  return rc;
}

int fuse_rmdir(const char* path) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  // The provider is told only of a delete the system then makes.
  if (int e = fuse_check_empty(m, rel)) return e;
  if (int e = fuse_tell_delete(m, rel)) return e;
  return ::unlinkat(m.fd, rel.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int fuse_symlink(const char* target, const char* path) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  if (!fuse_name_ok(rel)) return -EINVAL;
  if (::symlinkat(target, m.fd, rel.c_str()) != 0) return -errno;
  // The mode is not used for a link, only its owner is set.
  fuse_own_new(m, rel, 0, true);
  return 0;
}

// Checks what it can first, then asks the provider, renames, and reports the finished rename. Only
// a marked source involves the provider; other entries are just renamed.
int fuse_rename(const char* from, const char* to, unsigned int flags) {
  auto& m = fuse_mount_of();
  // Exchange and whiteout are refused, since the steps below treat a rename as one entry moving to
  // one new name.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
  const auto rel_from = fuse_rel(from), rel_to = fuse_rel(to);
  if (!fuse_name_ok(rel_to)) return -EINVAL;
  struct stat target;
  if (::fstatat(m.fd, rel_to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    // A folder that still lists something can't be replaced, so this fails before the provider
    // hears of a rename that would not happen.
    if (S_ISDIR(target.st_mode))
      if (int e = fuse_check_empty(m, rel_to)) return e;
  }
  const auto pid = fuse_caller_process();
  // Held until the function returns, so the provider asked in notify_rename is still there for
  // rename_completed.
  std::shared_lock lock(m.cf_mutex);
  // Remembered now, because after the rename nothing is left under the old name to read the mark
  // from.
  const bool told = static_cast<bool>(fuse_mark_of(m, rel_from));
  if (told) {
    if (!m.cf) return -EIO;
    if (int e = fuse_errno_of(m.cf->notify_rename(fuse_user_path(m, rel_from), fuse_user_path(m, rel_to), pid)))
      return -e;
  }
  if (::renameat2(m.fd, rel_from.c_str(), m.fd, rel_to.c_str(), flags) != 0) return -errno;
  if (told) m.cf->rename_completed(fuse_user_path(m, rel_from), fuse_user_path(m, rel_to), pid);
  return 0;
}

int fuse_link(const char* from, const char* to) {
  auto& m = fuse_mount_of();
  const auto rel_from = fuse_rel(from), rel_to = fuse_rel(to);
  if (!fuse_name_ok(rel_to)) return -EINVAL;
  // A placeholder can't get a second name: the provider is told of entries by path.
  if (fuse_mark_of(m, rel_from)) return -EPERM;
  return ::linkat(m.fd, rel_from.c_str(), m.fd, rel_to.c_str(), 0) == 0 ? 0 : -errno;
}

int fuse_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  auto& m = fuse_mount_of();
  int rc = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::fchmodat(m.fd, fuse_rel(path).c_str(), mode, 0);
  return rc == 0 ? 0 : -errno;
}

int fuse_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  auto& m = fuse_mount_of();
  int rc = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
              : ::fchownat(m.fd, fuse_rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

int fuse_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  auto& m = fuse_mount_of();
  // An open file had its content fetched when it was opened, so it can be cut directly.
  if (fi) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : -errno;
  const auto rel = fuse_rel(path);
  // Cut without its content, a later fetch would write the server's bytes over the change.
  if (int e = fuse_fetch_if_needed(m, rel)) return e;
  return ::truncate(fuse_proc_path(m, rel).c_str(), size) == 0 ? 0 : -errno;
}

int fuse_open_beneath(Mount& m, const std::string& rel, int flags, struct fuse_file_info* fi) {
  if (int e = fuse_fetch_if_needed(m, rel)) return e;
  // The creation flags are dropped because the file is there already. O_NOFOLLOW fails on a link
  // put in its place meanwhile.
  int fd = ::openat(m.fd, rel.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  // The descriptor travels in fh to the later calls on this file, until fuse_release closes it.
  fi->fh = static_cast<std::uint64_t>(fd);
  // What the engine changes beneath shows at the next open.
  fi->keep_cache = 0;
  fi->direct_io = 0;
  return 0;
}

int fuse_open(const char* path, struct fuse_file_info* fi) {
  return fuse_open_beneath(fuse_mount_of(), fuse_rel(path), fi->flags, fi);
}

int fuse_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  if (!fuse_name_ok(rel)) return -EINVAL;
  // O_EXCL is added whatever the caller asked, so success means the file is new and may be handed
  // to the caller by fuse_own_new. An existing file must not change owner that way.
  int fd = ::openat(m.fd, rel.c_str(), fi->flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) {
    // Made by someone else since the kernel looked: an open of what is there now.
    if (errno == EEXIST && !(fi->flags & O_EXCL)) return fuse_open_beneath(m, rel, fi->flags, fi);
    return -errno;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->keep_cache = 0;
  fi->direct_io = 0;
  fuse_own_new(m, rel, mode, false);
  return 0;
}

int fuse_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
    // A short count is passed on as it is; 0 means the end of the file.
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

int fuse_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  for (;;) {
    ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
    // The count may be less than size and is reported as such; only an interrupted call is
    // repeated here.
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

int fuse_statfs(const char*, struct statvfs* st) {
  return ::fstatvfs(fuse_mount_of().fd, st) == 0 ? 0 : -errno;
}

// Runs at each close of a descriptor, while fuse_release runs once after the last one, so nothing
// may be closed here.
int fuse_flush(const char*, struct fuse_file_info*) { return 0; }

int fuse_release(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fuse_fsync(const char*, int datasync, struct fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int fuse_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  if (fuse_hidden(name)) return -EPERM;
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  // The root needs the descriptor form: "/proc/self/fd/N" is itself a link, and the l calls would
  // act on that link. For deeper paths it is only a step on the way and is followed.
  int rc = rel == "." ? ::fsetxattr(m.fd, name, value, size, flags)
                      : ::lsetxattr(fuse_proc_path(m, rel).c_str(), name, value, size, flags);
  return rc == 0 ? 0 : -errno;
}

int fuse_getxattr(const char* path, const char* name, char* value, size_t size) {
  // ENODATA is the answer for an attribute that does not exist, so a direct question gives away no
  // more than the listing does.
  if (fuse_hidden(name)) return -ENODATA;
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  ssize_t n = rel == "." ? ::fgetxattr(m.fd, name, value, size) : ::lgetxattr(fuse_proc_path(m, rel).c_str(), name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

// Reads the whole list beneath and filters it before sizing, so a caller that asks with size 0
// learns the length of what it will really get.
int fuse_listxattr(const char* path, char* list, size_t size) {
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  const auto proc = fuse_proc_path(m, rel);
  auto list_into = [&](char* out, size_t n) {
    return rel == "." ? ::flistxattr(m.fd, out, n) : ::llistxattr(proc.c_str(), out, n);
  };
  std::vector<char> all;
  for (;;) {
    ssize_t n = list_into(nullptr, 0);
    if (n < 0) return -errno;
    all.resize(static_cast<std::size_t>(n));
    n = list_into(all.data(), all.size());
    if (n >= 0) {
      all.resize(static_cast<std::size_t>(n));
      break;
    }
    // ERANGE means that the list grew between the two calls, so the size is asked for again.
    if (errno != ERANGE) return -errno;
  }
  std::string shown;
  // Names follow one another, each ended by a zero byte. From "user.a" and "user.veltrane.x" only
  // the first is kept, 7 bytes with its terminator; a buffer of 6 then gets ERANGE.
  for (std::size_t at = 0; at < all.size();) {
    const char* name = all.data() + at;
    const auto len = std::strlen(name);
    if (!fuse_hidden(name)) shown.append(name, len + 1);
    at += len + 1;
  }
  if (size == 0) return static_cast<int>(shown.size());
  if (shown.size() > size) return -ERANGE;
  std::memcpy(list, shown.data(), shown.size());
  return static_cast<int>(shown.size());
}

int fuse_removexattr(const char* path, const char* name) {
  if (fuse_hidden(name)) return -ENODATA;
  auto& m = fuse_mount_of();
  const auto rel = fuse_rel(path);
  int rc = rel == "." ? ::fremovexattr(m.fd, name) : ::lremovexattr(fuse_proc_path(m, rel).c_str(), name);
  return rc == 0 ? 0 : -errno;
}

int fuse_opendir(const char* path, struct fuse_file_info* fi) {
  DIR* d = nullptr;
  if (int e = fuse_open_listing(fuse_mount_of(), fuse_rel(path), 0, d)) return e;
  // For folders fh holds the DIR pointer, not a descriptor; the readdir, releasedir and fsyncdir
  // handlers cast it back.
  fi->fh = reinterpret_cast<std::uintptr_t>(d);
  return 0;
}

int fuse_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
                 enum fuse_readdir_flags) {
  auto* d = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
  // The whole listing in one go, read anew: an entry the engine made beneath shows at once.
  ::rewinddir(d);
  while (auto* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    // Offset 0 tells libfuse that the listing comes whole, so it does the paging itself. A nonzero
    // answer means its buffer took no more.
    if (filler(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int fuse_releasedir(const char*, struct fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
  return 0;
}

int fuse_fsyncdir(const char*, int datasync, struct fuse_file_info* fi) {
  int fd = ::dirfd(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
  return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

void* fuse_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Inode numbers come from the folder beneath, in stat and in listings, instead of being made up
  // by libfuse.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  // Calls on an open file may then arrive with a null path, so those handlers must go by fh.
  cfg->nullpath_ok = 1;
  // Unlinked while open is gone at once, as beneath, not renamed to a hidden file.
  cfg->hard_remove = 1;
  // Zero timeouts make the kernel ask again for names and attributes, since the folder beneath
  // also changes without passing through the mount.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
  // With write-back caching the kernel would hold writes back and keep size and time itself, apart
  // from the file beneath.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // What init returns becomes private_data for later requests, so the Mount has to be handed on.
  return ::fuse_get_context()->private_data;
}

int fuse_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  auto& m = fuse_mount_of();
  // Without an open file the times go to the entry itself, so a link does not pass them to its
  // target.
  int rc = fi ? ::futimens(static_cast<int>(fi->fh), tv) : ::utimensat(m.fd, fuse_rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

int fuse_fallocate(const char*, int mode, off_t off, off_t len, struct fuse_file_info* fi) {
  if (!fi) return -EINVAL;
  return ::fallocate(static_cast<int>(fi->fh), mode, off, len) == 0 ? 0 : -errno;
}

off_t fuse_lseek(const char*, off_t off, int whence, struct fuse_file_info* fi) {
  if (!fi) return -EINVAL;
  off_t r = ::lseek(static_cast<int>(fi->fh), off, whence);
  // A negative result carries the errno; offsets themselves are never negative.
  return r < 0 ? -errno : r;
}

const struct fuse_operations& fuse_ops() {
  // Built once on first use. Operations left out stay null, and libfuse then answers for them
  // itself.
  static const struct fuse_operations ops = [] {
    struct fuse_operations o {};
    o.getattr = fuse_getattr;
    o.readlink = fuse_readlink;
    o.mknod = fuse_mknod;
    o.mkdir = fuse_mkdir;
    o.unlink = fuse_unlink;
    o.rmdir = fuse_rmdir;
    o.symlink = fuse_symlink;
    o.rename = fuse_rename;
    o.link = fuse_link;
    o.chmod = fuse_chmod;
    o.chown = fuse_chown;
    o.truncate = fuse_truncate;
    o.open = fuse_open;
    o.read = fuse_read;
    o.write = fuse_write;
    o.statfs = fuse_statfs;
    o.flush = fuse_flush;
    o.release = fuse_release;
    o.fsync = fuse_fsync;
    o.setxattr = fuse_setxattr;
    o.getxattr = fuse_getxattr;
    o.listxattr = fuse_listxattr;
    o.removexattr = fuse_removexattr;
    o.opendir = fuse_opendir;
    o.readdir = fuse_readdir;
    o.releasedir = fuse_releasedir;
    o.fsyncdir = fuse_fsyncdir;
    o.init = fuse_init;
    o.create = fuse_create;
    o.utimens = fuse_utimens;
    o.fallocate = fuse_fallocate;
    o.lseek = fuse_lseek;
    return o;
  }();
  return ops;
}

// libfuse's own messages: the last one says why a mount failed.
std::mutex fuse_log_mutex;
std::string fuse_last_log;

void fuse_keep_log(enum fuse_log_level, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  // Locked only for the store, after formatting. Each message replaces the one before; longer ones
  // are cut to 511 characters.
  std::lock_guard lock(fuse_log_mutex);
  fuse_last_log = buf;
  while (!fuse_last_log.empty() && fuse_last_log.back() == '\n') fuse_last_log.pop_back();
}

std::string fuse_take_log() {
  std::lock_guard lock(fuse_log_mutex);
  // Emptied as it is read, so an old message is not reported for a later failure.
  return std::exchange(fuse_last_log, {});
}

// As root the system call; otherwise the setuid helper does it for the mount's owner.
bool fuse_unmount_lazily(const fs::path& path) {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are open, and the
  // rest goes with their last close.
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  // Only missing rights are worth a try with the helper; for other errors, such as a path that is
  // no mount, it would do no better.
  if (errno != EPERM) return false;
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int st = 0;
  // A signal may interrupt the wait; without the repeat, st would be read before the helper had
  // ended.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

// Turns a provider's NT status into what a program sees from its file call. A status without a
// case of its own, such as a new one, becomes EIO.
int errno_for_status(std::uint32_t nt) {
  switch (nt) {
    case status::SUCCESS: return 0;
    case status::CLOUD_FILE_INSUFFICIENT_RESOURCES: return ENOSPC;
    case status::CLOUD_FILE_NOT_IN_SYNC:
    case status::CLOUD_FILE_INVALID_REQUEST:
    case status::CLOUD_FILE_AUTHENTICATION_FAILED: return EACCES;
    default: return EIO;
  }
}

Result<void> fuse_available(const std::string& device) {
  // Opening the device tests both that it exists and that this user may use it; nothing is
  // mounted.
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::unsupported(device + " не открыт: " + std::strerror(errno)));
  ::close(fd);
  return {};
}

bool clear_dead_mount(const fs::path& path) {
  struct stat st;
  // ENOTCONN is what a FUSE mount answers once its serving process is gone. A folder that can be
  // read, or fails in another way, is left alone.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  return fuse_unmount_lazily(path);
}

Intercepting::Intercepting(sim::CloudFiles& cloud, InterceptSettings settings)
    : CloudFilesWrapper(cloud), cloud_(cloud), settings_(std::move(settings)) {}

Intercepting::~Intercepting() {
  // Taken out under the lock and unmounted without it, because unmount locks mutex_ itself and
  // would otherwise block on it.
  std::map<std::int64_t, std::shared_ptr<Mount>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(mounts_);
  }
  for (auto& [key, m] : left) unmount(m);
}

// Fails only when the wrapped connect fails. Trouble with the mount is reported through
// on_fallback and the key is still returned, so the caller must disconnect it in either case.
Result<std::int64_t> Intercepting::connect(const fs::path& root, std::span<const CallbackEntry> table,
                                           std::uint64_t context, std::uint32_t flags) {
  const auto r = normal(root);
  // Done first, because with a dead mount on top file calls in the folder would fail.
  clear_dead_mount(r);
  auto key = cloud_.connect(root, table, context, flags);
  if (!key) return key;

  auto fallback = [&](Error why) {
    clear_beneath(r);
    // The handler runs with mutex_ held, so it must not call connect, disconnect or mounted on
    // this object. It is told once, however many roots fall back.
    std::lock_guard lock(mutex_);
    if (fallback_told_) return;
    fallback_told_ = true;
    if (settings_.on_fallback) settings_.on_fallback(why);
  };
  if (auto ok = fuse_available(settings_.device); !ok) {
    fallback(ok.error());
    return key;
  }
  auto m = std::make_shared<Mount>();
  m->root = r;
  m->cf = &cloud_;
  // Opened before the mount covers the folder; afterwards the same path would lead into the mount
  // and so back to this process.
  m->fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m->fd < 0) {
    fallback(errno_error(errno, "папка не открыта"));
    return key;
  }
  // Before the mount: from its first request on, the stand-ins reach the folder beneath.
  set_beneath(r, m->fd);

  ::fuse_set_log_func(fuse_keep_log);
  // auto_unmount: fusermount3 stays beside the program and takes the mount away when it ends,
  // however it ends, so a killed program leaves no dead mount over the user's folder.
  std::string options = "fsname=veltrane,subtype=veltrane,default_permissions,auto_unmount";
  // By default only the mounting user may enter a FUSE mount, which for a root daemon would shut
  // out the programs of other users.
  if (::geteuid() == 0) options += ",allow_other";
  const char* argv[] = {"veltrane", "-o", options.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m->fuse = ::fuse_new(&args, &fuse_ops(), sizeof(struct fuse_operations), m.get());
  ::fuse_opt_free_args(&args);
  // On failure the fallback clears the beneath entry first; only then does m go out of scope and
  // close the descriptor that entry refers to.
  if (!m->fuse || ::fuse_mount(m->fuse, r.c_str()) != 0) {
    fallback(Error::unsupported("папка не подключена через FUSE: " + fuse_take_log()));
    return key;
  }
  // The thread holds its own reference to the Mount, so the Mount lives at least as long as the
  // loop, even when unmount gives up waiting and detaches.
  m->loop = std::thread([m, threads = settings_.max_threads] {
    name_current_thread("fuse");
    struct fuse_loop_config* cfg = ::fuse_loop_cfg_create();
    ::fuse_loop_cfg_set_max_threads(cfg, threads);
    ::fuse_loop_cfg_set_idle_threads(cfg, 4);
    (void)::fuse_loop_mt(m->fuse, cfg);
    ::fuse_loop_cfg_destroy(cfg);
    std::lock_guard lock(m->done_mutex);
    m->done = true;
    m->done_cv.notify_all();
  });
  std::lock_guard lock(mutex_);
  mounts_[*key] = m;
  return key;
}

void Intercepting::unmount(const std::shared_ptr<Mount>& m) {
  // No program reaches the provider through the root from here on; one holding a file open
  // keeps it until its last close.
  fuse_unmount_lazily(m->root);
  clear_beneath(m->root);
  {
    // Waits for provider calls already running under the shared lock. Handlers that come later
    // find null, and answer EIO where a placeholder needs the provider.
    std::unique_lock lock(m->cf_mutex);
    m->cf = nullptr;
  }
  bool ended;
  {
    // Without a holder the kernel ends the connection as the mount goes.
    std::unique_lock lock(m->done_mutex);
    // An open file can keep the connection alive for as long as its program likes, so the wait is
    // limited to two seconds.
    ended = m->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return m->done; });
  }
  if (ended) {
    // done is set just before the thread returns, so this join is short.
    m->loop.join();
  } else {
    m->loop.detach();
  }
  std::lock_guard lock(mutex_);
  ended_.push_back(m);
}

Result<void> Intercepting::disconnect(std::int64_t key) {
  std::shared_ptr<Mount> m;
  {
    std::lock_guard lock(mutex_);
    if (auto it = mounts_.find(key); it != mounts_.end()) {
      m = it->second;
      // Taken out of the map first, so a second disconnect with the same key finds no mount to
      // take down, and mounted answers false from here on.
      mounts_.erase(it);
    }
  }
  // The stand-in first: a request in flight then ends at once instead of holding the unmount.
  auto r = cloud_.disconnect(key);
  if (m) unmount(m);
  return r;
}

bool Intercepting::mounted(const fs::path& root) const {
  const auto r = normal(root);
  std::lock_guard lock(mutex_);
  // A linear search, as the map is keyed by connection. Both sides are in normal form, and a root
  // that fell back answers false although it is connected.
  for (const auto& [key, m] : mounts_)
    if (m->root == r) return true;
  return false;
}

}  // namespace veltrane::platform::sim

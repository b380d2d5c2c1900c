#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "veltrane/platform/file_lock.h"

namespace veltrane::platform {

namespace {

// Opens the lock file and takes the flock form asked without waiting; a form held by another
// process is Busy, any other failure stays a plain system error.
Result<int> posix_lock_open(const std::filesystem::path& path, int open_flags, int lock_op) {
  const int fd = ::open(path.c_str(), open_flags, 0600);
  if (fd < 0) return std::unexpected(Error::system(errno, "файл блокировки не открыт: " + path.string()));
  int rc;
  do rc = ::flock(fd, lock_op | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int err = errno;
  ::close(fd);
  auto e = Error::system(err, "файл блокировки занят: " + path.string());
  if (err == EWOULDBLOCK) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

}  // namespace

Result<FileLock> FileLock::try_lock(const std::filesystem::path& path, LockForm) {
  // Close-on-exec: a program this process starts must not keep the lock alive.
  // Only this user's processes take it; nobody else needs to read it.
  auto fd = posix_lock_open(path, O_RDWR | O_CREAT | O_CLOEXEC, LOCK_EX);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FileLock(*fd);
}

Result<FileLock> FileLock::try_share(const std::filesystem::path& path) {
  auto fd = posix_lock_open(path, O_RDONLY | O_CLOEXEC, LOCK_SH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FileLock(*fd);
}

void FileLock::release() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

}  // namespace veltrane::platform

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "veltrane/platform/file_lock.h"

namespace veltrane::platform {

Result<FileLock> FileLock::try_lock(const std::filesystem::path& path, LockForm) {
  // Close-on-exec: a program this process starts must not keep the lock alive.
  // Only this user's processes take it; nobody else needs to read it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::system(errno, "файл блокировки не открыт: " + path.string()));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLock(fd);
  const int err = errno;
  ::close(fd);
  auto e = Error::system(err, "файл блокировки занят: " + path.string());
  if (err == EWOULDBLOCK) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

Result<FileLock> FileLock::try_share(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::system(errno, "файл блокировки не открыт: " + path.string()));
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLock(fd);
  const int err = errno;
  ::close(fd);
  auto e = Error::system(err, "файл блокировки занят: " + path.string());
  if (err == EWOULDBLOCK) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

void FileLock::release() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

}  // namespace veltrane::platform

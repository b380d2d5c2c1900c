/*
 * Does the file work of the simulated platform with POSIX calls while answering in Windows terms:
 * attribute bits, reparse tags and file times. Paths for system calls go through beneath() first,
 * whereas the mark and attribute helpers and the provider get the path as it was given. With a
 * CloudFiles object present, remove and rename are handed over to it whole, and open may have it
 * fetch the content first, in the name of pid_. attributes and list both describe an entry through
 * from_stat.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix.h"
#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

namespace fs = std::filesystem;

namespace {

// What st was read with decides the answer: from lstat a link shows as a reparse point, from stat
// its target is described and the link branch is not taken.
FileAttributes from_stat(const fs::path& path, const struct stat& st) {
  FileAttributes a;
  if (S_ISLNK(st.st_mode)) {
    a.attributes = attr::REPARSE_POINT;
    a.reparse_tag = reparse::SYMLINK;
    struct stat target;
    // A link to a folder carries both REPARSE_POINT and DIRECTORY; a dangling link fails this stat
    // and keeps the first alone.
    if (::stat(beneath(path).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a.attributes |= attr::DIRECTORY;
  } else {
    a.attributes = read_attr_bits(path) & attr::SETTABLE;
    if (S_ISDIR(st.st_mode)) a.attributes |= attr::DIRECTORY;
  }
  // NORMAL means that no other bit is set, so it is filled in last.
  if (a.attributes == 0) a.attributes = attr::NORMAL;
  a.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // What a transfer into a placeholder left on the file is no change of the file's.
  auto mark = S_ISREG(st.st_mode) ? read_mark(path) : std::nullopt;
  a.last_write_time = filetime_from_unix_ns(shown_mtime_ns(mark, st));
  return a;
}

// Owns the descriptor and closes it on destruction. Offsets go with the calls, so no file position
// is shared between reads and writes.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  Result<std::size_t> read(std::int64_t offset, std::span<std::uint8_t> out) override {
    for (;;) {
      ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
      // May be fewer bytes than asked for; at the end of the file it is 0, which is no error.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno_error(errno, "файл не прочитан"));
    }
  }
  Result<void> write(std::int64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // A short write goes on where it stopped: if 4 of 10 bytes went to offset 100, the next call
      // writes 6 at offset 104.
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error(errno, "файл не записан"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  Result<std::uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error(errno, "размер не прочитан"));
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

}  // namespace

// A pid of 0 stands for this process.
Files::Files(CloudFiles* cf, std::uint32_t pid) : cf_(cf), pid_(pid ? pid : static_cast<std::uint32_t>(::getpid())) {}

Result<FileAttributes> Files::attributes(const fs::path& path, Follow follow) {
  struct stat st;
  int rc = follow == Follow::Links ? ::stat(beneath(path).c_str(), &st) : ::lstat(beneath(path).c_str(), &st);
  if (rc != 0) return std::unexpected(errno_error(errno, "атрибуты не прочитаны"));
  return from_stat(path, st);
}

Result<void> Files::set_attributes(const fs::path& path, std::uint32_t attributes) {
  struct stat st;
  if (::stat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_error(errno, "атрибуты не записаны"));
  // Kept beside the file, never as mode bits: a READONLY folder stays writable, as on Windows.
  return write_attr_bits(path, attributes & attr::SETTABLE);
}

Result<std::vector<DirEntry>> Files::list(const fs::path& folder) {
  DIR* d = ::opendir(beneath(folder).c_str());
  if (!d) return std::unexpected(errno_error(errno, "папка не прочитана"));
  std::vector<DirEntry> out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    auto p = folder / name;
    // An entry that vanished between readdir and lstat is left out, and the listing still
    // succeeds.
    if (::lstat(beneath(p).c_str(), &st) != 0) continue;
    out.push_back({name, from_stat(p, st)});
  }
  ::closedir(d);
  return out;
}

Result<void> Files::remove(const fs::path& path) {
  if (cf_) return cf_->remove_for(path, pid_);
  struct stat st;
  if (::lstat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_error(errno, "не удалено"));
  // The type comes from lstat, so a link to a folder is unlinked itself. rmdir takes only an empty
  // folder.
  if ((S_ISDIR(st.st_mode) ? ::rmdir(beneath(path).c_str()) : ::unlink(beneath(path).c_str())) != 0)
    return std::unexpected(errno_error(errno, "не удалено"));
  return {};
}

Result<void> Files::rename(const fs::path& from, const fs::path& to) {
  if (cf_) return cf_->rename_for(from, to, pid_);
  // An existing target fails the call instead of being replaced.
  if (::renameat2(AT_FDCWD, beneath(from).c_str(), AT_FDCWD, beneath(to).c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_error(errno, "не перенесено"));
  return {};
}

Result<std::unique_ptr<File>> Files::open(const fs::path& path, Access access) {
  const bool own_file = access == Access::CreateNew || access == Access::ReadRegular;
  // Only Read and ReadWrite fetch: CreateTruncate drops the old content anyway, and the two
  // own_file modes go past the provider.
  if (access != Access::CreateTruncate && !own_file && cf_)
    if (auto f = cf_->fetch_for(path, pid_); !f) return std::unexpected(f.error());
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::ReadWrite: flags |= O_RDWR; break;
    case Access::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    // O_EXCL fails if the name is taken, even by a dangling link, so the caller gets a file made
    // by this very call.
    case Access::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    // Without O_NONBLOCK opening a pipe waits for a writer.
    case Access::ReadRegular: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
  }
  // The mode counts only when the call creates the file; CreateNew leaves it to its owner alone.
  int fd = ::open(beneath(path).c_str(), flags, access == Access::CreateNew ? 0600 : 0644);
  if (fd < 0) return std::unexpected(errno_error(errno, "файл не открыт"));
  if (access == Access::ReadRegular) {
    struct stat st;
    // Checked on the open descriptor, not on the path, so the file examined is the one that will
    // be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(errno_error(EACCES, "не обычный файл"));
    }
    // Reads of a regular file never wait; the flag only kept the open from waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return std::make_unique<PosixFile>(fd);
}

Result<bool> Files::owned(const fs::path& path) {
  struct stat st;
  // lstat, so for a link the answer is about the link's own owner, not its target's.
  if (::lstat(beneath(path).c_str(), &st) != 0) return std::unexpected(errno_error(errno, "владелец не прочитан"));
  return st.st_uid == ::geteuid();
}

}  // namespace veltrane::platform::sim

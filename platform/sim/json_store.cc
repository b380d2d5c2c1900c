/*
 * Edits a JSON state file as one cycle of read, change and replace under a lock. The change works
 * on a parsed copy in memory, so when it fails or returns false the file stays as it was. A file
 * that doesn't parse is an error, not a fresh start.
 */
#include "json_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "posix.h"

namespace veltrane::platform::sim {

namespace {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p) {
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

Result<void> edit_json(const std::filesystem::path& file, const std::function<Result<bool>(nlohmann::json&)>& change) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The lock needs its own file: replace_file renames a new inode over the target, and an flock on
  // the old inode would no longer keep others out.
  auto lock_path = file;
  lock_path += ".lock";
  FileLock lock(lock_path);
  if (lock.fd() < 0) return std::unexpected(errno_error(errno, "состояние не заблокировано"));

  nlohmann::json doc;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) return std::unexpected(Error(Error::Kind::System, 13, "файл состояния повреждён: " + file.string()));
  }
  auto changed = change(doc);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  return replace_file(file, doc.dump(1));
}

}  // namespace veltrane::platform::sim

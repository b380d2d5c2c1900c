/*
 * Carries the POSIX side of a simulated Windows file layer: errno values become Win32 codes, while
 * placeholder marks and attribute bits live in extended attributes on the files. A mark is one
 * packed value, so its reader and writer must change together. While a TransferWrite is alive,
 * shown_mtime_ns may answer with the mark's held time instead of the file's own. Path comparison
 * and whole-file replacement complete the set.
 */
#include "posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "veltrane/platform/constants.h"

namespace veltrane::platform::sim {

std::uint32_t win32_from_errno(int e) {
  switch (e) {
    case ENOENT: return win32_error::FILE_NOT_FOUND;
    case ENOTDIR: return win32_error::PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return win32_error::ACCESS_DENIED;
    case EEXIST: return win32_error::ALREADY_EXISTS;
    case ENOTEMPTY: return 145;  // ERROR_DIR_NOT_EMPTY
    case EINVAL: return win32_error::INVALID_PARAMETER;
    case ENOSPC: return 112;     // ERROR_DISK_FULL
    case EXDEV: return 17;       // ERROR_NOT_SAME_DEVICE
    case EISDIR: return win32_error::ACCESS_DENIED;
    case EBUSY: return 32;       // ERROR_SHARING_VIOLATION
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTSUP: return 50;     // ERROR_NOT_SUPPORTED
    default: return 31;          // ERROR_GEN_FAILURE
  }
}

Error errno_error(int e, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(e);
  return {Error::Kind::System, win32_from_errno(e), std::move(text)};
}

// Wraps the Win32 code as HRESULT_FROM_WIN32 does: ENOTEMPTY maps to 145, which is 0x91, and gives
// 0x80070091.
Error errno_hresult(int e, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(e);
  return {Error::Kind::HResult, 0x80070000u | win32_from_errno(e), std::move(text)};
}

namespace {

// Lowest byte first, whatever the host's order: 258 is stored as 02 01 and six zero bytes.
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Magic, flags, size, mtime, hydrated and identity length make 33 bytes: the fields start at 0, 4,
// 5, 13, 21 and 29, and the identity at 33.
constexpr std::size_t MARK_HEAD = 4 + 1 + 8 + 8 + 8 + 4;

}  // namespace

std::optional<Mark> read_mark(const std::filesystem::path& path) {
  // Sized for the largest accepted mark. A longer value makes getxattr fail, and the signed
  // comparison below keeps its -1 negative, so the result is no mark.
  unsigned char buf[MARK_HEAD + 4096 + 8];
  ssize_t n = ::getxattr(beneath(path).c_str(), CF_XATTR, buf, sizeof buf);
  if (n < static_cast<ssize_t>(MARK_HEAD) || std::memcmp(buf, "VCF1", 4) != 0) return std::nullopt;
  Mark m;
  m.in_sync = buf[4] & 1;
  m.complete = buf[4] & 2;
  const bool held = buf[4] & 4;
  m.size = get64(buf + 5);
  m.mtime_ns = static_cast<std::int64_t>(get64(buf + 13));
  m.hydrated = get64(buf + 21);
  std::uint32_t len = buf[29] | (buf[30] << 8) | (buf[31] << 16) | (static_cast<std::uint32_t>(buf[32]) << 24);
  // The total must match exactly: a 10-byte identity makes 43 bytes, or 51 with a held time.
  // Checking first keeps the copy inside the bytes getxattr filled.
  if (len > 4096 || MARK_HEAD + len + (held ? 8 : 0) != static_cast<std::size_t>(n)) return std::nullopt;
  m.identity.assign(buf + MARK_HEAD, buf + MARK_HEAD + len);
  if (held) m.held_mtime_ns = static_cast<std::int64_t>(get64(buf + MARK_HEAD + len));
  return m;
}

Result<void> write_mark(const std::filesystem::path& path, const Mark& m) {
  std::string out = "VCF1";
  // The third bit tells the reader that eight more bytes follow the identity. In sync, not
  // complete and with a held time gives 5.
  out.push_back(static_cast<char>((m.in_sync ? 1 : 0) | (m.complete ? 2 : 0) | (m.held_mtime_ns ? 4 : 0)));
  put64(out, m.size);
  put64(out, static_cast<std::uint64_t>(m.mtime_ns));
  put64(out, m.hydrated);
  auto len = static_cast<std::uint32_t>(m.identity.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(len >> (8 * i)));
  out.append(m.identity.begin(), m.identity.end());
  if (m.held_mtime_ns) put64(out, static_cast<std::uint64_t>(*m.held_mtime_ns));
  if (::setxattr(beneath(path).c_str(), CF_XATTR, out.data(), out.size(), 0) != 0)
    return std::unexpected(errno_hresult(errno, "метка заглушки не записана"));
  return {};
}

void clear_mark(const std::filesystem::path& path) { ::removexattr(beneath(path).c_str(), CF_XATTR); }

std::uint32_t read_attr_bits(const std::filesystem::path& path) {
  unsigned char b[4];
  // A missing or wrongly sized attribute reads as 0, which matches write_attr_bits removing the
  // attribute for 0.
  if (::getxattr(beneath(path).c_str(), ATTRS_XATTR, b, 4) != 4) return 0;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

Result<void> write_attr_bits(const std::filesystem::path& path, std::uint32_t bits) {
  unsigned char b[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                        static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  const auto at = beneath(path);
  if (bits == 0) {
    if (::removexattr(at.c_str(), ATTRS_XATTR) != 0 && errno != ENODATA)
      return std::unexpected(errno_error(errno, "атрибуты не записаны"));
    return {};
  }
  if (::setxattr(at.c_str(), ATTRS_XATTR, b, 4, 0) != 0)
    return std::unexpected(errno_error(errno, "атрибуты не записаны"));
  return {};
}

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

namespace {

std::mutex writes_mutex;
// Keyed by device and inode, so a rename during a transfer doesn't lose the entry. A multiset,
// because two writes may cover one file at once and ending one must leave the other counted.
std::multiset<std::pair<dev_t, ino_t>> writes_now;

bool transfer_writing(const struct stat& st) {
  std::lock_guard lock(writes_mutex);
  return writes_now.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace

TransferWrite::TransferWrite(const struct stat& st) : dev_(st.st_dev), ino_(st.st_ino) {
  std::lock_guard lock(writes_mutex);
  writes_now.insert({dev_, ino_});
}

TransferWrite::~TransferWrite() {
  std::lock_guard lock(writes_mutex);
  // Erases through the iterator, as erasing by value would drop every equal entry.
  if (auto it = writes_now.find({dev_, ino_}); it != writes_now.end()) writes_now.erase(it);
}

// The held time shows only for an incomplete regular file that this process is writing now;
// otherwise the file's real time is returned.
std::int64_t shown_mtime_ns(const std::optional<Mark>& mark, const struct stat& st) {
  if (mark && mark->held_mtime_ns && !mark->complete && S_ISREG(st.st_mode) && transfer_writing(st))
    return *mark->held_mtime_ns;
  return mtime_ns_of(st);
}

Result<void> set_mtime_ns(const std::filesystem::path& path, std::int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = ns / 1'000'000'000;
  ts[1].tv_nsec = ns % 1'000'000'000;
  // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. For ns = -1 the pair 0
  // and -1 becomes -1 second and 999999999 nanoseconds.
  if (ts[1].tv_nsec < 0) {
    ts[1].tv_nsec += 1'000'000'000;
    ts[1].tv_sec -= 1;
  }
  if (::utimensat(AT_FDCWD, beneath(path).c_str(), ts, 0) != 0) return std::unexpected(errno_hresult(errno, "время не записано"));
  return {};
}

std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  auto n = (ec ? p : a).lexically_normal();
  // "a/b/" and "a/b" name one folder.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// Compares whole components, so /a/b holds itself and /a/b/c but not /a/bc. Only the text of the
// paths counts: links are not resolved.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = normal(root), p = normal(path);
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  auto tmp = target;
  // Process id and counter keep concurrent writers on separate temporary files. Staying beside the
  // target keeps the rename within one folder.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno, "файл состояния не создан"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_error(e, "файл состояния не записан"));
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents are flushed before the rename, so the target's name isn't moved to data still
  // waiting to be written.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error(e, "файл состояния не записан"));
  }
  // rename swaps the name in one step: whoever opens the target gets the whole old file or the
  // whole new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error(e, "файл состояния не заменён"));
  }
  return {};
}

}  // namespace veltrane::platform::sim

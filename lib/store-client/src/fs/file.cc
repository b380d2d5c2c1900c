/*
 * Wraps a POSIX descriptor in an owning handle and builds whole-file work on it: reading, atomic
 * replacement, permission tightening and moving. Failures come back as IoError values made from
 * errno. Atomic writes and copying moves take the same path: a new file beside the target, bytes
 * written, fsync, close, then rename over the target, with the temporary name unlinked on failure.
 * The one piece of shared state is the move seam, kept under a mutex and copied once at the start
 * of a move.
 */
#include "store_client/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"
#include "store_core/log.h"

#include "log_target.h"

namespace store_client {

namespace {

// Must run right after the failing call, since another library call may overwrite errno.
IoError errno_error(const std::filesystem::path& path) { return IoError::from_errno(errno, path.string()); }
IoError errno_error() { return IoError::from_errno(errno); }

// The first 8 bytes at `at` as a u64 LE.
std::uint64_t first_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift, because shifting a promoted int by 32 or more is
  // undefined. Bytes 01 02 00 00 00 00 00 00 give 0x0201 whatever the host byte order.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

}  // namespace

// ---- File ----

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the descriptor and then mark it as gone.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source gives up ownership, or its destructor would close a number that may by then
    // belong to another open file.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // The result of close is dropped, so a caller that must know its data reached the disk calls
  // sync() first.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// `mode` counts only when the flags create the file, and the umask still clears bits from it.
std::expected<File, IoError> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0) {
  int fd;
  // O_CLOEXEC keeps the descriptor from passing into programs this process executes.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(path));
  return File(fd);
}

}  // namespace

// An existing file keeps its contents and its mode, as there is no O_TRUNC.
std::expected<File, IoError> File::open_rw(const std::filesystem::path& path, unsigned mode) {
  return open_file(path, O_RDWR | O_CREAT, mode);
}

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) { return open_file(path, O_RDONLY); }

std::expected<File, IoError> File::open_write(const std::filesystem::path& path) { return open_file(path, O_WRONLY); }

// O_EXCL fails with EEXIST when the name is taken, even by a dangling link, so a new file is never
// written through something already there.
std::expected<File, IoError> File::create_new(const std::filesystem::path& path, unsigned mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

namespace {

// Writes every byte through `write_some(bytes, len, done)`, which returns what one call wrote.
template <class WriteSome>
std::expected<void, IoError> write_fully(ByteSpan data, WriteSome write_some) {
  // Counts bytes accepted so far. With 10 bytes and a first call that takes 4, the second call
  // gets data + 4, length 6 and done 4. Empty data succeeds without a call.
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write_some(data.data() + done, data.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    // Zero for a non-empty request would make the loop spin forever, so it becomes EIO.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO, "запись не приняла ни байта"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> File::write_all(ByteSpan data) {
  // write() advances the file position itself, so the running count is not needed here.
  return write_fully(data, [this](const std::uint8_t* p, std::size_t n, std::size_t) { return ::write(fd_, p, n); });
}

std::expected<void, IoError> File::write_all_at(ByteSpan data, std::uint64_t offset) {
  return write_fully(data, [this, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    // pwrite() leaves the file position alone, so the offset must advance by hand: offset 100 with
    // 4 bytes done continues at 104.
    return ::pwrite(fd_, p, n, static_cast<off_t>(offset + done));
  });
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    // May be fewer bytes than asked for; zero for a non-empty buffer means end of file, so callers
    // loop until then.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_error());
  }
}

std::expected<void, IoError> File::sync() {
  int rc;
  do rc = ::fsync(fd_);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno_error());
  return {};
}

std::expected<void, IoError> File::truncate(std::uint64_t length) {
  int rc;
  // Cuts the file or extends it with zeros, and does not move the file position.
  do rc = ::ftruncate(fd_, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno_error());
  return {};
}

std::expected<std::uint64_t, IoError> File::seek_end() {
  // Moves the position as well as reporting it, so a following write_all() appends. size() leaves
  // the position alone.
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return std::unexpected(errno_error());
  return static_cast<std::uint64_t>(at);
}

std::expected<std::uint64_t, IoError> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- file helpers ----

namespace fs {

bool is_not_found(const IoError& e) { return e.kind == IoError::Kind::NotFound; }

std::expected<Bytes, IoError> read_file(const std::filesystem::path& path) {
  STORE_TRY(File f, File::open_read(path));
  Bytes out;
  // The size is only a hint for the reservation: its failure is ignored, and files under /proc
  // report 0 yet have contents, so the loop below reads to the end regardless.
  if (auto size = f.size()) out.reserve(static_cast<std::size_t>(*size));
  std::uint8_t buf[65536];
  for (;;) {
    auto n = f.read_some(buf);
    // read_some() knows no path, so the error is rebuilt from its code with the path added.
    if (!n) return std::unexpected(IoError::from_errno(n.error().code, path.string()));
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// Readers see either the old contents or the new, never a mix. The folder entry itself is not
// flushed here; sync_folder() does that.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, ByteSpan data, bool owner_only) {
  if (!path.has_filename()) return std::unexpected(IoError{"путь файла без имени", 0});
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), folder.string()));
  }
  std::uint64_t tag;
  store_core::crypto::fill_random({reinterpret_cast<std::uint8_t*>(&tag), sizeof tag});
  // Lies in the target's folder because rename cannot cross file systems. Tag 0x2a for a.txt gives
  // .store-part-000000000000002a-a.txt; the random tag keeps parallel writers apart.
  const std::filesystem::path tmp =
      folder / fmt::format(".store-part-{:016x}-{}", tag, path.filename().string());

  // The mode is given at creation, so an owner-only file is at no moment readable by others.
  auto created = File::create_new(tmp, owner_only ? 0600 : 0644);
  if (!created) return std::unexpected(std::move(created).error());
  auto fail = [&](IoError e) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  {
    File f = std::move(*created);
    if (auto w = f.write_all(data); !w) return fail(std::move(w).error());
    // Flushed before the rename, or a crash could leave the final name pointing at missing data.
    if (auto s = f.sync(); !s) return fail(std::move(s).error());
  }
  // The error is built before `fail` runs, so its unlink cannot change the errno reported.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error(path));
  return {};
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  // The parent of a bare file name is empty and stands for the current folder.
  const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  File dir(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return std::unexpected(errno_error(at));
  return dir.sync();
}

namespace {

// The first thing at or under `path` that group or others may read: something readable by them,
// or inside a folder they may pass, something they may read. Links are not followed.
std::optional<std::filesystem::path> readable_by_others(const std::filesystem::path& path, const struct stat& st,
                                                        int depth) {
  // Mode 0640 & 044 is 040, so it counts as readable; 0600 gives 0.
  if (st.st_mode & 044) return path;
  // A 0700 folder stops the search, since others cannot pass it. A 0711 folder cannot be listed by
  // them, but a known name inside can be reached, so its entries are checked.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 011) == 0) return std::nullopt;
  // Too deep to look at: taken as open.
  if (depth == 0) return path;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; it != end; it.increment(ec)) {
    if (ec) return path;
    struct stat inner;
    if (::lstat(it->path().c_str(), &inner) != 0) return it->path();
    if (S_ISLNK(inner.st_mode)) continue;
    if (auto found = readable_by_others(it->path(), inner, depth - 1)) return found;
  }
  // A failed open or step turns the iterator into the end one, so its error shows only here; what
  // could not be examined counts as open.
  if (ec) return path;
  return std::nullopt;
}

}  // namespace

std::expected<void, IoError> tighten_mode(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(path));
  // Already closed to group and others, so the mode is left alone even if the owner bits differ
  // from `mode`.
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  // Only a read-only file system is tolerated, and then only under the condition below.
  if (errno != EROFS) return std::unexpected(errno_error(path));
  // Keys and plain text may lie there: reading goes on only while nobody else can read them.
  if (auto open = readable_by_others(path, st, 8)) {
    const std::string what = *open == path ? path.string() : fmt::format("{} ({})", path.string(), open->string());
    return std::unexpected(IoError::from_errno(EROFS, fmt::format("права не сузить, читать могут другие: {}", what)));
  }
  // Nothing can be written there either: what must write fails by itself.
  store_core::log::warn(detail::kTarget, fmt::format("права не сужены: {}", errno_error(path).display()));
  return {};
}

std::expected<void, IoError> create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), path.string()));
  // create_directories() gives the default mode, and the folder may have existed before, so it is
  // tightened in both cases.
  return tighten_mode(path, 0700);
}

unsigned new_file_mode() {
  // umask(2) can only be read by setting it, which would race with other threads' files.
  unsigned mask = 022;
  // A missing file, field or number leaves the default 022.
  if (auto status = read_file("/proc/self/status")) {
    const std::string_view text(reinterpret_cast<const char*>(status->data()), status->size());
    const auto at = text.find("Umask:");
    if (at != std::string_view::npos) {
      unsigned m = 0;
      std::size_t i = at + 6;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::size_t digits = 0;
      // Octal digits: "0022" gives 18, which is 022, and the function returns 0666 & ~022 = 0644.
      for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) m = m * 8 + (text[i] - '0');
      if (digits > 0) mask = m & 0777;
    }
  }
  return 0666 & ~mask;
}

// The name depends only on the source's file name and the target, so a repeated attempt finds and
// replaces its own leftover.
std::filesystem::path copy_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string source = from.filename().string();
  const auto h = store_core::blake3::hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
  return to.parent_path() / fmt::format(".store-part-{:016x}-{}", first_u64(h.data()), to.filename().string());
}

namespace {

std::mutex seam_mu;
MoveSeam move_seam;

// Returns a copy, so a seam set during a move does not change that move.
MoveSeam current_seam() {
  std::lock_guard l(seam_mu);
  return move_seam;
}

// `from`'s bytes into a new file beside `to`, flushed and renamed over it.
std::expected<void, IoError> copy_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                       const MoveSeam& seam) {
  // Opened first, so an unreadable source fails before anything beside the target is touched.
  STORE_TRY(File in, File::open_read(from));
  const std::filesystem::path folder = to.parent_path();
  const std::filesystem::path tmp = copy_path(from, to);
  // What a killed attempt left under this name is replaced, not kept beside the new copy; a
  // link planted there goes, and never leads the copy elsewhere.
  (void)::unlink(tmp.c_str());
  // 0666: the umask makes it what any new file of the user's is.
  auto created = File::create_new(tmp, 0666);
  if (!created) return std::unexpected(IoError::from_errno(created.error().code, to.string()));
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err, to.string()));
  };
  {
    File out = std::move(*created);
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t copied = 0;
    for (;;) {
      auto n = in.read_some(buf);
      if (!n) {
        ::unlink(tmp.c_str());
        return std::unexpected(IoError::from_errno(n.error().code, from.string()));
      }
      if (*n == 0) break;
      if (auto w = out.write_all(ByteSpan(buf.data(), *n)); !w) return fail(w.error().code);
      copied += *n;
      if (seam.after_block) {
        // The seam can stop the copy after a block; an error without a code is reported as EIO, so
        // it cannot look like success.
        if (auto h = seam.after_block(copied); !h) return fail(h.error().code ? h.error().code : EIO);
      }
    }
    if (auto s = out.sync(); !s) return fail(s.error().code);
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(errno);
  // A failure only weakens what a crash keeps.
  (void)sync_folder(folder);
  return {};
}

}  // namespace

void set_move_seam(MoveSeam seam) {
  std::lock_guard l(seam_mu);
  move_seam = std::move(seam);
}

// Tries a rename and falls back to copying only across file systems, or when the seam asks for it.
std::expected<void, ClientError> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const MoveSeam seam = current_seam();
  const unsigned mode = new_file_mode();
  if (!seam.always_copy) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      // The source was this program's own; the target is the user's.
      (void)::chmod(to.c_str(), mode);
      return {};
    }
    if (errno != EXDEV) {
      const int err = errno;
      // ENOENT may concern either side, so the source is looked up to name the right path. errno
      // was saved first because access() may overwrite it.
      const bool source_gone = err == ENOENT && ::access(from.c_str(), F_OK) != 0;
      return std::unexpected(ClientError::io(IoError::from_errno(err, (source_gone ? from : to).string())));
    }
  }
  if (auto copied = copy_over(from, to, seam); !copied) return std::unexpected(ClientError::io(std::move(copied).error()));
  // The source goes only after the copy is flushed and in place; if this fails, both files exist
  // and an error is returned.
  if (::unlink(from.c_str()) != 0) return std::unexpected(ClientError::io(errno_error(from)));
  return {};
}

}  // namespace fs

}  // namespace store_client

/*
 * Wraps POSIX files and builds durable storage on top of them. File owns a descriptor and reports
 * failures as IoError. The fs helpers read whole files, replace files through a temporary one and
 * a rename, and move files, copying when a rename cannot cross filesystems. The journal appends
 * checksummed records and drops a tail that does not check out, and PartFile grows a file while a
 * second file records its length. A common order runs through the writers: data is flushed first,
 * and only then does the name, list or length that vouches for it change.
 */
#include "store_client/data/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"
#include "store_core/log.h"

#include "log_target.h"

namespace store_client {

namespace {

// Reads errno, so it must be called right after the failing call, before another one can overwrite
// it.
IoError errno_error(const std::filesystem::path& path) { return IoError::from_errno(errno, path.string()); }
IoError errno_error() { return IoError::from_errno(errno); }

// Stores the n lowest bytes of v, lowest first: 0x1234 with n = 4 becomes 34 12 00 00. Higher
// bytes are dropped, so v has to fit in n bytes.
void put_le(std::uint8_t* at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

// The first 8 bytes of the BLAKE3 hash, enough to notice a record that was torn or damaged on
// disk.
std::uint64_t check_value(ByteSpan payload) { return get_le(store_core::blake3::hash(payload).data(), 8); }

}  // namespace

// ---- File ----

File& File::operator=(File&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source gives up the descriptor, otherwise both destructors would close the same number.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The mode applies only when the file is created. Existing content is kept, since there is no
// O_TRUNC; journal::open and PartFile::write rely on that.
std::expected<File, IoError> File::open_rw(const std::filesystem::path& path, unsigned mode) {
  int fd;
  // A signal may interrupt the call before it does its work, so EINTR means trying again; the
  // other loops of this form do the same.
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(path));
  return File(fd);
}

namespace {

// Writes every byte through `write_some(bytes, len, done)`, which returns what one call wrote.
template <class WriteSome>
std::expected<void, IoError> write_fully(ByteSpan data, WriteSome write_some) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write_some(data.data() + done, data.size() - done, done);
    if (n < 0) {
      // Nothing was written and `done` has not moved, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    // Without this, a call that keeps accepting zero bytes would loop forever.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO, "запись не приняла ни байта"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> File::write_all(ByteSpan data) {
  // Writes at the descriptor's current position, which is why the journal seeks to the end after
  // truncating.
  return write_fully(data, [this](const std::uint8_t* p, std::size_t n, std::size_t) { return ::write(fd_, p, n); });
}

std::expected<void, IoError> File::write_all_at(ByteSpan data, std::uint64_t offset) {
  // After a short write the rest goes to offset + done: if 30 of 100 bytes at offset 8 were taken,
  // the next call writes 70 at 38. The descriptor's own position does not move.
  return write_fully(data, [this, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd_, p, n, static_cast<off_t>(offset + done));
  });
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
  do rc = ::ftruncate(fd_, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno_error());
  return {};
}

// Returns the length and also moves the position there, so the next write_all appends.
std::expected<std::uint64_t, IoError> File::seek_end() {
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
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(path));
  // From here on the descriptor is closed on every return.
  File f(fd);
  Bytes out;
  // Only a hint for the allocation. The loop reads until it gets zero bytes, so files under /proc,
  // which report size 0, are read in full too.
  if (auto size = f.size()) out.reserve(static_cast<std::size_t>(*size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Writes a temporary file and renames it over the target, so a reader finds either the old content
// or the new, never a mix. When a step fails, the temporary file is removed and the target stays
// as it was.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, ByteSpan data, bool owner_only) {
  if (!path.has_filename()) return std::unexpected(IoError{"путь файла без имени", 0});
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), folder.string()));
  }
  std::uint64_t tag;
  // A random tag keeps two writers of the same path apart, and O_EXCL below turns a clash into an
  // error instead of a shared file.
  store_core::crypto::fill_random({reinterpret_cast<std::uint8_t*>(&tag), sizeof tag});
  // Placed in the target's own folder because rename works only within one filesystem.
  const std::filesystem::path tmp =
      folder / fmt::format(".store-part-{:016x}-{}", tag, path.filename().string());

  int fd;
  do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(tmp));
  // The error is built by the caller before unlink runs here, so unlink cannot change the errno it
  // was made from.
  auto fail = [&](IoError e) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  {
    // The inner scope closes the file before the rename. The flush has to come first as well, or a
    // crash could leave the new name on incomplete data.
    File f(fd);
    if (auto w = f.write_all(data); !w) return fail(std::move(w).error());
    if (auto s = f.sync(); !s) return fail(std::move(s).error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error(path));
  return {};
}

std::expected<void, IoError> tighten_mode(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(path));
  // Only access for group and others matters. A file with 0600 is left alone even when mode is
  // 0700, while 0755 is changed to the given mode.
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  if (errno != EROFS) return std::unexpected(errno_error(path));
  // Nothing can be written there either: reading goes on, and what must write fails by itself.
  store_core::log::warn(detail::kTarget, fmt::format("права не сужены: {}", errno_error(path).display()));
  return {};
}

// A folder that already exists is not an error and is tightened as well. Parent folders created on
// the way keep their default mode.
std::expected<void, IoError> create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), path.string()));
  return tighten_mode(path, 0700);
}

// Gives the mode that a plain new file would get. If the mask cannot be read, 022 is assumed and
// the result is 0644.
unsigned new_file_mode() {
  // umask(2) can only be read by setting it, which would race with other threads' files.
  unsigned mask = 022;
  if (auto status = read_file("/proc/self/status")) {
    const std::string_view text(reinterpret_cast<const char*>(status->data()), status->size());
    const auto at = text.find("Umask:");
    if (at != std::string_view::npos) {
      unsigned m = 0;
      std::size_t i = at + 6;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::size_t digits = 0;
      // The digits are octal: 0027 leads to a mask of 027 and a result of 0640. If no digit
      // follows the label, the default mask stays.
      for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) m = m * 8 + (text[i] - '0');
      if (digits > 0) mask = m & 0777;
    }
  }
  return 0666 & ~mask;
}

// The name depends only on the two paths, unlike the random one in write_atomic, so a repeated
// move finds what an interrupted attempt left and replaces it. Of the source, only the file name
// enters the hash.
std::filesystem::path copy_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string source = from.filename().string();
  const auto h = store_core::blake3::hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
  return to.parent_path() / fmt::format(".store-part-{:016x}-{}", get_le(h.data(), 8), to.filename().string());
}

namespace {

std::mutex seam_mu;
MoveSeam move_seam;

// Returns a copy, so the callback runs without the lock held and a move keeps the seam it started
// with even if set_move_seam is called meanwhile.
MoveSeam current_seam() {
  std::lock_guard l(seam_mu);
  return move_seam;
}

// The folder's entries reach the disk; a failure only weakens what a crash keeps.
void sync_folder(const std::filesystem::path& folder) {
  // An empty folder means the target was a bare file name, so the current directory is flushed.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// `from`'s bytes into a new file beside `to`, flushed and renamed over it.
std::expected<void, IoError> copy_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                       const MoveSeam& seam) {
  int in_fd;
  do in_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  while (in_fd < 0 && errno == EINTR);
  if (in_fd < 0) return std::unexpected(errno_error(from));
  File in(in_fd);
  const std::filesystem::path folder = to.parent_path();
  const std::filesystem::path tmp = copy_path(from, to);
  // What a killed attempt left under this name is replaced, not kept beside the new copy; a
  // link planted there goes, and never leads the copy elsewhere.
  (void)::unlink(tmp.c_str());
  int out_fd;
  // 0666: the umask makes it what any new file of the user's is.
  do out_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (out_fd < 0 && errno == EINTR);
  if (out_fd < 0) return std::unexpected(errno_error(to));
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err, to.string()));
  };
  {
    File out(out_fd);
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t copied = 0;
    for (;;) {
      const ssize_t n = ::read(in_fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before unlink can overwrite errno. This error names the source, while `fail` names
        // the target.
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(IoError::from_errno(err, from.string()));
      }
      if (n == 0) break;
      // Only the code is passed on, because File does not know its path; `fail` adds the target's.
      if (auto w = out.write_all(ByteSpan(buf.data(), static_cast<std::size_t>(n))); !w) return fail(w.error().code);
      copied += static_cast<std::uint64_t>(n);
      // Called after each block of up to 1 MiB with the running total. An error from it aborts the
      // copy like a failed write, and a code of 0 is replaced by EIO so that the result still
      // carries an error number.
      if (seam.after_block) {
        if (auto h = seam.after_block(copied); !h) return fail(h.error().code ? h.error().code : EIO);
      }
    }
    // Flushed before the rename, so the target's name does not come to point at data that a crash
    // could still lose.
    if (auto s = out.sync(); !s) return fail(s.error().code);
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(errno);
  sync_folder(folder);
  return {};
}

}  // namespace

void set_move_seam(MoveSeam seam) {
  std::lock_guard l(seam_mu);
  move_seam = std::move(seam);
}

std::expected<void, ClientError> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Moves by rename where possible and by copy otherwise. The seam can force the copy, so that
  // path also runs within a single filesystem.
  const MoveSeam seam = current_seam();
  const unsigned mode = new_file_mode();
  if (!seam.always_copy) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      // The source was this program's own; the target is the user's.
      (void)::chmod(to.c_str(), mode);
      return {};
    }
    // EXDEV means the two paths lie on different filesystems; this is the one failure that copying
    // can get around.
    if (errno != EXDEV) {
      const int err = errno;
      // ENOENT can mean a missing source or a missing target folder. Checking the source decides
      // which path the error names; errno was saved first because access may change it.
      const bool source_gone = err == ENOENT && ::access(from.c_str(), F_OK) != 0;
      return std::unexpected(ClientError::io(IoError::from_errno(err, (source_gone ? from : to).string())));
    }
  }
  if (auto copied = copy_over(from, to, seam); !copied) return std::unexpected(ClientError::io(std::move(copied).error()));
  // The source goes only after the copy is flushed and in place, so a crash in between leaves two
  // files rather than none. An error at this point means the target is already complete.
  if (::unlink(from.c_str()) != 0) return std::unexpected(ClientError::io(errno_error(from)));
  return {};
}

}  // namespace fs

// ---- journal ----

namespace journal {

// A frame is the payload length in 4 bytes, a check value in 8, then the payload from
// kFrameHeaderLen on; scan reads the same layout.
Bytes frame(ByteSpan payload) {
  Bytes out(kFrameHeaderLen + payload.size());
  put_le(out.data(), payload.size(), 4);
  put_le(out.data() + 4, check_value(payload), 8);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderLen);
  return out;
}

// Stops at the first frame that is cut short or fails its check. What follows is ignored, because
// without a reliable length the start of the next frame is unknown.
std::vector<Record> scan(ByteSpan data) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (data.size() - at >= kFrameHeaderLen) {
    const std::size_t len = static_cast<std::size_t>(get_le(data.data() + at, 4));
    const std::uint64_t check = get_le(data.data() + at + 4, 8);
    const std::size_t pos = at + kFrameHeaderLen;
    // Compared with the bytes that remain rather than added to pos, so a damaged, huge length
    // cannot run past the data.
    if (len > data.size() - pos) break;
    if (check_value(data.subspan(pos, len)) != check) break;
    // Keeps offsets instead of bytes; `end` is the length to which the file can be cut to keep
    // this record and all before it.
    records.push_back(Record{pos, len, pos + len});
    at = pos + len;
  }
  return records;
}

// Opens the journal for the pair first and second. Entries are taken over only if the first record
// is a header with exactly these values; otherwise the file is emptied and started afresh. A
// missing file is treated like an empty one.
std::expected<Journal, ClientError> open(const std::filesystem::path& path, std::uint64_t first,
                                         std::uint64_t second) {
  Bytes data;
  if (auto read = fs::read_file(path)) {
    data = std::move(*read);
  } else if (!fs::is_not_found(read.error())) {
    return std::unexpected(ClientError::io(std::move(read).error()));
  }

  Journal j;
  j.path = path;
  // The length of the prefix that is readable and belongs to this journal. It stays 0 when the
  // header does not match.
  std::size_t kept = 0;
  const auto records = scan(data);
  if (!records.empty()) {
    store_core::Reader r(ByteSpan(data).subspan(records[0].payload_pos, records[0].payload_len));
    auto header = store_proto::JournalHeader::decode(r);
    if (header && *header == store_proto::JournalHeader{first, second}) {
      kept = records[0].end;
      for (std::size_t i = 1; i < records.size(); ++i) {
        store_core::Reader er(ByteSpan(data).subspan(records[i].payload_pos, records[i].payload_len));
        auto entry = store_proto::JournalEntry::decode(er);
        // An entry can pass its check value and still fail to decode. It ends the prefix like a
        // damaged frame does, and later entries are dropped with it.
        if (!entry) break;
        j.entries.push_back(std::move(*entry));
        kept = records[i].end;
      }
    }
  }

  STORE_TRY(j.file, File::open_rw(path));
  // A bad tail has to go before anything is appended: scan would stop there and never reach the
  // records written after it.
  STORE_TRY_VOID(j.file.truncate(kept));
  STORE_TRY_VOID(j.file.seek_end());
  if (kept == 0) {
    STORE_TRY_VOID(j.file.write_all(frame(store_proto::JournalHeader{first, second}.serialize())));
    STORE_TRY_VOID(j.file.sync());
  }
  return j;
}

std::expected<void, ClientError> append(Journal& j, const store_proto::JournalEntry& entry) {
  STORE_TRY_VOID(j.file.write_all(frame(store_core::encode_to_vec(entry))));
  // Flushed before the entry joins the list in memory, so a listed entry has already reached the
  // disk.
  STORE_TRY_VOID(j.file.sync());
  j.entries.push_back(entry);
  return {};
}

// Keeps the first n entries; an n at or beyond the number of entries removes nothing.
std::expected<void, ClientError> truncate_after(Journal& j, std::size_t n) {
  STORE_TRY(Bytes data, fs::read_file(j.path));
  const auto records = scan(data);
  // Record 0 is the header, so entry number n sits in records[n]. With n = 2 the file is cut at
  // the end of record 2, which keeps the header and two entries; n = 0 leaves the header alone.
  if (n < records.size()) STORE_TRY_VOID(j.file.truncate(records[n].end));
  // Truncating does not move the position. Writing from the old one would leave a gap of zero
  // bytes that scan cannot pass.
  STORE_TRY_VOID(j.file.seek_end());
  if (n < j.entries.size()) j.entries.resize(n);
  return {};
}

std::expected<void, ClientError> remove(const std::filesystem::path& path) {
  // A journal that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(ClientError::io(IoError::from_errno(errno, path.string())));
}

}  // namespace journal

// ---- part file ----

PartFile::PartFile(File part, std::filesystem::path length_path, std::uint64_t written, std::uint64_t total,
                   Progress progress)
    : part_(std::move(part)),
      length_path_(std::move(length_path)),
      written_(written),
      total_(total),
      progress_(std::move(progress)) {}

std::expected<std::size_t, ClientError> PartFile::write(ByteSpan data) {
  STORE_TRY_VOID(part_.write_all(data));
  // The data is flushed before the length file is touched, so after a crash the part file may hold
  // more than the recorded length but not less. Bytes beyond that length do not count as written.
  STORE_TRY_VOID(part_.sync());
  // With 100 bytes written and 50 given, 150 is stored as 8 bytes, lowest first.
  const std::uint64_t next = written_ + data.size();
  std::uint8_t le[8];
  put_le(le, next, 8);
  // Overwritten in place, so the length file is never seen empty or half written.
  STORE_TRY(File length, File::open_rw(length_path_));
  STORE_TRY_VOID(length.write_all_at(le, 0));
  // Cuts off anything an older, longer file held after the 8 bytes.
  STORE_TRY_VOID(length.truncate(8));
  // Moved only after both files were updated, so a failed call leaves the count as it was, and the
  // progress callback sees the new one.
  written_ = next;
  if (progress_) progress_(written_, total_);
  return data.size();
}

}  // namespace store_client

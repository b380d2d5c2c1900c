#pragma once

// The upload-resume journal (a header record naming the source file, then one record per
// stored stripe, each framed with its length and an 8-byte check value), the counted writer of
// a download's part file, and the small file helpers the account and transfer code share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "store_client/error.h"
#include "store_core/bytes.h"
#include "store_proto/layouts.h"

namespace store_client {

using store_core::Bytes;
using store_core::ByteSpan;

// An open file descriptor, closed when dropped. POSIX calls stay behind this type.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens for reading and writing, creating the file (with `mode`) when missing. The files the
  // program keeps for itself (journals, part files) hold keys or plain text: owner only.
  static std::expected<File, IoError> open_rw(const std::filesystem::path& path, unsigned mode = 0600);

  bool is_open() const { return fd_ >= 0; }
  // Writes every byte at the current position; an interrupted write is resumed, a write that
  // accepts nothing is an error.
  std::expected<void, IoError> write_all(ByteSpan data);
  std::expected<void, IoError> write_all_at(ByteSpan data, std::uint64_t offset);
  // Data and size reach the disk before it returns.
  std::expected<void, IoError> sync();
  std::expected<void, IoError> truncate(std::uint64_t length);
  std::expected<std::uint64_t, IoError> seek_end();
  std::expected<std::uint64_t, IoError> size() const;

 private:
  int fd_ = -1;
};

namespace fs {

// The whole file; a missing one gives the error with code ENOENT.
std::expected<Bytes, IoError> read_file(const std::filesystem::path& path);
bool is_not_found(const IoError& e);

// Replaces `path` whole: a ".store-part-" file beside it (its folder created if missing) is
// written, flushed and renamed over the target, so a reader sees the old file or the new one.
// `owner_only` creates it readable by its owner alone (0600), else 0644. A path without a file
// name fails with "путь файла без имени".
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, ByteSpan data, bool owner_only = true);

// Sets `path`'s mode to `mode` (an owner-only one) when it grants group or others anything;
// otherwise leaves it. On a read-only file system the mode stays, with a WARN, and it succeeds.
std::expected<void, IoError> tighten_mode(const std::filesystem::path& path, unsigned mode);

// Creates the folder and any missing parents; the folder itself (new or not) becomes the
// owner's alone (tighten_mode 0700).
std::expected<void, IoError> create_private_dir(const std::filesystem::path& path);

// Renames `from` onto `to`, replacing it. Across volumes the content is copied into the
// `copy_path` file beside `to`, flushed and renamed over it, so `to` holds the old file until
// the new one is whole (a full volume leaves it alone); then `from` is removed. A failed copy
// removes its file; one a killed process left is replaced by the next copy of the same `from`.
// The moved file gets the mode a new file of this user would have (0666 less the umask).
// Failures name `to`, except a missing `from`.
std::expected<void, ClientError> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file beside `to` that a copy of `from` passes through: ".store-part-", 16 hex digits
// fixed by `from`'s file name, "-" and `to`'s file name.
std::filesystem::path copy_path(const std::filesystem::path& from, const std::filesystem::path& to);

// The mode of a new file of this process: 0666 less the umask, read without changing it.
unsigned new_file_mode();

// A test's hold on move_file: the copy path taken on one volume too, and a call after each
// block copied (bytes so far) whose error ends the copy as the write's would. Not for products.
struct MoveSeam {
  bool always_copy = false;
  std::function<std::expected<void, IoError>(std::uint64_t copied)> after_block;
};
void set_move_seam(MoveSeam seam);

}  // namespace fs

namespace journal {

inline constexpr std::size_t kFrameHeaderLen = 12;

// One valid record of a journal's bytes.
struct Record {
  std::size_t payload_pos = 0;
  std::size_t payload_len = 0;
  std::size_t end = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

// Payload length (u32 LE) ‖ first 8 bytes of BLAKE3(payload) as u64 LE ‖ payload.
Bytes frame(ByteSpan payload);
// The valid records from the start: scanning stops at a record that runs past the end or whose
// check value differs; everything from there on is a tail to drop.
std::vector<Record> scan(ByteSpan data);

}  // namespace journal

// An open journal: the file positioned at its end and the entries it lists.
struct Journal {
  std::filesystem::path path;
  File file;
  std::vector<store_proto::JournalEntry> entries;
};

namespace journal {

// Opens or creates the journal of the upload identified by the two values. The valid prefix of
// a journal of that upload is kept; a torn or undecodable tail is cut off; a journal of another
// upload (or damaged from the start) is emptied. A fresh header is on disk before it returns.
std::expected<Journal, ClientError> open(const std::filesystem::path& path, std::uint64_t first,
                                         std::uint64_t second);
// Appends one framed entry and flushes it to disk.
std::expected<void, ClientError> append(Journal& j, const store_proto::JournalEntry& entry);
// Keeps the header and the first n entries; with n at or past the entry count nothing changes.
std::expected<void, ClientError> truncate_after(Journal& j, std::size_t n);
// Removes the journal file after its upload was committed; a missing one is no error.
std::expected<void, ClientError> remove(const std::filesystem::path& path);

}  // namespace journal

// A download's part file with its companion length file, which holds the bytes written so far
// (u64 LE). After a crash the length file never claims more than the part file holds.
class PartFile {
 public:
  using Progress = std::function<void(std::uint64_t written, std::uint64_t total)>;

  // `part` is open for writing at the end of the `written` bytes already received.
  PartFile(File part, std::filesystem::path length_path, std::uint64_t written, std::uint64_t total,
           Progress progress = {});

  // Writes and flushes all of `data`, then records the new total; returns data.size(). On a
  // failure the length file keeps the previous total.
  std::expected<std::size_t, ClientError> write(ByteSpan data);

  std::uint64_t written() const { return written_; }

 private:
  File part_;
  std::filesystem::path length_path_;
  std::uint64_t written_;
  std::uint64_t total_;
  Progress progress_;
};

}  // namespace store_client

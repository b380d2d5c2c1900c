#pragma once

// An open POSIX file, and the small file helpers the account, state and transfer code share:
// whole-file reads, atomic replacement, private modes and folders, and the move of a finished
// file onto its target, across volumes too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "store_client/error.h"
#include "store_core/bytes.h"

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
  // Opens an existing file for reading only, or for writing only; neither creates it.
  static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  static std::expected<File, IoError> open_write(const std::filesystem::path& path);
  // Creates the file for writing with `mode` (less the umask); one already there, a link
  // included, fails with EEXIST. Open failures name `path`; the other calls' errors name nothing.
  static std::expected<File, IoError> create_new(const std::filesystem::path& path, unsigned mode);

  bool is_open() const { return fd_ >= 0; }
  // Writes every byte at the current position; an interrupted write is resumed, a write that
  // accepts nothing is an error.
  std::expected<void, IoError> write_all(ByteSpan data);
  std::expected<void, IoError> write_all_at(ByteSpan data, std::uint64_t offset);
  // Reads up to out.size() bytes at the current position; 0 at the end. An interrupted read is
  // resumed.
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out);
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

// The folder's entries (a rename into it, say) reach the disk before it returns; "" is ".".
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Sets `path`'s mode to `mode` (an owner-only one) when it grants group or others anything;
// otherwise leaves it. On a read-only file system the mode stays: it succeeds, with a WARN, while
// nothing at or under `path` is readable by group or others (a folder they may pass counts as
// open when something inside is readable), else fails with EROFS naming `path` and what is open.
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

}  // namespace store_client

#pragma once

// The two part files a download writes through, which differ in what survives a failure. A
// `ResumablePart` is the download's counted part file: every write reaches the disk and its
// companion length file, so a later process reopens it at that length and resumes where this
// one stopped. A `StagedPart` is a file never seen half-written: it streams into a new
// ".store-part-…" file in the target's folder, is renamed over the target once complete and on
// disk, and is removed on a failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "store_client/fs/file.h"
#include "store_client/error.h"
#include "store_core/bytes.h"

namespace store_client::fs {

// A download's part file with its companion length file, which holds the bytes written so far
// (u64 LE). After a crash the length file never claims more than the part file holds.
class ResumablePart {
 public:
  using Progress = std::function<void(std::uint64_t written, std::uint64_t total)>;

  // `part` is open for writing at the end of the `written` bytes already received.
  ResumablePart(File part, std::filesystem::path length_path, std::uint64_t written, std::uint64_t total,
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

// A resumable part file open at the end of its confirmed bytes.
struct OpenedPart {
  File file;
  std::uint64_t resume = 0;
};
// The count of a length file: exactly 8 bytes LE, anything else (none, unreadable) 0.
std::uint64_t stored_length(const std::filesystem::path& length_path);
// Opens (creating) the part file and cuts it to min(its size, `stored`, `size`).
std::expected<OpenedPart, IoError> open_part(const std::filesystem::path& part_path, std::uint64_t stored,
                                             std::uint64_t size);

// Buffered writes to a file; nothing reaches the file until the buffer fills or flush().
class BufferedWriter {
 public:
  static constexpr std::size_t kBufferLen = 1 << 20;

  explicit BufferedWriter(File file) : file_(std::move(file)) { buffer_.reserve(kBufferLen); }
  BufferedWriter(BufferedWriter&&) = default;
  BufferedWriter& operator=(BufferedWriter&&) = default;

  std::expected<void, IoError> write(store_core::ByteSpan data);
  // Hands the buffered bytes to the file (not to the disk: rename_into does that).
  std::expected<void, IoError> flush();
  File& file() { return file_; }

 private:
  File file_;
  store_core::Bytes buffer_;
};

// A staged file being written: its ".store-part-…" path and the writer into it.
struct StagedPart {
  std::filesystem::path path;
  BufferedWriter writer;
};

// ".store-part-" + 16 hex digits of a random number + "-" + the target's file name, created new in
// the target's folder. A creation failure is Io.
// `mode` 0600 keeps a plain-text copy from other users.
std::expected<StagedPart, ClientError> create_staged_part(const std::filesystem::path& target, unsigned mode = 0644);

// With a successful `written` (the caller flushed its writer): flushes the part file to disk and
// renames it over the target. On any failure the part file is removed and the first error
// given back: the writing's, else the flush's or rename's as Io.
std::expected<void, ClientError> rename_into(const std::filesystem::path& part, const std::filesystem::path& target,
                                             std::expected<void, ClientError> written);

}  // namespace store_client::fs

#pragma once

// A file that is never seen half-written: content streams into a new ".store-part-…" file in
// the target's folder and is renamed over the target only once it is complete and on disk.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "store_client/error.h"
#include "store_client/data/file.h"
#include "store_core/bytes.h"

namespace store_client::fs {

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

struct PartFile {
  std::filesystem::path path;
  BufferedWriter writer;
};

// ".store-part-" + 16 hex digits of a random number + "-" + the target's file name, created new in
// the target's folder. A creation failure is Io.
// `mode` 0600 keeps a plain-text copy from other users.
std::expected<PartFile, ClientError> create_part_file(const std::filesystem::path& target, unsigned mode = 0644);

// With a successful `written` (the caller flushed its writer): flushes the part file to disk and
// renames it over the target. On any failure the part file is removed and the first error
// given back: the writing's, else the flush's or rename's as Io.
std::expected<void, ClientError> rename_into(const std::filesystem::path& part, const std::filesystem::path& target,
                                             std::expected<void, ClientError> written);

}  // namespace store_client::fs

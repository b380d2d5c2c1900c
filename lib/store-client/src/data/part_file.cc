/*
 * Puts file contents on disk in two ways. A resumable part grows beside a small length file that
 * says how much of it is confirmed, and reopening continues from there. A staged part is filled
 * through a buffer under a temporary name, then synced and renamed over its target; the buffer
 * must be flushed before that rename.
 */
#include "store_client/data/part_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "store_core/crypto.h"

namespace store_client::fs {

namespace {

IoError errno_at(const std::filesystem::path& path) { return IoError::from_errno(errno, path.string()); }

}  // namespace

ResumablePart::ResumablePart(File part, std::filesystem::path length_path, std::uint64_t written,
                             std::uint64_t total, Progress progress)
    : part_(std::move(part)),
      length_path_(std::move(length_path)),
      written_(written),
      total_(total),
      progress_(std::move(progress)) {}

std::expected<std::size_t, ClientError> ResumablePart::write(ByteSpan data) {
  STORE_TRY_VOID(part_.write_all(data));
  // The data is synced before its length is recorded, so the length file never vouches for bytes
  // that were not yet synced.
  STORE_TRY_VOID(part_.sync());
  const std::uint64_t next = written_ + data.size();
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(next >> (8 * i));
  // Overwritten in place, so the length file is never seen empty or half written.
  STORE_TRY(File length, File::open_rw(length_path_));
  STORE_TRY_VOID(length.write_all_at(le, 0));
  STORE_TRY_VOID(length.truncate(8));
  written_ = next;
  if (progress_) progress_(written_, total_);
  return data.size();
}

std::uint64_t stored_length(const std::filesystem::path& length_path) {
  auto bytes = read_file(length_path);
  // A missing, unreadable or wrongly sized file confirms nothing, so the part starts from zero.
  if (!bytes || bytes->size() != 8) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t((*bytes)[i]) << (8 * i);
  return v;
}

std::expected<OpenedPart, IoError> open_part(const std::filesystem::path& part_path, std::uint64_t stored,
                                             std::uint64_t size) {
  auto file = File::open_rw(part_path);
  if (!file) return std::unexpected(std::move(file).error());
  auto have = file->size();
  if (!have) return std::unexpected(std::move(have).error());
  // With 100 bytes in the part, 80 stored and a size of 90, writing resumes at 80 and the last 20
  // bytes are cut.
  const std::uint64_t resume = std::min({*have, stored, size});
  // Only a tail that the length file never confirmed goes.
  if (auto t = file->truncate(resume); !t) return std::unexpected(std::move(t).error());
  if (auto e = file->seek_end(); !e) return std::unexpected(std::move(e).error());
  return OpenedPart{std::move(*file), resume};
}

std::expected<void, IoError> BufferedWriter::write(store_core::ByteSpan data) {
  if (buffer_.size() + data.size() > kBufferLen) {
    if (auto f = flush(); !f) return f;
    // The flush above came first, so writing directly keeps the bytes in order.
    if (data.size() >= kBufferLen) return file_.write_all(data);
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

std::expected<void, IoError> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto w = file_.write_all(buffer_);
  // Cleared even when the write failed, so a later flush does not write the same bytes again.
  buffer_.clear();
  return w;
}

std::expected<StagedPart, ClientError> create_staged_part(const std::filesystem::path& target, unsigned mode) {
  std::uint64_t tag;
  store_core::crypto::fill_random({reinterpret_cast<std::uint8_t*>(&tag), sizeof tag});
  // The part sits in the target's own directory so that the later rename need not cross file
  // systems; the random tag keeps parallel writers apart.
  const std::filesystem::path part =
      target.parent_path() / fmt::format(".store-part-{:016x}-{}", tag, target.filename().string());
  auto file = File::create_new(part, mode);
  if (!file) return std::unexpected(ClientError::io(std::move(file).error()));
  return StagedPart{part, BufferedWriter(std::move(*file))};
}

std::expected<void, ClientError> rename_into(const std::filesystem::path& part, const std::filesystem::path& target,
                                             std::expected<void, ClientError> written) {
  std::expected<void, ClientError> out = std::move(written);
  if (out) {
    // On disk before the rename, else a crash could leave an empty target that looks complete.
    auto f = File::open_write(part);
    if (!f) {
      out = std::unexpected(ClientError::io(std::move(f).error()));
    } else if (auto s = f->sync(); !s) {
      out = std::unexpected(ClientError::io(std::move(s).error()));
    }
  }
  if (out && ::rename(part.c_str(), target.c_str()) != 0) out = std::unexpected(ClientError::io(errno_at(target)));
  // A failure here or one passed in as written deletes the part; the unlink result is ignored, so
  // the caller gets the earlier error.
  if (!out) ::unlink(part.c_str());
  return out;
}

}  // namespace store_client::fs

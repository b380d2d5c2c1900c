#pragma once

// The stripe data path as its callers see it: what an upload hands in and gets back, the units
// of a file read, and the local helpers of resumable transfers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/chunk.h"
#include "store_core/codec.h"
#include "store_core/error.h"
#include "store_core/file.h"
#include "store_core/hash.h"

namespace store_client {

// What an upload has produced so far. The lists are those of a manifest under construction;
// a resumed upload hands in the lists of the interrupted one and they grow in place.
struct UploadState {
  store_core::ManifestBuilder manifest;
  // Plaintext bytes and segments covered so far; the caller starts them at the resume point.
  std::uint64_t bytes_done = 0;
  std::uint64_t segments_done = 0;
  // Shard acknowledgements counted at each stripe's quorum, in this call only.
  std::uint64_t shards_acked = 0;
};

// One stored segment, as the pipeline reports it. The shards are gone from it: they sit in the
// local blob store until the stripe's tail has finished.
struct UploadedSegment {
  store_core::Stripe stripe;
  store_core::FileKey segment_key{};
  std::uint64_t length = 0;
  std::uint64_t shards_acked = 0;
};

// Called once per segment, in source order, after it entered the lists; an error ends the upload.
using OnSegment = std::function<std::expected<void, store_core::IoError>(const UploadedSegment&)>;
// Plaintext bytes written, from any thread; the reports of one segment add up to its length.
using Progress = std::shared_ptr<const std::function<void(std::uint64_t)>>;
// Receives a file read's plaintext in order, on the blocking pool.
using RangeWriter = std::function<std::expected<void, store_core::IoError>(store_core::ByteSpan)>;

// One segment's share of a file read: plaintext bytes [start, end) of a segment of `length`.
struct FilePiece {
  store_core::Stripe stripe;
  store_core::FileKey segment_key{};
  std::uint32_t length = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

namespace transfer {

// The pieces of plaintext [offset, offset + length) of a file (to its end without a length),
// one per overlapping segment in content order, and the bytes they cover.
struct ReadPlan {
  std::vector<FilePiece> pieces;
  std::uint64_t bytes = 0;
};
ReadPlan plan_read(const store_core::FileRecord& record, const store_core::Manifest& manifest, std::uint64_t offset,
                   std::optional<std::uint64_t> length);

// A file read from `offset` on, for the upload pipeline. Other processes may change the file
// meanwhile; what was read is what gets stored.
class FileSource final : public store_core::ByteSource {
 public:
  static std::expected<std::unique_ptr<FileSource>, store_core::IoError> open(const std::filesystem::path& path,
                                                                             std::uint64_t offset = 0);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::expected<std::size_t, store_core::IoError> read(std::span<std::uint8_t> out) override;

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A source over bytes it owns.
class OwnedSource final : public store_core::ByteSource {
 public:
  explicit OwnedSource(store_core::Bytes data) : data_(std::move(data)), span_(data_) {}
  std::expected<std::size_t, store_core::IoError> read(std::span<std::uint8_t> out) override {
    return span_.read(out);
  }

 private:
  store_core::Bytes data_;
  store_core::SpanSource span_;
};

// BLAKE3 of the whole file, read from its start in 1 MiB pieces. Blocking: run it on the pool.
std::expected<store_core::Hash, store_core::IoError> hash_file(const std::filesystem::path& path);

}  // namespace transfer

}  // namespace store_client

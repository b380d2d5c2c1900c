#pragma once

// The upload-resume journal: a header record naming the source file, then one record per stored
// stripe, each framed with its length and an 8-byte check value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "store_client/fs/file.h"
#include "store_client/error.h"
#include "store_core/bytes.h"
#include "store_proto/layouts.h"

namespace store_client {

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

}  // namespace store_client

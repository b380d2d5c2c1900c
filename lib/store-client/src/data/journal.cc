/*
 * Keeps an append-only log of checksummed records on disk, mirrored in memory, whose first record
 * is a header holding the pair of numbers the log belongs to. Opening replays the longest intact
 * prefix and cuts off the rest, so a torn last write costs only that record. Appended entries are
 * written and synced first, and only then join the in-memory list.
 */
#include "store_client/data/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store_core/blake3.h"

namespace store_client {

namespace {

void frame_put_le(std::uint8_t* at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t frame_get_le(const std::uint8_t* at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

// The check is the first eight bytes of the payload's BLAKE3 hash, read little-endian; it exposes
// torn or damaged records.
std::uint64_t check_value(ByteSpan payload) { return frame_get_le(store_core::blake3::hash(payload).data(), 8); }

}  // namespace

namespace journal {

Bytes frame(ByteSpan payload) {
  Bytes out(kFrameHeaderLen + payload.size());
  frame_put_le(out.data(), payload.size(), 4);
  frame_put_le(out.data() + 4, check_value(payload), 8);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderLen);
  return out;
}

std::vector<Record> scan(ByteSpan data) {
  std::vector<Record> records;
  std::size_t at = 0;
  // A length is accepted only if it fits, so at never passes data.size() and the subtraction
  // cannot wrap.
  while (data.size() - at >= kFrameHeaderLen) {
    const std::size_t len = static_cast<std::size_t>(frame_get_le(data.data() + at, 4));
    const std::uint64_t check = frame_get_le(data.data() + at + 4, 8);
    const std::size_t pos = at + kFrameHeaderLen;
    if (len > data.size() - pos) break;
    // After a bad record no later boundary can be relied on, so the scan keeps only what came
    // before.
    if (check_value(data.subspan(pos, len)) != check) break;
    records.push_back(Record{pos, len, pos + len});
    at = pos + len;
  }
  return records;
}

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
  std::size_t kept = 0;
  const auto records = scan(data);
  if (!records.empty()) {
    store_core::Reader r(ByteSpan(data).subspan(records[0].payload_pos, records[0].payload_len));
    auto header = store_proto::JournalHeader::decode(r);
    // A header for another pair leaves kept at 0, so the old contents are all cut and a fresh
    // header is written below.
    if (header && *header == store_proto::JournalHeader{first, second}) {
      kept = records[0].end;
      for (std::size_t i = 1; i < records.size(); ++i) {
        store_core::Reader er(ByteSpan(data).subspan(records[i].payload_pos, records[i].payload_len));
        auto entry = store_proto::JournalEntry::decode(er);
        if (!entry) break;
        j.entries.push_back(std::move(*entry));
        kept = records[i].end;
      }
    }
  }

  STORE_TRY(j.file, File::open_rw(path));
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
  STORE_TRY_VOID(j.file.sync());
  j.entries.push_back(entry);
  return {};
}

std::expected<void, ClientError> truncate_after(Journal& j, std::size_t n) {
  STORE_TRY(Bytes data, fs::read_file(j.path));
  const auto records = scan(data);
  // Record 0 is the header, so records[n] is the nth entry: n = 2 cuts the file after the header
  // and two entries.
  if (n < records.size()) STORE_TRY_VOID(j.file.truncate(records[n].end));
  STORE_TRY_VOID(j.file.seek_end());
  if (n < j.entries.size()) j.entries.resize(n);
  return {};
}

std::expected<void, ClientError> remove(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so repeating the call succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(ClientError::io(IoError::from_errno(errno, path.string())));
}

}  // namespace journal

}  // namespace store_client

#pragma once

// A stored directory blob read in place: each entry's fields located in the blob's bytes, none
// copied. A listing of many entries is read this way once and then searched, and the next
// listing is written from it by copying the entries an edit leaves alone (DirWriter), so a
// change to one entry costs no decoding or encoding of the others.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "store_core/dir.h"

namespace store_core {

class DirView {
 public:
  // Refuses what format::decode_dir refuses, with the same errors; bytes after the last entry
  // are ignored as there. The blob is shared, not copied.
  static std::expected<DirView, CoreError> parse(std::shared_ptr<const Bytes> blob);

  std::uint64_t epoch() const { return epoch_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  ByteSpan name(std::size_t i) const { return at(entries_[i].name, entries_[i].name_len); }
  EntryKind kind(std::size_t i) const { return entries_[i].kind; }
  ByteSpan value(std::size_t i) const { return at(entries_[i].value, 32); }
  ByteSpan payload(std::size_t i) const { return at(entries_[i].payload, entries_[i].payload_len); }
  ByteSpan extra(std::size_t i) const { return at(entries_[i].extra, entries_[i].extra_len); }
  // The entry's stored bytes, and whether encoding the entry again gives exactly them (a
  // writer may have used longer varints than needed).
  ByteSpan raw(std::size_t i) const { return at(entries_[i].start, entries_[i].end - entries_[i].start); }
  bool canonical(std::size_t i) const { return entries_[i].canonical; }

  DirEntry entry(std::size_t i) const;
  // Every entry decoded, in stored order: what format::decode_dir gives.
  Dir dir() const;
  const std::shared_ptr<const Bytes>& blob() const { return blob_; }

 private:
  // Offsets into the blob.
  struct Located {
    std::size_t start = 0, end = 0;
    std::size_t name = 0, name_len = 0;
    std::size_t value = 0;
    std::size_t payload = 0, payload_len = 0;
    std::size_t extra = 0, extra_len = 0;
    EntryKind kind = EntryKind::File;
    bool canonical = true;
  };
  ByteSpan at(std::size_t off, std::size_t len) const { return ByteSpan(*blob_).subspan(off, len); }

  std::shared_ptr<const Bytes> blob_;
  std::uint64_t epoch_ = 0;
  std::vector<Located> entries_;
};

// Writes a directory blob (version byte, epoch, entries) of a known number of entries, each
// either copied from a view or encoded anew. The result is what format::encode_dir gives for
// the same entries.
class DirWriter {
 public:
  DirWriter(std::uint64_t epoch, std::size_t count, std::size_t size_hint = 0);
  // The view's entries [from, to), in order.
  void copy(const DirView& view, std::size_t from, std::size_t to);
  void add(const DirEntry& entry);
  // Aborts unless exactly `count` entries were written.
  Bytes finish() &&;

 private:
  Writer w_;
  std::size_t left_;
};

}  // namespace store_core

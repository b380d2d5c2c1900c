/*
 * Reads an encoded directory without copying its entries, and writes a new one that can reuse
 * those encoded bytes. DirView::parse makes one pass over the blob and records offsets, and the
 * accessors turn these back into spans or full entries. DirWriter emits the header with a declared
 * entry count, then takes entries through copy or add, and finish checks that the count was met. A
 * wrong count is a programming error and ends the process through fatal.
 */
#include "store_core/dir_view.h"

#include <algorithm>
#include <tuple>

#include "store_core/fatal.h"
#include "store_core/record.h"
#include "store_core/try.h"

namespace store_core {

namespace {

// Length of the shortest varint for v: 0 and 127 take one byte, 128 and 300 take two.
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-prefixed byte string: where its bytes start, and how many.
Decoded<std::pair<std::size_t, std::size_t>> locate_bytes(Reader& r, std::size_t base) {
  STORE_TRY(auto len, r.size());
  // Compared before len is narrowed to size_t, so an oversized length cannot be cut down to one
  // that fits.
  if (len > r.remaining()) return std::unexpected(EncodingError::Kind::InputTooShort);
  // Taken after the length prefix has been read, so it points at the first content byte.
  const std::size_t at = base + r.position();
  STORE_TRY(auto skipped, r.raw(static_cast<std::size_t>(len)));
  (void)skipped;
  return std::pair<std::size_t, std::size_t>(at, static_cast<std::size_t>(len));
}

}  // namespace

// blob must not be null. The view keeps shared ownership of it, because the recorded offsets mean
// nothing without those bytes.
std::expected<DirView, CoreError> DirView::parse(std::shared_ptr<const Bytes> blob) {
  const ByteSpan all(*blob);
  if (all.empty()) return std::unexpected(CoreError::empty_blob());
  if (all[0] != kStoreRecordVersion) return std::unexpected(CoreError::unsupported_version(all[0]));
  // Offsets below are into the whole blob; the reader starts after the version byte.
  constexpr std::size_t base = 1;
  Reader r(all.subspan(base));
  const auto fail = [](EncodingError e) { return std::unexpected(CoreError(std::move(e))); };
  DirView v;
  auto epoch = r.u64();
  if (!epoch) return fail(epoch.error());
  v.epoch_ = *epoch;
  auto count = r.size();
  if (!count) return fail(count.error());
  // The count comes from the input, so it only serves as a bounded hint; the vector still grows as
  // entries are really found.
  v.entries_.reserve(r.reserve_for(*count, sizeof(Located)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    Located e;
    e.start = base + r.position();
    auto name = locate_bytes(r, base);
    if (!name) return fail(name.error());
    std::tie(e.name, e.name_len) = *name;
    auto kind = r.index(2);
    if (!kind) return fail(kind.error());
    e.kind = static_cast<EntryKind>(*kind);
    e.value = base + r.position();
    if (auto value = r.raw(32); !value) return fail(value.error());
    auto payload = locate_bytes(r, base);
    if (!payload) return fail(payload.error());
    std::tie(e.payload, e.payload_len) = *payload;
    auto extra = locate_bytes(r, base);
    if (!extra) return fail(extra.error());
    std::tie(e.extra, e.extra_len) = *extra;
    e.end = base + r.position();
    // The 1 is the kind, which fits one varint byte, and the 32 is the fixed value. The reader
    // also accepts padded varints: a length of 5 stored as 85 00 takes two bytes where one is
    // enough, which makes the entry longer than minimal and not canonical.
    const std::size_t minimal = varint_len(e.name_len) + e.name_len + 1 + 32 + varint_len(e.payload_len) +
                                e.payload_len + varint_len(e.extra_len) + e.extra_len;
    e.canonical = minimal == e.end - e.start;
    v.entries_.push_back(e);
  }
  v.blob_ = std::move(blob);
  return v;
}

// Copies the bytes out, so the result does not depend on the lifetime of the view.
DirEntry DirView::entry(std::size_t i) const {
  DirEntry e;
  const ByteSpan n = name(i), p = payload(i), x = extra(i), val = value(i);
  e.name.assign(n.begin(), n.end());
  e.kind = kind(i);
  std::copy(val.begin(), val.end(), e.value.begin());
  e.payload.assign(p.begin(), p.end());
  e.extra.assign(x.begin(), x.end());
  return e;
}

Dir DirView::dir() const {
  Dir d;
  d.epoch = epoch_;
  d.entries.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) d.entries.push_back(entry(i));
  return d;
}

DirWriter::DirWriter(std::uint64_t epoch, std::size_t count, std::size_t size_hint) : w_(size_hint + 24), left_(count) {
  // The same header that DirView::parse expects: version, epoch, count. The count goes out before
  // any entry, so it has to be known up front.
  w_.u8(kStoreRecordVersion);
  w_.varint(epoch);
  w_.size(count);
}

void DirWriter::copy(const DirView& view, std::size_t from, std::size_t to) {
  // Runs of entries stored as an encoder writes them go over in one piece.
  std::size_t i = from;
  while (i < to) {
    if (!view.canonical(i)) {
      // Decoding and encoding again brings the entry to its shortest form, so padded varints do
      // not spread to the new blob.
      add(view.entry(i));
      ++i;
      continue;
    }
    // Extends the run while entries are canonical and touch in memory. With entries 0 to 4 and
    // only 2 not canonical, 0-1 and 3-4 are copied as blocks and 2 goes through add.
    std::size_t j = i + 1;
    while (j < to && view.canonical(j) && view.raw(j).data() == view.raw(j - 1).data() + view.raw(j - 1).size()) ++j;
    const ByteSpan first = view.raw(i), last = view.raw(j - 1);
    // Checked before writing, and also keeps the unsigned subtraction below from wrapping.
    if (j - i > left_) fatal("DirWriter: больше записей, чем объявлено");
    w_.raw(ByteSpan(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data())));
    left_ -= j - i;
    i = j;
  }
}

void DirWriter::add(const DirEntry& entry) {
  if (left_ == 0) fatal("DirWriter: больше записей, чем объявлено");
  entry.encode(w_);
  --left_;
}

Bytes DirWriter::finish() && {
  // With fewer entries than declared, a reader would run past the end looking for the rest.
  if (left_ != 0) fatal("DirWriter: меньше записей, чем объявлено");
  return std::move(w_).take();
}

}  // namespace store_core

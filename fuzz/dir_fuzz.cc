// Directory blobs: the decoder's round trip, and the in-place reader (DirView) and the writer
// that copies from it (DirWriter) checked against the decoder on every input.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "round_trip.h"
#include "store_core/dir.h"
#include "store_core/dir_view.h"

namespace {

using store_core::ByteSpan;
using store_core::Bytes;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "dir view: %s\n", what);
  __builtin_trap();
}

bool same(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The view must accept exactly what the decoder accepts, refuse the rest with the same error,
// and yield the decoder's entries; each located field must lie inside the blob.
void check_view(ByteSpan in) {
  const auto blob = std::make_shared<const Bytes>(in.begin(), in.end());
  const auto decoded = store_core::format::decode_dir(in);
  const auto view = store_core::DirView::parse(blob);
  if (decoded.has_value() != view.has_value()) mismatch(decoded ? "the view refuses what decodes" : "the view accepts what does not decode");
  if (!decoded) {
    if (!(view.error() == decoded.error())) mismatch("the view refuses with another error");
    return;
  }
  const store_core::Dir& dir = *decoded;
  if (view->blob() != blob) mismatch("the view does not hold the blob it read");
  if (view->epoch() != dir.epoch) mismatch("another epoch");
  if (view->size() != dir.entries.size()) mismatch("another number of entries");
  if (view->empty() != dir.entries.empty()) mismatch("empty() disagrees with size()");
  const std::uint8_t* const begin = blob->data();
  const std::uint8_t* const end = begin + blob->size();
  const auto inside = [&](ByteSpan s) { return s.empty() || (s.data() >= begin && s.data() + s.size() <= end); };
  for (std::size_t i = 0; i < dir.entries.size(); ++i) {
    const store_core::DirEntry& e = dir.entries[i];
    const ByteSpan raw = view->raw(i);
    if (!inside(raw) || !inside(view->name(i)) || !inside(view->value(i)) || !inside(view->payload(i)) ||
        !inside(view->extra(i)))
      mismatch("a field located outside the blob");
    if (!same(view->name(i), e.name)) mismatch("another name");
    if (view->kind(i) != e.kind) mismatch("another kind");
    if (!same(view->value(i), e.value)) mismatch("another value");
    if (!same(view->payload(i), e.payload)) mismatch("another payload");
    if (!same(view->extra(i), e.extra)) mismatch("another extra");
    if (!(view->entry(i) == e)) mismatch("entry() gives another entry");
    store_core::Writer w;
    e.encode(w);
    if (view->canonical(i) != same(w.data(), raw)) mismatch("canonical() disagrees with the entry's encoding");
  }
  if (!(view->dir() == dir)) mismatch("dir() gives another listing");

  // Every entry copied: the encoder's bytes of the decoded listing, which decode to it again.
  const Bytes expect = store_core::format::encode_dir(dir);
  const std::size_t n = view->size();
  store_core::DirWriter all(view->epoch(), n, blob->size());
  all.copy(*view, 0, n);
  const Bytes copied = std::move(all).finish();
  if (copied != expect) mismatch("the writer's copy is not the encoder's bytes");
  const auto again = store_core::format::decode_dir(copied);
  if (!again || !(*again == dir)) mismatch("the writer's copy decodes to another listing");

  // The same listing written as two copied runs around one entry added anew.
  if (n == 0) return;
  const std::size_t k = in[in.size() - 1] % n;
  store_core::DirWriter split(view->epoch(), n);
  split.copy(*view, 0, k);
  split.add(view->entry(k));
  split.copy(*view, k + 1, n);
  if (std::move(split).finish() != expect) mismatch("copied runs around an added entry are not the encoder's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  fuzz::round_trip(
      in, [](ByteSpan b) { return store_core::format::decode_dir(b); },
      [](const store_core::Dir& d) { return store_core::format::encode_dir(d); });
  check_view(in);
  return 0;
}

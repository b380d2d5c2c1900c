#pragma once

// What every fuzz entry checks: a decoder either refuses the input cleanly or gives a value whose
// encoding is the canonical form of what was read. The readers accept a varint longer than its
// shortest form (within its width) and ignore bytes after a message, so the input itself need
// not come back; its canonical form must: it is never longer than the input, decodes to the same
// value and encodes back to the same bytes. Any other outcome stops the process, which libFuzzer
// reports with the input.

#include <algorithm>
#include <concepts>
#include <cstdio>
#include <cstdlib>

#include "store_core/bytes.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::size_t in, std::size_t out) {
  std::fprintf(stderr, "round trip: %s (%zu bytes read, %zu bytes encoded)\n", what, in, out);
  std::abort();
}

template <class Decode, class Encode>
void round_trip(store_core::ByteSpan in, Decode decode, Encode encode) {
  auto value = decode(in);
  if (!value) return;
  const store_core::Bytes canonical = encode(*value);
  if (canonical.size() > in.size()) fail("the canonical form is longer than the input", in.size(), canonical.size());
  auto again = decode(canonical);
  if (!again) fail("the canonical form does not decode", in.size(), canonical.size());
  if constexpr (std::equality_comparable<std::remove_cvref_t<decltype(*value)>>) {
    if (!(*again == *value)) fail("the canonical form decodes to another value", in.size(), canonical.size());
  }
  if (encode(*again) != canonical) fail("the canonical form does not encode back to itself", in.size(), canonical.size());
}

}  // namespace fuzz

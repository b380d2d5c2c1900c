// Names another user chose, made names this computer can hold: whatever the bytes, the result
// and every numbered name after it must be usable, within the storage's 255 bytes, and stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veltrane/platform/environment.h"
#include "veltrane/platform/file_names.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_usable(const std::string& name) {
  namespace names = veltrane::platform::names;
  require(!name.empty());
  require(name.size() <= names::kMaxBytes);
  require(veltrane::platform::valid_utf8(name));
  require(names::usable(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace names = veltrane::platform::names;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = names::placeable(in);
  check_usable(out);
  // A usable name is kept as it is; a made one stays what it became.
  if (names::usable(in) && in.size() <= names::kMaxBytes) require(out == in);
  require(names::placeable(out) == out);
  // A numbered name may come out as the name itself ("rep 10" cut to "rep", then " 10"): the
  // caller's taken set skips it. It only has to be usable.
  for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{10}, std::uint64_t{18446744073709551615u}})
    check_usable(names::numbered(out, n));
  return 0;
}

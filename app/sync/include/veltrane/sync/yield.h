#pragma once

// The new name a local item takes when its name is taken on the server by something else:
// "report (PC).txt", then "report (PC 2).txt", and so on. Names are compared after full Unicode
// lower-casing, as the server folder sees "A.txt" and "a.TXT" as one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/platform/file_names.h"

namespace veltrane::sync::names {

inline constexpr std::size_t kMaxBytes = 255;  // UTF-8 bytes of a server name

// Full Unicode lower-casing, independent of the user's locale; text that is not valid UTF-8
// comes back as it is. The session compares the names of files saved from a share the same way.
using platform::names::lower;

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;  // without its "."
};
// A file's name splits at its last "."; a leading only ".", a trailing "." and ".." give no
// extension. A folder's name is all stem.
NameParts split(std::string_view name, bool folder);

// The n-th candidate (n from 1) with this device's name. A candidate too long for a name (255
// UTF-16 units or 255 bytes) gives up characters of its stem, then of its extension.
std::string yielded(const NameParts& parts, std::string_view device, std::uint32_t n);

}  // namespace veltrane::sync::names

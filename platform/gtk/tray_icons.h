#pragma once

// The program's own tray pictures, built in from its icon files (groups 1 to 3, as the Windows
// resources carry them).

#include <cstdint>
#include <span>

namespace veltrane::platform::gtk {

// The ICO file of a group; empty for any other number.
std::span<const std::uint8_t> icon_group_bytes(int group);

// The largest PNG image an ICO file holds; empty when it holds none or is malformed.
std::span<const std::uint8_t> largest_png(std::span<const std::uint8_t> ico);

}  // namespace veltrane::platform::gtk

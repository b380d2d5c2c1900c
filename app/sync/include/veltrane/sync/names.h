#pragma once

// Whether a name from the server may become a file name on disk. Server names never become
// paths unchecked: the item tree refuses only "", ".", "..", "/" and NUL, and Windows far more.

#include <cstddef>
#include <string_view>

namespace veltrane::sync::names {

inline constexpr std::size_t kMaxUnits = 255;  // UTF-16 units

// Non-empty valid UTF-8, not "." or "..", no "/", "\", control character or any of
// `: * ? " < > |`, no trailing dot or space, no device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, any case, with any extension) and at most 255 UTF-16 units. The same on every system.
bool usable(std::string_view name);

// UTF-16 units of valid UTF-8 text.
std::size_t utf16_units(std::string_view utf8);

}  // namespace veltrane::sync::names

#pragma once

// Whether a name may become a file name on Windows, and the nearest one that may. Names from
// the server or from another user's share never become paths unchecked: the item tree refuses
// only "", ".", "..", "/" and NUL, and Windows far more. Pure functions, the same on every system.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::platform::names {

inline constexpr std::size_t kMaxUnits = 255;  // UTF-16 units
inline constexpr std::size_t kMaxBytes = 255;  // UTF-8 bytes: what the storage's names allow

// Non-empty valid UTF-8, not "." or "..", no "/", "\", control character or any of
// `: * ? " < > |`, no trailing dot or space, no device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, any case, with any extension) and at most 255 UTF-16 units.
bool usable(std::string_view name);

// `name` when it is usable and at most kMaxBytes long; else the name made usable: each refused
// character (and each byte that is not UTF-8) becomes "_", trailing dots and spaces go, a
// name too long loses characters from the end of its stem (then from its end), a device name
// gets "_" after its device part (CON.txt: CON_.txt), and nothing left becomes "_".
std::string placeable(std::string_view name);

// The name of the n-th (n from 2) of several files that would all be called `name`: "{stem}
// {n}{ext}", the extension from the last "." on (none when that "." is the first character).
// When that is too long, the stem gives up whole characters from its end, then the extension,
// so the number always stays; of a placeable name the result is placeable.
std::string numbered(std::string_view name, std::uint64_t n);

// Full Unicode lower-casing, independent of the user's locale: the key under which a folder that
// holds no two names differing only in case (as a Windows folder and the engine's name checks)
// compares names. Text that is not valid UTF-8 comes back as it is. Not in the Win32 build.
std::string lower(std::string_view name);

// UTF-16 units of valid UTF-8 text.
std::size_t utf16_units(std::string_view utf8);

}  // namespace veltrane::platform::names

#pragma once

// The sync root's folder icon: the built-in ICO written into the application-data folder under
// a name that follows from its bytes, and a desktop.ini in the folder that points to it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/platform/error.h"
#include "veltrane/platform/files.h"
#include "veltrane/sync/host.h"

namespace veltrane::sync::icon {

inline constexpr std::string_view kTarget = "Veltrane::sync::icon";
inline constexpr std::string_view kIni = "desktop.ini";

// The built-in ICO: ten images, 16 to 128 pixels as 32-bit bitmaps and 256 as PNG.
std::span<const std::uint8_t> bytes();
std::uint32_t fnv1a(std::span<const std::uint8_t> data);
// "folder-" + the FNV-1a hash as 8 lower-case hex digits + ".ico": a changed icon gets a new name.
std::string file_name(std::span<const std::uint8_t> icon);

// Writes the icon file unless it already holds these bytes (then the shell is told that file
// associations changed), deletes older "folder*.ico" files beside it and gives its path.
platform::Result<std::filesystem::path> icon_file(const Host& h);
// UTF-16LE with a byte-order mark: "[.ShellClassInfo]" and "IconResource={icon},0", CR LF each.
std::vector<std::uint8_t> desktop_ini(const std::filesystem::path& icon);
// The icon file, desktop.ini (HIDDEN and SYSTEM) and READONLY on the folder, then a shell
// redraw. Failures are logged; the start goes on.
void set_folder_icon(const Host& h, const std::filesystem::path& folder);
// Adds and removes settable attribute bits; a path whose attributes do not read is left alone,
// and nothing is written when the bits would not change. A failed write is ignored.
void set_attributes(platform::Files& files, const std::filesystem::path& path, std::uint32_t add, std::uint32_t remove);

}  // namespace veltrane::sync::icon

#pragma once

// The fetch folder, where a fetch's download keeps its temporary file.

#include <filesystem>
#include <string_view>

#include "veltrane/platform/files.h"

namespace veltrane::sync::filter {

inline constexpr const char* kFetchDir = "win-fetch";

// A temporary file's name: "{id}.{pid}.{n}" with an item id text and two decimal numbers.
bool is_fetch_temp_name(std::string_view name);
// The fetch folder as a real folder of this user's, made when missing. Anything else in its place
// (a link, a junction, a file, another user's folder) is moved aside under a new name with a
// WARN, never followed; Kind::Refused when it cannot be moved.
platform::Result<void> own_fetch_dir(platform::Files& files, const std::filesystem::path& fetch_dir);
// At start: the folder, when there is one, made our own and the temporary files of earlier runs
// removed; a missing one is left to the first fetch. Only names of the temporary files' form go,
// a link among them itself, and nothing is removed recursively.
void clear_fetch_dir(platform::Files& files, const std::filesystem::path& fetch_dir);

}  // namespace veltrane::sync::filter

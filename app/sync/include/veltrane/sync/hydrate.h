#pragma once

// Pinned files brought onto the disk in the background: one process-wide queue of placeholder
// paths, each queued at most once at a time, served by two "hydrate-" threads that start with
// the first path and live until the process ends. A worker only waits: the system fetches the
// content through the engine's fetch callback on its own threads.

#include <filesystem>
#include <string_view>

#include "veltrane/platform/cloud_files.h"
#include "veltrane/platform/files.h"

namespace veltrane::sync::local {

inline constexpr std::string_view kLocalTarget = "Veltrane::sync::local";

// Drops the request (false) while the path is queued or being hydrated. `api` and `files` must
// live until the path's attempt ends.
bool queue_hydration(platform::CloudFiles& api, platform::Files& files, const std::filesystem::path& path);
// Whether the path is queued or being hydrated now.
bool hydration_queued(const std::filesystem::path& path);
// One attempt; failures are logged at INFO, nothing is retried. Never on a callback thread.
void hydrate_pinned(platform::CloudFiles& api, platform::Files& files, const std::filesystem::path& path);

}  // namespace veltrane::sync::local

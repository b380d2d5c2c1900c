#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "veltrane/platform/error.h"

namespace veltrane::platform::sim {

// Reads `file` (null when missing), lets `change` edit the document and, when it returns true,
// writes it back atomically. An flock beside the file keeps processes apart.
Result<void> edit_json(const std::filesystem::path& file, const std::function<Result<bool>(nlohmann::json&)>& change);

}  // namespace veltrane::platform::sim

#pragma once

// A test seam of the Cloud Files stand-in, one per process: called inside each transfer once its
// bytes are in the file and before the stand-in has finished with them (the file's time put
// back, the bytes recorded). A test kills the process or holds the transfer there.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace veltrane::platform::sim {

using TransferSeam = std::function<void(const std::filesystem::path& path, std::int64_t offset)>;
// Replaces the seam; an empty one removes it. Set it before the transfers it is to see.
void set_transfer_seam(TransferSeam seam);

}  // namespace veltrane::platform::sim

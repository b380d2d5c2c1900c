/*
 * Lays out a simulated machine under one base folder, with the cloud working over the same roots
 * object.
 */
#include "veltrane/platform/sim_machine.h"

namespace veltrane::platform::sim {

Machine::Machine(const std::filesystem::path& base, CloudSettings cloud_settings)
    : env{{{"LOCALAPPDATA", (base / "Local").string()}, {"USERPROFILE", (base / "home").string()}}},
      registry{base / "registry"},
      roots{base / "roots"},
      cloud{roots, cloud_settings} {}

}  // namespace veltrane::platform::sim

#pragma once

// One simulated Windows machine below a folder: the stand-ins a device's program meets. Its
// registry and sync-root registrations are files below the folder, so another process on the
// same folder meets the same machine.

#include <filesystem>

#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

// The user's profile is base/home and the local application data base/Local.
struct Machine {
  explicit Machine(const std::filesystem::path& base, CloudSettings cloud_settings = {});
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Environment env;
  Identity identity;
  Registry registry;
  Shell shell;
  Files files;
  Clipboard clipboard;
  SyncRoots roots;
  CloudFiles cloud;
  User user{cloud};
  Watcher watcher;
};

}  // namespace veltrane::platform::sim

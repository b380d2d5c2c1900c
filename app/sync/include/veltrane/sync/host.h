#pragma once

// The back ends the engine's registration and folder calls go through.

#include "veltrane/platform/sync_roots.h"
#include "veltrane/sync/sync.h"
#include "veltrane/system.h"

namespace veltrane::sync {

struct Host {
  const system::Host& system;  // folders, identity, registry, shell, files
  platform::SyncRoots& roots;
  Disk& disk;
};

}  // namespace veltrane::sync

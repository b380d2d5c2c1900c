#pragma once

// The engine on Linux, set up one way whoever starts it (the program, the tour, the tests): the
// Cloud Files stand-in with the intercepting layer over it, so that every program's open, delete
// and rename in the folder reaches the engine, the folder watcher and the engine's own files.
// Where FUSE cannot be had the folder runs on the plain stand-in, and one WARN says so.

#include <memory>

#include "store_ffi/session.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/sim_fuse.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/host.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/remote.h"

namespace veltrane::sync {

struct StandInSetup {
  bool intercept = true;  // false: the plain stand-in, for tests that play programs with sim::User
  platform::sim::InterceptSettings layer;  // an empty on_fallback logs the one WARN
};

class LinuxEngine {
 public:
  // Clears mounts that a killed copy left over the registered roots, so that the next start
  // reads the folders beneath. The stand-ins passed in outlive this object.
  LinuxEngine(const system::Host& system, platform::SyncRoots& roots, platform::sim::CloudFiles& cloud,
              platform::Watcher& watcher, StandInSetup setup = {});
  LinuxEngine(const LinuxEngine&) = delete;
  LinuxEngine& operator=(const LinuxEngine&) = delete;

  // What the engine connects through: the layer, or the plain stand-in.
  platform::CloudFiles& api();
  const Host& host() const { return host_; }
  // The layer, when this engine has one.
  platform::sim::Intercepting* layer() { return layer_.get(); }

  // The engine's services on the stand-ins. The deps' watcher and files, when unset, are this
  // engine's watcher and the host's files.
  Services services(local::LocalDeps local = {}, remote::RemoteDeps remote = {});
  // sync::start with those services.
  void start(const store_ffi::Session& session, EngineSlot& slot, local::LocalDeps local = {},
             remote::RemoteDeps remote = {});

 private:
  platform::sim::CloudFiles& cloud_;
  platform::Watcher& watcher_;
  Host host_;
  std::unique_ptr<platform::sim::Intercepting> layer_;
};

}  // namespace veltrane::sync

/*
 * Wires a sync engine to the simulated platform on Linux. Construction clears dead mounts under
 * the registered roots and, if asked, puts an intercepting layer over the cloud files. start()
 * builds the services, which fills the pointers a caller left null from the held watcher and host,
 * and passes them to sync::start.
 */
#include "veltrane/sync/stand_ins.h"

#include "store_core/log.h"
#include "veltrane/sync/cf.h"

namespace veltrane::sync {

namespace sim = platform::sim;

LinuxEngine::LinuxEngine(const system::Host& system, platform::SyncRoots& roots, sim::CloudFiles& cloud,
                         platform::Watcher& watcher, StandInSetup setup)
    : cloud_(cloud), watcher_(watcher), host_{system, roots, local_disk()} {
  // A listing that fails is passed over, and construction goes on without clearing mounts.
  if (auto registered = roots.list())
    for (const auto& r : *registered) sim::clear_dead_mount(r.path);
  if (!setup.intercept) return;
  // A caller's own callback is kept; the default must be in place before the setup is moved into
  // the layer.
  if (!setup.layer.on_fallback)
    setup.layer.on_fallback = [](const platform::Error& e) {
      store_core::log::warn(cf::kTarget, "перехват открытий недоступен, папка работает без него: " + e.display());
    };
  layer_ = std::make_unique<sim::Intercepting>(cloud, std::move(setup.layer));
}

platform::CloudFiles& LinuxEngine::api() {
  if (layer_) return *layer_;
  return cloud_;
}

Services LinuxEngine::services(local::LocalDeps local, remote::RemoteDeps remote) {
  if (!local.watcher) local.watcher = &watcher_;
  if (!local.files) local.files = &host_.system.files;
  if (!remote.files) remote.files = &host_.system.files;
  return Services{host_, api(), local::starter(local), remote::spawner(remote)};
}

void LinuxEngine::start(const store_ffi::Session& session, EngineSlot& slot, local::LocalDeps local,
                        remote::RemoteDeps remote) {
  const auto s = services(std::move(local), std::move(remote));
  sync::start(&session, s, slot);
}

}  // namespace veltrane::sync

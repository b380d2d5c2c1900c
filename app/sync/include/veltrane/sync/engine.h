#pragma once

// Starting and stopping the engine for one signed-in session: registration, folder icon, state,
// the placeholder map rebuilt from disk, the Cloud Files connection, the local and remote
// threads, autostart. The running engine is a SyncEngine; dropping it stops the engine.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "store_ffi/session.h"
#include "veltrane/platform/cloud_files.h"
#include "veltrane/platform/files.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/error.h"
#include "veltrane/sync/filter.h"
#include "veltrane/sync/host.h"
#include "veltrane/sync/local_msg.h"
#include "veltrane/sync/timings.h"

namespace veltrane::sync {

inline constexpr std::string_view kAppTarget = "Veltrane::app";

// The local thread's channel and folder watcher as the engine holds them; releasing it stops both.
class LocalHandle {
 public:
  virtual ~LocalHandle() = default;
  // A sender of the local thread's channel (the remote thread's); empty when there is none.
  virtual local::Sender sender() const { return {}; }
};
using LocalStart = std::function<Result<std::unique_ptr<LocalHandle>>(const ContextPtr&)>;
// Starts the detached remote thread, which holds its own reference to the context, a sender of the
// local thread's channel (empty without one) and the path of sync.json.
using RemoteSpawn = std::function<void(const ContextPtr&, local::Sender, const std::filesystem::path&)>;

struct Services {
  const Host& host;
  platform::CloudFiles& api;
  LocalStart local;
  RemoteSpawn remote;
  // Handed to the context, where every thread of the engine reads its waits.
  SyncTimings timings{};
};

class SyncEngine {
 public:
  SyncEngine(ContextPtr context, std::shared_ptr<filter::RenameDone> rename_done, cf::Connection connection,
             std::unique_ptr<LocalHandle> local);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  // Raises the context's cancel signal, so that session calls in flight end at once, then lets go
  // of the context, disconnects and stops the local side, in that order.
  ~SyncEngine();

  const ContextPtr& context() const { return context_; }
  const cf::Connection& connection() const { return connection_; }
  LocalHandle* local() const { return local_.get(); }

 private:
  ContextPtr context_;
  std::shared_ptr<filter::RenameDone> rename_done_;
  cf::Connection connection_;
  std::unique_ptr<LocalHandle> local_;
};

// The App's two fields the start fills.
struct EngineSlot {
  std::unique_ptr<SyncEngine> engine;
  bool failed = false;
};

// The map from the identities stored in the placeholders below `root`; what does not list or read
// is skipped, and links are not descended.
PathMap rebuild_map(platform::Files& files, platform::CloudFiles& api, const std::filesystem::path& root);

// Without a session nothing changes. A running engine is dropped first (its root cannot be
// connected twice). The outcome is left in `slot`.
void start(const store_ffi::Session* session, const Services& services, EngineSlot& slot);

}  // namespace veltrane::sync

/*
 * Brings synchronization up for a signed-in session and takes it down again. start() registers the
 * root, rebuilds the id map from the placeholders on disk, connects the callbacks and then starts
 * the local and remote parts, filling the slot only when all required steps have succeeded.
 * SyncEngine owns what was started, and its destructor stops it in a fixed order.
 */
#include "veltrane/sync/engine.h"

#include <utility>
#include <vector>

#include "store_core/log.h"
#include "veltrane/store.h"
#include "veltrane/sync/icon.h"
#include "veltrane/sync/root.h"
#include "veltrane/system.h"

namespace veltrane::sync {

namespace fs = std::filesystem;
namespace log = store_core::log;

SyncEngine::SyncEngine(ContextPtr context, std::shared_ptr<filter::RenameDone> rename_done,
                       cf::Connection connection, std::unique_ptr<LocalHandle> local)
    : context_(std::move(context)),
      rename_done_(std::move(rename_done)),
      connection_(std::move(connection)),
      local_(std::move(local)) {}

// The order matters: cancellation is raised first so running work can stop, then callbacks are cut
// off while the local part still exists, and only then are the local part and the rename tracker
// released.
SyncEngine::~SyncEngine() {
  if (context_) context_->cancel()->raise();
  context_.reset();
  connection_.disconnect();
  local_.reset();
  rename_done_.reset();
}

// Walks the tree with an explicit stack, so depth does not use up the call stack. A folder that
// cannot be listed is skipped with its contents, and if two placeholders carry the same id, the
// one visited last wins.
PathMap rebuild_map(platform::Files& files, platform::CloudFiles& api, const fs::path& root) {
  PathMap map;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto folder = std::move(stack.back());
    stack.pop_back();
    auto entries = files.list(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      auto path = folder / system::path_of(entry.name);
      if (auto facts = cf::read_placeholder(api, path)) map.insert_or_assign(std::move(facts->identity.id), path);
      // Folders that are not placeholders are walked too, as placeholders may lie below them. This
      // comes last because it moves path away.
      if (entry.attributes.is_real_directory()) stack.push_back(std::move(path));
    }
  }
  return map;
}

namespace {

void start_failed(EngineSlot& slot, const Error& error) {
  log::error(kAppTarget, "синхронизация не запущена: " + error.full_text());
  slot.failed = true;
}

}  // namespace

// Without a session the slot is left untouched. Otherwise the old engine goes first, so its
// connection is closed before the root is connected again; a failure after that leaves the slot
// empty with failed set.
void start(const store_ffi::Session* session, const Services& services, EngineSlot& slot) {
  if (!session) return;
  slot.engine.reset();
  const auto& host = services.host;

  auto account = session->account_id();
  if (!account) {
    log::error(kAppTarget, "аккаунт не прочитан: " + store::kind_name(account.error()));
    slot.failed = true;
    return;
  }
  if (!*account) {
    log::error(kAppTarget, "аккаунта нет, хотя вход выполнен");
    slot.failed = true;
    return;
  }

  const auto root = system::sync_root_dir(host.system);
  if (auto registered = root::register_root(host, root, **account); !registered)
    return start_failed(slot, registered.error());
  icon::set_folder_icon(host, root);

  auto context = std::make_shared<SyncContext>(root, *session, services.api,
                                               SyncState::load(system::sync_state_path(host.system), host.disk),
                                               host.system.identity.process_id(), services.timings);
  // Read through the context, which keeps each identity read.
  auto map = rebuild_map(host.system.files, context->api(), root);
  log::info(kTarget, "карта заглушек построена", {{"items", map.size()}});
  // The map is in place before cf::connect(), so the first callback already finds its items.
  context->replace_paths(std::move(map));

  // A crash leaves its temporary files behind for good.
  const auto fetch_dir = system::data_dir(host.system) / filter::kFetchDir;
  // Done before connecting, while no fetch of this engine can have a file in there.
  filter::clear_fetch_dir(host.system.files, fetch_dir);
  auto rename_done = std::make_shared<filter::RenameDone>(context, &host.system.files);
  auto handler = std::make_shared<filter::Filter>(context, fetch_dir, rename_done, host.system.files);
  auto connection = cf::connect(services.api, root, handler);
  if (!connection) return start_failed(slot, Error("папка не подключена", connection.error()));
  // A failure here is only logged, as the connection works without it.
  if (auto idle = services.api.update_provider_status(connection->connection_key(), platform::cf::PROVIDER_STATUS_IDLE);
      !idle)
    log::warn(kTarget, "состояние поставщика не передано: " + idle.error().display());

  std::unique_ptr<LocalHandle> local;
  if (services.local) {
    auto started = services.local(context);
    if (!started) {
      // Callbacks are stopped at once, before the objects made above are released.
      connection->disconnect();
      return start_failed(slot, started.error());
    }
    local = std::move(*started);
    handler->set_local(local->sender());
  }
  // Without a local part the remote one gets an empty Sender.
  if (services.remote)
    services.remote(context, local ? local->sender() : local::Sender{}, system::sync_state_path(host.system));
  log::info(kAppTarget, "синхронизация запущена");

  slot.engine = std::make_unique<SyncEngine>(std::move(context), std::move(rename_done), std::move(*connection),
                                             std::move(local));
  slot.failed = false;
  // The engine already runs by now, so a failure to enable autostart does not count as a failed
  // start.
  if (auto autostart = system::enable_autostart(host.system); !autostart)
    log::warn(kAppTarget, "автозапуск не включён: " + autostart.error().display());
}

}  // namespace veltrane::sync

#pragma once

// The "remote" thread: it keeps the sync folder in line with the server. A first pass brings the
// folder up to date and lets the local thread start (Resume); then long polls wait for changes
// of the user's tree, each fetched as a delta from the stored anchor (or by walking the whole
// tree) and applied to the disk. Once a day it purges old entries of the server trash. Every
// session call and every pause takes the engine's stop signal; after the stop the thread touches
// nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store_ffi/error.h"
#include "veltrane/platform/files.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/local_msg.h"

namespace veltrane::sync::remote {

inline constexpr std::string_view kRemoteTarget = "Veltrane::sync::remote";
inline constexpr std::uint32_t kTrashDays = 30;
inline constexpr std::int64_t kPurgeEvery = 86'399;  // seconds; purged when more have passed

// Whole seconds since 1970 (0 before).
std::int64_t system_seconds();

// What a test watches of a running thread.
struct RemoteProbe {
  std::atomic<std::uint64_t> passes{0};  // successful sync_once calls
  std::atomic<std::uint64_t> polls{0};   // answered long polls
};

// The back ends of the remote thread; they must outlive it (see running()).
struct RemoteDeps {
  platform::Files* files = nullptr;  // local moves and removes
  Disk* disk = &local_disk();
  std::filesystem::path state_file;  // sync.json; the start fills it in when empty
  std::function<std::int64_t()> wall_seconds = system_seconds;
  std::shared_ptr<RemoteProbe> probe;  // made when absent
};

// A local item delete_local kept while its server item went: it goes back to the server as a new
// item (a folder, or a file with local edits), and its placeholder is rewritten to name it.
struct Returning {
  std::filesystem::path path;
  std::string old_id;
  bool folder = false;
  std::uint64_t size = 0;  // a file's facts when it was kept
  std::int64_t mtime_ns = 0;
};

struct RemoteState {
  ContextPtr context;
  local::Sender local;
  platform::Files* files = nullptr;
  Disk* disk = &local_disk();
  std::filesystem::path state_file;
  std::function<std::int64_t()> wall_seconds = system_seconds;
  std::shared_ptr<RemoteProbe> probe = std::make_shared<RemoteProbe>();

  // Records not applied for a disk reason, applied again at the start of the next pass.
  std::vector<Item> kept;
  // Some of them wait for a user's rename on its way: the next pass comes within the time such
  // a rename has to complete or be settled, changes or not.
  bool renames_waiting = false;
  // Ids not on disk because their name, or an ancestor's, is not usable there.
  std::unordered_set<std::string> refused;
  // Kept local items on their way back to the server, parents first.
  std::vector<Returning> returning;
  // When the last delta pass ended.
  std::optional<std::chrono::steady_clock::time_point> last_pass;
  // Until when the waits are short: the last pass brought changes, and more tend to follow.
  std::optional<std::chrono::steady_clock::time_point> following_until;
  bool brought_changes = false;  // set by each pass
  // When the records being applied were read: the server's state from then on is in them, this
  // device's own moves before then included.
  std::chrono::steady_clock::time_point read_at{};
  // While a batch is applied: records whose new name is held on disk by another item's
  // placeholder, with that item's id; applied again once the others have moved.
  std::vector<std::pair<Item, std::string>> blocked;
  bool collect_blocked = false;
  // During the first pass after a start from a stored anchor: the items changed on the server
  // since then. Any other item was on disk at the stop.
  std::optional<std::unordered_set<std::string>> changed_while_stopped;
};

// Starts the detached thread "remote".
void spawn(const ContextPtr& context, local::Sender local, RemoteDeps deps);
// The engine's seam, spawning the real thread with these back ends.
RemoteSpawn spawner(RemoteDeps deps);
// Remote threads of this process whose body has not ended (tests wait for zero).
std::size_t running();

void run(RemoteState s);
// The pass at start: a walk of the whole tree, which finds what changed on disk while the engine
// did not run (a placeholder moved: its move goes to the server; one gone: put back), with the
// stored anchor's delta telling which items the server changed meanwhile.
store_ffi::Result<void> first_pass(RemoteState& s);
store_ffi::Result<void> sync_once(RemoteState& s);
store_ffi::Result<void> full_walk(RemoteState& s);
void apply_items(RemoteState& s, std::vector<Item> records);
// True when the record is dealt with, false when its parent folder is not (yet) on disk.
bool apply_item(RemoteState& s, const Item& item);
// Called with the placeholder lock held in `lock`, which it lets go while it renames the file.
// A placeholder away from its item's place while the server kept the item's metadata as the
// placeholder knows it was moved by the user: the local thread is told (Moved), the file stays.
void update_item(RemoteState& s, const Item& item, const std::filesystem::path& current,
                 const std::filesystem::path& target, std::unique_lock<std::mutex>& lock);
void delete_local(RemoteState& s, const std::string& id);
// Moves the item's file to a passing name beside it, so that another item can take its name;
// false when it is not there or cannot move.
bool step_aside(RemoteState& s, const std::string& id);
// Creates the kept local items on the server and rewrites their placeholders; what fails stays.
void return_kept(RemoteState& s);

// The anchor and purge time to sync.json, the anchor as null while anything waits for a later
// pass (a restart then walks the whole tree). Nothing after the stop.
void save_state(RemoteState& s);

}  // namespace veltrane::sync::remote

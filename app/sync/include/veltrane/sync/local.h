#pragma once

// The "local" thread: it turns what happens in the sync folder into server operations. The
// folder watcher reports paths; the loop waits until a path has been quiet for the debounce and
// then handles it (a new folder or file goes to the server, a pin change is acted on). While the
// server cannot be reached the work is parked and retried later. Nothing is handled before the
// remote thread's first Resume. The loop's state is touched by the loop's thread alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "store_ffi/error.h"
#include "veltrane/platform/files.h"
#include "veltrane/platform/watcher.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/error.h"
#include "veltrane/sync/hydrate.h"
#include "veltrane/sync/local_msg.h"
#include "veltrane/system.h"

namespace veltrane::sync::local {

using ms = std::chrono::milliseconds;

// What a test watches of a running loop.
struct LocalProbe {
  std::atomic<std::uint64_t> applied{0};  // messages applied
  // The clock time (ns) at which the last turn that read the clock ended; -1 before the first.
  std::atomic<std::int64_t> settled{-1};
};

// The back ends of the local thread; they must outlive it (see running()).
struct LocalDeps {
  platform::Watcher* watcher = nullptr;
  platform::Files* files = nullptr;
  Clock* clock = &steady_clock();
  std::shared_ptr<LocalProbe> probe;  // made when absent
  const system::Host* system = nullptr;  // the device name's source; this process's when absent
};

// A server answer finish_upload applies to a local path.
struct Created {
  Item item;
  bool undo_if_vanished = false;  // the upload made the item: it goes to the trash if the file went
};
// The edit is the server's current version.
struct Edited {
  Item item;
};
// Another device's version stayed; the edit went to a conflict copy. The file becomes the item.
struct ServerVersion {
  Item item;
};
// The item was deleted elsewhere; the edit went to a copy. The file goes.
struct Deleted {
  std::string id;
};
using UploadOutcome = std::variant<Created, Edited, ServerVersion, Deleted>;
// The item id an outcome names.
const std::string& outcome_id(const UploadOutcome& outcome);

// Size and modification time (ns since 1970) of a local file.
struct LocalFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

struct Fixup {
  UploadOutcome outcome;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The one spelling of a path as a table key: separators and empty components make no difference.
std::string path_key(const std::filesystem::path& path);

struct Pending {
  std::filesystem::path path;
  Clock::time_point deadline;
};

struct LocalState {
  Receiver receiver;
  std::optional<Clock::time_point> deferred_since;
  ContextPtr context;
  std::unordered_map<std::string, Pending> pending;
  std::unordered_map<std::string, cf::PinState> pin_states;
  std::unordered_map<std::string, std::filesystem::path> deferred;
  std::unordered_map<std::string, Fixup> fixups;
  // Placeholders moved where the engine did not see it, whose move is still to reach the server;
  // handled before the other due paths, so that a new file in the old place finds it free.
  std::unordered_map<std::string, std::filesystem::path> moves;
  // Of those, the ones put under a passing name on the server while the item holding their new
  // name there moves away itself.
  std::unordered_set<std::string> passing;
  bool offline = false;
  bool active = false;
  bool stop = false;

  platform::Files* files = nullptr;
  Clock* clock = &steady_clock();
  std::shared_ptr<LocalProbe> probe = std::make_shared<LocalProbe>();
  const system::Host* system = nullptr;

  Clock::time_point now() const { return clock->now(); }
  const SyncTimings& timings() const { return context->timings(); }
};

// The running thread's sending end and the folder watcher. Dropping it sends Stop, lets go of
// the sender and stops the watcher; the thread is not joined.
class LocalThread final : public LocalHandle {
 public:
  LocalThread(Sender sender, std::unique_ptr<platform::Watch> watch, std::shared_ptr<LocalProbe> probe)
      : sender_(std::move(sender)), watch_(std::move(watch)), probe_(std::move(probe)) {}
  ~LocalThread() override;
  Sender sender() const override { return sender_; }
  const LocalProbe& probe() const { return *probe_; }

 private:
  Sender sender_;
  std::unique_ptr<platform::Watch> watch_;
  std::shared_ptr<LocalProbe> probe_;
};

// Watches the context's root and starts the thread "local".
Result<std::unique_ptr<LocalThread>> start(const ContextPtr& context, LocalDeps deps);
// The engine's seam, starting the real thread with these back ends.
LocalStart starter(LocalDeps deps);
// Local threads of this process whose loop has not ended (tests wait for zero).
std::size_t running();

void watch_callback(const Sender& sender, const std::expected<platform::WatchEvent, platform::Error>& event);
void run(LocalState state);
void on_message(LocalState& s, LocalMsg msg);
// Applies every message already queued, without waiting.
void drain(LocalState& s);
// The loop's deadline for its next wait.
Clock::time_point wait_deadline(const LocalState& s);
// After a wait: the deferred retry and the due paths, in sorted batches.
void handle_due(LocalState& s);

void schedule(LocalState& s, const std::filesystem::path& path, ms delay);
// A path already pending keeps its deadline, earlier or later.
void schedule_now(LocalState& s, const std::filesystem::path& path);
void schedule_dir_now(LocalState& s, const std::filesystem::path& folder);
void walk(LocalState& s);

struct TreeEntry {
  std::filesystem::path path;
  bool folder = false;  // a real folder (it was descended)
};
// Every entry below the root, sorted by path; ignored names and links are left out, names that
// are not valid text are kept. A folder that cannot be read is skipped.
std::vector<TreeEntry> list_tree(platform::Files& files, const std::filesystem::path& root);
bool is_ignored_name(std::string_view name);

void handle_path(LocalState& s, const std::filesystem::path& path);
void create_dir(LocalState& s, const std::filesystem::path& path, const std::filesystem::path& parent,
                const std::string& parent_id, const std::string& name);
void upload_new(LocalState& s, const std::filesystem::path& path, const std::filesystem::path& parent,
                const std::string& parent_id, const std::string& name, std::int64_t last_write, std::uint64_t size);
// A new file or folder whose name is taken on the server: an identical file or a folder is
// adopted, anything else moves aside under a name of this device and is handled again there.
// `facts` is absent for a folder.
void place_on_server(LocalState& s, const std::filesystem::path& path, const std::filesystem::path& parent,
                     const std::string& parent_id, const std::string& name, const std::optional<LocalFacts>& facts);
void finish_upload(LocalState& s, const std::filesystem::path& path, const UploadOutcome& outcome, std::uint64_t size,
                   std::int64_t mtime_ns);
void upload_edit(LocalState& s, const std::filesystem::path& path, const std::string& parent_id,
                 const std::string& name, const PlaceholderIdentity& identity);
// One of the engine's placeholders at `path`: when it was moved there where the engine did not see
// it (its item is mapped at a path that no longer holds it, or the remote thread said so), the map
// follows it and the move goes to the server, unless the server has since moved the item itself.
enum class MoveTaken : std::uint8_t { None, Rewritten, Later };
// Rewritten: the placeholder's identity now names the move's versions. Later: the move is not
// done (the server could not be asked, or the item waits under a passing name) and the path
// comes back; nothing more is sent for it now.
MoveTaken take_up_move(LocalState& s, const std::filesystem::path& path, const std::string& parent_id,
                  const std::string& name, const cf::PlaceholderFacts& facts);
// A pending path other than `except` that holds a placeholder of the item.
std::optional<std::filesystem::path> pending_placeholder_of(LocalState& s, const std::string& id,
                                                            const std::filesystem::path& except);

// The err field of a failed session call: a few kinds share "Other".
std::string_view error_name(store_ffi::SessionError::Kind kind);
void report_error(LocalState& s, const std::filesystem::path& path, std::string_view op,
                  const std::optional<std::string>& id, const store_ffi::SessionError& error);
void delete_remote(LocalState& s, const Item& item);
void apply_pin_state(LocalState& s, const std::filesystem::path& path);

}  // namespace veltrane::sync::local

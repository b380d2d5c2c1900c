#pragma once

// The engine's answers to the sync root's callbacks: fetching a placeholder's content, and the
// delete, rename and rename-completion notifications. Each blocks its callback thread on its
// session call and gives the NTSTATUS the system is answered with.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store_ffi/error.h"
#include "veltrane/platform/files.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/local_msg.h"
#include "veltrane/system.h"

namespace veltrane::sync::filter {

inline constexpr std::string_view kTarget = "Veltrane::sync::filter";
inline constexpr std::size_t kBlock = 0x100000;
inline constexpr const char* kFetchDir = "win-fetch";

// The NTSTATUS a failed session call is answered with.
std::uint32_t error_status(store_ffi::SessionError::Kind kind);

// What a rename inside the root asks of the server: a new parent only when the folder changed,
// a new name only when the name changed.
struct RenameChange {
  std::optional<std::string> new_parent;
  std::optional<std::string> new_name;
  friend bool operator==(const RenameChange&, const RenameChange&) = default;
};
RenameChange rename_change(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::string_view target_parent_id);

// The server's records of acknowledged renames, by target path, until their completion claims
// them. A second rename onto one target replaces the first record.
class PendingRenames {
 public:
  using Clock = std::chrono::steady_clock;
  // A rename the system has not been answered for yet, or a test's record.
  void put(const std::filesystem::path& target, Item record);
  // The server took the move of `source`: from `at` on, the completion has a bounded time.
  void acknowledge(const std::filesystem::path& target, const std::filesystem::path& source, Item record,
                   Clock::time_point at);
  std::optional<Item> take(const std::filesystem::path& target);
  // A rename of the item `id` onto `target` is on its way: the system moves the file once the
  // callback has answered.
  bool holds(const std::filesystem::path& target, const std::string& id) const;
  std::size_t size() const;

  // An acknowledged rename no completion claimed.
  struct Unclaimed {
    std::filesystem::path target;
    std::filesystem::path source;
    Item record;
  };
  // The acknowledged renames below `root` made before `before`, to be settled. Their entries stay,
  // no longer acknowledged, so that the remote thread still leaves the item alone, until
  // settled() drops them.
  std::vector<Unclaimed> take_unclaimed(const std::filesystem::path& root, Clock::time_point before);
  // The rename of `id` onto `target` is settled: its entry goes, unless a new rename replaced it.
  void settled(const std::filesystem::path& target, const std::string& id);
  // When the oldest acknowledged rename below `root` was made.
  std::optional<Clock::time_point> oldest(const std::filesystem::path& root) const;

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path source;
    Item record;
    std::optional<Clock::time_point> acknowledged;
    bool settling = false;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> records_;
};
// The process's one table.
PendingRenames& pending_renames();
// The entries a user removes or moves out of the folder, by path, while their server delete
// runs: the remote thread leaves them to the system.
PendingRenames& leaving();

// The versions this device's own moves gave an item, while its placeholder may not show them
// yet: a rename or delete raised before a completion rewrote the identity carries older ones,
// and a feed record read before a move is older than what the device holds. A move stands in
// for the item's versions only until its echo is seen or its keep time has passed: another
// device may restore the very versions it replaced (a rename back gives the old ones again).
class OwnMoves {
 public:
  using Clock = std::chrono::steady_clock;
  // A move sent with the versions `sent` was answered with `record` at `now`; it stands in for
  // the item for `keep` at most. Entries past their keep time go at every look.
  void moved(const PlaceholderIdentity& sent, const Item& record, Clock::time_point now, Clock::duration keep);
  // The versions to try for a placeholder showing `identity`, the likelier first. One this
  // device's moves replaced gives the last move's too: before its echo that one first, after it
  // second (the placeholder may still lag). Anything else gives the identity alone.
  std::vector<PlaceholderIdentity> candidates(const PlaceholderIdentity& identity, Clock::time_point now = Clock::now());
  // The first candidate.
  PlaceholderIdentity newest(const PlaceholderIdentity& identity, Clock::time_point now = Clock::now());
  // The record, read from the server at `read_at`, shows versions this device's moves have
  // replaced, and it was read before the last of them: applying it would undo that move. A record
  // read after the last move, or showing its versions, is its echo: the server's word on the
  // item from then on. Called by the one thread that applies server records.
  bool replaced(const Item& record, Clock::time_point read_at, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    PlaceholderIdentity latest;
    std::vector<PlaceholderIdentity> replaced;
    Clock::time_point at;
    Clock::time_point until;
    bool echoed = false;
  };
  // The item's entry while it is kept; an expired one goes. Under mu_.
  Entry* live(const std::string& id, Clock::time_point now);
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};
// The process's one table.
OwnMoves& own_moves();

// The one "rename-done" thread: it applies a completed rename's record to the placeholder under
// the placeholder lock, away from the callback thread (the engine's own removes hold that lock
// while they wait for a callback thread). A record whose id is not the placeholder's is dropped.
// It turns a folder a rename callback placed on the server into its placeholder, the same way.
// It also settles the acknowledged renames no completion claims within the context's
// rename_settle: the system's own step failed, and the placeholder is brought to the server's
// record of the move (moved to its name with `files` when that is free, outside the lock).
class RenameDone {
 public:
  explicit RenameDone(ContextPtr context, platform::Files* files = nullptr);
  ~RenameDone();
  RenameDone(const RenameDone&) = delete;
  RenameDone& operator=(const RenameDone&) = delete;

  void post(std::filesystem::path path, Item record);
  // The plain folder at `folder` is the server's `record` now: it becomes its placeholder.
  void place(std::filesystem::path folder, Item record);
  // A rename was acknowledged: its time for a completion runs from now.
  void watch();
  // Completions looked at so far, applied or dropped; tests wait on it.
  std::uint64_t handled() const;
  // Unclaimed renames settled so far.
  std::uint64_t settled() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class Filter : public cf::Handler {
 public:
  // `fetch_dir` is the data folder's "win-fetch", kept and used through `files`.
  Filter(ContextPtr context, std::filesystem::path fetch_dir, std::shared_ptr<RenameDone> rename_done,
         platform::Files& files = system::host().files);

  std::uint32_t fetch_data(const platform::CallbackInfo& info, std::int64_t connection_key,
                           std::int64_t transfer_key) override;
  std::uint32_t on_delete(const platform::CallbackInfo& info, bool is_directory, bool is_undelete) override;
  std::uint32_t on_rename(const platform::CallbackInfo& info, const std::filesystem::path& target,
                          bool target_in_scope, bool is_directory) override;
  void on_rename_done(const platform::CallbackInfo& info) override;

  const ContextPtr& context() const { return context_; }
  // The engine's local thread. With one, a rename into a folder of the root that is not on the
  // server yet places that folder (and its new ancestors) from the callback; without one nothing
  // local goes to the server and such a rename is refused.
  void set_local(local::Sender sender);

 private:
  bool own_process(const platform::CallbackInfo& info) const;
  // The id of a plain folder of the root that is not on the server yet, made there now (or the
  // folder of its name found there) for the rename of `moving`; none when it cannot be.
  std::optional<std::string> placed_now(const std::filesystem::path& folder, const std::string& moving);

  ContextPtr context_;
  std::filesystem::path fetch_dir_;
  std::shared_ptr<RenameDone> rename_done_;
  platform::Files& files_;
  std::mutex local_mu_;
  local::Sender local_;
};

// A temporary file's name: "{id}.{pid}.{n}" with an item id text and two decimal numbers.
bool is_fetch_temp_name(std::string_view name);
// The fetch folder as a real folder of this user's, made when missing. Anything else in its place
// (a link, a junction, a file, another user's folder) is moved aside under a new name with a
// WARN, never followed; Kind::Refused when it cannot be moved.
platform::Result<void> own_fetch_dir(platform::Files& files, const std::filesystem::path& fetch_dir);
// At start: the folder, when there is one, made our own and the temporary files of earlier runs
// removed; a missing one is left to the first fetch. Only names of the temporary files' form go,
// a link among them itself, and nothing is removed recursively.
void clear_fetch_dir(platform::Files& files, const std::filesystem::path& fetch_dir);

}  // namespace veltrane::sync::filter

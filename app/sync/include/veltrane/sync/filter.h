#pragma once

// The engine's answers to the sync root's callbacks: fetching a placeholder's content, and the
// delete, rename and rename-completion notifications. Each blocks its callback thread on its
// session call and gives the NTSTATUS the system is answered with.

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

#include "store_ffi/error.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/context.h"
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
  void put(const std::filesystem::path& target, Item record);
  std::optional<Item> take(const std::filesystem::path& target);
  // A rename of the item `id` onto `target` is on its way: the system moves the file once the
  // callback has answered.
  bool holds(const std::filesystem::path& target, const std::string& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item> records_;
};
// The process's one table.
PendingRenames& pending_renames();
// The entries a user removes or moves out of the folder, by path, while their server delete
// runs: the remote thread leaves them to the system.
PendingRenames& leaving();

// The one "rename-done" thread: it applies a completed rename's record to the placeholder under
// the placeholder lock, away from the callback thread (the engine's own removes hold that lock
// while they wait for a callback thread). A record whose id is not the placeholder's is dropped.
class RenameDone {
 public:
  explicit RenameDone(ContextPtr context);
  ~RenameDone();
  RenameDone(const RenameDone&) = delete;
  RenameDone& operator=(const RenameDone&) = delete;

  void post(std::filesystem::path path, Item record);
  // Completions looked at so far, applied or dropped; tests wait on it.
  std::uint64_t handled() const;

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

 private:
  bool own_process(const platform::CallbackInfo& info) const;

  ContextPtr context_;
  std::filesystem::path fetch_dir_;
  std::shared_ptr<RenameDone> rename_done_;
  platform::Files& files_;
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

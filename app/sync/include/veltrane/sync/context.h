#pragma once

// The shared state of one connected sync root: the session, the map from server item ids to
// placeholder paths, the persisted state, the engine status and the locks guarding them. The
// callbacks, the local thread and the remote thread hold it at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store_ffi/error.h"
#include "store_ffi/session.h"
#include "veltrane/platform/cloud_files.h"
#include "veltrane/sync/renames.h"
#include "veltrane/sync/sync.h"
#include "veltrane/sync/timings.h"

namespace veltrane::sync {

// The engine status byte, as the tray shows it.
namespace engine_status {
inline constexpr std::uint8_t WORKING = 0;
inline constexpr std::uint8_t OFFLINE = 1;
inline constexpr std::uint8_t QUOTA_FULL = 2;
inline constexpr std::uint8_t SIGNED_OUT = 3;
}  // namespace engine_status

// The status an error of this kind sets; none leaves the status as it is.
std::optional<std::uint8_t> status_for(store_ffi::SessionError::Kind kind);

// Paths compare component by component, so a trailing or doubled separator does not matter;
// case matters except in a drive letter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The components of `path` below `base`, when `path` lies at or below it (empty at `base`).
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& base);

using PathMap = std::unordered_map<std::string, std::filesystem::path>;

namespace detail {
// The placeholder API as the engine sees it: every identity written into a placeholder, or read
// from one, is kept per item, so that a file that takes a placeholder's place (an editor's save
// by rename) is known to be based on the versions that placeholder held.
class HeldIdentities final : public platform::CloudFilesWrapper {
 public:
  using CloudFilesWrapper::CloudFilesWrapper;
  platform::Result<void> create(const std::filesystem::path& parent, const platform::PlaceholderCreate& entry) override;
  platform::Result<void> convert(const std::filesystem::path& path, std::span<const std::uint8_t> identity,
                                 std::uint32_t flags) override;
  platform::Result<void> update(const std::filesystem::path& path, const std::optional<platform::FsMetadata>& metadata,
                                std::span<const std::uint8_t> identity, std::uint32_t flags) override;
  platform::Result<platform::PlaceholderInfo> read(const std::filesystem::path& path) override;

  std::optional<PlaceholderIdentity> held(std::string_view id) const;
  void hold(const PlaceholderIdentity& identity);

 private:
  void note(std::span<const std::uint8_t> blob);
  mutable std::mutex mu_;
  std::unordered_map<std::string, PlaceholderIdentity> held_;
};
}  // namespace detail

class SyncContext {
 public:
  // `api` answers id_of and must outlive the context.
  SyncContext(std::filesystem::path root, store_ffi::Session session, platform::CloudFiles& api, SyncState state,
              std::uint32_t pid, SyncTimings timings = {});
  SyncContext(const SyncContext&) = delete;
  SyncContext& operator=(const SyncContext&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const store_ffi::Session& session() const { return session_; }
  platform::CloudFiles& api() const { return api_; }
  // The identity a placeholder of the item last held, as this engine wrote or read it; it
  // outlives the placeholder, so that a file put in its place is an edit based on it.
  std::optional<PlaceholderIdentity> held(std::string_view id) const { return api_.held(id); }
  // The identity such a file is based on from now on (no placeholder holds it).
  void hold(const PlaceholderIdentity& identity) { api_.hold(identity); }
  // The item the map puts at exactly this path.
  std::optional<std::string> mapped_at(const std::filesystem::path& path) const;
  std::uint32_t pid() const { return pid_; }
  // The waits of every thread of this engine.
  const SyncTimings& timings() const { return timings_; }
  // Raised when the engine stops: every session call of the engine passes it, and the threads
  // look at it before every disk or state step.
  const store_ffi::CancelPtr& cancel() const { return cancel_; }
  bool stopped() const { return cancel_->raised(); }

  // Guards nothing itself: taken around disk work on placeholders that two threads could race on.
  std::mutex& placeholder_lock() { return placeholder_lock_; }
  // The state lock; its holder reads, changes and saves the state.
  std::mutex& state_lock() { return state_lock_; }
  SyncState& state() { return state_; }

  // "root" is the root's path even when the map is empty.
  std::optional<std::filesystem::path> path_of(std::string_view id) const;
  void remember(std::string_view id, const std::filesystem::path& path);
  // Also forgets every entry at or below the path it had; none (and no change) when unknown.
  std::optional<std::filesystem::path> forget(std::string_view id);
  // Re-roots every entry at or below `from` under `to`, then sets the id to `to`.
  void moved(std::string_view id, const std::filesystem::path& from, const std::filesystem::path& to);
  // "root" for the root itself; otherwise the identity stored in the placeholder on disk (the map
  // is not consulted), none for what is not one of ours.
  std::optional<std::string> id_of(const std::filesystem::path& path) const;
  std::vector<std::string> entries() const;
  // Puts a map built before connecting in place of the current one.
  void replace_paths(PathMap paths);

  std::uint8_t status() const;
  void set_status_from_error(const store_ffi::SessionError& error);
  void set_status_from_error(store_ffi::SessionError::Kind kind);
  void set_offline();
  // After a successful server call: offline becomes working, quota-full and signed-out stay.
  void clear_offline();

  // Paths the engine does not upload because the other devices cannot hold their names; the
  // tray tells the user while there are any. True when the path was not refused before.
  bool refuse_name(const std::filesystem::path& path);
  // Every refused path at or below `path` (it went, or was renamed) leaves the set.
  void drop_refused(const std::filesystem::path& path);
  std::vector<std::filesystem::path> refused_names() const;
  std::size_t refused_count() const;

  // This engine's renames and removes on their way, and its own moves' versions.
  filter::RenameState& renames() { return renames_; }

 private:
  const std::filesystem::path root_;
  const store_ffi::Session session_;
  mutable detail::HeldIdentities api_;
  const std::uint32_t pid_;
  const SyncTimings timings_;
  const store_ffi::CancelPtr cancel_ = std::make_shared<store_ffi::CancelSignal>();

  // The map's entry of `id` (none) replaced by `path` (none); under paths_lock_.
  void index(const std::string& id, const std::filesystem::path* old_path, const std::filesystem::path* path);
  // Puts `id` at `path`, replacing where it was; the caller holds paths_lock_.
  void place(const std::string& id, const std::filesystem::path& path);
  // The entries at or below `path`: (id, path), under paths_lock_.
  std::vector<std::pair<std::string, std::filesystem::path>> at_or_below(const std::filesystem::path& path) const;

  mutable std::mutex paths_lock_;
  PathMap paths_;
  // The same entries ordered by path, components in turn, so that what lies at or below a folder
  // is one range: a forget or a move costs the entries it touches, not the whole map.
  std::set<std::pair<std::filesystem::path::string_type, std::string>> by_path_;
  std::mutex state_lock_;
  SyncState state_;
  std::mutex placeholder_lock_;
  mutable std::mutex status_lock_;
  std::uint8_t status_ = engine_status::WORKING;
  // Keyed in the map's path order, so that what lies at or below a folder is one range.
  mutable std::mutex refused_lock_;
  std::map<std::filesystem::path::string_type, std::filesystem::path> refused_;
  filter::RenameState renames_;
};

using ContextPtr = std::shared_ptr<SyncContext>;

}  // namespace veltrane::sync

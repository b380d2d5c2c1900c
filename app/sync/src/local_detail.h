#pragma once

// Small steps the local thread's handlers share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "veltrane/platform/environment.h"
#include "veltrane/sync/local.h"
#include "veltrane/system.h"

namespace veltrane::sync::local::detail {

// A placeholder's version as the session takes it.
inline store_core::Bytes version_bytes(const Version& v) { return store_core::Bytes(v.begin(), v.end()); }

inline bool surrogate_link(const platform::FileAttributes& a) {
  return (a.attributes & platform::attr::REPARSE_POINT) && (a.reparse_tag & platform::reparse::NAME_SURROGATE);
}

inline void park(LocalState& s, const std::filesystem::path& path) {
  s.deferred.try_emplace(path_key(path), path);
  if (!s.deferred_since) s.deferred_since = s.now();
}

// While offline, server-touching handlers park their path without a call.
inline bool parked_offline(LocalState& s, const std::filesystem::path& path) {
  if (!s.offline) return false;
  park(s, path);
  return true;
}

// The first name of this device for `name` free both in the server folder (in any letter case)
// and on disk beside `path`; none when the folder could not be listed (reported).
std::optional<std::filesystem::path> yield_target(LocalState& s, const std::filesystem::path& path,
                                                  const std::filesystem::path& parent, const std::string& parent_id,
                                                  const std::string& name, bool folder);

// After a version conflict on an edit: the identity takes the server's versions when only the
// metadata moved on there, and the path is tried again after the retry delay.
void retry_after_conflict(LocalState& s, const std::filesystem::path& path, const PlaceholderIdentity& identity);

// An edit whose bytes are still the item's (a touch, a restore of times): only its time goes to
// the server and the placeholder is marked in sync. True when the path has been dealt with so
// (or parked, or rescheduled); false when the edit is to be uploaded.
bool sent_time_only(LocalState& s, const std::filesystem::path& path, const PlaceholderIdentity& identity,
                    std::uint64_t size, std::int64_t mtime_ns);

}  // namespace veltrane::sync::local::detail

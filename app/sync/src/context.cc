/*
 * Holds the state the sync parts share: the map of item ids to paths, the identities last seen on
 * placeholders, the engine status and the refused names. paths_ answers by id, while by_path_
 * mirrors it ordered by order_key(), so that a whole subtree is one contiguous range; both change
 * together under paths_lock_. Status and refused names have locks of their own, and no method here
 * takes two of these locks at once. HeldIdentities sits around the cloud files API and records an
 * identity after each call that succeeds.
 */
#include "veltrane/sync/context.h"

#include <algorithm>
#include <set>
#include <utility>

#include "veltrane/sync/cf.h"

namespace veltrane::sync {

namespace fs = std::filesystem;
using Kind = store_ffi::SessionError::Kind;

// nullopt means the error says nothing about the engine's status, and set_status_from_error() then
// leaves it alone.
std::optional<std::uint8_t> status_for(Kind kind) {
  switch (kind) {
    case Kind::NoNetwork:
    case Kind::Busy:
      return engine_status::OFFLINE;
    case Kind::QuotaExceeded:
      return engine_status::QUOTA_FULL;
    case Kind::NotSignedIn:
      return engine_status::SIGNED_OUT;
    default:
      return std::nullopt;
  }
}

namespace {

// The components that count: an empty one (a trailing separator) does not.
std::vector<fs::path> components_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Folds only A to Z, independent of locale, which is enough for drive letters.
bool ascii_iequal(const fs::path::string_type& a, const fs::path::string_type& b) {
  auto lower = [](auto ch) { return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](auto x, auto y) { return lower(x) == lower(y); });
}

// Only a drive ("C:") is compared without regard to case.
bool same_component(const fs::path& a, const fs::path& b, bool first) {
  if (first && a.has_root_name() && b.has_root_name()) return ascii_iequal(a.native(), b.native());
  return a.native() == b.native();
}

using PathKey = fs::path::string_type;

// The path's components in turn, each ended by a NUL (which no component holds), a drive letter
// lower-cased: a path at or below another has that one's key as its prefix.
PathKey order_key(const fs::path& p) {
  // C:\S\a becomes "c:", "\", "S", "a", each followed by a NUL. C:\S\a\x starts with that key, but
  // C:\S\ab does not, because its "b" stands where the NUL would be.
  PathKey out;
  bool first = true;
  for (const auto& c : p) {
    if (c.empty()) continue;
    PathKey part = c.native();
    if (first && c.has_root_name())
      for (auto& ch : part)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<fs::path::value_type>(ch - 'A' + 'a');
    first = false;
    out += part;
    out.push_back(fs::path::value_type(0));
  }
  return out;
}

}  // namespace

// Gives the part of path under base: C:\S\a\b below c:\S is a\b. Equal paths give an empty path,
// which is not the same as nullopt, the answer for a path outside base.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  auto p = components_of(path);
  auto b = components_of(base);
  if (b.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!same_component(p[i], b[i], i == 0)) return std::nullopt;
  fs::path rest;
  for (std::size_t i = b.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

// Identical text is the cheap case; otherwise trailing separators and the case of the drive letter
// are ignored.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  auto rest = below(a, b);
  return rest && rest->empty();
}

SyncContext::SyncContext(fs::path root, store_ffi::Session session, platform::CloudFiles& api, SyncState state,
                         std::uint32_t pid, SyncTimings timings)
    : root_(std::move(root)),
      session_(std::move(session)),
      api_(api),
      pid_(pid),
      timings_(timings),
      state_(std::move(state)) {}

// The root is not looked up in the map, so it resolves even while the map is empty.
std::optional<fs::path> SyncContext::path_of(std::string_view id) const {
  if (id == "root") return root_;
  std::lock_guard lock(paths_lock_);
  auto it = paths_.find(std::string(id));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

// Keeps by_path_ in step with paths_. The caller holds paths_lock_ and must pass the old path
// exactly as it was indexed, or a stale entry stays behind.
void SyncContext::index(const std::string& id, const fs::path* old_path, const fs::path* path) {
  if (old_path) by_path_.erase({order_key(*old_path), id});
  if (path) by_path_.insert({order_key(*path), id});
}

// The caller holds paths_lock_. The result is a copy, which lets forget() and moved() change both
// containers while they loop over it.
std::vector<std::pair<std::string, fs::path>> SyncContext::at_or_below(const fs::path& path) const {
  std::vector<std::pair<std::string, fs::path>> out;
  const PathKey key = order_key(path);
  for (auto it = by_path_.lower_bound({key, std::string()}); it != by_path_.end() && it->first.starts_with(key); ++it) {
    auto entry = paths_.find(it->second);
    if (entry != paths_.end()) out.emplace_back(it->second, entry->second);
  }
  return out;
}

void SyncContext::remember(std::string_view id, const fs::path& path) {
  std::lock_guard lock(paths_lock_);
  place(std::string(id), path);
}

// The caller holds paths_lock_. For a known id the old path leaves the index before it is
// overwritten, since its key is computed from that path.
void SyncContext::place(const std::string& id, const fs::path& path) {
  auto [it, fresh] = paths_.try_emplace(id, path);
  if (!fresh) {
    index(id, &it->second, nullptr);
    it->second = path;
  }
  index(id, nullptr, &path);
}

// Forgets the item and everything mapped under its path, and returns that path.
std::optional<fs::path> SyncContext::forget(std::string_view id) {
  std::lock_guard lock(paths_lock_);
  auto it = paths_.find(std::string(id));
  if (it == paths_.end()) return std::nullopt;
  fs::path gone = std::move(it->second);
  // Must come before the erase, which destroys the string that it->first refers to.
  index(it->first, &gone, nullptr);
  paths_.erase(it);
  for (const auto& [other, path] : at_or_below(gone)) {
    index(other, &path, nullptr);
    paths_.erase(other);
  }
  return gone;
}

// Rebases the whole subtree: moving C:\S\a to C:\S\b turns C:\S\a\x into C:\S\b\x. The final
// place() maps id to the new path even if it was unknown or mapped elsewhere before.
void SyncContext::moved(std::string_view id, const fs::path& from, const fs::path& to) {
  std::lock_guard lock(paths_lock_);
  for (const auto& [other, path] : at_or_below(from)) {
    auto rest = below(path, from);
    if (!rest) continue;
    // Joining an empty rest would leave a trailing separator on the path.
    fs::path now = rest->empty() ? to : to / *rest;
    index(other, &path, &now);
    paths_[other] = std::move(now);
  }
  place(std::string(id), to);
}

// Matches the exact path only. If several ids share it, the one that sorts first is returned.
std::optional<std::string> SyncContext::mapped_at(const fs::path& path) const {
  std::lock_guard lock(paths_lock_);
  const PathKey key = order_key(path);
  auto it = by_path_.lower_bound({key, std::string()});
  if (it == by_path_.end() || it->first != key) return std::nullopt;
  return it->second;
}

namespace detail {

// A blob that does not parse is ignored, and the identity held before stays.
void HeldIdentities::note(std::span<const std::uint8_t> blob) {
  if (auto identity = PlaceholderIdentity::parse(blob)) hold(*identity);
}

void HeldIdentities::hold(const PlaceholderIdentity& identity) {
  std::lock_guard lock(mu_);
  // The newest identity seen for an id replaces the older one.
  held_.insert_or_assign(identity.id, identity);
}

std::optional<PlaceholderIdentity> HeldIdentities::held(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

// The identity is noted only once the wrapped call succeeds, so a failed write does not leave one
// that the disk never got. convert() and update() do the same.
platform::Result<void> HeldIdentities::create(const fs::path& parent, const platform::PlaceholderCreate& entry) {
  auto made = CloudFilesWrapper::create(parent, entry);
  if (made) note(entry.identity);
  return made;
}

platform::Result<void> HeldIdentities::convert(const fs::path& path, std::span<const std::uint8_t> identity,
                                               std::uint32_t flags) {
  auto converted = CloudFilesWrapper::convert(path, identity, flags);
  if (converted) note(identity);
  return converted;
}

platform::Result<void> HeldIdentities::update(const fs::path& path, const std::optional<platform::FsMetadata>& metadata,
                                              std::span<const std::uint8_t> identity, std::uint32_t flags) {
  auto updated = CloudFilesWrapper::update(path, metadata, identity, flags);
  if (updated) note(identity);
  return updated;
}

platform::Result<platform::PlaceholderInfo> HeldIdentities::read(const fs::path& path) {
  auto info = CloudFilesWrapper::read(path);
  if (info) note(info->identity);
  return info;
}

}  // namespace detail

// Asks the placeholder on disk, not the map, so it also works for paths the map does not know.
std::optional<std::string> SyncContext::id_of(const fs::path& path) const {
  if (same_path(path, root_)) return "root";
  auto facts = cf::read_placeholder(api_, path);
  if (!facts) return std::nullopt;
  return std::move(facts->identity.id);
}

std::vector<std::string> SyncContext::entries() const {
  std::lock_guard lock(paths_lock_);
  std::vector<std::string> out;
  out.reserve(paths_.size());
  for (const auto& [id, path] : paths_) out.push_back(id);
  return out;
}

// The index is built before locking, so the lock covers just two moves and readers never see one
// container without the other.
void SyncContext::replace_paths(PathMap paths) {
  std::set<std::pair<PathKey, std::string>> ordered;
  for (const auto& [id, path] : paths) ordered.insert({order_key(path), id});
  std::lock_guard lock(paths_lock_);
  paths_ = std::move(paths);
  by_path_ = std::move(ordered);
}

std::uint8_t SyncContext::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void SyncContext::set_status_from_error(const store_ffi::SessionError& error) { set_status_from_error(error.kind()); }

void SyncContext::set_status_from_error(Kind kind) {
  auto next = status_for(kind);
  if (!next) return;
  std::lock_guard lock(status_lock_);
  status_ = *next;
}

void SyncContext::set_offline() {
  std::lock_guard lock(status_lock_);
  status_ = engine_status::OFFLINE;
}

// Lifts only OFFLINE; a full quota or a signed-out account stays visible when the network returns.
void SyncContext::clear_offline() {
  std::lock_guard lock(status_lock_);
  if (status_ == engine_status::OFFLINE) status_ = engine_status::WORKING;
}

// True only the first time a path is refused, until drop_refused() removes it, so a caller can
// report it once.
bool SyncContext::refuse_name(const fs::path& path) {
  auto key = order_key(path);
  std::lock_guard lock(refused_lock_);
  return refused_.try_emplace(std::move(key), path).second;
}

// Drops the path and all refused names below it, using the same key prefix as at_or_below().
void SyncContext::drop_refused(const fs::path& path) {
  const PathKey key = order_key(path);
  std::lock_guard lock(refused_lock_);
  auto it = refused_.lower_bound(key);
  while (it != refused_.end() && it->first.starts_with(key)) it = refused_.erase(it);
}

std::vector<fs::path> SyncContext::refused_names() const {
  std::lock_guard lock(refused_lock_);
  std::vector<fs::path> out;
  out.reserve(refused_.size());
  for (const auto& [key, path] : refused_) out.push_back(path);
  return out;
}

std::size_t SyncContext::refused_count() const {
  std::lock_guard lock(refused_lock_);
  return refused_.size();
}

}  // namespace veltrane::sync

/*
 * Holds two mutex-guarded tables that match a rename the server has accepted with what the disk or
 * a later server record still shows. PendingRenames keeps the server's record under the target
 * path until take removes it, or until take_unclaimed hands out an acknowledged entry that has
 * waited too long and settled erases it. OwnMoves keeps, for each item id, the versions that moves
 * replaced, so that an identity still carrying one can be led to the newest.
 */
#include "veltrane/sync/renames.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "veltrane/sync/context.h"

namespace veltrane::sync::filter {

namespace fs = std::filesystem;

namespace {

// A name as UTF-8; what does not convert becomes U+FFFD.
std::string filter_utf8(const fs::path& p) {
  try {
    auto u8 = p.u8string();
    return {u8.begin(), u8.end()};
  } catch (...) {
    return "\xEF\xBF\xBD";
  }
}

// One spelling per path, so that "a/b/" and "a//b" find one entry.
std::string filter_path_key(const fs::path& p) {
  fs::path k;
  for (const auto& c : p)
    if (!c.empty()) k /= c;
  return filter_utf8(k);
}

}  // namespace

// Moving /r/a/x to /r/b/x sets only new_parent, and moving it to /r/a/y sets only new_name.
RenameChange rename_change(const fs::path& source, const fs::path& target, std::string_view target_parent_id) {
  RenameChange change;
  auto target_parent = target.parent_path();
  // The parent_path of a root is the root itself, so such a source counts as having no parent and
  // new_parent is set.
  bool source_has_parent = source.has_parent_path() && source.parent_path() != source;
  if (!source_has_parent || !same_path(source.parent_path(), target_parent))
    change.new_parent = std::string(target_parent_id);
  auto name = target.filename();
  if (!name.empty()) {
    auto text = filter_utf8(name);
    if (filter_utf8(source.filename()) != text) change.new_name = std::move(text);
  }
  return change;
}

void PendingRenames::put(const fs::path& target, Item record) {
  std::lock_guard lock(mu_);
  // Without an acknowledgement time the entry is passed over by oldest and take_unclaimed.
  records_.insert_or_assign(filter_path_key(target), Entry{target, {}, std::move(record), std::nullopt});
}

void PendingRenames::acknowledge(const fs::path& target, const fs::path& source, Item record, Clock::time_point at) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign(filter_path_key(target), Entry{target, source, std::move(record), at});
}

std::optional<Item> PendingRenames::take(const fs::path& target) {
  std::lock_guard lock(mu_);
  auto it = records_.find(filter_path_key(target));
  if (it == records_.end()) return std::nullopt;
  Item record = std::move(it->second.record);
  records_.erase(it);
  return record;
}

bool PendingRenames::holds(const fs::path& target, const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(filter_path_key(target));
  return it != records_.end() && it->second.record.id == id;
}

std::size_t PendingRenames::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::vector<PendingRenames::Unclaimed> PendingRenames::take_unclaimed(const fs::path& root, Clock::time_point before) {
  std::vector<Unclaimed> out;
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    auto& e = it->second;
    // The bound is inclusive, so an entry that falls due at the very moment the waiting thread
    // wakes is taken in that pass.
    if (e.acknowledged && *e.acknowledged <= before && below(e.target, root)) {
      out.push_back({e.target, e.source, e.record});
      // Clearing the time keeps the entry from being handed out twice or waking the thread again,
      // while holds still finds it until settled is called.
      e.acknowledged.reset();
      e.settling = true;
    }
    ++it;
  }
  return out;
}

void PendingRenames::settled(const fs::path& target, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(filter_path_key(target));
  // Another item's entry may have replaced this one during settling, and it must stay.
  if (it != records_.end() && it->second.settling && it->second.record.id == id) records_.erase(it);
}

std::optional<PendingRenames::Clock::time_point> PendingRenames::oldest(const fs::path& root) const {
  std::optional<Clock::time_point> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, e] : records_)
    if (e.acknowledged && (!out || *e.acknowledged < *out) && below(e.target, root)) out = e.acknowledged;
  return out;
}

namespace {

constexpr std::size_t kChainCap = 256;

bool same_versions(const PlaceholderIdentity& a, const PlaceholderIdentity& b) {
  return a.content_version == b.content_version && a.metadata_version == b.metadata_version;
}

}  // namespace

void OwnMoves::moved(const PlaceholderIdentity& sent, const Item& record, Clock::time_point now, Clock::duration keep) {
  auto got = PlaceholderIdentity::from_item(record);
  std::lock_guard lock(mu_);
  // Expired entries go first, so an old chain for this id is not continued.
  std::erase_if(entries_, [&](const auto& e) { return e.second.until < now; });
  auto& e = entries_[sent.id];
  // A move based on versions outside the chain (another device's change came between) starts
  // a new one.
  if (e.latest.id.empty() || !same_versions(e.latest, sent)) e.replaced.clear();
  // Far more than a placeholder ever lags behind.
  if (e.replaced.size() >= kChainCap) e.replaced.erase(e.replaced.begin());
  // After moves v1 to v2 and v2 to v3, replaced holds v1 and v2 and latest is v3.
  e.replaced.push_back(sent);
  e.latest = std::move(got);
  e.at = now;
  e.until = now + keep;
  e.echoed = false;
}

// The caller must hold mu_ and use the pointer only while holding it.
OwnMoves::Entry* OwnMoves::live(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  if (it->second.until < now) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// The likeliest identity comes first. In a chain v1, v2, v3, a placeholder at v2 gives v3 then v2,
// but v2 then v3 once echoed is set, since the server may really show v2 again.
std::vector<PlaceholderIdentity> OwnMoves::candidates(const PlaceholderIdentity& identity, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto* e = live(identity.id, now);
  if (!e) return {identity};
  if (same_versions(e->latest, identity)) return {e->latest};
  const bool in_chain = std::any_of(e->replaced.begin(), e->replaced.end(),
                                    [&](const auto& old) { return same_versions(old, identity); });
  if (!in_chain) return {identity};
  if (e->echoed) return {identity, e->latest};
  return {e->latest, identity};
}

PlaceholderIdentity OwnMoves::newest(const PlaceholderIdentity& identity, Clock::time_point now) {
  // The list is never empty, so front is valid.
  return candidates(identity, now).front();
}

// True means the record is a stale view from before the last move. Once echoed is set the answer
// stays false until the next move.
bool OwnMoves::replaced(const Item& record, Clock::time_point read_at, Clock::time_point now) {
  const auto shown = PlaceholderIdentity::from_item(record);
  std::lock_guard lock(mu_);
  auto* e = live(shown.id, now);
  if (!e) return false;
  // Read after the last move, the record holds it: whatever it shows is the server's now.
  if (read_at >= e->at || same_versions(e->latest, shown)) e->echoed = true;
  if (e->echoed) return false;
  return std::any_of(e->replaced.begin(), e->replaced.end(), [&](const auto& v) { return same_versions(v, shown); });
}

std::size_t OwnMoves::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace veltrane::sync::filter

/*
 * Stores registered sync roots as an array of objects in sync-roots.json under the state
 * directory. register_root checks the folder, then replaces or adds the entry with its id; info,
 * list and unregister work on the same array under the same mutex. A document that is not an array
 * counts as holding no roots. Changes are built in a separate array that takes the document's
 * place only once it is complete.
 */
#include <sys/stat.h>

#include <cerrno>

#include "json_store.h"
#include "posix.h"
#include "veltrane/platform/constants.h"
#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

using nlohmann::json;

namespace {

// The field names must match those from_json reads: one that differs would come back as its
// default without an error.
json to_json(const SyncRootInfo& i) {
  return json{{"id", i.id},
              {"path", i.path.string()},
              {"display_name", i.display_name},
              {"icon_resource", i.icon_resource},
              {"version", i.version},
              {"hydration_policy", i.hydration_policy},
              {"hydration_policy_modifier", i.hydration_policy_modifier},
              {"population_policy", i.population_policy},
              {"in_sync_policy", i.in_sync_policy},
              {"hardlink_policy", i.hardlink_policy},
              {"protection_mode", i.protection_mode},
              {"allow_pinning", i.allow_pinning},
              {"show_siblings_as_group", i.show_siblings_as_group},
              {"context", i.context}};
}

SyncRootInfo from_json(const json& j) {
  SyncRootInfo i;
  i.id = j.value("id", "");
  i.path = j.value("path", "");
  i.display_name = j.value("display_name", "");
  i.icon_resource = j.value("icon_resource", "");
  i.version = j.value("version", "");
  i.hydration_policy = j.value("hydration_policy", 0u);
  i.hydration_policy_modifier = j.value("hydration_policy_modifier", 0u);
  i.population_policy = j.value("population_policy", 0u);
  i.in_sync_policy = j.value("in_sync_policy", 0u);
  i.hardlink_policy = j.value("hardlink_policy", 0u);
  i.protection_mode = j.value("protection_mode", 0u);
  i.allow_pinning = j.value("allow_pinning", false);
  i.show_siblings_as_group = j.value("show_siblings_as_group", false);
  // Checked first because operator[] on a const json must not be asked for a missing key.
  if (j.contains("context")) i.context = j["context"].get<std::vector<std::uint8_t>>();
  return i;
}

Error unknown(const std::string& id) { return Error::hresult(hresult::NOT_FOUND, "папка не зарегистрирована: " + id); }

}  // namespace

SyncRoots::SyncRoots(std::filesystem::path state_dir) : file_(std::move(state_dir) / "sync-roots.json") {}

Result<SyncRootInfo> SyncRoots::info(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::optional<SyncRootInfo> found;
  auto r = edit_json(file_, [&](json& doc) -> Result<bool> {
    if (doc.is_array())
      for (auto& e : doc)
        if (e.value("id", "") == id) found = from_json(e);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  // Kept apart from the error above: the store was read, but no entry has this id.
  if (!found) return std::unexpected(unknown(id));
  return *found;
}

Result<void> SyncRoots::register_root(const SyncRootInfo& info) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder passes. This runs before the lock is taken,
  // so a slow disk does not hold up the other methods.
  if (::stat(info.path.c_str(), &st) != 0) return std::unexpected(errno_hresult(errno, "папка не найдена"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::hresult(hresult::INVALID_ARG, "не папка"));
  SyncRootInfo stored = info;
  stored.path = normal(info.path);
  std::lock_guard lock(mutex_);
  return edit_json(file_, [&](json& doc) -> Result<bool> {
    if (!doc.is_array()) doc = json::array();
    json kept = json::array();
    // Leaves out an earlier entry with the same id, so registering a again in a, b, c gives b, c,
    // a with the new settings.
    for (auto& e : doc)
      if (e.value("id", "") != info.id) kept.push_back(e);
    kept.push_back(to_json(stored));
    doc = std::move(kept);
    return true;
  });
}

Result<std::vector<SyncRootInfo>> SyncRoots::list() {
  std::lock_guard lock(mutex_);
  std::vector<SyncRootInfo> out;
  auto r = edit_json(file_, [&](json& doc) -> Result<bool> {
    if (doc.is_array())
      for (auto& e : doc) out.push_back(from_json(e));
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<void> SyncRoots::unregister(const std::string& id) {
  std::lock_guard lock(mutex_);
  return edit_json(file_, [&](json& doc) -> Result<bool> {
    if (!doc.is_array()) return std::unexpected(unknown(id));
    json kept = json::array();
    for (auto& e : doc)
      if (e.value("id", "") != id) kept.push_back(e);
    // Equal sizes mean that no entry was left out, so the id is unknown; the document has not been
    // touched at this point.
    if (kept.size() == doc.size()) return std::unexpected(unknown(id));
    doc = std::move(kept);
    return true;
  });
}

}  // namespace veltrane::platform::sim

#include "veltrane/sync/root.h"

#include <algorithm>

#include "store_core/log.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/icon.h"

namespace veltrane::sync::root {

namespace fs = std::filesystem;
namespace log = store_core::log;

namespace {

bool equal_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Explorer's navigation pane shows the folder through a per-user CLSID entry named after the
// product; only its DefaultIcon value is rewritten, and only when the entry is there already.
void refresh_navigation_icon(platform::Registry& registry, const std::string& icon_resource) {
  std::string base(kClsidKey);
  auto keys = registry.subkeys(base);
  if (!keys) return;
  for (auto& k : *keys) {
    auto key = base + "\\" + k;
    auto v = registry.value(key, "");
    if (!v || (v->type != platform::ValueType::String && v->type != platform::ValueType::ExpandString)) continue;
    if (v->text != kProduct) continue;
    auto r = registry.set_value(key + "\\" + std::string(kDefaultIcon), "", platform::RegistryValue::string(icon_resource));
    if (r)
      log::info(kTarget, "значок в панели навигации обновлён");
    else
      log::warn(kTarget, "значок в панели навигации не обновлён: " + r.error().display());
    return;
  }
}

}  // namespace

std::string sync_root_id(std::string_view sid, std::string_view account) {
  return std::string(kProduct) + "!" + std::string(sid) + "!" + std::string(account);
}

Result<void> register_root(const Host& h, const fs::path& root, std::string_view account) {
  if (auto r = h.disk.create_folders(root); !r) return std::unexpected(Error("папка не создана", r.error()));
  auto sid = h.system.identity.user_sid();
  if (!sid) return std::unexpected(Error("нет SID пользователя", sid.error()));
  auto id = sync_root_id(*sid, account);
  auto icon = icon::icon_file(h);
  if (!icon) return std::unexpected(Error("значок не записан", icon.error()));
  auto icon_resource = system::text_of(*icon) + ",0";

  if (auto existing = h.roots.info(id)) {
    // The registration stays as it was made; a newer icon reaches Explorer through the pane.
    if (!equal_ascii_case(existing->icon_resource, icon_resource)) refresh_navigation_icon(h.system.registry, icon_resource);
    return {};
  }

  platform::SyncRootInfo info;
  info.id = id;
  info.path = root;
  info.display_name = std::string(kProduct);
  info.icon_resource = icon_resource;
  info.version = std::string(kVersion);
  info.context.assign(kProduct.begin(), kProduct.end());
  // The folder's path is taken first: the file system's refusal is that step's.
  if (auto r = h.roots.register_root(info); !r)
    return std::unexpected(
        Error(cf::open_failure(r.error()) ? "путь папки не принят" : "папка не зарегистрирована", r.error()));
  log::info(kTarget, "папка зарегистрирована в Проводнике");
  return {};
}

void unregister_all(const Host& h) {
  auto sid = h.system.identity.user_sid();
  if (!sid) {
    log::warn(kTarget, "нет SID пользователя: " + sid.error().display());
    return;
  }
  auto roots = h.roots.list();
  if (!roots) {
    log::warn(kTarget, "список папок не прочитан: " + roots.error().display());
    return;
  }
  // Only this user's: every registration the user can see would include other users' folders.
  auto prefix = sync_root_id(*sid, "");
  for (auto& r : *roots) {
    if (r.id.empty()) break;
    if (!r.id.starts_with(prefix)) continue;
    if (auto u = h.roots.unregister(r.id); !u) log::warn(kTarget, "регистрация не снята: " + u.error().display());
  }
}

}  // namespace veltrane::sync::root

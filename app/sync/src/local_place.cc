// Local files onto the server: a taken name is settled by adopting the server's item or by moving
// the local one aside, edits are uploaded, and every server answer is applied to the disk. A disk
// step that fails after an upload is kept and retried without uploading again.

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "store_core/log.h"
#include "store_ffi/session.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/yield.h"
#include "veltrane/system.h"
#include "local_detail.h"

namespace veltrane::sync::local {

namespace fs = std::filesystem;
namespace log = store_core::log;
using Kind = store_ffi::SessionError::Kind;

namespace {

std::optional<std::string> failure_of(const Result<void>& r) {
  if (r) return std::nullopt;
  return r.error().full_text();
}

// The outcome applied to the file; the error text when the disk refused. Under the placeholder lock.
std::optional<std::string> disk_step(LocalState& s, const fs::path& path, const UploadOutcome& outcome,
                                     bool unchanged) {
  auto& ctx = *s.context;
  if (const auto* created = std::get_if<Created>(&outcome)) {
    auto converted = cf::convert_to_placeholder(ctx.api(), path, created->item, unchanged);
    if (converted) ctx.remember(created->item.id, path);
    return failure_of(converted);
  }
  // A file that took the place of the item's placeholder is no placeholder yet: it becomes one.
  const bool plain = !cf::read_placeholder(ctx.api(), path);
  if (const auto* edited = std::get_if<Edited>(&outcome)) {
    if (!plain) return failure_of(cf::set_in_sync(ctx.api(), path, edited->item, unchanged));
    auto converted = cf::convert_to_placeholder(ctx.api(), path, edited->item, unchanged);
    if (converted) ctx.remember(edited->item.id, path);
    return failure_of(converted);
  }
  if (const auto* server = std::get_if<ServerVersion>(&outcome)) {
    // A file changed since the upload keeps its newer content, but names the server's version:
    // it is taken up as an edit of it.
    if (plain) {
      auto converted = cf::convert_to_placeholder(ctx.api(), path, server->item, false);
      if (!converted) return failure_of(converted);
      ctx.remember(server->item.id, path);
    }
    if (!unchanged) return std::nullopt;
    return failure_of(cf::update_from_item(ctx.api(), path, server->item, true));
  }
  // A file changed since the upload keeps its newer content; it is taken up as an edit.
  if (!unchanged) return std::nullopt;
  const auto& deleted = std::get<Deleted>(outcome);
  auto removed = s.files->remove(path);
  if (!removed) return removed.error().display();
  ctx.forget(deleted.id);
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<fs::path> yield_target(LocalState& s, const fs::path& path, const fs::path& parent,
                                     const std::string& parent_id, const std::string& name, bool folder) {
  auto& ctx = *s.context;
  // Only here are the folder's names read, all of them, for the letter case.
  std::unordered_set<std::string> taken;
  std::optional<std::string> after;
  do {
    auto page = ctx.session().list_dir(parent_id, after, ctx.cancel());
    if (!page) {
      report_error(s, path, "list", std::nullopt, page.error());
      return std::nullopt;
    }
    for (const auto& item : page->items) taken.insert(names::lower(item.name));
    after = std::move(page->next);
  } while (after);
  const auto parts = names::split(name, folder);
  const auto device = system::device_name(s.system ? *s.system : system::host());
  for (std::uint32_t n = 1;; ++n) {
    const auto candidate = names::yielded(parts, device, n);
    if (taken.contains(names::lower(candidate))) continue;
    auto target = parent / system::path_of(candidate);
    if (!s.files->attributes(target, platform::Follow::NoLinks)) return target;
  }
}

}  // namespace detail

const std::string& outcome_id(const UploadOutcome& outcome) {
  if (const auto* created = std::get_if<Created>(&outcome)) return created->item.id;
  if (const auto* edited = std::get_if<Edited>(&outcome)) return edited->item.id;
  if (const auto* server = std::get_if<ServerVersion>(&outcome)) return server->item.id;
  return std::get<Deleted>(outcome).id;
}

void place_on_server(LocalState& s, const fs::path& path, const fs::path& parent, const std::string& parent_id,
                     const std::string& name, const std::optional<LocalFacts>& facts) {
  auto& ctx = *s.context;
  // The name alone is asked for: the folder may hold thousands of entries.
  auto asked = ctx.session().lookup_child(parent_id, name, ctx.cancel());
  if (!asked) return report_error(s, path, "list", std::nullopt, asked.error());
  const std::optional<Item>& found_item = *asked;
  const Item* found = found_item ? &*found_item : nullptr;

  // Size and time alone decide that the server's file is this one.
  if (found && facts && !found->is_dir && found->size == facts->size && found->mtime_ns == facts->mtime_ns) {
    log::info(kLocalTarget, "файл уже на сервере", {{"id", found->id}});
    finish_upload(s, path, Created{*found, false}, facts->size, facts->mtime_ns);
    return;
  }

  if (found && !facts && found->is_dir) {
    Result<void> merged;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      merged = cf::convert_to_placeholder(ctx.api(), path, *found, true);
      if (merged) ctx.remember(found->id, path);
    }
    if (!merged) {
      log::warn(kLocalTarget, "каталог не слит: " + merged.error().full_text(), {{"id", found->id}});
      schedule(s, path, s.timings().retry);
      return;
    }
    log::info(kLocalTarget, "каталог слит с серверным", {{"id", found->id}});
    schedule_dir_now(s, path);
    return;
  }

  // The local item yields.
  auto free_name = detail::yield_target(s, path, parent, parent_id, name, !facts);
  if (!free_name) return;
  const fs::path target = std::move(*free_name);

  // Not under the placeholder lock: the rename may wait for a callback thread, which may wait
  // for the lock. A rename never replaces what it meets, so a name taken meanwhile only fails it.
  platform::Result<void> moved = s.files->rename(path, target);
  std::optional<Result<fs::path>> placed;
  if (moved && found) {
    std::lock_guard lock(ctx.placeholder_lock());
    // The remote thread may have put the server's item into the name just freed.
    if (auto there = cf::read_placeholder(ctx.api(), path); there && there->identity.id == found->id) {
      placed = path;
    } else {
      placed = cf::create_placeholder(ctx.api(), parent, *found);
    }
    if (*placed) ctx.remember(found->id, **placed);
  }
  if (!moved) {
    log::warn(kLocalTarget, "имя не уступлено: " + moved.error().display());
    schedule(s, path, s.timings().retry);
    return;
  }
  log::debug(kLocalTarget, "имя уступлено серверному", {{"from", path.string()}, {"to", target.string()}});
  if (!found)
    log::info(kLocalTarget, "имя занято на сервере, элемента нет в списке: локальное переименовано");
  else if (*placed)
    log::info(kLocalTarget, "имя занято на сервере: локальное переименовано", {{"id", found->id}});
  else
    log::warn(kLocalTarget, "заглушка на месте переименованного: " + placed->error().full_text(), {{"id", found->id}});
  schedule_now(s, target);
}

void finish_upload(LocalState& s, const fs::path& path, const UploadOutcome& outcome, std::uint64_t size,
                   std::int64_t mtime_ns) {
  auto& ctx = *s.context;
  const auto& id = outcome_id(outcome);
  bool vanished = false, unchanged = false;
  std::optional<std::string> failed;
  {
    std::lock_guard lock(ctx.placeholder_lock());
    auto now = s.files->attributes(path, platform::Follow::Links);
    if (!now) {
      vanished = true;
    } else {
      unchanged = now->size == size && cf::unix_ns_from_filetime(now->last_write_time) == mtime_ns;
      failed = disk_step(s, path, outcome, unchanged);
    }
  }
  if (vanished) {
    if (const auto* created = std::get_if<Created>(&outcome)) {
      log::info(kLocalTarget, "файл исчез во время загрузки", {{"id", id}});
      if (created->undo_if_vanished) delete_remote(s, created->item);
    } else if (std::holds_alternative<Deleted>(outcome)) {
      ctx.forget(id);
    }
    return;
  }
  if (failed) {
    log::warn(kLocalTarget, "правка диска после загрузки не удалась: " + *failed, {{"id", id}});
    s.fixups.insert_or_assign(path_key(path), Fixup{outcome, size, mtime_ns});
    schedule(s, path, s.timings().retry);
    return;
  }
  if (std::holds_alternative<Created>(outcome))
    log::info(kLocalTarget, "файл загружен", {{"id", id}});
  else if (std::holds_alternative<Edited>(outcome))
    log::info(kLocalTarget, "правка загружена", {{"id", id}});
  else if (unchanged && std::holds_alternative<ServerVersion>(outcome))
    log::info(kLocalTarget, "на диске версия сервера", {{"id", id}});
  else if (unchanged)
    log::info(kLocalTarget, "удалено с диска", {{"id", id}});
  if (!unchanged) {
    log::debug(kLocalTarget, "файл менялся во время загрузки", {{"path", path.string()}});
    schedule(s, path, s.timings().changed_retry);
  }
}

void upload_edit(LocalState& s, const fs::path& path, const std::string& parent_id, const std::string& name,
                 const PlaceholderIdentity& identity) {
  auto attributes = s.files->attributes(path, platform::Follow::Links);
  if (!attributes) return;
  if (detail::parked_offline(s, path)) return;
  const auto mtime = cf::unix_ns_from_filetime(attributes->last_write_time);
  const auto size = attributes->size;
  if (detail::sent_time_only(s, path, identity, size, mtime)) return;
  log::debug(kLocalTarget, "загрузка правки", {{"path", path.string()}, {"len", size}});
  auto& ctx = *s.context;
  const auto& id = identity.id;
  auto answer = ctx.session().update_content(id, detail::version_bytes(identity.content_version),
                                             detail::version_bytes(identity.metadata_version), path, mtime, {}, ctx.cancel());
  if (answer) {
    ctx.clear_offline();
    // The session answers an item it finds in the trash with its record and the copy: for this
    // folder that item is deleted, or the file would become a placeholder of a trashed item.
    const bool gone = !answer->item || answer->item->parent == "trash";
    if (gone) {
      log::info(kLocalTarget, "удалено на другом устройстве: правка ушла копией", {{"id", id}});
      finish_upload(s, path, Deleted{id}, size, mtime);
    } else if (!answer->copy) {
      finish_upload(s, path, Edited{std::move(*answer->item)}, size, mtime);
    } else {
      log::info(kLocalTarget, "конфликт содержимого: правка ушла копией", {{"id", id}});
      finish_upload(s, path, ServerVersion{std::move(*answer->item)}, size, mtime);
    }
    return;
  }
  const auto& error = answer.error();
  if (error.kind() == Kind::NotFound) {
    log::info(kLocalTarget, "элемента нет на сервере: файл загружается заново", {{"id", id}});
    auto made = ctx.session().create_item(parent_id, name, path, mtime, {}, ctx.cancel());
    if (!made) return report_error(s, path, "create", id, made.error());
    ctx.clear_offline();
    ctx.forget(id);
    ctx.remember(made->id, path);
    finish_upload(s, path, Edited{std::move(*made)}, size, mtime);
    return;
  }
  if (error.kind() != Kind::VersionConflict) return report_error(s, path, "modify", id, error);
  detail::retry_after_conflict(s, path, identity);
}

void detail::retry_after_conflict(LocalState& s, const fs::path& path, const PlaceholderIdentity& identity) {
  auto& ctx = *s.context;
  const auto& id = identity.id;
  auto current = ctx.session().lookup_item(id, ctx.cancel());
  if (!current) return report_error(s, path, "item", id, current.error());
  if (PlaceholderIdentity::from_item(*current).content_version == identity.content_version) {
    // Only the metadata moved on elsewhere: the next try is based on the server's versions.
    Result<void> rebased;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (cf::read_placeholder(ctx.api(), path))
        rebased = cf::set_in_sync(ctx.api(), path, *current, false);
      else
        ctx.hold(PlaceholderIdentity::from_item(*current));  // a file in a placeholder's place
    }
    if (!rebased) log::warn(kLocalTarget, "база правки не обновлена: " + rebased.error().full_text(), {{"id", id}});
  }
  log::info(kLocalTarget, "конфликт версии: повтор", {{"id", id}});
  schedule(s, path, s.timings().retry);
}

}  // namespace veltrane::sync::local

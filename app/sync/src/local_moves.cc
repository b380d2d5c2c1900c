// Moves the engine did not see made (a mv where nothing intercepts it, or one made while the
// engine was stopped): the placeholder's identity says which item a file is, so the map follows
// it, and the server follows the disk unless it has moved the item itself meanwhile.

#include <chrono>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/sync/renames.h"
#include "veltrane/sync/local.h"
#include "local_detail.h"

namespace veltrane::sync::local {

namespace fs = std::filesystem;
namespace log = store_core::log;
using Kind = store_ffi::SessionError::Kind;

namespace {

bool holds_item(LocalState& s, const fs::path& p, const std::string& id) {
  auto facts = cf::read_placeholder(s.context->api(), p);
  return facts && facts->identity.id == id;
}

// Where an item waits on the server while the name it moves to is still another's: unique per
// item, and a name every device can hold.
std::string passing_name(const std::string& id) { return fmt::format(".moving-{}", id); }

store_ffi::Result<Item> send_move(LocalState& s, const PlaceholderIdentity& based_on, const Item& record,
                                  const std::string& parent_id, const std::string& name) {
  auto& ctx = *s.context;
  std::optional<std::string> new_parent, new_name;
  if (record.parent != parent_id) new_parent = parent_id;
  if (record.name != name) new_name = name;
  return ctx.session().move_item(based_on.id, detail::version_bytes(based_on.content_version),
                                 detail::version_bytes(based_on.metadata_version), new_parent, new_name, ctx.cancel());
}

// The server took the move: a record read before it must not move the file back, and the
// placeholder names the versions the move gave, unless it changed meanwhile.
void took_move(LocalState& s, const fs::path& path, const PlaceholderIdentity& sent, const Item& moved) {
  auto& ctx = *s.context;
  ctx.renames().own_moves.moved(sent, moved, std::chrono::steady_clock::now(), 2 * s.timings().rename_settle);
  std::optional<Error> failed;
  {
    std::lock_guard lock(ctx.placeholder_lock());
    auto now = cf::read_placeholder(ctx.api(), path);
    if (now && now->identity == sent)
      if (auto r = cf::set_in_sync(ctx.api(), path, moved, now->in_sync); !r) failed = r.error();
  }
  if (failed) log::warn(kLocalTarget, "метка после переноса не обновлена: " + failed->full_text(), {{"id", moved.id}});
}

// The item holding a name on the server has left that name on disk for another place of its own.
bool moving_away(LocalState& s, const std::string& holder, const fs::path& name_path) {
  auto mapped = s.context->path_of(holder);
  if (mapped && !same_path(*mapped, name_path) && holds_item(s, *mapped, holder)) return true;
  return pending_placeholder_of(s, holder, name_path).has_value();
}

void done_moving(LocalState& s, const std::string& key) {
  s.moves.erase(key);
  s.passing.erase(key);
}

}  // namespace

std::optional<fs::path> pending_placeholder_of(LocalState& s, const std::string& id, const fs::path& except) {
  for (const auto& [key, entry] : s.pending)
    if (!same_path(entry.path, except) && holds_item(s, entry.path, id)) return entry.path;
  return std::nullopt;
}

MoveTaken take_up_move(LocalState& s, const fs::path& path, const std::string& parent_id, const std::string& name,
                  const cf::PlaceholderFacts& facts) {
  auto& ctx = *s.context;
  const auto& identity = facts.identity;
  const auto& id = identity.id;
  const auto key = path_key(path);
  auto mapped = ctx.path_of(id);
  if (!s.moves.count(key)) {
    if (mapped && same_path(*mapped, path)) return MoveTaken::None;
    // A second placeholder of the item (a copy that kept the identity): the first one is the item.
    if (mapped && holds_item(s, *mapped, id)) return MoveTaken::None;
    // A user's rename on its way: its callback sent it.
    if (ctx.renames().pending.holds(path, id)) return MoveTaken::None;
    // The map follows the placeholder; what it still put here has moved away or is gone.
    if (auto there = ctx.mapped_at(path); there && *there != id) ctx.forget(*there);
    if (mapped)
      ctx.moved(id, *mapped, path);
    else
      ctx.remember(id, path);
    s.moves.insert_or_assign(key, path);
  }
  if (detail::parked_offline(s, path)) return MoveTaken::Later;

  auto record = ctx.session().lookup_item(id, ctx.cancel());
  if (!record) {
    // Gone from the server: its delete reaches the file through the map.
    if (record.error().kind() == Kind::NotFound) {
      done_moving(s, key);
      return MoveTaken::None;
    }
    report_error(s, path, "item", id, record.error());
    return MoveTaken::Later;
  }
  if (record->parent == "trash" || (record->parent == parent_id && record->name == name)) {
    done_moving(s, key);
    return MoveTaken::None;
  }
  if (PlaceholderIdentity::from_item(*record).metadata_version != identity.metadata_version) {
    // Moved or renamed on the server since this placeholder was written: the server's place
    // holds, and its record brings the file there.
    done_moving(s, key);
    log::info(kLocalTarget, "перенос на диске уступает серверу", {{"id", id}});
    return MoveTaken::None;
  }
  log::debug(kLocalTarget, "перенос на сервер", {{"path", path.string()}});
  auto moved = send_move(s, identity, *record, parent_id, name);
  if (moved) {
    ctx.clear_offline();
    took_move(s, path, identity, *moved);
    done_moving(s, key);
    log::info(kLocalTarget, "перенос с диска записан", {{"id", id}});
    return MoveTaken::Rewritten;
  }
  const auto& error = moved.error();
  if (error.kind() == Kind::VersionConflict) {
    done_moving(s, key);
    log::info(kLocalTarget, "перенос на диске уступает серверу", {{"id", id}});
    return MoveTaken::None;
  }
  if (error.kind() == Kind::NameTaken) {
    // Names swapped (a -> t, b -> a, t -> b): the new name is still the other item's on the
    // server, and that item's own move frees it. Until then this one waits under a passing name.
    auto holder = ctx.session().lookup_child(parent_id, name, ctx.cancel());
    if (holder && *holder && (*holder)->id != id && moving_away(s, (*holder)->id, path)) {
      if (s.passing.count(key)) {
        schedule(s, path, s.timings().retry);
        return MoveTaken::Later;
      }
      auto aside = send_move(s, identity, *record, parent_id, passing_name(id));
      if (aside) {
        ctx.clear_offline();
        took_move(s, path, identity, *aside);
        s.passing.insert(key);
        log::info(kLocalTarget, "перенос с диска: имя ещё занято, временное имя на сервере", {{"id", id}});
        // An edit waits for the last move: under the passing name it would give the item
        // versions that no move of this device's stands in for.
        schedule_now(s, path);
        return MoveTaken::Later;
      }
      report_error(s, path, "move", id, aside.error());
      return MoveTaken::Later;
    }
  }
  report_error(s, path, "move", id, error);
  return MoveTaken::Later;
}

}  // namespace veltrane::sync::local

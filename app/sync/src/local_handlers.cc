// What the local loop does with one due path: new folders and files go to the server (a taken
// name goes on to the placing of local files), failed session calls are reported and parked, pin
// changes hydrate or free files.

#include <exception>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/platform/environment.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/names.h"
#include "veltrane/system.h"
#include "local_detail.h"

namespace veltrane::sync::local {

namespace fs = std::filesystem;
namespace log = store_core::log;
using Kind = store_ffi::SessionError::Kind;
using detail::parked_offline;
using detail::surrogate_link;
using detail::yield_target;

namespace {

// The last component as text; none when it is missing or not valid text.
std::optional<std::string> name_of(const fs::path& path) {
  try {
    auto name = system::text_of(path.filename());
    if (name.empty() || !platform::valid_utf8(name)) return std::nullopt;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;  // a name the system's conversion refuses
  }
}

// A Cancelled answer after the engine's stop: the handler just ends.
bool stopping(const LocalState& s, const store_ffi::SessionError& e) {
  return e.kind() == Kind::Cancelled && s.context->stopped();
}

std::int64_t on_disk(const cf::PlaceholderFacts& f) { return f.on_disk_size; }

bool all_on_disk(const cf::PlaceholderFacts& f, std::uint64_t size) {
  return size == 0 || (on_disk(f) >= 0 && static_cast<std::uint64_t>(on_disk(f)) >= size);
}

// The bytes of `from` into a new file at `to`, read without fetching anything.
platform::Result<void> copy_bytes(platform::Files& files, const fs::path& from, const fs::path& to) {
  auto in = files.open(from, platform::Access::ReadRegular);
  if (!in) return std::unexpected(in.error());
  auto out = files.open(to, platform::Access::CreateNew);
  if (!out) return std::unexpected(out.error());
  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::int64_t at = 0;;) {
    auto n = (*in)->read(at, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = (*out)->write(at, std::span(buffer.data(), *n)); !w) return w;
    at += static_cast<std::int64_t>(*n);
  }
}

// A file placeholder not all on disk that is no longer in sync: a program wrote into it outside
// a transfer, and nothing tells its bytes from the server's. They are kept under a name of this
// device (uploaded from there as a new file) and the server's version goes back under the name.
void keep_aside(LocalState& s, const fs::path& path, const fs::path& parent, const std::string& parent_id,
                const std::string& name, const PlaceholderIdentity& identity) {
  if (parked_offline(s, path)) return;
  auto& ctx = *s.context;
  auto current = ctx.session().lookup_item(identity.id, ctx.cancel());
  if (!current && current.error().kind() != Kind::NotFound)
    return report_error(s, path, "item", identity.id, current.error());
  const bool on_server = current && !current->is_dir && current->parent != "trash";
  auto target = yield_target(s, path, parent, parent_id, name, false);
  if (!target) return;
  std::optional<std::string> failed;
  bool kept = false;
  {
    std::lock_guard lock(ctx.placeholder_lock());
    auto facts = cf::read_placeholder(ctx.api(), path);
    auto now = s.files->attributes(path, platform::Follow::NoLinks);
    // Changed meanwhile: its own event brings it back.
    if (!facts || !now || now->is_directory() || facts->identity.id != identity.id || facts->in_sync ||
        all_on_disk(*facts, now->size) || facts->modified_size == 0)
      return;
    if (auto copied = copy_bytes(*s.files, path, *target); !copied) {
      failed = copied.error().display();
      (void)s.files->remove(*target);
    } else if (on_server) {
      if (auto back = cf::update_from_item(ctx.api(), path, *current, true); !back) {
        failed = back.error().full_text();
        (void)s.files->remove(*target);
      }
    } else if (auto gone = s.files->remove(path); !gone) {
      failed = gone.error().display();
      (void)s.files->remove(*target);
    } else {
      ctx.forget(identity.id);
    }
    kept = !failed;
  }
  if (!kept) {
    log::warn(kLocalTarget, "правка в заглушке не сохранена: " + failed.value_or(""), {{"id", identity.id}});
    schedule(s, path, s.timings().retry);
    return;
  }
  log::info(kLocalTarget, "правка в заглушке без содержимого: сохранена под другим именем",
            {{"id", identity.id}, {"to", target->string()}});
  schedule_now(s, *target);
}

// The identity a plain file at `path` is based on when it took the place of the item's file
// placeholder there (a rename over it, or a delete and a new file): none for a new file.
std::optional<PlaceholderIdentity> replaced_placeholder(LocalState& s, const fs::path& path) {
  auto& ctx = *s.context;
  auto id = ctx.mapped_at(path);
  if (!id) return std::nullopt;
  auto held = ctx.held(*id);
  // A folder's content version is all zero: a file where a folder was is a new file.
  if (!held || held->content_version == Version{}) return std::nullopt;
  // The item's placeholder moved elsewhere (mv a b, then a new a): the identity says it is there,
  // and this file is new. Its move goes first, so that the name is free on the server too.
  if (auto moved = pending_placeholder_of(s, *id, path)) {
    s.pending.erase(path_key(*moved));
    handle_path(s, *moved);
    return std::nullopt;
  }
  return held;
}

}  // namespace

void handle_path(LocalState& s, const fs::path& path) {
  const auto& root = s.context->root();
  auto rest = below(path, root);
  if (!rest || rest->empty()) return;
  const auto key = path_key(path);
  if (auto it = s.fixups.find(key); it != s.fixups.end()) {
    auto fix = std::move(it->second);
    s.fixups.erase(it);
    finish_upload(s, path, fix.outcome, fix.size, fix.mtime_ns);
    return;
  }
  auto attributes = s.files->attributes(path, platform::Follow::NoLinks);
  if (!attributes) {
    s.pin_states.erase(key);
    s.context->drop_refused(path);  // deleted or renamed: no longer held back
    return;
  }
  if (surrogate_link(*attributes)) {
    s.context->drop_refused(path);
    return;
  }
  auto name = name_of(path);
  if (!name) {
    log::debug(kLocalTarget, "имя не в Юникоде: пропущено", {{"path", path.string()}});
    return;
  }
  if (is_ignored_name(*name)) return;

  const auto parent = path.parent_path();
  auto parent_id = s.context->id_of(parent);
  if (!parent_id) {
    handle_path(s, parent);
    parent_id = s.context->id_of(parent);
    if (!parent_id) return;
  }

  auto& api = s.context->api();
  auto facts = cf::read_placeholder(api, path);
  if (!facts) {
    // A placeholder of some other provider, or a link that is no name surrogate.
    if ((attributes->attributes & platform::attr::REPARSE_POINT) || api.read(path)) {
      log::debug(kLocalTarget, "точка повторного анализа без нашей метки", {{"path", path.string()}});
      return;
    }
    // A name the other devices' disks cannot hold ("10:30.txt", "trail.") never goes up: they
    // could not show it. Reported once, and counted for the tray while it stays; the file stays
    // as it is.
    if (!names::usable(*name)) {
      if (s.context->refuse_name(path))
        report_error(s, path, "create", std::nullopt,
                     store_ffi::SessionError::invalid_argument("имя не годится для других устройств: " + *name));
      return;
    }
    if (attributes->is_directory())
      create_dir(s, path, parent, *parent_id, *name);
    else if (auto replaced = replaced_placeholder(s, path))
      upload_edit(s, path, *parent_id, *name, *replaced);
    else
      upload_new(s, path, parent, *parent_id, *name, attributes->last_write_time, attributes->size);
  } else {
    // Moved where the engine did not see it: the server follows first, and the identity it then
    // holds is what an edit is based on.
    switch (take_up_move(s, path, *parent_id, *name, *facts)) {
      case MoveTaken::None: break;
      case MoveTaken::Rewritten: facts = cf::read_placeholder(api, path); break;
      case MoveTaken::Later: facts.reset(); break;
    }
  }
  if (facts && !attributes->is_directory() && !facts->in_sync) {
    if (all_on_disk(*facts, attributes->size))
      upload_edit(s, path, *parent_id, *name, facts->identity);
    else if (facts->modified_size > 0)
      keep_aside(s, path, parent, *parent_id, *name, facts->identity);
    // Otherwise only its times or attributes changed (a touch of a file not on disk): its
    // content is still the server's and there is nothing to upload or keep.
  }
  apply_pin_state(s, path);
}

void create_dir(LocalState& s, const fs::path& path, const fs::path& parent, const std::string& parent_id,
                const std::string& name) {
  if (parked_offline(s, path)) return;
  auto& ctx = *s.context;
  auto made = ctx.session().create_item(parent_id, name, std::nullopt, 0, {}, ctx.cancel());
  if (!made && made.error().kind() == Kind::NameTaken)
    return place_on_server(s, path, parent, parent_id, name, std::nullopt);
  if (!made) return report_error(s, path, "create", std::nullopt, made.error());
  ctx.clear_offline();
  std::optional<Result<void>> converted;
  {
    std::lock_guard lock(ctx.placeholder_lock());
    auto now = s.files->attributes(path, platform::Follow::NoLinks);
    if (now && now->is_directory() && !surrogate_link(*now)) {
      converted = cf::convert_to_placeholder(ctx.api(), path, *made, true);
      if (*converted) ctx.remember(made->id, path);
    }
  }
  if (!converted) {
    log::info(kLocalTarget, "каталог исчез во время создания", {{"id", made->id}});
    delete_remote(s, *made);
    return;
  }
  if (!*converted) {
    log::warn(kLocalTarget, "каталог не стал заглушкой: " + converted->error().full_text(), {{"id", made->id}});
    schedule(s, path, s.timings().retry);
    return;
  }
  log::info(kLocalTarget, "каталог создан", {{"id", made->id}});
  schedule_dir_now(s, path);
}

void upload_new(LocalState& s, const fs::path& path, const fs::path& parent, const std::string& parent_id,
                const std::string& name, std::int64_t last_write, std::uint64_t size) {
  if (parked_offline(s, path)) return;
  const auto mtime = cf::unix_ns_from_filetime(last_write);
  log::debug(kLocalTarget, "загрузка нового файла", {{"path", path.string()}, {"len", size}});
  auto& ctx = *s.context;
  auto made = ctx.session().create_item(parent_id, name, path, mtime, {}, ctx.cancel());
  if (!made && made.error().kind() == Kind::NameTaken)
    return place_on_server(s, path, parent, parent_id, name, LocalFacts{size, mtime});
  if (!made) return report_error(s, path, "create", std::nullopt, made.error());
  ctx.clear_offline();
  finish_upload(s, path, Created{std::move(*made), true}, size, mtime);
}

std::string_view error_name(Kind kind) {
  switch (kind) {
    case Kind::AlreadySignedIn:
    case Kind::WrongPassword:
    case Kind::RateLimited:
    case Kind::AnchorExpired: return "Other";
    default: return store_ffi::kind_name(kind);
  }
}

void report_error(LocalState& s, const fs::path& path, std::string_view op, const std::optional<std::string>& id,
                  const store_ffi::SessionError& error) {
  if (stopping(s, error)) return;
  s.context->set_status_from_error(error);
  const std::string id_text = id.value_or("");
  const std::string err(error_name(error.kind()));
  switch (error.kind()) {
    case Kind::NoNetwork:
    case Kind::Busy:
      s.offline = true;
      log::info(kLocalTarget, "без сети: отложено", {{"op", op}, {"id", id_text}, {"err", err}});
      log::debug(kLocalTarget, "отложено: " + error.display(), {{"path", path.string()}});
      detail::park(s, path);
      return;
    case Kind::InvalidArgument:
      log::warn(kLocalTarget, "не принято хранилищем", {{"op", op}, {"id", id_text}, {"err", err}});
      log::debug(kLocalTarget, error.display(), {{"path", path.string()}});
      return;
    default:
      log::warn(kLocalTarget, "не записано: отложено", {{"op", op}, {"id", id_text}, {"err", err}});
      log::debug(kLocalTarget, "отложено: " + error.display(), {{"path", path.string()}});
      detail::park(s, path);
      return;
  }
}

void delete_remote(LocalState& s, const Item& item) {
  auto& ctx = *s.context;
  auto gone = ctx.session().delete_item(item.id, item.content_version, item.metadata_version, item.is_dir, ctx.cancel());
  if (gone || gone.error().kind() == Kind::NotFound) {
    log::info(kLocalTarget, "удалено в корзину", {{"id", item.id}});
    return;
  }
  if (stopping(s, gone.error())) return;
  ctx.set_status_from_error(gone.error());
  log::warn(kLocalTarget, "не удалено", {{"id", item.id}, {"err", std::string(error_name(gone.error().kind()))}});
}

void apply_pin_state(LocalState& s, const fs::path& path) {
  auto& ctx = *s.context;
  const auto pin = cf::pin_state(*s.files, ctx.root(), path);
  auto attributes = s.files->attributes(path, platform::Follow::NoLinks);
  if (!attributes) return;
  if (attributes->is_real_directory()) {
    auto [it, fresh] = s.pin_states.try_emplace(path_key(path), pin);
    const auto old = fresh ? cf::PinState::Unspecified : it->second;
    it->second = pin;
    if (old == pin) return;
    for (const auto& entry : list_tree(*s.files, path)) {
      if (entry.folder) s.pin_states.insert_or_assign(path_key(entry.path), cf::pin_state(*s.files, ctx.root(), entry.path));
      schedule_now(s, entry.path);
    }
    return;
  }
  auto facts = cf::read_placeholder(ctx.api(), path);
  if (!facts) return;
  if (pin == cf::PinState::Pinned) {
    if (attributes->size > 0 && (facts->on_disk_size < 0 || static_cast<std::uint64_t>(facts->on_disk_size) < attributes->size))
      queue_hydration(ctx.api(), *s.files, path);
    return;
  }
  if (pin != cf::PinState::Unpinned || facts->on_disk_size < 1 || !facts->in_sync) return;
  platform::Result<void> freed;
  {
    std::lock_guard lock(ctx.placeholder_lock());
    freed = ctx.api().dehydrate(path);
  }
  if (freed) {
    log::info(kLocalTarget, "место освобождено", {{"id", facts->identity.id}});
  } else {
    // The line itself says the space was not freed: a failed dehydration adds only its cause.
    const auto& e = freed.error();
    auto why = cf::open_failure(e) ? Error("заглушка не открыта", e).full_text() : e.display();
    log::info(kLocalTarget, "место не освобождено: " + why, {{"id", facts->identity.id}});
  }
}

}  // namespace veltrane::sync::local

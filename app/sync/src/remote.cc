#include "veltrane/sync/remote.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store_core/fatal.h"
#include "store_core/log.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/renames.h"
#include "veltrane/sync/hydrate.h"
#include "veltrane/sync/names.h"
#include "veltrane/system.h"
#include "veltrane/threads.h"

namespace veltrane::sync::remote {

namespace fs = std::filesystem;
namespace log = store_core::log;
using Kind = store_ffi::SessionError::Kind;
using ms = std::chrono::milliseconds;

namespace {

std::atomic<std::size_t> live_threads{0};

bool stopping(const RemoteState& s) { return s.context->stopped(); }

bool cancelled(const RemoteState& s, const store_ffi::SessionError& e) {
  return e.kind() == Kind::Cancelled && stopping(s);
}

// Waits `wait` or until the engine stops; false once it has.
bool pause(const RemoteState& s, ms wait) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto waker = std::make_shared<Waker>();
  const auto& cancel = s.context->cancel();
  const auto id = cancel->subscribe([waker] {
    std::lock_guard lock(waker->mu);
    waker->cv.notify_all();
  });
  {
    std::unique_lock lock(waker->mu);
    waker->cv.wait_for(lock, wait, [&] { return cancel->raised(); });
  }
  cancel->unsubscribe(id);
  return !cancel->raised();
}

bool is_link(const platform::FileAttributes& a) {
  return (a.attributes & platform::attr::REPARSE_POINT) && (a.reparse_tag & platform::reparse::NAME_SURROGATE);
}

std::optional<platform::FileAttributes> attributes_of(const RemoteState& s, const fs::path& p) {
  auto a = s.files->attributes(p, platform::Follow::NoLinks);
  if (!a) return std::nullopt;
  return *a;
}

// Every page of one folder.
store_ffi::Result<std::vector<Item>> list_all(const RemoteState& s, const std::string& folder) {
  std::vector<Item> out;
  std::optional<std::string> after;
  do {
    auto page = s.context->session().list_dir(folder, after, s.context->cancel());
    if (!page) return std::unexpected(page.error());
    std::move(page->items.begin(), page->items.end(), std::back_inserter(out));
    after = std::move(page->next);
  } while (after);
  return out;
}

// The folder and everything below it, parents first.
store_ffi::Result<std::vector<Item>> list_tree(const RemoteState& s, const std::string& top) {
  std::vector<Item> all;
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    auto id = std::move(stack.back());
    stack.pop_back();
    auto items = list_all(s, id);
    if (!items) return std::unexpected(items.error());
    for (auto& item : *items) {
      if (item.is_dir) stack.push_back(item.id);
      all.push_back(std::move(item));
    }
  }
  return all;
}

void store_anchor(RemoteState& s, std::span<const std::uint8_t> anchor) {
  if (stopping(s)) return;
  {
    std::lock_guard lock(s.context->state_lock());
    s.context->state().set_anchor(anchor);
  }
  save_state(s);
}

// The entries below `top` (not `top` itself), deepest first; links are listed, not descended.
void below_deepest_first(const RemoteState& s, const fs::path& top, std::vector<fs::path>& out) {
  auto entries = s.files->list(top);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto p = top / system::path_of(e.name);
    if (e.attributes.is_real_directory()) below_deepest_first(s, p, out);
    out.push_back(std::move(p));
  }
}

// A placeholder is at `path` and it names another item than `id`.
bool names_other(const RemoteState& s, const fs::path& path, const std::string& id) {
  auto facts = cf::read_placeholder(s.context->api(), path);
  return facts && facts->identity.id != id;
}

}  // namespace

std::int64_t system_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, now.count());
}

void spawn(const ContextPtr& context, local::Sender local, RemoteDeps deps) {
  RemoteState state;
  state.context = context;
  state.local = std::move(local);
  state.files = deps.files;
  state.disk = deps.disk;
  state.state_file = std::move(deps.state_file);
  state.wall_seconds = std::move(deps.wall_seconds);
  if (deps.probe) state.probe = std::move(deps.probe);
  ++live_threads;
  try {
    auto body = [moved = std::make_shared<RemoteState>(std::move(state))]() mutable {
      struct Count {
        ~Count() { --live_threads; }
      } count;
      run(std::move(*moved));
    };
    threads::spawn("remote", std::move(body)).detach();
  } catch (const std::exception&) {
    --live_threads;
    store_core::fatal("поток синхронизации");
  }
}

RemoteSpawn spawner(RemoteDeps deps) {
  return [deps](const ContextPtr& context, local::Sender local, const fs::path& state_file) {
    auto d = deps;
    if (d.state_file.empty()) d.state_file = state_file;
    spawn(context, std::move(local), std::move(d));
  };
}

std::size_t running() { return live_threads.load(); }

void run(RemoteState s) {
  auto& ctx = *s.context;
  const auto& t = ctx.timings();
  for (;;) {
    if (stopping(s)) return;
    auto first = first_pass(s);
    if (first) break;
    if (cancelled(s, first.error())) return;
    log::info(kRemoteTarget, "первая синхронизация отложена: " + first.error().display());
    ctx.set_status_from_error(first.error());
    if (!pause(s, t.first_pass_retry)) return;
  }
  ctx.clear_offline();
  if (stopping(s)) return;
  if (auto marked = ctx.api().set_in_sync(ctx.root(), true); !marked)
    log::warn(kRemoteTarget,
              Error(cf::open_failure(marked.error()) ? "корень не открыт" : "корень не отмечен", marked.error()).full_text());
  s.local.send(local::msg::Resume{});

  // After a wait that failed or reached nothing, the next one is a single check: a server that
  // answers again is seen at once, not when a whole long poll is over.
  bool recheck = false;
  for (;;) {
    bool was_offline = false;
    for (;;) {
      if (stopping(s)) return;
      const std::int64_t now = s.wall_seconds();
      std::uint64_t purged_at = 0;
      {
        std::lock_guard lock(ctx.state_lock());
        purged_at = ctx.state().trash_purged_at;
      }
      if (std::max<std::int64_t>(0, now - static_cast<std::int64_t>(purged_at)) > kPurgeEvery) {
        auto purged = ctx.session().purge_trash(kTrashDays, ctx.cancel());
        if (purged) {
          if (*purged != 0) log::info(kRemoteTarget, "корзина почищена", {{"n", *purged}});
          if (stopping(s)) return;
          {
            std::lock_guard lock(ctx.state_lock());
            ctx.state().trash_purged_at = static_cast<std::uint64_t>(now);
          }
          save_state(s);
        } else {
          if (cancelled(s, purged.error())) return;
          log::info(kRemoteTarget, "корзина не почищена: " + purged.error().display());
        }
      }

      auto wait = s.renames_waiting ? std::min(t.long_poll, t.rename_settle) : t.long_poll;
      const bool following = s.following_until && std::chrono::steady_clock::now() < *s.following_until;
      if (following) wait = std::min(wait, t.follow_poll);
      if (recheck) wait = ms(0);
      auto answer = ctx.session().wait_root_change(static_cast<std::uint64_t>(wait.count()), ctx.cancel());
      if (!answer) {
        if (cancelled(s, answer.error())) return;
        ctx.set_status_from_error(answer.error());
        // A server that stopped answering: the local thread resumes once it answers again.
        if (ctx.status() == engine_status::OFFLINE) was_offline = true;
        recheck = true;
        if (!pause(s, answer.error().kind() == Kind::NotSignedIn ? t.signed_out : t.poll_error)) return;
        continue;
      }
      s.probe->polls.fetch_add(1);
      recheck = *answer == store_ffi::RootWait::Unreached && !following;
      if (*answer == store_ffi::RootWait::Unreached && following) {
        // A short wait proves nothing about the server: the long poll that follows decides.
        s.following_until.reset();
        continue;
      }
      if (*answer == store_ffi::RootWait::Unreached) {
        ctx.set_offline();
        if (!pause(s, t.unreached)) return;
        was_offline = true;
        continue;
      }
      if (*answer == store_ffi::RootWait::Unchanged && !s.renames_waiting) {
        ctx.clear_offline();
      } else {
        // A burst of commits, this device's own among them, wakes the poll once a commit: the
        // pass waits for the rest of the spacing, and one delta then takes up many commits.
        if (s.last_pass) {
          const auto since = std::chrono::steady_clock::now() - *s.last_pass;
          if (since < t.delta_spacing && !pause(s, std::chrono::duration_cast<ms>(t.delta_spacing - since))) return;
        }
        auto pass = sync_once(s);
        s.last_pass = std::chrono::steady_clock::now();
        if (pass && s.brought_changes) s.following_until = *s.last_pass + t.follow_window;
        if (pass) {
          ctx.clear_offline();
        } else {
          if (cancelled(s, pass.error())) return;
          log::info(kRemoteTarget, "изменения не получены: " + pass.error().display());
          ctx.set_status_from_error(pass.error());
          if (!pause(s, t.delta_retry)) return;
        }
      }
      break;
    }
    if (was_offline && !stopping(s)) s.local.send(local::msg::Resume{});
  }
}

store_ffi::Result<void> first_pass(RemoteState& s) {
  auto& ctx = *s.context;
  std::optional<std::vector<std::uint8_t>> anchor;
  {
    std::lock_guard lock(ctx.state_lock());
    anchor = ctx.state().anchor_bytes();
  }
  std::optional<std::unordered_set<std::string>> changed;
  if (anchor) {
    auto delta = ctx.session().changes(store_core::Bytes(anchor->begin(), anchor->end()), ctx.cancel());
    if (delta) {
      changed.emplace(delta->removed.begin(), delta->removed.end());
      for (const auto& item : delta->items) changed->insert(item.id);
    } else if (delta.error().kind() == Kind::AnchorExpired) {
      log::info(kRemoteTarget, "якорь устарел: полный обход");
    } else {
      return std::unexpected(delta.error());
    }
  }
  s.changed_while_stopped = std::move(changed);
  auto walked = full_walk(s);
  s.changed_while_stopped.reset();
  return walked;
}

store_ffi::Result<void> sync_once(RemoteState& s) {
  auto& ctx = *s.context;
  std::optional<std::vector<std::uint8_t>> anchor;
  {
    std::lock_guard lock(ctx.state_lock());
    anchor = ctx.state().anchor_bytes();
  }
  if (!anchor) return full_walk(s);
  // Kept records not replaced by this delta still hold the item's state: they count as read now.
  s.read_at = std::chrono::steady_clock::now();
  auto changes = ctx.session().changes(store_core::Bytes(anchor->begin(), anchor->end()), ctx.cancel());
  if (!changes) {
    if (changes.error().kind() != Kind::AnchorExpired) return std::unexpected(changes.error());
    log::info(kRemoteTarget, "якорь устарел: полный обход");
    return full_walk(s);
  }
  if (stopping(s)) return std::unexpected(store_ffi::SessionError::cancelled());
  s.brought_changes = !changes->items.empty() || !changes->removed.empty();
  if (s.brought_changes)
    log::info(kRemoteTarget, "изменения с сервера",
              {{"updated", changes->items.size()}, {"deleted", changes->removed.size()}});
  s.renames_waiting = false;
  std::unordered_set<std::string> fresh(changes->removed.begin(), changes->removed.end());
  for (const auto& item : changes->items) fresh.insert(item.id);
  // Kept records come first; a newer record or a delete of the same item replaces them.
  std::vector<Item> batch;
  for (auto& item : s.kept)
    if (!fresh.count(item.id)) batch.push_back(std::move(item));
  s.kept.clear();
  std::move(changes->items.begin(), changes->items.end(), std::back_inserter(batch));
  apply_items(s, std::move(batch));
  for (const auto& id : changes->removed) delete_local(s, id);
  return_kept(s);
  if (stopping(s)) return std::unexpected(store_ffi::SessionError::cancelled());
  store_anchor(s, changes->anchor);
  s.probe->passes.fetch_add(1);
  return {};
}

store_ffi::Result<void> full_walk(RemoteState& s) {
  auto& ctx = *s.context;
  // Only what was mapped before the walk began can have gone: an upload finished during the
  // walk is mapped but not listed.
  const auto mapped = ctx.entries();
  s.read_at = std::chrono::steady_clock::now();
  auto anchor = ctx.session().root_anchor(ctx.cancel());
  if (!anchor) return std::unexpected(anchor.error());
  auto all = list_tree(s, "root");
  if (!all) return std::unexpected(all.error());
  if (stopping(s)) return std::unexpected(store_ffi::SessionError::cancelled());
  log::info(kRemoteTarget, "полный обход", {{"items", all->size()}});
  std::unordered_set<std::string> seen;
  for (const auto& item : *all) seen.insert(item.id);
  // The walk lists every live item: a kept record is either listed again or gone.
  s.brought_changes = false;
  s.kept.clear();
  s.renames_waiting = false;
  apply_items(s, std::move(*all));
  for (const auto& id : mapped)
    if (!seen.count(id)) delete_local(s, id);
  return_kept(s);
  if (stopping(s)) return std::unexpected(store_ffi::SessionError::cancelled());
  store_anchor(s, *anchor);
  s.probe->passes.fetch_add(1);
  return {};
}

void apply_items(RemoteState& s, std::vector<Item> records) {
  // A folder placed late lists its entries through a batch of their own, inside this one.
  struct Outer {
    RemoteState& s;
    std::vector<std::pair<Item, std::string>> blocked = std::exchange(s.blocked, {});
    bool collect = std::exchange(s.collect_blocked, true);
    ~Outer() {
      s.blocked = std::move(blocked);
      s.collect_blocked = collect;
    }
  } outer{s};
  while (!records.empty()) {
    std::vector<Item> next;
    std::size_t dropped = 0;
    for (auto& item : records) {
      if (stopping(s)) break;
      if (apply_item(s, item))
        ++dropped;
      else
        next.push_back(std::move(item));
    }
    records = std::move(next);
    if (dropped == 0 || stopping(s)) break;
  }
  // Names swapped on the server: each new name is held by a placeholder the batch moves away.
  // What is blocked goes again once others have moved; a ring of them is opened by moving one
  // aside under a passing name first.
  for (;;) {
    auto round = std::move(s.blocked);
    s.blocked.clear();
    if (round.empty() || stopping(s)) break;
    for (const auto& [item, holder] : round) apply_item(s, item);
    if (s.blocked.size() < round.size()) continue;
    const auto ring = std::find_if(s.blocked.begin(), s.blocked.end(), [&](const auto& b) {
      return std::any_of(s.blocked.begin(), s.blocked.end(), [&](const auto& o) { return o.first.id == b.second; });
    });
    if (ring == s.blocked.end() || !step_aside(s, ring->first.id)) break;
  }
  s.collect_blocked = false;
  auto still = std::exchange(s.blocked, {});
  for (const auto& [item, holder] : still) apply_item(s, item);
  if (stopping(s)) return;
  for (auto& item : records) {
    log::warn(kRemoteTarget, "каталог записи не найден на диске", {{"id", item.id}, {"parent", item.parent}});
    s.kept.push_back(std::move(item));
  }
}

bool step_aside(RemoteState& s, const std::string& id) {
  auto& ctx = *s.context;
  auto current = ctx.path_of(id);
  if (!current) return false;
  const auto aside = current->parent_path() / system::path_of(".moving-" + id);
  {
    std::lock_guard lock(ctx.placeholder_lock());
    auto facts = cf::read_placeholder(ctx.api(), *current);
    if (!facts || facts->identity.id != id || attributes_of(s, aside)) return false;
  }
  // Not under the lock: the rename may wait for a callback thread. It never replaces.
  if (!s.files->rename(*current, aside)) return false;
  std::lock_guard lock(ctx.placeholder_lock());
  ctx.moved(id, *current, aside);
  return true;
}

bool apply_item(RemoteState& s, const Item& item) {
  auto& ctx = *s.context;
  if (stopping(s)) return true;
  if (item.parent == "trash") {
    delete_local(s, item.id);
    return true;
  }
  // Read before one of this device's own moves and applied after it: the move's own record
  // follows, and this one would move the file back. Looked at again at the next pass, read after
  // the move: a change of another device that came between is never lost.
  if (s.context->renames().own_moves.replaced(item, s.read_at)) {
    s.kept.push_back(item);
    s.renames_waiting = true;
    return true;
  }
  const bool usable = names::usable(item.name);
  if (s.refused.count(item.parent)) {
    // Below a folder that is not on disk for its name: nothing to place it in.
    s.refused.insert(item.id);
    return true;
  }
  auto parent = ctx.path_of(item.parent);
  if (!parent) return false;
  auto parent_facts = attributes_of(s, *parent);
  if (!parent_facts || !parent_facts->is_directory() || is_link(*parent_facts)) return false;

  bool list_after = false;
  {
    std::unique_lock lock(ctx.placeholder_lock());
    auto current = ctx.path_of(item.id);
    // The placeholder's identity says which item a file is: one that names another item (a swap
    // of names made where the engine did not see it) is not this item's, and nothing moves onto it.
    if (current && names_other(s, *current, item.id)) {
      log::info(kRemoteTarget, "на месте элемента заглушка другого: не тронута", {{"id", item.id}});
      return true;
    }
    if (current && !attributes_of(s, *current)) {
      // A user's rename onto the mapped path is on its way; the system moves the file. The
      // record is looked at again at the next pass, once the rename has completed or settled.
      if (s.context->renames().pending.holds(*current, item.id)) {
        s.kept.push_back(item);
        s.renames_waiting = true;
        return true;
      }
      current.reset();
    }
    if (!usable) {
      // A name the disk cannot take: an item already on disk keeps its local name.
      if (current) {
        update_item(s, item, *current, *current, lock);
        return true;
      }
      log::warn(kRemoteTarget, "имя с сервера не годится для диска", {{"id", item.id}});
      s.refused.insert(item.id);
      return true;
    }
    const auto target = *parent / system::path_of(item.name);
    if (current) {
      update_item(s, item, *current, target, lock);
      return true;
    }
    if (!attributes_of(s, target)) {
      auto made = cf::create_placeholder(ctx.api(), *parent, item);
      if (!made) {
        log::warn(kRemoteTarget, "заглушка: " + made.error().full_text(), {{"id", item.id}});
        s.kept.push_back(item);
        return true;
      }
      ctx.remember(item.id, *made);
      // There at the last pass before the stop and unchanged since, so it was on disk: its
      // placeholder went where the engine did not see it. It is never deleted on a guess.
      if (s.changed_while_stopped && !s.changed_while_stopped->count(item.id))
        log::info(kRemoteTarget, "заглушка пропала: возвращена с сервера", {{"id", item.id}});
      // A folder refused before missed the deltas that carried its entries.
      list_after = s.refused.erase(item.id) && item.is_dir;
    } else if (auto facts = cf::read_placeholder(ctx.api(), target); facts && facts->identity.id == item.id) {
      ctx.remember(item.id, target);
      update_item(s, item, target, target, lock);
      return true;
    } else {
      log::info(kRemoteTarget, "имя занято локальным файлом", {{"id", item.id}});
      return true;
    }
  }
  if (list_after) {
    auto inside = list_tree(s, item.id);
    if (inside)
      apply_items(s, std::move(*inside));
    else if (!cancelled(s, inside.error()))
      log::info(kRemoteTarget, "изменения не получены: " + inside.error().display());
  }
  return true;
}

void update_item(RemoteState& s, const Item& item, const fs::path& current, const fs::path& target,
                 std::unique_lock<std::mutex>& lock) {
  auto& ctx = *s.context;
  if (stopping(s)) return;
  auto path = current;
  // The item's place on the server is not yet the file's: the placeholder keeps the metadata
  // version it has, so that the move is still owed, not taken for one of this device's user.
  bool place_owed = false;
  if (!same_path(current, target)) {
    // This very move, made by a user's rename still on its way: the system moves the file.
    if (s.context->renames().pending.holds(target, item.id)) {
      s.kept.push_back(item);
      s.renames_waiting = true;
      return;
    }
    auto before = cf::read_placeholder(ctx.api(), current);
    const bool kept_place =
        before && before->identity.metadata_version == PlaceholderIdentity::from_item(item).metadata_version;
    if (kept_place && s.local.send(local::msg::Moved{current})) {
      // The server kept the item where this placeholder last knew it: the user moved the file
      // where the engine did not see it. The local thread sends the move; the file stays.
    } else if (!attributes_of(s, target)) {
      // The rename may wait for a callback thread, and such a thread may wait for this lock. A
      // rename never replaces what it meets, and what is at either path is read again after it.
      lock.unlock();
      auto moved = s.files->rename(current, target);
      lock.lock();
      if (stopping(s)) return;
      if (moved) {
        ctx.moved(item.id, current, target);
        path = target;
      } else {
        log::warn(kRemoteTarget, "перенос на диске: " + moved.error().display(), {{"id", item.id}});
        place_owed = true;
      }
    } else if (auto holder = cf::read_placeholder(ctx.api(), target);
               s.collect_blocked && holder && holder->identity.id != item.id) {
      // Another item's placeholder, which the same batch may move away (names swapped).
      s.blocked.emplace_back(item, holder->identity.id);
      return;
    } else {
      log::info(kRemoteTarget, "перенос отложен: имя занято", {{"id", item.id}});
      place_owed = true;
    }
  }
  auto facts = cf::read_placeholder(ctx.api(), path);
  if (!facts || facts->identity.id != item.id) return;
  Item owed = item;
  if (place_owed) owed.metadata_version.assign(facts->identity.metadata_version.begin(), facts->identity.metadata_version.end());
  const Item& apply = place_owed ? owed : item;
  const auto wanted = PlaceholderIdentity::from_item(apply);
  if (facts->identity.content_version == wanted.content_version &&
      facts->identity.metadata_version == wanted.metadata_version)
    return;
  const bool content_changed = !item.is_dir && facts->identity.content_version != wanted.content_version;
  if (!facts->in_sync) {
    if (content_changed) {
      log::info(kRemoteTarget, "новая версия с сервера ждёт локальную правку", {{"id", item.id}});
      return;
    }
    // Marking a locally edited file in sync would lose the edit: the identity alone.
    if (auto r = cf::set_in_sync(ctx.api(), path, apply, false); !r)
      log::warn(kRemoteTarget, "заглушка не обновлена: " + r.error().full_text(), {{"id", item.id}});
    return;
  }
  auto updated = cf::update_from_item(ctx.api(), path, apply, content_changed);
  if (!updated) {
    log::warn(kRemoteTarget, "заглушка не обновлена: " + updated.error().full_text(), {{"id", item.id}});
    return;
  }
  if (content_changed) {
    auto a = attributes_of(s, path);
    if (a && (a->attributes & platform::attr::PINNED)) local::queue_hydration(ctx.api(), *s.files, path);
  }
}

void delete_local(RemoteState& s, const std::string& id) {
  auto& ctx = *s.context;
  auto path = ctx.path_of(id);
  if (!path || stopping(s)) return;
  // A user's remove, or move out of the folder, on its way: the system does it.
  if (s.context->renames().leaving.holds(*path, id)) return;
  std::vector<fs::path> order;
  {
    std::lock_guard lock(ctx.placeholder_lock());
    auto top = attributes_of(s, *path);
    // Gone, or another item's placeholder now: nothing of this item's is there to remove.
    if (!top || names_other(s, *path, id)) {
      ctx.forget(id);
      return;
    }
    if (top->is_real_directory()) below_deepest_first(s, *path, order);
    order.push_back(*path);
  }

  // Each entry is read again just before it goes: what changed meanwhile stays, and so do its
  // ancestors, which are then not empty. The lock is held for the look, not for the remove,
  // which may wait for a callback thread that waits for the lock: no thread of the engine makes
  // an in-sync placeholder hold anything the server lacks, and a folder that is no longer empty
  // refuses to go.
  std::vector<Returning> kept;
  std::size_t left = 0;
  bool failed = false;
  for (const auto& p : order) {
    if (stopping(s)) return;
    bool remove = false;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      auto a = attributes_of(s, p);
      if (!a) continue;
      auto facts = is_link(*a) ? std::nullopt : cf::read_placeholder(ctx.api(), p);
      if (facts && a->is_directory()) {
        auto inside = s.files->list(p);
        remove = inside && inside->empty();
        if (!remove) kept.push_back({p, facts->identity.id, true, 0, 0});
      } else if (facts) {
        // Not in sync, even when not all on disk, it may hold a program's bytes: it stays.
        remove = facts->in_sync;
        if (!remove)
          kept.push_back({p, facts->identity.id, false, a->size, cf::unix_ns_from_filetime(a->last_write_time)});
      }
    }
    if (!remove) {
      ++left;
      continue;
    }
    if (auto gone = s.files->remove(p); !gone) {
      log::warn(kRemoteTarget, "не удалено с диска: " + gone.error().display(), {{"id", id}});
      failed = true;
      ++left;
    }
  }
  if (left == 0) {
    log::info(kRemoteTarget, "удалено с диска", {{"id", id}});
  } else if (!failed) {
    log::info(kRemoteTarget, "удалено на сервере, но на диске есть правки: оставлено", {{"id", id}});
    // Parents first, so that each folder exists on the server before what goes into it.
    std::reverse(kept.begin(), kept.end());
    for (auto& k : kept) {
      auto known = std::find_if(s.returning.begin(), s.returning.end(),
                                [&](const Returning& r) { return same_path(r.path, k.path); });
      if (known == s.returning.end()) s.returning.push_back(std::move(k));
    }
  }
  std::lock_guard lock(ctx.placeholder_lock());
  ctx.forget(id);
}

void return_kept(RemoteState& s) {
  auto& ctx = *s.context;
  if (s.returning.empty()) return;
  std::vector<Returning> still;
  bool made_any = false;
  for (auto& r : s.returning) {
    if (stopping(s)) return;
    auto a = attributes_of(s, r.path);
    auto facts = a ? cf::read_placeholder(ctx.api(), r.path) : std::nullopt;
    // Gone, or no longer naming the deleted item: nothing to bring back.
    if (!facts || facts->identity.id != r.old_id) continue;
    auto parent_id = ctx.id_of(r.path.parent_path());
    auto name = system::text_of(r.path.filename());
    if (!parent_id || std::find_if(still.begin(), still.end(), [&](const Returning& k) {
                        return same_path(k.path, r.path.parent_path());
                      }) != still.end()) {
      still.push_back(std::move(r));  // its parent is not back yet
      continue;
    }
    std::optional<std::filesystem::path> source;
    if (!r.folder) source = r.path;
    auto made = ctx.session().create_item(*parent_id, name, source, r.folder ? 0 : r.mtime_ns, {}, ctx.cancel());
    if (!made && made.error().kind() == Kind::NameTaken && r.folder) {
      // A folder of that name came meanwhile: this one becomes it.
      auto same = ctx.session().lookup_child(*parent_id, name, ctx.cancel());
      if (same && *same && (*same)->is_dir) made = **same;
    }
    if (!made && made.error().kind() == Kind::NameTaken && !r.folder &&
        s.local.send(local::msg::Place{r.path})) {
      // The local thread settles the name: the file moves aside or the server's is adopted.
      log::info(kRemoteTarget, "оставленное: имя занято на сервере", {{"id", r.old_id}});
      continue;
    }
    if (!made) {
      if (cancelled(s, made.error())) return;
      log::info(kRemoteTarget, "оставленное не создано на сервере: " + made.error().display(), {{"id", r.old_id}});
      ctx.set_status_from_error(made.error());
      still.push_back(std::move(r));
      continue;
    }
    ctx.clear_offline();
    if (stopping(s)) return;
    std::lock_guard lock(ctx.placeholder_lock());
    Result<void> rewritten;
    if (r.folder) {
      const auto blob = PlaceholderIdentity::from_item(*made).encode();
      rewritten = cf::update_placeholder(ctx.api(), r.path, std::nullopt, blob, platform::cf::UPDATE_FLAG_MARK_IN_SYNC);
    } else {
      auto now = attributes_of(s, r.path);
      const bool unchanged = now && now->size == r.size && cf::unix_ns_from_filetime(now->last_write_time) == r.mtime_ns;
      rewritten = cf::set_in_sync(ctx.api(), r.path, *made, unchanged);
    }
    if (!rewritten) {
      log::warn(kRemoteTarget, "заглушка не обновлена: " + rewritten.error().full_text(), {{"id", made->id}});
      still.push_back(std::move(r));
      continue;
    }
    ctx.remember(made->id, r.path);
    made_any = true;
    log::info(kRemoteTarget, "оставленное создано на сервере", {{"id", made->id}});
  }
  s.returning = std::move(still);
  // Local-only files in a folder made anew go up with the local thread's walk.
  if (made_any) s.local.send(local::msg::Resume{});
}

void save_state(RemoteState& s) {
  if (stopping(s)) return;
  auto& ctx = *s.context;
  std::lock_guard lock(ctx.state_lock());
  auto saved = ctx.state();
  if (!s.kept.empty() || !s.returning.empty()) saved.anchor.reset();
  saved.save(s.state_file, *s.disk);
}

}  // namespace veltrane::sync::remote

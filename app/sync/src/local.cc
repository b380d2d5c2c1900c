/*
 * Watches the context's root folder and turns changes in it into work on a single thread. The
 * watcher's callback only sends messages into a channel; the loop in run receives them, on_message
 * records paths in pending with a deadline, and handle_due passes those that are due to
 * handle_path. The state is moved into that thread and its maps are used without a lock, so other
 * threads must go through a Sender. When events are lost or the watcher reports an error, a walk
 * over the whole tree takes the place of single paths.
 */
#include "veltrane/sync/local.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/platform/environment.h"
#include "veltrane/system.h"
#include "veltrane/threads.h"

namespace veltrane::sync::local {

namespace fs = std::filesystem;
namespace log = store_core::log;

namespace {

// Loops started and not yet ended; the threads are detached, so this count is how running can tell
// that one is gone.
std::atomic<std::size_t> live_loops{0};

// The path without empty components, so that "a/b/" and "a//b" are one path.
fs::path tidy(const fs::path& p) {
  fs::path out;
  for (const auto& c : p)
    if (!c.empty()) out /= c;
  return out;
}

std::int64_t clock_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool is_name_surrogate(const platform::FileAttributes& a) {
  // The tag is looked at only on a reparse point. Symbolic links and junctions carry the surrogate
  // bit, cloud placeholders do not, so placeholders stay in the listing.
  return (a.attributes & platform::attr::REPARSE_POINT) && (a.reparse_tag & platform::reparse::NAME_SURROGATE);
}

}  // namespace

std::string path_key(const fs::path& path) { return tidy(path).string(); }

// Asks the loop to stop but does not wait for it: a path being handled is finished first, and
// running may still count the loop afterwards.
LocalThread::~LocalThread() {
  sender_.send(msg::Stop{});
  sender_.reset();
  watch_.reset();
}

Result<std::unique_ptr<LocalThread>> start(const ContextPtr& context, LocalDeps deps) {
  auto [sender, receiver] = channel(*deps.clock);
  auto handler = [watcher_sender = sender](const std::expected<platform::WatchEvent, platform::Error>& event) {
    watch_callback(watcher_sender, event);
  };
  // Watching begins before the thread does; changes reported in between wait in the channel.
  auto watch = deps.watcher->watch(context->root(), std::move(handler));
  if (!watch) {
    const bool made = watch.error().kind() != platform::Error::Kind::Unsupported;
    return std::unexpected(Error(made ? "наблюдение за папкой не началось" : "наблюдатель не создан", watch.error()));
  }

  auto probe = deps.probe ? deps.probe : std::make_shared<LocalProbe>();
  LocalState state;
  state.receiver = std::move(receiver);
  state.context = context;
  state.files = deps.files;
  state.clock = deps.clock;
  state.probe = probe;
  state.system = deps.system;
  // Counted before the thread exists, so running does not miss one that has yet to begin. If
  // spawning throws, the body that would lower the count does not run, and the catch lowers it
  // instead.
  ++live_loops;
  try {
    // The shared pointer keeps the closure copyable while the state itself is moved.
    auto body = [moved = std::make_shared<LocalState>(std::move(state))]() mutable {
      struct Count {
        ~Count() { --live_loops; }
      } count;
      run(std::move(*moved));
    };
    threads::spawn("local", std::move(body)).detach();
  } catch (const std::exception& e) {
    --live_loops;
    return std::unexpected(Error("поток наблюдателя", std::string(e.what())));
  }
  log::info(kLocalTarget, "наблюдение за папкой запущено");
  return std::make_unique<LocalThread>(std::move(sender), std::move(*watch), std::move(probe));
}

LocalStart starter(LocalDeps deps) {
  return [deps](const ContextPtr& context) -> Result<std::unique_ptr<LocalHandle>> {
    auto started = start(context, deps);
    if (!started) return std::unexpected(started.error());
    return std::unique_ptr<LocalHandle>(std::move(*started));
  };
}

std::size_t running() { return live_loops.load(); }

// Runs on the watcher's side and touches no loop state. An event marked lost has its paths
// ignored, since the walk lists them anyway.
void watch_callback(const Sender& sender, const std::expected<platform::WatchEvent, platform::Error>& event) {
  // A failed send means the loop has ended: nothing to do.
  if (!event) {
    log::warn(kLocalTarget, "наблюдение за папкой: " + event.error().display());
    sender.send(msg::Walk{});
    return;
  }
  if (event->lost) {
    sender.send(msg::Walk{});
    return;
  }
  for (const auto& p : event->paths) sender.send(msg::Path{p});
}

void on_message(LocalState& s, LocalMsg m) {
  // Raises the probe's counter on leaving the function, after the message has taken effect,
  // whichever branch ran.
  struct Applied {
    LocalProbe& probe;
    ~Applied() { probe.applied.fetch_add(1); }
  } applied{*s.probe};
  if (auto* p = std::get_if<msg::Path>(&m)) {
    schedule(s, p->path, s.timings().debounce);
  } else if (std::holds_alternative<msg::Resume>(m)) {
    s.offline = false;
    s.active = true;
    // Parked paths can be dropped, because the walk below schedules afresh what is in the folder.
    s.deferred.clear();
    s.deferred_since.reset();
    walk(s);
  } else if (std::holds_alternative<msg::Walk>(m)) {
    walk(s);
  } else if (auto* kept = std::get_if<msg::Place>(&m)) {
    const auto parent = kept->path.parent_path();
    auto parent_id = s.context->id_of(parent);
    auto a = s.files->attributes(kept->path, platform::Follow::NoLinks);
    // Without an id for the parent folder, or with the entry gone from disk, the message has no
    // effect.
    if (parent_id && a)
      place_on_server(s, kept->path, parent, *parent_id, system::text_of(kept->path.filename()),
                      LocalFacts{a->size, cf::unix_ns_from_filetime(a->last_write_time)});
  } else if (auto* moved = std::get_if<msg::Moved>(&m)) {
    // Remembered so that handle_due puts this path ahead of others due in the same round.
    s.moves.insert_or_assign(path_key(moved->path), tidy(moved->path));
    schedule_now(s, moved->path);
  } else {
    // Only sets the flag: handle_due then skips its remaining paths and run returns at its next
    // turn.
    s.stop = true;
  }
}

void drain(LocalState& s) {
  while (auto m = s.receiver.try_receive()) on_message(s, std::move(*m));
}

Clock::time_point wait_deadline(const LocalState& s) {
  const auto now = s.now();
  // Nothing is handled while inactive, so a pending deadline already past would make the loop spin
  // instead of wait.
  if (!s.active) return now + s.timings().idle;
  std::optional<Clock::time_point> deadline;
  for (const auto& [key, entry] : s.pending)
    if (!deadline || entry.deadline < *deadline) deadline = entry.deadline;
  // The retry of parked paths competes with the pending ones: with paths due in 2 s and 5 s and
  // the retry in 3 s, the wait ends in 2 s.
  if (s.deferred_since) {
    auto retry = *s.deferred_since + s.timings().deferral;
    if (!deadline || retry < *deadline) deadline = retry;
  }
  return deadline.value_or(now + s.timings().idle);
}

void handle_due(LocalState& s) {
  if (s.deferred_since && s.now() - *s.deferred_since >= s.timings().deferral) {
    // Cleared before the paths are handled again, so that a new failure can start a new deferral.
    s.deferred_since.reset();
    s.offline = false;
    auto parked = std::move(s.deferred);
    // A moved-from map has unspecified content, so it is emptied explicitly.
    s.deferred.clear();
    log::info(kLocalTarget, "повтор отложенного", {{"paths", parked.size()}});
    for (const auto& [key, path] : parked) schedule_now(s, path);
  }
  for (;;) {
    const auto now = s.now();
    // Paths are copied out because handling one and draining messages can both change pending. The
    // outer loop collects again until nothing is due, which picks up paths scheduled meanwhile.
    std::vector<fs::path> due;
    for (const auto& [key, entry] : s.pending)
      if (entry.deadline <= now) due.push_back(entry.path);
    if (due.empty()) return;
    // Moves first: the names they leave are free for what is new there.
    std::sort(due.begin(), due.end(), [&](const fs::path& a, const fs::path& b) {
      const bool ma = s.moves.count(path_key(a)) > 0, mb = s.moves.count(path_key(b)) > 0;
      if (ma != mb) return ma;
      // Paths compare component by component, so a folder comes before what is inside it.
      return a.compare(b) < 0;
    });
    for (const auto& path : due) {
      if (s.stop) continue;
      auto it = s.pending.find(path_key(path));
      // Checked again, as a message drained after an earlier path may have moved the deadline: a
      // path due at 10 s and changed at 10.1 s with a 2 s debounce now waits until 12.1 s.
      if (it == s.pending.end() || it->second.deadline > s.now()) continue;
      // Erased before handling, so an entry scheduled for the same path during the work survives.
      s.pending.erase(it);
      handle_path(s, path);
      drain(s);
    }
    if (s.stop) return;
  }
}

void run(LocalState s) {
  for (;;) {
    if (s.stop) {
      log::info(kLocalTarget, "наблюдение за папкой остановлено");
      return;
    }
    LocalMsg m;
    auto got = s.receiver.receive_until(*s.clock, wait_deadline(s), m);
    // The channel is closed and no message can come any more, so the loop ends even without a
    // Stop.
    if (got == Receiver::Got::Closed) return;
    if (got == Receiver::Got::Message) {
      on_message(s, std::move(m));
      drain(s);
    }
    // Taken before the work and published after it: in an active loop, a settled time tells that
    // paths due by then have been dealt with.
    const auto turn_time = s.now();
    if (!s.stop && s.active) handle_due(s);
    s.probe->settled.store(clock_ns(turn_time));
  }
}

void schedule(LocalState& s, const fs::path& path, ms delay) {
  auto p = tidy(path);
  auto key = p.string();
  // Replaces an earlier deadline, so a burst of changes is handled once: with a 2 s debounce,
  // changes at 0 s and 1.5 s lead to one handling at 3.5 s.
  s.pending.insert_or_assign(std::move(key), Pending{std::move(p), s.now() + delay});
}

void schedule_now(LocalState& s, const fs::path& path) {
  auto p = tidy(path);
  auto key = p.string();
  // Unlike schedule, keeps an entry already pending, so a walk does not cut short the debounce of
  // a file still being written.
  s.pending.try_emplace(std::move(key), Pending{std::move(p), s.now()});
}

void schedule_dir_now(LocalState& s, const fs::path& folder) {
  auto entries = s.files->list(folder);
  if (!entries) return;
  // Direct children only, with no filter on names; a folder that cannot be listed schedules
  // nothing.
  for (const auto& e : *entries) schedule_now(s, folder / system::path_of(e.name));
}

void walk(LocalState& s) {
  auto entries = list_tree(*s.files, s.context->root());
  log::info(kLocalTarget, "проход по папке", {{"paths", entries.size()}});
  for (const auto& e : entries) schedule_now(s, e.path);
  // A refused name that went while events were lost is let go when its path is handled.
  for (const auto& p : s.context->refused_names()) schedule_now(s, p);
}

std::vector<TreeEntry> list_tree(platform::Files& files, const fs::path& root) {
  std::vector<TreeEntry> out;
  // An explicit stack instead of recursion, so deep trees do not use up the thread's stack. The
  // root itself is not in the result.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto folder = std::move(stack.back());
    stack.pop_back();
    auto entries = files.list(folder);
    // An unreadable folder loses its content from the result but stays listed itself.
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (platform::valid_utf8(e.name) && is_ignored_name(e.name)) continue;
      // Links are neither listed nor entered, which keeps the walk from leaving the root or going
      // round in circles.
      if (is_name_surrogate(e.attributes)) continue;
      auto path = folder / system::path_of(e.name);
      const bool folder_entry = e.attributes.is_real_directory();
      if (folder_entry) stack.push_back(path);
      out.push_back({std::move(path), folder_entry});
    }
  }
  // The stack yields no useful order; sorting puts parents before their children.
  std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path.compare(b.path) < 0; });
  return out;
}

bool is_ignored_name(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only; bytes of other UTF-8 characters lie outside A to Z and stay as they
  // are. "THUMBS.DB", "~$report.docx" and "a.TMP" are all ignored.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view n = lower;
  return n == "thumbs.db" || n == "desktop.ini" || n.starts_with("~$") || n.ends_with(".tmp") ||
         n.ends_with(".partial") || n.ends_with(".crdownload");
}

}  // namespace veltrane::sync::local

#include <fmt/format.h>

#include "runtime/call.h"
#include "feed.h"
#include "store_client/tree/item_tree.h"
#include "store_core/log.h"
#include "store_transport/deadline.h"

namespace store_ffi {

using store_client::Client;
namespace items = store_client::items;

namespace session {

namespace {

std::shared_ptr<store_client::DirCache> cache_of(const StatePtr& st) { return std::make_shared<CatalogCache>(st->catalog); }

// A walk that could not read a listing of the earlier tree: the tree has to be listed anew.
bool earlier_tree_lost(const store_client::ClientError& e) {
  return e.kind() == store_client::ClientError::Kind::MetaUnavailable &&
         e.miss() == store_client::ClientError::Miss::EarlierTree;
}

asio::awaitable<Result<Anchor>> fetch_anchor(std::shared_ptr<Client> client) {
  auto reading = items::current_root(std::move(client));
  auto root = co_await std::move(reading);
  if (!root) co_return std::unexpected(SessionError::from_client(root.error()));
  Anchor current;
  if (*root) current = Anchor{(*root)->version, (*root)->dir};
  co_return current;
}

}  // namespace

EarlyRoot start_root_fetch(const StatePtr& st, std::shared_ptr<Client> client) {
  return detail::start_early(st->executor, fetch_anchor(std::move(client)));
}

asio::awaitable<Result<Anchor>> sync_catalog(StatePtr st, std::shared_ptr<Client> client, SyncHold held,
                                             Durability durability, EarlyRoot fetched) {
  const bool asked_before = fetched != nullptr;
  if (!fetched) fetched = start_root_fetch(st, client);
  auto stored = co_await stored_anchor(st);
  auto root = co_await detail::take_early(std::move(fetched));
  // A sync that ran between the fetch and the lock has gone past that root: not a rollback.
  if (asked_before && root && stored && *stored && (*stored)->version > root->version) {
    auto again = fetch_anchor(client);
    root = co_await std::move(again);
  }
  if (!root) co_return std::unexpected(std::move(root).error());
  if (!stored) co_return std::unexpected(stored.error());
  const Anchor current = *root;
  if (st->read_only.load()) {
    // Nothing can be written: the catalogue answers only while it stands at the current root,
    // and the server answers otherwise.
    {
      std::lock_guard l(st->seen_mu);
      st->seen_root = current;
    }
    st->catalog_stale.store(st->catalog_foreign.load() || !*stored || **stored != current);
    co_return current;
  }
  st->catalog_stale.store(false);
  if (*stored && **stored == current) co_return current;

  auto db = co_await keep_open(st);
  if (!db) co_return std::unexpected(db.error());
  auto cache = cache_of(st);
  if (*stored && (*stored)->version < current.version) {
    auto listing = items::list(client, cache, (*stored)->dir, current.dir);
    auto batch = co_await std::move(listing);
    if (batch) {
      // The hold goes with the closure: a sync dropped while it runs keeps the lock until the
      // commit is over, so no second sync diffs from the old anchor meanwhile.
      auto apply = [batch = std::move(*batch), current, held, durability](Catalog& c) {
        return c.apply_changes(batch, current, durability);
      };
      auto applied = co_await catalog_call(st, std::move(apply));
      if (!applied) co_return std::unexpected(applied.error());
      st->mirror_writes.fetch_add(1);
      co_return current;
    }
    if (!earlier_tree_lost(batch.error())) co_return std::unexpected(SessionError::from_client(batch.error()));
    // A listing of the catalogue's own tree is out of reach: start afresh, as without an
    // anchor, rather than fail every sync until that node comes back.
    store_core::log::info(kTarget, fmt::format("каталог строится заново: {}", batch.error().display()));
  }
  auto reset = [current, held](Catalog& c) { return c.reset(current); };
  auto done = co_await catalog_call(st, std::move(reset));
  if (!done) co_return std::unexpected(done.error());
  st->mirror_writes.fetch_add(1);
  // Leaves the root listing in the cache; a root that cannot be listed fails the run.
  auto listing = items::list_folder(client, cache, current.dir, true);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(SessionError::from_client(entries.error()));
  co_return current;
}

asio::awaitable<Result<Anchor>> ensure_synced(StatePtr st, std::shared_ptr<Client> client, Durability durability,
                                              EarlyRoot fetched) {
  auto locking = st->sync_lock.lock();
  auto guard = co_await std::move(locking);
  auto held = std::make_shared<AsyncMutex::Guard>(std::move(guard));
  co_return co_await sync_catalog(std::move(st), std::move(client), std::move(held), durability, std::move(fetched));
}

asio::awaitable<Result<std::optional<DirPage>>> catalog_children(StatePtr st, ItemId folder,
                                                                 std::optional<std::string> after) {
  auto f = [folder, after = std::move(after)](Catalog& c) -> Result<std::optional<DirPage>> {
    auto page = c.children(folder, after, kPageSize);
    if (!page) return std::unexpected(page.error());
    if (!*page) return std::optional<DirPage>();
    DirPage out;
    for (const auto& r : (*page)->records) out.items.push_back(session_item(r));
    out.next = (*page)->next;
    return std::optional<DirPage>(std::move(out));
  };
  co_return co_await catalog_call(std::move(st), std::move(f));
}

asio::awaitable<Result<std::vector<std::string>>> catalog_lookup(StatePtr st, ItemId id) {
  auto path = co_await catalog_path(std::move(st), id);
  if (!path) co_return std::unexpected(path.error());
  co_return path->value_or(std::vector<std::string>());
}

asio::awaitable<Result<Anchor>> fresh_anchor(StatePtr st) {
  auto up = co_await network_up(st, NetAccess::Read);
  if (!up) co_return std::unexpected(up.error());
  co_return co_await ensure_synced(std::move(st), std::move(*up));
}

asio::awaitable<Result<Bytes>> root_anchor(StatePtr st) {
  // Commits counted now landed before the root is read: the fresh anchor holds them.
  const std::uint64_t commits = st->commits->rung();
  auto fresh = fresh_anchor(st);
  auto got = co_await store_transport::within(std::move(fresh), st->options.anchor_limit);
  std::string why;
  if (got) {
    if (*got) {
      st->commits->fed(commits);
      co_return anchor_bytes(**got);
    }
    const auto k = got->error().kind();
    if (k == SessionError::Kind::NotSignedIn || k == SessionError::Kind::Cancelled) co_return std::unexpected(got->error());
    why = got->error().display();
  } else {
    why = fmt::format("нет ответа за {} мс", st->options.anchor_limit.count());
  }
  store_core::log::debug(kTarget, fmt::format("root_anchor без сети: {}", why));
  auto stored = co_await known_anchor(st);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return std::unexpected(SessionError::no_network("локальной базы ещё нет"));
  co_return anchor_bytes(**stored);
}

asio::awaitable<Result<RootWait>> wait_root_change(StatePtr st, std::uint64_t wait_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A wait past the clock's range saturates.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = wait_ms >= static_cast<std::uint64_t>(room.count())
                            ? Clock::time_point::max()
                            : now + std::chrono::milliseconds(wait_ms);
  // A read-only session's catalogue never moves: it waits from the root it last answered at.
  auto known = co_await known_anchor(st);
  if (!known) co_return std::unexpected(known.error());
  Millis poll;
  {
    std::lock_guard l(st->poll_mu);
    poll = st->root_poll;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // This session's own commit ends the wait at once, without a root read: the session knows its
  // root moved, and the feed has not handed that out yet. The wake runs on the task's strand.
  const auto bell = st->commits;
  const std::uint64_t wake = bell->subscribe([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  struct Unsubscribe {
    CommitBell* bell;
    std::uint64_t id;
    ~Unsubscribe() { bell->unsubscribe(id); }
  } unsubscribe{bell.get(), wake};
  bool seen = false;
  for (;;) {
    if (bell->unfed()) co_return RootWait::Changed;
    auto up = co_await network_up(st, NetAccess::Read);
    if (!up) {
      const auto k = up.error().kind();
      if (k != SessionError::Kind::NoNetwork && k != SessionError::Kind::Busy) co_return std::unexpected(up.error());
    } else {
      auto reading = items::current_root(*up);
      auto root = co_await store_transport::within(std::move(reading), st->options.root_read_limit);
      // A read that failed or timed out ends the wait as an error: counting it as no change kept
      // the engine "up to date" for a whole wait while nothing answered.
      if (!root) {
        store_core::log::debug(kTarget, "опрос корня: таймаут");
        co_return std::unexpected(SessionError::no_network(
            fmt::format("опрос корня: нет ответа за {} мс", st->options.root_read_limit.count())));
      } else if (!*root) {
        SessionError e = SessionError::from_client(root->error());
        if (e.kind() != SessionError::Kind::NotSignedIn)
          store_core::log::debug(kTarget, fmt::format("опрос корня: {}", e.display()));
        co_return std::unexpected(std::move(e));
      } else {
        Anchor current;
        if (**root) current = Anchor{(**root)->version, (**root)->dir};
        if (!*known || **known != current) co_return RootWait::Changed;
        seen = true;
      }
    }
    if (bell->unfed()) co_return RootWait::Changed;
    const auto at = Clock::now();
    if (at >= deadline) co_return seen ? RootWait::Unchanged : RootWait::Unreached;
    const auto left = deadline - at;
    timer->expires_after(std::min<Clock::duration>(poll, left));
    // A commit's wake cancels the sleep, and the check above then answers; any other cancel is
    // the task's abort.
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(ec);
    }
  }
}

asio::awaitable<Result<Changes>> changes(StatePtr st, Bytes bytes) {
  const auto given = decode_anchor_bytes(bytes);
  if (!given) co_return std::unexpected(SessionError::anchor_expired());
  auto up = co_await network_up(st, NetAccess::Read);
  if (!up) co_return std::unexpected(up.error());
  auto client = std::move(*up);
  // Commits counted now landed before the sync reads the root: the answer holds them.
  const std::uint64_t commits = st->commits->rung();
  auto locking = st->sync_lock.lock();
  auto guard = co_await std::move(locking);
  auto held = std::make_shared<AsyncMutex::Guard>(std::move(guard));
  auto current = co_await sync_catalog(st, client, held);
  if (!current) co_return std::unexpected(current.error());
  if (*given == *current) {
    st->commits->fed(commits);
    co_return Changes{{}, {}, std::move(bytes)};
  }
  auto floor = co_await stored_floor(st);
  if (!floor) co_return std::unexpected(floor.error());
  if (given->version < *floor || given->version >= current->version) co_return std::unexpected(SessionError::anchor_expired());
  auto db = co_await keep_open(st);
  if (!db) co_return std::unexpected(db.error());
  auto listing = items::list(client, cache_of(st), given->dir, current->dir);
  auto batch = co_await std::move(listing);
  if (!batch) {
    if (!earlier_tree_lost(batch.error())) co_return std::unexpected(SessionError::from_client(batch.error()));
    store_core::log::info(kTarget, fmt::format("лента изменений: {}", batch.error().display()));
    co_return std::unexpected(SessionError::anchor_expired());
  }
  Changes out;
  for (const auto& r : batch->records) out.items.push_back(session_item(r));
  for (const auto& id : batch->removed) out.removed.push_back(id.to_string());
  out.anchor = anchor_bytes(*current);
  st->commits->fed(commits);
  co_return out;
}

}  // namespace session

Result<Bytes> Session::root_anchor(CancelPtr cancel) const {
  return run_task(std::move(cancel), [](StatePtr st) { return session::root_anchor(std::move(st)); });
}

Result<RootWait> Session::wait_root_change(std::uint64_t wait_ms, CancelPtr cancel) const {
  return run_task(std::move(cancel), [wait_ms](StatePtr st) { return session::wait_root_change(std::move(st), wait_ms); });
}

Result<Changes> Session::changes(Bytes anchor, CancelPtr cancel) const {
  return run_task(std::move(cancel),
                  [anchor = std::move(anchor)](StatePtr st) { return session::changes(std::move(st), anchor); });
}

}  // namespace store_ffi

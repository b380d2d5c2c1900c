#pragma once

// The change feed and root polling of the session, and the catalogue's sync with the remote
// tree they stand on. Every sync runs under `sync_lock`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/early.h"
#include "runtime/session_state.h"
#include "store_ffi/session.h"

namespace store_ffi {

namespace session {

inline constexpr std::size_t kPageSize = 500;

// A hold on `sync_lock`, shared by the sync and the catalogue closure it runs.
using SyncHold = std::shared_ptr<AsyncMutex::Guard>;

// The anchor of the account's current root, fetched beside the steps that follow until a sync
// takes it: the round trip then overlaps the catalogue work before the sync.
using EarlyRoot = std::shared_ptr<detail::Early<Anchor>>;
EarlyRoot start_root_fetch(const StatePtr& st, std::shared_ptr<store_client::Client> client);

// Brings the catalogue to the current root: nothing when the anchors are equal, the changes
// along the changed folders when the stored one is behind, a reset otherwise. The caller holds
// `sync_lock` through `held`.
// `durability`: that of an incremental update's commit; a reset is always synced.
// `fetched`: the current root asked for before the lock was taken; fetched again when the
// catalogue has meanwhile gone past it. Without it the root is fetched beside the stored
// anchor's read.
asio::awaitable<Result<Anchor>> sync_catalog(StatePtr st, std::shared_ptr<store_client::Client> client, SyncHold held,
                                             Durability durability = Durability::Synced, EarlyRoot fetched = nullptr);
asio::awaitable<Result<Anchor>> ensure_synced(StatePtr st, std::shared_ptr<store_client::Client> client,
                                              Durability durability = Durability::Synced, EarlyRoot fetched = nullptr);
// One page of a folder's children from the catalogue; nothing when it does not hold them.
asio::awaitable<Result<std::optional<DirPage>>> catalog_children(StatePtr st, ItemId folder,
                                                                 std::optional<std::string> after);
// Names from the root down to the item; empty for the root or when the catalogue cannot tell.
asio::awaitable<Result<std::vector<std::string>>> catalog_lookup(StatePtr st, ItemId id);

asio::awaitable<Result<Anchor>> fresh_anchor(StatePtr st);
// The fresh anchor within the anchor limit, else the catalogue's.
asio::awaitable<Result<Bytes>> root_anchor(StatePtr st);
// Checks the root every poll interval until it differs from the catalogue's anchor or the wait
// is over. A check that fails or gets no answer within the read limit ends the wait with its
// error (NoNetwork for no answer); a network not brought up makes no check.
asio::awaitable<Result<RootWait>> wait_root_change(StatePtr st, std::uint64_t wait_ms);
asio::awaitable<Result<Changes>> changes(StatePtr st, Bytes anchor);

}  // namespace session
}  // namespace store_ffi

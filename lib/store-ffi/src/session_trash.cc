// Purging the trash's old day folders, then the catalogue up to the new root.

#include "runtime/call.h"
#include "session_ops.h"
#include "store_client/tree/commits.h"

namespace store_ffi {

namespace session {

// The purge itself runs on the server; the local catalogue follows afterwards.
asio::awaitable<Result<std::uint64_t>> purge_trash(StatePtr st, std::uint64_t max_age_seconds) {
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  auto removed = co_await client->commits().purge_trash(max_age_seconds);
  if (!removed) co_return std::unexpected(SessionError::from_client(removed.error()));
  // An empty list makes commit_local skip its record write and go straight to the sync. Failures
  // there are logged, not returned, so the count still reaches the caller.
  std::vector<ItemRecord> none;
  co_await commit_local(st, client, std::move(none));
  co_return *removed;
}

}  // namespace session

Result<std::uint64_t> Session::purge_trash(std::uint32_t days, CancelPtr cancel) const {
  // Widened first: in 32 bits the product would wrap from 49,711 days on.
  const std::uint64_t seconds = std::uint64_t{days} * 86'400;
  return detail::run_on_workers(*this, std::move(cancel), [seconds](StatePtr st) {
    return session::purge_trash(st, seconds);
  });
}

}  // namespace store_ffi

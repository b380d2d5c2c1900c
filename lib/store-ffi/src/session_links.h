#pragma once

// Share links in the session: saving the files of a received link into the user's tree, and
// revoking every link of the account.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/session_state.h"
#include "store_ffi/session.h"

namespace store_ffi {

namespace session {

// Every entry of the link's share as a new file directly in `folder`, one after another in
// bundle order, each under a name free in the folder ("x 2.txt"). Gives the chosen names; the
// first entry that fails ends the loop with its error (earlier files stay). The guest that read
// the share is closed and the catalogue brought up to date in every case.
asio::awaitable<Result<std::vector<std::string>>> save_link(StatePtr st, std::string link, ItemId folder);
// Revokes every share link of the account and removes their ".shares" entries; gives the
// number of shares listed.
asio::awaitable<Result<std::uint64_t>> revoke_links(StatePtr st);

}  // namespace session
}  // namespace store_ffi

// Opening a share link as a guest, closing the guest, and revoking this account's links.

#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_client/net/net.h"
#include "store_client/share/share_guest.h"
#include "store_core/debug.h"
#include "store_core/keyring.h"
#include "store_proto/api.h"
#include "store_proto/api_client.h"
#include "store_proto/contexts.h"
#include "store_proto/lib.h"
#include "store_proto/util.h"
#include "store_transport/deadline.h"

namespace store_client {

namespace share {
namespace {

// Counts guests that are connected or still closing. open_from_link raises it once connect
// succeeds and close_guest lowers it, so a guest must reach close_guest exactly once: a second
// pass would wrap the unsigned count below zero.
std::atomic<std::size_t> g_open_guests{0};

using store_proto::ApiRequest;
using store_proto::ApiResponse;

// Takes the client by value, so the coroutine itself keeps it alive while the close runs. The
// result of the limited wait is dropped: a close that runs out of time counts as done.
asio::awaitable<void> close_guest(std::shared_ptr<Client> client) {
  auto closing = Client::close(std::move(client));
  (void)co_await store_transport::within(std::move(closing), kGuestCloseLimit);
  // Lowered after the wait, so open_guests() still includes a guest whose close is in progress.
  g_open_guests.fetch_sub(1);
}

asio::awaitable<std::expected<void, ClientError>> claim(Client& guest, const store_core::crypto::SigningKey& auth,
                                                        store_proto::PublicKey owner, store_proto::Bytes32 id) {
  const std::uint64_t now = store_proto::util::now_ms();
  // The claim names the guest's own device, and it is signed with the key derived from the link,
  // which shows that the claimer holds the link's secret.
  store_proto::ShareClaim body{owner, id, guest.device_id().bytes};
  const ApiRequest request =
      ApiRequest::ClaimShare{store_proto::api::sign_request(auth, now, store_proto::labels::kShareClaim, body)};
  auto answer = co_await guest.api().call(request);
  if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
  if (answer->is<ApiResponse::Claimed>()) co_return std::expected<void, ClientError>{};
  // A refusal gets its own error kind, apart from a failed call above and an unexpected answer
  // below.
  if (const auto* d = answer->get_if<ApiResponse::Denied>()) co_return std::unexpected(ClientError::share_refused(d->value));
  co_return std::unexpected(ClientError::rejected(fmt::format("ClaimShare: {}", store_core::debug_text(*answer))));
}

asio::awaitable<std::expected<OpenedShare, ClientError>> look_up_and_claim(std::shared_ptr<Client> guest,
                                                                          store_proto::ShareLink link) {
  using Result = std::expected<OpenedShare, ClientError>;
  const store_core::keyring::ShareKeys keys = store_core::keyring::share_keys(link.secret);
  // The link carries no share id. It is the public half of the signing key derived from the link's
  // secret, so a wrong secret leads to a different id.
  const store_proto::Bytes32 id = keys.signing.public_key();
  // A link the control plane refuses will not work later either.
  auto row = co_await get_share(guest->api(), store_proto::lib::copy_secret_key(keys.signing), link.owner, id,
                                Denial::Refused);
  if (!row) co_return Result(std::unexpect, std::move(row).error());
  // The claim follows a successful lookup, so a share that cannot be fetched is not claimed.
  auto claimed = co_await claim(*guest, keys.signing, link.owner, id);
  if (!claimed) co_return Result(std::unexpect, std::move(claimed).error());
  co_return open_share(std::move(guest), std::move(*row), keys.key, true);
}

}  // namespace

ClientConfig guest_config(const ClientConfig& base, const store_proto::ShareLink& link) {
  ClientConfig c = base;
  // Cleared before the link's nodes are added, so the guest talks to the cluster of the link and
  // not to the nodes of the user's own configuration.
  c.control_plane.clear();
  for (const auto& n : link.nodes) c.control_plane.push_back({n.id, n.addrs});
  c.cluster_key = link.cluster_key;
  c.blob_dir.reset();
  // Nothing of the guest may land in the user's files.
  c.state_path.reset();
  c.account_file.reset();
  c.parts_dir.reset();
  // Consents the user gave for their own account do not carry over to somebody else's.
  c.allow_root_rollback = false;
  c.accept_new_devices = false;
  c.accept_new_escrow = false;
  return c;
}

GuestCloser& GuestCloser::operator=(GuestCloser&& o) noexcept {
  if (this != &o) {
    // The client held so far moves into a local whose destructor starts its close. Without the
    // self check a self-move would close the guest that is still in use.
    GuestCloser old(std::move(*this));
    client_ = std::move(o.client_);
  }
  return *this;
}

GuestCloser::~GuestCloser() {
  if (!client_) return;
  // Read before client_ is moved into the coroutine below. A destructor cannot await, so the close
  // is spawned on the client's executor and outlives this object.
  auto ex = client_->net()->executor();
  asio::co_spawn(ex, close_guest(std::move(client_)), asio::detached);
}

std::size_t open_guests() { return g_open_guests.load(); }

asio::awaitable<std::expected<OpenedShare, ClientError>> open_from_link(asio::any_io_executor ex, ClientConfig base,
                                                                        std::string text) {
  using Result = std::expected<OpenedShare, ClientError>;
  auto link = parse_link(text);
  if (!link) co_return Result(std::unexpect, std::move(link).error());
  ClientConfig config = guest_config(base, *link);
  // Made for this call only and never stored.
  const auto guest_key = store_core::crypto::SigningKey::generate();
  AccountFile account;
  // The guest acts under the owner's user id with no master key set.
  account.user = link->owner;
  auto connecting = Client::connect(ex, std::move(config), std::move(account), guest_key);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Result(std::unexpect, std::move(connected).error());
  g_open_guests.fetch_add(1);
  // Covers the await below: if this coroutine is destroyed while suspended there, the guard still
  // closes the guest and the count comes down.
  GuestCloser closer(std::move(*connected));
  auto opened = co_await look_up_and_claim(closer.client(), *link);
  if (!opened) {
    // Closed before the error is returned, not left to the guard's spawned close.
    co_await close_guest(closer.disarm());
    co_return Result(std::unexpect, std::move(opened).error());
  }
  // From here the opened share owns the guest and closes it.
  (void)closer.disarm();
  co_return std::move(*opened);
}

}  // namespace share

asio::awaitable<void> OpenedShare::close(OpenedShare share) {
  // A share that was not opened from a link uses a client that belongs to someone else, so it is
  // left running.
  if (!share.via_link || !share.client) co_return;
  std::shared_ptr<Client> client = std::move(share.client);
  co_await share::close_guest(std::move(client));
}

}  // namespace store_client

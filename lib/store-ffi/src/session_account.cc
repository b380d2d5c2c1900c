/*
 * Takes a device into an account and out of it again: account creation, sign-in by password or
 * invitation, issuing invitations, and sign-out. The public Session calls at the end check what
 * they can locally and pass the rest to run_task as coroutines over the shared SessionState.
 * Creation and sign-in hold client_lock, collect "net.lock", endpoint and client in a BringUp,
 * write the account key file once the network steps have succeeded, and only then hand the client
 * to st->net. Sign-out goes the other way: device removal, network down, then the files.
 * prepare_account has to come before create_account, which reads the pending key file.
 */
#include "session_account.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "runtime/call.h"
#include "store_client/state/account.h"
#include "store_client/account/escrow.h"
#include "store_client/account/invite.h"
#include "store_client/fs/file.h"
#include "store_client/state/epochs.h"
#include "store_client/state/roots.h"
#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/format.h"
#include "store_core/keyring.h"
#include "store_core/log.h"
#include "store_proto/api.h"
#include "store_proto/contexts.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "store_transport/deadline.h"

namespace store_ffi {

using store_client::AccountFile;
using store_client::Client;
using store_client::ClientError;
using store_client::Net;
using store_core::IoError;
using store_proto::ApiRequest;
using store_proto::ApiResponse;
namespace account = store_client::account;
namespace escrow = store_client::escrow;

namespace session {

namespace {

// Takes everything by value: it runs detached, and the BringUp that started it may be gone before
// its first step.
asio::awaitable<void> close_and_release(StatePtr st, std::shared_ptr<Net> net, std::shared_ptr<Client> client,
                                        FileLock lock, AsyncMutex::Guard held) {
  if (client) {
    net.reset();
    auto closing = Client::close(std::move(client));
    (void)co_await store_transport::within(std::move(closing), st->options.close_limit);
  } else if (net) {
    auto closing = net->close();
    (void)co_await store_transport::within(std::move(closing), st->options.close_limit);
  }
  // "net.lock" goes before client_lock: the next holder of client_lock may try "net.lock" at once
  // and would otherwise lose a lock step waiting for this one.
  lock.close();
  held.release();
}

// What a creation or sign-in has brought up. Unless kept, it is closed (client or endpoint,
// 5 s bound) before "net.lock" is released: the transport does not close a dropped endpoint.
struct BringUp {
  StatePtr st;
  // The caller's hold on client_lock. A close takes it along, so that a shutdown (which takes
  // the lock) waits for the endpoints to close before the runtime stops.
  AsyncMutex::Guard& held;
  FileLock lock;
  // Set only between the connect and the making of the client, which then holds the endpoint
  // itself. Creation leaves it empty, as Client::connect gives it a finished client.
  std::shared_ptr<Net> net;
  std::shared_ptr<Client> client;

  // The caller's guard must be declared before the BringUp, as both callers do: the destructor
  // moves from it, so it has to outlive this object.
  BringUp(StatePtr s, AsyncMutex::Guard& h) : st(std::move(s)), held(h) {}
  BringUp(const BringUp&) = delete;
  BringUp& operator=(const BringUp&) = delete;
  ~BringUp() {
    // Nothing was brought up, as when the lock was not obtained: the guard stays with the caller,
    // which releases client_lock on return.
    if (!lock.held() && !net && !client) return;
    auto task = close_and_release(st, std::move(net), std::move(client), std::move(lock), std::move(held));
    // A destructor cannot co_await, so the close runs detached. The failed call returns its error
    // without waiting for it, while the next call that needs client_lock does wait.
    asio::co_spawn(st->executor, std::move(task), asio::detached);
  }
  // The caller holds the client lock.
  void keep() {
    // From here network_up finds st->net filled and returns this client instead of connecting a
    // second one.
    st->net.emplace(SessionState::NetUp{std::move(client), std::move(lock)});
    st->catalog->allow_set_aside(true);
    // Emptied so that the destructor finds no client or endpoint to close.
    net.reset();
    client.reset();
  }
};

// The causes stay a list beside the message, where parse_bundle joins them into one text.
SessionError net_error(const store_client::NetError& e) {
  std::vector<std::string> causes;
  e.causes(causes);
  return SessionError::from_client(ClientError::other(e.display(), std::move(causes)));
}

// Has to run before a client is built on these settings, just as network_up makes the folder
// before its own connect. With no blob_dir set there is nothing to make.
Result<void> ensure_spool(const SessionState& st) {
  if (!st.settings.blob_dir) return {};
  if (auto made = store_client::fs::create_private_dir(*st.settings.blob_dir); !made)
    return std::unexpected(SessionError::from_io(std::move(made).error()));
  return {};
}

SessionError rejected(std::string text) { return SessionError::from_client(ClientError::rejected(std::move(text))); }

// The Argon2id derivation on the blocking pool: it takes most of a second and 256 MiB.
asio::awaitable<Result<escrow::Keys>> derive_on_pool(StatePtr st, std::string password, store_proto::PublicKey user) {
  const escrow::Params params = st->options.escrow;
  auto job = [password = std::move(password), user, params]() -> Result<escrow::Keys> {
    auto keys = escrow::derive_keys(store_core::as_bytes(password), user, params);
    if (!keys) return std::unexpected(SessionError::from_client(keys.error()));
    return std::move(*keys);
  };
  // An exception out of run becomes an internal error: callers look at the Result alone, and a
  // throw would pass by their error handling.
  try {
    co_return co_await st->pool->run(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(SessionError::internal(e.what()));
  }
}

// Seals the master key under the password for storage on the server. The key comes by value, and
// the job works on a copy of its own.
asio::awaitable<Result<store_proto::EscrowRecord>> seal_on_pool(StatePtr st, store_core::crypto::Key master,
                                                                std::string password, store_proto::PublicKey user,
                                                                std::uint64_t version) {
  const escrow::Params params = st->options.escrow;
  // mutable, because the job wipes its captured copy of the key.
  auto job = [master, password = std::move(password), user, params, version]() mutable -> Result<store_proto::EscrowRecord> {
    auto record = escrow::seal(master, store_core::as_bytes(password), user, params, version);
    // Wiped before the result is looked at, so a failed seal clears this copy too.
    store_core::secure_zero(master);
    if (!record) return std::unexpected(SessionError::from_client(record.error()));
    return std::move(*record);
  };
  // The job has its copy by now; this one would otherwise sit in the coroutine frame for as long
  // as the sealing takes.
  store_core::secure_zero(master);
  try {
    co_return co_await st->pool->run(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(SessionError::internal(e.what()));
  }
}

// On the blocking pool: the write syncs the file and its folder.
asio::awaitable<Result<void>> write_account_key(StatePtr st, AccountFile file) {
  auto job = [path = data_path(*st, kAccountKey), file = std::move(file)]() -> Result<void> {
    auto w = store_client::keys::write_account_file(file, path);
    if (!w) return std::unexpected(SessionError::from_io(w.error()));
    return {};
  };
  try {
    co_return co_await st->pool->run(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(SessionError::internal(e.what()));
  }
}

// The reverse of parse_bundle: the client's settings turned back into a bundle. create_invite puts
// it in the invitation, so that the new device gets the cluster key, nodes and relays with it.
store_proto::JoinBundle join_of(const store_client::ClientConfig& c) {
  store_proto::JoinBundle b;
  b.cluster_key = c.cluster_key;
  for (const auto& n : c.control_plane) b.nodes.push_back({n.node_id, n.addrs});
  b.relays = c.relays;
  return b;
}

std::vector<store_proto::ControlNode> control_nodes(const store_client::ClientConfig& c) { return join_of(c).nodes; }

// The common start of creation and sign-in once the key files allow it: "net.lock" into `up`,
// this device's key, the blob folder.
asio::awaitable<Result<store_core::crypto::SigningKey>> start_bring_up(StatePtr st, BringUp& up) {
  auto locking = lock_net(st);
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(lock.error());
  // Stored in `up` before anything else can fail, so that each later error return releases it
  // through the BringUp.
  up.lock = std::move(*lock);
  // Read under "net.lock" because the key is created when missing, and sign-out deletes it under
  // the same lock.
  auto device = read_device_key(*st);
  if (!device) co_return std::unexpected(device.error());
  if (auto s = ensure_spool(*st); !s) co_return std::unexpected(s.error());
  // Counted before the connect, as in network_up, so a failed attempt counts too.
  st->connects.fetch_add(1);
  co_return std::move(*device);
}

// Password sign-in after the common start: the escrow fetched with keys derived once, the
// master key from it, the account opened on this device.
asio::awaitable<Result<void>> password_sign_in(StatePtr st, BringUp& up, store_core::crypto::SigningKey device,
                                               PasswordSignIn form) {
  // Only an endpoint is opened here: the master key a full client needs is still unknown and comes
  // with the escrow record.
  auto binding = account::connect(st->executor, st->settings, device);
  auto net = co_await std::move(binding);
  if (!net) co_return std::unexpected(net_error(net.error()));
  // From here an error return closes the endpoint through the BringUp.
  up.net = *net;
  // The public call has checked the text already.
  auto account = parse_account_text(form.account);
  if (!account) co_return std::unexpected(account.error());
  // Comes after the connect, so an unreachable network costs no derivation. The same keys serve
  // twice: `auth` goes into the query, and the whole set opens the record that comes back.
  auto keys = co_await derive_on_pool(st, form.password, *account);
  if (!keys) co_return std::unexpected(keys.error());

  std::optional<store_proto::EscrowRecord> record;
  {
    store_proto::ApiClient api(up.net->endpoint(), control_nodes(st->settings), st->settings.api);
    const ApiRequest request = store_proto::api::escrow_query(keys->auth, *account, store_proto::util::now_ms());
    auto answer = co_await api.call(request);
    // Closed before the answer is examined, so that none of the returns below has to do it.
    api.close_all();
    if (!answer) co_return std::unexpected(SessionError::from_client(ClientError::control_plane(std::move(answer).error())));
    if (const auto* e = answer->get_if<ApiResponse::Escrow>()) {
      // The query was accepted, but this user has no record stored: a different case from a wrong
      // password.
      if (!e->value) co_return std::unexpected(rejected("у пользователя нет escrow"));
      record = *e->value;
    } else if (answer->is<ApiResponse::Denied>()) {
      // The query's auth key comes from the password, so a denial is reported as a wrong password.
      co_return std::unexpected(SessionError::wrong_password());
    } else if (answer->is<ApiResponse::RateLimited>()) {
      co_return std::unexpected(SessionError::rate_limited());
    } else {
      co_return std::unexpected(rejected(store_core::debug_text(*answer)));
    }
  }
  // The record is set at this point: each branch above that did not fill it has returned.
  auto master = escrow::unwrap(*record, *keys);
  if (!master) co_return std::unexpected(SessionError::from_client(master.error()));

  AccountFile state;
  state.user = *account;
  state.master = *master;
  // The account state has its copy of the master key; this one is no longer needed.
  store_core::secure_zero(*master);
  // Built directly and not with Client::connect, because the endpoint is already open and is
  // handed over.
  up.client = std::make_shared<Client>(st->settings, std::move(state), std::move(device), up.net);
  // The client holds the endpoint now, so a failure from here on is closed through Client::close.
  up.net.reset();
  // No Creation is passed, unlike in create_account: the account must already exist.
  auto unlocking = account::unlock(up.client, std::nullopt);
  auto unlocked = co_await std::move(unlocking);
  if (!unlocked) co_return std::unexpected(SessionError::from_client(unlocked.error()));
  co_return Result<void>();
}

// Invitation sign-in after the common start: the take, the epoch secret opened with the
// invitation key, this device's own wrap of it, then the keys and pins.
asio::awaitable<Result<void>> invite_sign_in(StatePtr st, BringUp& up, store_core::crypto::SigningKey device,
                                             InviteSignIn form) {
  // Parsed before the connect, so a damaged invitation fails without touching the network.
  auto invite = store_client::DeviceInvite::parse(form.text);
  if (!invite) co_return std::unexpected(SessionError::from_client(invite.error()));
  auto binding = account::connect(st->executor, st->settings, device);
  auto net = co_await std::move(binding);
  if (!net) co_return std::unexpected(net_error(net.error()));
  up.net = *net;

  store_proto::ApiResponse::Invite taken;
  {
    // The take needs two keys: the proof is made with the one derived from the invitation and
    // names the user and this device's public key, and the device's own key then signs the whole.
    const auto auth = store_client::invite::derive_auth_key(*invite);
    auto proof = store_proto::api::invite_take(auth, invite->user, device.public_key());
    const ApiRequest request = ApiRequest::TakeInvite{store_proto::Signed<store_proto::InviteTake>::sign(
        device, store_proto::util::now_ms(), store_proto::labels::kInviteTake, std::move(proof))};
    store_proto::ApiClient api(up.net->endpoint(), control_nodes(st->settings), st->settings.api);
    auto answer = co_await api.call(request);
    api.close_all();
    if (!answer) co_return std::unexpected(SessionError::from_client(ClientError::control_plane(std::move(answer).error())));
    if (const auto* i = answer->get_if<ApiResponse::Invite>()) {
      taken = *i;
    } else if (const auto* d = answer->get_if<ApiResponse::Denied>()) {
      // The server's own words are passed on: an invitation can be refused for more than one
      // reason, while a denied password query has a fixed meaning here.
      co_return std::unexpected(rejected(d->value));
    } else if (answer->is<ApiResponse::RateLimited>()) {
      co_return std::unexpected(SessionError::rate_limited());
    } else {
      co_return std::unexpected(rejected(store_core::debug_text(*answer)));
    }
  }
  // Undoes the seal_secret of create_invite. The epoch goes into both, so it must be the one the
  // answer names.
  auto secret = invite->open_secret(taken.epoch, taken.sealed);
  if (!secret) co_return std::unexpected(SessionError::from_client(secret.error()));

  // The master key stays unset: this path obtains only the epoch secret, so the key file written
  // later holds no master key.
  AccountFile state;
  state.user = invite->user;
  // The device key is copied here, where password sign-in moves it, because it still has to sign
  // the wrap below.
  up.client = std::make_shared<Client>(st->settings, std::move(state), device, up.net);
  up.net.reset();
  // Wraps the epoch secret for this device's id, so that the key ring holds an entry the device
  // can open without the invitation.
  auto wrap = store_core::Keyring::wrap_for_device(invite->user, taken.epoch, up.client->device_id(), *secret);
  if (!wrap) {
    // The opened secret is wiped before each return that follows: here, after a refused submit,
    // and once the client has it.
    store_core::secure_zero(*secret);
    co_return std::unexpected(SessionError::from_client(ClientError(wrap.error())));
  }
  store_proto::UserOp op = store_proto::UserOp::AddOwnWrap{taken.epoch, std::move(*wrap)};
  auto submitting = account::submit(up.client, device, std::move(op));
  auto sent = co_await std::move(submitting);
  // A ring that moved on meanwhile wraps this device already (it is active since the take).
  if (!sent && !account::is_stale_epoch_error(sent.error())) {
    store_core::secure_zero(*secret);
    co_return std::unexpected(SessionError::from_client(sent.error()));
  }
  up.client->epochs().install_epoch_secret(taken.epoch, *secret, true);
  store_core::secure_zero(*secret);
  auto refreshing = up.client->epochs().refresh_keys();
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(SessionError::from_client(refreshed.error()));
  // The pins go into the client's account state, which sign_in then copies into the key file.
  auto syncing = account::sync_pins(up.client, refreshed->keyring);
  auto pinned = co_await std::move(syncing);
  if (!pinned) co_return std::unexpected(SessionError::from_client(pinned.error()));
  co_return Result<void>();
}

}  // namespace

// Creates the account on the server from the keys prepare_account left. The pending file is
// removed only after the account key file is written, so an attempt that fails earlier leaves the
// same keys for the next one.
asio::awaitable<Result<std::string>> create_account(StatePtr st, std::string grant_text, std::string password) {
  // Checked first, so a mistyped grant needs neither a lock nor the network.
  auto grant = store_proto::Grant::parse(grant_text);
  if (!grant) {
    // The prefix and base64url refusals are shown as the parser words them, without the
    // stream error's own prefix.
    const auto& e = grant.error();
    co_return std::unexpected(SessionError::invalid_argument(e.kind() == store_proto::FrameError::Kind::Stream ? e.text() : e.display()));
  }
  auto held = co_await st->client_lock.lock();
  // Read under client_lock, so two calls in this process cannot both find the device signed out
  // and go on.
  auto existing = read_account_key(*st);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) co_return std::unexpected(SessionError::already_signed_in());
  auto pending = store_client::keys::read_account_file(data_path(*st, kAccountPending));
  if (!pending) {
    if (pending.error().kind == IoError::Kind::NotFound)
      co_return std::unexpected(
          SessionError::invalid_argument("ключи аккаунта не подготовлены: сначала prepare_account"));
    co_return std::unexpected(SessionError::from_io(pending.error()));
  }
  // The grant names one user key. Keys prepared anew after the grant was issued no longer match it
  // and are refused here, before the network is used.
  if (grant->key != pending->user)
    co_return std::unexpected(SessionError::invalid_argument("грант выписан на другой ключ, чем вернул prepare_account"));

  BringUp up(st, held);
  auto starting = start_bring_up(st, up);
  auto device = co_await std::move(starting);
  if (!device) co_return std::unexpected(device.error());
  auto connecting = Client::connect(st->executor, st->settings, *pending, *device);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(SessionError::from_client(client.error()));
  up.client = *client;

  // The grant goes in with the unlock, which makes this a creation and not the opening of an
  // existing account.
  auto unlocking = account::unlock(up.client, account::Creation{*grant});
  auto unlocked = co_await std::move(unlocking);
  if (!unlocked) co_return std::unexpected(SessionError::from_client(unlocked.error()));
  // The escrow operation is signed with the master key, not with the device key as in
  // invite_sign_in.
  auto signer = up.client->epochs().account_state().require_master();
  if (!signer) co_return std::unexpected(SessionError::from_client(signer.error()));
  // Connected with the pending file's master key, so the state holds it.
  const store_core::crypto::Key master = *up.client->epochs().account_state().master;
  // The current time in milliseconds is the record's version, so a record sealed later gets a
  // higher one as long as the clock does not go back.
  auto sealing = seal_on_pool(st, master, std::move(password), pending->user, store_proto::util::now_ms());
  auto record = co_await std::move(sealing);
  if (!record) co_return std::unexpected(record.error());
  store_proto::UserOp op = store_proto::UserOp::SetEscrow{std::move(*record)};
  auto submitting = account::submit(up.client, *signer, std::move(op));
  auto stored = co_await std::move(submitting);
  // The escrow must be stored before the key file is written: otherwise this device would count as
  // signed in to an account whose password opens nothing elsewhere.
  if (!stored) co_return std::unexpected(SessionError::from_client(stored.error()));

  // The client's copy: the pending keys with the pins the unlock took (the file to merge them
  // into did not exist yet).
  auto writing = write_account_key(st, up.client->epochs().account_state());
  // This file is what makes the device signed in: has_account and network_up go by it.
  if (auto w = co_await std::move(writing); !w) co_return std::unexpected(w.error());
  std::error_code ec;
  // A failed removal is ignored: while the account key file exists, prepare_account and
  // create_account stop before they read the pending one.
  std::filesystem::remove(data_path(*st, kAccountPending), ec);
  // Done before keep(), as in network_up, so the client is published only after the catalogue has
  // been claimed and its root version passed on.
  co_await claim_catalog(st, *up.client);
  up.keep();
  co_return account_id_text(*pending);
}

// Both forms share the start and the end; only the way to the keys differs. Each leaves a ready
// client in `up`, and the key file is written from that client's state.
asio::awaitable<Result<std::string>> sign_in(StatePtr st, SignIn form) {
  auto held = co_await st->client_lock.lock();
  auto existing = read_account_key(*st);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) co_return std::unexpected(SessionError::already_signed_in());
  BringUp up(st, held);
  auto starting = start_bring_up(st, up);
  auto device = co_await std::move(starting);
  if (!device) co_return std::unexpected(device.error());

  // Starts out as success, but one of the two branches always replaces it.
  Result<void> joined;
  if (auto* p = std::get_if<PasswordSignIn>(&form)) {
    auto joining = password_sign_in(st, up, std::move(*device), std::move(*p));
    joined = co_await std::move(joining);
  } else {
    auto joining = invite_sign_in(st, up, std::move(*device), std::move(std::get<InviteSignIn>(form)));
    joined = co_await std::move(joining);
  }
  if (!joined) co_return std::unexpected(joined.error());

  // Copied only now, so that it includes the pins taken during the sign-in. A password sign-in
  // also has the master key in it, an invitation does not.
  const AccountFile state = up.client->epochs().account_state();
  auto writing = write_account_key(st, state);
  if (auto w = co_await std::move(writing); !w) co_return std::unexpected(w.error());
  co_await claim_catalog(st, *up.client);
  up.keep();
  co_return account_id_text(state);
}

// The reverse of account_id_text. A key is 32 bytes, so 64 hex digits are needed: 62 digits give
// 31 bytes and are refused.
Result<store_proto::PublicKey> parse_account_text(std::string_view text) {
  auto bytes = store_core::from_hex(text);
  store_proto::PublicKey key{};
  if (!bytes || bytes->size() != key.size())
    return std::unexpected(SessionError::invalid_argument(fmt::format("идентификатор аккаунта {}", text)));
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Not every 32-byte value is a point on the curve; one that is not gets the same error as
  // malformed hex.
  if (!store_core::is_ed25519_point(key))
    return std::unexpected(SessionError::invalid_argument(fmt::format("идентификатор аккаунта {}", text)));
  return key;
}

// Whole milliseconds, rounded down and capped at the largest value instead of wrapping. 90 s and
// 1,500,000 ns give 90,000 + 1 = 90,001.
std::uint64_t validity_ms(std::uint64_t seconds, std::uint32_t nanos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Checked before multiplying: the largest value let through is 18,446,744,073,709,551 s.
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t ms = seconds * 1000;
  const std::uint64_t extra = nanos / 1'000'000;
  // The sum is tested by subtraction, so the test cannot overflow. At the largest allowed seconds
  // 615 ms still fit: 600 are added, while 700 give the cap.
  return ms > kMax - extra ? kMax : ms + extra;
}

// `qr` must not be null and must outlive the coroutine, since it is used only after the last
// network step.
asio::awaitable<Result<Invitation>> create_invite(StatePtr st, std::uint64_t seconds, std::uint32_t nanos,
                                                  const QrEncoder* qr) {
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(up.error());
  std::shared_ptr<Client> client = *up;
  const std::uint64_t lifetime = validity_ms(seconds, nanos);
  // A lifetime exactly at the limit passes: 86,400 s make 86,400,000 ms, which is 24 h. A value
  // capped by validity_ms is refused here too.
  if (lifetime > store_client::invite::kMaxLifetimeMs) co_return std::unexpected(rejected("срок приглашения не больше 24 ч"));
  // Made once for all attempts: a retry seals another epoch's secret for the same invitation, so
  // its text does not change.
  const auto invite = store_client::DeviceInvite::create(client->user(), join_of(client->config()));
  const auto auth = invite.auth_public_key();
  bool registered = false;
  // The sealed secret belongs to one epoch. If the ring moves on between the refresh and the
  // submit, the server refuses the operation as stale, and the next round fetches the new epoch
  // and seals again. Other errors end the call at once.
  for (std::uint32_t attempt = 0; attempt < kInviteAttempts && !registered; ++attempt) {
    auto refreshing = client->epochs().refresh_keys();
    auto account = co_await std::move(refreshing);
    if (!account) co_return std::unexpected(SessionError::from_client(account.error()));
    const std::uint64_t epoch = account->keyring.epoch;
    auto fetching = client->epochs().epoch_keys(epoch);
    auto keys = co_await std::move(fetching);
    if (!keys) co_return std::unexpected(SessionError::from_client(keys.error()));
    store_proto::UserOp::CreateInvite body;
    body.auth_key = auth;
    body.epoch = epoch;
    body.sealed = invite.seal_secret(epoch, keys->secret);
    // Worked out anew in each round, so the lifetime counts from the attempt that gets registered.
    body.expires_ms = store_proto::api::invite_expires_ms(store_proto::util::now_ms(), lifetime);
    store_proto::UserOp op = std::move(body);
    auto submitting = account::submit(client, client->device_key(), std::move(op));
    auto sent = co_await std::move(submitting);
    if (sent) {
      registered = true;
    } else if (!account::is_stale_epoch_error(sent.error())) {
      co_return std::unexpected(SessionError::from_client(sent.error()));
    }
  }
  if (!registered) co_return std::unexpected(SessionError::from_client(ClientError::contention(kInviteAttempts)));
  Invitation out;
  out.text = invite.encode();
  auto code = qr->encode(out.text);
  if (!code) co_return std::unexpected(std::move(code).error());
  out.modules = std::move(code->modules);
  out.width = code->width;
  co_return out;
}

// ---- sign-out ----

asio::awaitable<Result<void>> remove_device(StatePtr st) {
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(up.error());
  std::shared_ptr<Client> client = *up;
  const store_core::PeerId self = client->device_id();
  auto fetching = client->epochs().fetch_account();
  auto account = co_await std::move(fetching);
  if (!account) co_return std::unexpected(SessionError::from_client(account.error()));
  bool finish = false;
  // A pending rotation may be finished once it is confirmed or its time has come. Unconfirmed with
  // effective_ms 5,000, it is left alone at 4,999 and considered at 5,000.
  if (const auto& r = account->rotation; r && (r->confirmed || store_proto::util::now_ms() >= r->effective_ms)) {
    // The key-ring rewrite checks the same way when it finishes (no first use then).
    if (account::check_escrow_pin(client->epochs().account_state(), r->escrow_pub, client->config().accept_new_escrow, false)) {
      finish = true;
    } else {
      // Only the finishing is given up: the device is still removed, with `finish` false.
      store_core::log::warn("store_client::account",
                            "ротация не завершается этой командой: её ключ escrow не проверить на этом устройстве "
                            "(`store rotate --finish --trust-new-escrow`, если ротацию начали вы)");
    }
  }
  auto refreshing = account::refresh_devices(client, self, finish);
  auto refreshed = co_await std::move(refreshing);
  // This device's clock may run ahead, so that the rotation looked due here but was refused as not
  // yet in force. The removal is then repeated without finishing it. The case is recognised by the
  // wording of the refusal, so a change to that text would turn this retry off.
  if (!refreshed && finish && refreshed.error().kind() == ClientError::Kind::Rejected &&
      refreshed.error().text().find("не вступила") != std::string::npos) {
    auto again = account::refresh_devices(client, self, false);
    refreshed = co_await std::move(again);
  }
  if (!refreshed) co_return std::unexpected(SessionError::from_client(refreshed.error()));
  co_return Result<void>();
}

// Local sign-out does not depend on the server: a removal that fails or runs out of time only
// makes the result false, and the files are deleted all the same.
asio::awaitable<Result<bool>> sign_out(StatePtr st) {
  bool removed = false;
  {
    auto removing = remove_device(st);
    // An empty outcome means the limit passed; an outcome holding an error is logged. Neither
    // stops the sign-out.
    auto outcome = co_await store_transport::within(std::move(removing), st->options.remove_limit);
    if (outcome && *outcome) removed = true;
    else if (outcome) log_sign_out_event((*outcome).error().display());
  }
  // Closes the client and gives up its "net.lock" before the files under it are deleted; lock_net
  // then takes the lock afresh for the deletion.
  co_await network_down(st);
  auto sync = co_await st->sync_lock.lock();
  auto locking = lock_net(st);
  auto lock = co_await std::move(locking);
  // Without the lock nothing is deleted. With it, another process waiting in network_up reads the
  // account key again afterwards and finds it gone.
  if (!lock) co_return std::unexpected(lock.error());
  std::error_code ec;
  // The account key goes first: if the process stops partway, the device already counts as signed
  // out.
  for (const char* name : {kAccountKey, kAccountPending, kDeviceKey}) std::filesystem::remove(data_path(*st, name), ec);
  // The highest root version seen and the roots accepted belong to the account that is gone.
  std::filesystem::remove(store_client::Roots::root_version_path(data_path(*st, kClientState)), ec);
  std::filesystem::remove(store_client::RootHistory::path_of(data_path(*st, kClientState)), ec);
  std::filesystem::remove(store_client::Epochs::epoch_check_path(data_path(*st, kClientState)), ec);
  auto deleting = catalog_call(st, [](Catalog& c) { return c.delete_file(); });
  // Unlike the removals around it, a failure here is reported, and the folders below are then left
  // in place.
  if (auto d = co_await std::move(deleting); !d) co_return std::unexpected(d.error());
  // "spool" is the blob folder that Session::open sets; the two names must stay the same.
  for (const auto& folder : {parts_dir(*st), uploads_dir(*st), data_path(*st, "spool")})
    std::filesystem::remove_all(folder, ec);
  lock->close();
  co_return removed;
}

}  // namespace session

// ---- public calls ----

Result<std::string> Session::prepare_account() const {
  if (!state()) return std::unexpected(SessionError::closed());
  const auto& st = *state();
  auto existing = session::read_account_key(st);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(SessionError::already_signed_in());
  // The returned id is the key the grant has to be issued for, as create_account compares the two.
  // No network is used.
  auto pending = account::load_pending_key(session::data_path(st, session::kAccountPending));
  if (!pending) return std::unexpected(SessionError::from_io(pending.error()));
  return session::account_id_text(*pending);
}

Result<std::string> Session::create_account(std::string grant, std::string password) const {
  // mutable lets the captured texts be moved into the coroutine, so the closure is good for one
  // call.
  return run_task(nullptr, [grant = std::move(grant), password = std::move(password)](StatePtr st) mutable {
    return session::create_account(std::move(st), std::move(grant), std::move(password));
  });
}

Result<std::string> Session::sign_in(SignIn form) const {
  // A malformed account id is refused before any task starts, so it takes no lock and no
  // connection.
  if (const auto* p = std::get_if<PasswordSignIn>(&form)) {
    if (auto key = session::parse_account_text(p->account); !key) return std::unexpected(key.error());
  }
  return run_task(nullptr,
                  [form = std::move(form)](StatePtr st) mutable { return session::sign_in(std::move(st), std::move(form)); });
}

Result<Invitation> Session::create_invite(std::uint32_t seconds) const {
  // Zero asks for the default lifetime, not for an invitation that has already expired.
  const std::uint64_t lifetime = seconds == 0 ? session::kDefaultInviteSeconds : seconds;
  return run_task(nullptr, [lifetime](StatePtr st) {
    return session::create_invite(std::move(st), lifetime, 0, &default_qr_encoder());
  });
}

// False means that this device is signed out locally, but its removal from the account was not
// confirmed and it may still be listed there.
Result<bool> Session::sign_out() const {
  return run_task(nullptr, [](StatePtr st) { return session::sign_out(std::move(st)); });
}

}  // namespace store_ffi

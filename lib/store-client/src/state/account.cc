// A standard header first: see endpoint.h.
#include <cstddef>

#include "store_client/state/account.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "store_client/client.h"
#include "store_client/state/epochs.h"
#include "store_core/debug.h"
#include "store_core/keyring.h"
#include "store_core/log.h"
#include "store_proto/contexts.h"
#include "store_proto/util.h"

namespace store_client::account {

using store_proto::ApiRequest;
using store_proto::ApiResponse;

namespace {
// Both texts are searched for in the control plane's refusals by is_stale_epoch_error. They have
// to match its wording: if they differ, a refusal that should be retried ends the call as a final
// error.
constexpr std::string_view kStaleEpoch = "эпоха ключей устарела";
constexpr std::string_view kNotExactlyActive = "ровно для активных";
// Key-ring changes refused as stale are retried from fresh state this many times in all.
constexpr int kUnlockAttempts = 5;
constexpr std::string_view kTarget = "store_client::account";
// One page holds every device of any real account.
constexpr std::uint32_t kDevicePage = 10000;

std::string hex_list(const std::vector<PeerId>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id.hex();
  }
  return out;
}

// The escrow key of a master key: X25519 of its clamped derived secret.
store_proto::Bytes32 escrow_pub_of(const store_core::Keyring::Key& master) {
  // The derived and the clamped secret would each be enough to open what is sealed to this key, so
  // both are wiped once the public half is computed.
  auto derived = store_core::keyring::escrow_secret(master);
  auto clamped = store_core::crypto::x25519_clamp(derived);
  const auto pub = store_core::crypto::x25519_base(clamped);
  store_core::secure_zero(derived);
  store_core::secure_zero(clamped);
  return pub;
}

// Wipes a secret when the scope ends.
struct Wiped {
  store_core::Keyring::Key k{};
  // Runs on each way out of the scope, early returns and a destroyed coroutine included.
  ~Wiped() { store_core::secure_zero(k); }
};

// Merges the pins of `state` into the client's account file, outside every lock. A missing
// file is left missing: the device signed out meanwhile.
void persist_pins(const Client& client, const AccountFile& state) {
  const auto& path = client.config().account_file;
  // Without an account file the pins live in the client's memory only.
  if (!path) return;
  // A failed write is logged and not returned: the pins are already set in memory, and the work
  // that led to them has succeeded.
  if (auto merged = keys::merge_account_file(state, *path); !merged)
    store_core::log::warn(kTarget, fmt::format("{}: закрепления не сохранены: {}", path->string(), merged.error().display()));
}

std::set<store_proto::Bytes32> id_set(const std::vector<PeerId>& ids) {
  std::set<store_proto::Bytes32> out;
  for (const auto& id : ids) out.insert(id.bytes);
  return out;
}
}  // namespace

// Signs one account operation with the given key, sends it, and maps the answer to a result.
// unlock_keys and refresh_devices both go through here and decide from the error whether to try
// again.
asio::awaitable<std::expected<void, ClientError>> submit(std::shared_ptr<Client> client,
                                                         store_core::crypto::SigningKey key, store_proto::UserOp op) {
  store_proto::UserRequest body{client->user(), std::move(op)};
  const ApiRequest request = ApiRequest::SubmitUserOp{
      store_proto::api::sign_request(key, store_proto::util::now_ms(), store_proto::labels::kUserReq, std::move(body))};
  auto answer = co_await client->api().call(request);
  if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
  if (answer->is<ApiResponse::Ok>()) co_return std::expected<void, ClientError>{};
  // The refusal's text is passed on unchanged, because is_stale_epoch_error looks into it.
  if (const auto* d = answer->get_if<ApiResponse::Denied>()) co_return std::unexpected(ClientError::rejected(d->value));
  // The caller shows "слишком много попыток", not the answer's name.
  if (answer->is<ApiResponse::RateLimited>()) co_return std::unexpected(ClientError::rate_limited());
  co_return std::unexpected(ClientError::rejected(store_core::debug_text(*answer)));
}

// Makes sure the key ring holds a wrap for this device, then returns the refreshed account. With
// no account yet it creates one, which needs `creation`; with an account that lacks the wrap it
// adds one. Both need the master key on this device.
asio::awaitable<std::expected<store_proto::Account, ClientError>> unlock_keys(std::shared_ptr<Client> client,
                                                                             std::optional<Creation> creation) {
  using store_proto::UserOp;
  const AccountFile state = client->epochs().account_state();
  if (!state.master)
    co_return std::unexpected(
        ClientError::rejected("на устройстве нет мастер-ключа: подключение — `store join` или `store join-qr`"));
  const auto key = store_core::crypto::account_signing_key(*state.master);
  const store_proto::PublicKey& user = client->user();
  const PeerId& device = client->device_id();
  bool unlocked = false;
  for (int attempt = 0; attempt < kUnlockAttempts && !unlocked; ++attempt) {
    // Fetched anew in each attempt, so a retry builds on the key ring that made the last one
    // stale.
    auto got = co_await client->api().get_account(user);
    if (!got) co_return std::unexpected(ClientError::from_api(got.error()));
    std::expected<void, ClientError> sent;
    if (!*got) {
      // A new account's user id is the public key of its master key. An existing account is
      // compared with its account_key instead, since a rotation can change the key while the id
      // stays.
      if (key.public_key() != user) co_return std::unexpected(ClientError::rejected("мастер-ключ не от этого пользователя"));
      if (!creation)
        co_return std::unexpected(ClientError::rejected(fmt::format(
            "аккаунта нет, нужен грант администратора: `store-ctl admin grant {} --quota <байт>`, затем `store init "
            "--grant <токен>`",
            store_core::to_hex(user))));
      // The first data secret of the account. It is wiped as soon as the ring is built, before the
      // result is checked, so a failure leaves no copy either.
      auto secret = store_core::crypto::random_array<32>();
      auto ring = store_core::Keyring::create(user, *state.master, device, secret);
      store_core::secure_zero(secret);
      if (!ring) co_return std::unexpected(ClientError(std::move(ring).error()));
      UserOp op = UserOp::CreateAccount{device, std::move(*ring), creation->grant};
      auto request = submit(client, key, std::move(op));
      sent = co_await std::move(request);
    } else {
      const store_proto::Account& account = **got;
      const auto& wraps = account.keyring.wraps;
      // The device has its wrap already, so nothing is sent. `unlocked` stays false, but the
      // refresh after the loop runs all the same.
      if (std::any_of(wraps.begin(), wraps.end(), [&](const auto& w) { return w.first == device; })) break;
      if (account.account_key != key.public_key())
        co_return std::unexpected(
            ClientError::rejected("ключ аккаунта сменился (ротация): войдите заново по паролю (`store join`)"));
      auto secret = client->epochs().unwrap_data_keys(account);
      if (!secret) co_return std::unexpected(std::move(secret).error());
      // Wrapped for the epoch just read. If the ring moves on from epoch 4 to 5 before the request
      // arrives, the refusal as stale leads to another round with epoch 5.
      auto wrap = store_core::Keyring::wrap_for_device(user, account.keyring.epoch, device, *secret);
      store_core::secure_zero(*secret);
      if (!wrap) co_return std::unexpected(ClientError(std::move(wrap).error()));
      UserOp op = UserOp::AddWrap{device, account.keyring.epoch, std::move(*wrap)};
      auto request = submit(client, key, std::move(op));
      sent = co_await std::move(request);
    }
    // Success ends the loop, an error other than a stale epoch is final, and a stale one is
    // retried until the fifth attempt, which reports contention.
    if (sent) {
      unlocked = true;
    } else if (!is_stale_epoch_error(sent.error())) {
      co_return std::unexpected(std::move(sent).error());
    } else if (attempt + 1 == kUnlockAttempts) {
      co_return std::unexpected(ClientError::contention(kUnlockAttempts));
    }
  }
  co_return co_await client->epochs().refresh_keys();
}

// Gets the keys first and handles the pins second, using the key ring that the refresh returned.
// The result is the account's device list.
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> unlock(std::shared_ptr<Client> client,
                                                                       std::optional<Creation> creation) {
  auto keys = unlock_keys(client, std::move(creation));
  auto unlocked = co_await std::move(keys);
  if (!unlocked) co_return std::unexpected(std::move(unlocked).error());
  co_return co_await sync_pins(client, std::move(unlocked->keyring));
}

asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> list_devices(std::shared_ptr<Client> client) {
  co_return co_await list_devices(client->api(), client->user());
}

// Collects the pages until one comes without a next cursor. Answers of another type end the
// listing with an error rather than a partial list.
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> list_devices(store_proto::ApiClient& api,
                                                                             store_proto::PublicKey user) {
  std::vector<PeerId> out;
  std::set<PeerId> cursors;
  std::optional<PeerId> after;
  for (;;) {
    const ApiRequest request = ApiRequest::ListDevices{after, kDevicePage};
    auto answer = co_await api.call(request);
    if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
    const auto* page = answer->get_if<ApiResponse::Devices>();
    if (!page) co_return std::unexpected(ClientError::rejected("ListDevices: " + store_core::debug_text(*answer)));
    // The listing may include devices of other users; just those of `user` are kept.
    for (const auto& d : page->devices)
      if (d.user == user) out.push_back(d.device);
    if (!page->next) co_return out;
    // A control plane repeating a cursor would keep this loop going for ever.
    if (!cursors.insert(*page->next).second) co_return std::unexpected(ClientError::rejected("ListDevices: курсор повторяется"));
    after = page->next;
  }
}

// Sets the pins this device does not have yet, for the escrow key and for the devices
// independently, and leaves existing ones alone. It returns the listed devices in either case.
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> sync_pins(std::shared_ptr<Client> client,
                                                                          store_core::Keyring ring) {
  auto listed = co_await list_devices(client);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  const AccountFile state = client->epochs().account_state();
  std::optional<store_proto::Bytes32> escrow;
  // Asked without the user's consent but as a first use. A key that fails the check is not an
  // error here, it just stays unpinned.
  if (!state.escrow_pin && check_escrow_pin(state, ring.escrow_pub, false, true)) escrow = ring.escrow_pub;
  std::optional<std::set<store_proto::Bytes32>> devices;
  if (!state.device_pins) {
    (void)log_device_pins(*client, *listed, client->device_id());
    devices = id_set(*listed);
  }
  // Skipped when both pins exist, so an ordinary unlock does not rewrite the account file.
  if (escrow || devices) persist_pins(*client, client->epochs().set_pins(devices, escrow));
  co_return std::move(*listed);
}

// Called after a key-ring change was accepted, with the devices the new secret was wrapped for, so
// the pins follow the ring in memory and on disk.
void record_pins(Client& client, const std::vector<PeerId>& devices, const std::optional<store_proto::Bytes32>& escrow) {
  persist_pins(client, client.epochs().set_pins(id_set(devices), escrow));
}

// More than logging: its result decides whether refresh_devices may wrap a new secret for these
// devices. It stores no pins itself; that is left to the callers.
std::expected<void, ClientError> log_device_pins(const Client& client, const std::vector<PeerId>& devices,
                                                 const PeerId& self) {
  const AccountFile state = client.epochs().account_state();
  if (!state.device_pins) {
    store_core::log::warn(kTarget, fmt::format("устройства аккаунта закреплены при первом использовании: {}", hex_list(devices)));
    return {};
  }
  // Devices that are listed but not pinned, this one excepted. With pins {A, B}, a list of {A, C}
  // and A as this device, the result is {C}; the missing B is not reported.
  std::vector<PeerId> fresh;
  for (const auto& d : devices)
    if (d != self && !state.device_pins->contains(d.bytes)) fresh.push_back(d);
  if (fresh.empty()) return {};
  if (!client.config().accept_new_devices) return std::unexpected(ClientError::untrusted_devices(std::move(fresh)));
  store_core::log::warn(kTarget, fmt::format("новые устройства приняты по подтверждению пользователя: {}", hex_list(fresh)));
  return {};
}

// Decides whether a secret may be sealed to this escrow key. A key derived from a master key held
// here passes first, then the pinned key, then the user's consent, then a first use. It records
// nothing, so a key accepted here is pinned by the caller.
std::expected<void, ClientError> check_escrow_pin(const AccountFile& state, const store_proto::Bytes32& key,
                                                  bool accept, bool first_use) {
  // While the account key is being changed the device may hold two master keys, and the escrow key
  // of either is accepted.
  for (const auto* master : {&state.master, &state.next_master})
    if (*master && escrow_pub_of(**master) == key) return {};
  if (state.escrow_pin && *state.escrow_pin == key) return {};
  const std::string hex = store_core::to_hex(key);
  if (accept) {
    store_core::log::warn(kTarget, fmt::format("ключ escrow {} принят по подтверждению пользователя", hex));
    return {};
  }
  // A first use needs both no pin and no master key. A device with a master key can compute the
  // right escrow key itself, so a different one is a mismatch and not something new.
  if (!state.escrow_pin && !state.master && first_use) {
    store_core::log::warn(kTarget, fmt::format("ключ escrow {} закреплён при первом использовании", hex));
    return {};
  }
  // The master key decides the wording even when a pin exists, as it is the stronger evidence.
  std::string reason = state.master       ? std::string("не выведен из мастер-ключа этого устройства")
                       : state.escrow_pin ? fmt::format("не совпадает с закреплённым {}", store_core::to_hex(*state.escrow_pin))
                                          : std::string("не закреплён на этом устройстве");
  return std::unexpected(ClientError::escrow_mismatch(fmt::format(
      "ключ escrow {} {}: секрет эпохи на него не оборачивается (подмена в control plane?). Если ротацию ключа "
      "аккаунта завершили вы с другого устройства — повторите с --trust-new-escrow; устройство со старым "
      "мастер-ключом может и войти заново (`store join`)",
      hex, reason)));
}

// Moves the account to a new epoch with a fresh secret, wrapped for the listed devices except
// `excluded`. Each attempt starts again from the refreshed ring and draws a new secret.
// `finishing` means that a pending rotation is being completed, so the escrow key comes from the
// rotation.
asio::awaitable<std::expected<std::uint64_t, ClientError>> refresh_devices(std::shared_ptr<Client> client,
                                                                          std::optional<PeerId> excluded,
                                                                          bool finishing) {
  using store_core::Keyring;
  const store_proto::PublicKey& user = client->user();
  for (int attempt = 0; attempt < kUnlockAttempts; ++attempt) {
    auto account = co_await client->epochs().refresh_keys();
    if (!account) co_return std::unexpected(std::move(account).error());
    const Keyring& ring = account->keyring;
    const std::uint64_t e = ring.epoch;
    // A lagging control plane: epoch e + 1 would be a second secret for a number this device
    // already holds.
    if (const auto current = client->epochs().current_epoch(); current && *current > e) continue;
    // The old epoch's secret is needed further down, where it is linked to the new one.
    auto keys = co_await client->epochs().epoch_keys(e);
    if (!keys) co_return std::unexpected(std::move(keys).error());
    Wiped secret{store_core::crypto::random_array<32>()};

    auto listed = co_await list_devices(client);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    std::vector<PeerId> devices = std::move(*listed);
    // Removed before the pin check and the wrapping: the excluded device needs no approval and
    // gets no wrap of the new secret.
    if (excluded) std::erase(devices, *excluded);
    if (auto trusted = log_device_pins(*client, devices, client->device_id()); !trusted)
      co_return std::unexpected(std::move(trusted).error());

    // Three cases: with no rotation the ring's key is used, when finishing one the rotation's key,
    // and during a rotation that is not being finished none, so the new ring gets no escrow wrap.
    std::optional<store_proto::Bytes32> escrow;
    if (!account->rotation) escrow = ring.escrow_pub;
    else if (finishing) escrow = account->rotation->escrow_pub;
    if (escrow) {
      // The last argument turns off first use when finishing: the rotation's new key must then
      // match a master key or the pin, or be accepted by the user.
      auto ok = check_escrow_pin(client->epochs().account_state(), *escrow, client->config().accept_new_escrow, !finishing);
      if (!ok) co_return std::unexpected(std::move(ok).error());
    }
    // The change is signed with the account key, so a device that joined by invitation stops here,
    // before the new ring is built.
    auto key = client->epochs().account_state().require_master();
    if (!key) co_return std::unexpected(std::move(key).error());

    Keyring next;
    next.epoch = e + 1;
    for (const auto& d : devices) {
      // Bound to the new epoch number, not to e.
      auto wrap = Keyring::wrap_for_device(user, next.epoch, d, secret.k);
      if (!wrap) co_return std::unexpected(ClientError(std::move(wrap).error()));
      next.wraps.emplace_back(d, std::move(*wrap));
    }
    // Without an escrow wrap the ring still keeps its previous public key.
    next.escrow_pub = escrow.value_or(ring.escrow_pub);
    if (escrow) {
      // The associated data ties the wrap to this user, epoch and escrow key, so it does not open
      // under other values.
      auto wrap = store_core::crypto::seal_to(*escrow, secret.k, Keyring::wrap_ad(user, next.epoch, *escrow));
      if (!wrap) co_return std::unexpected(ClientError(std::move(wrap).error()));
      next.escrow_wrap = std::move(*wrap);
    }
    next.links = ring.links;
    // Seals the old secret under the new one. Going from epoch 4 to 5 adds a link with which a
    // holder of secret 5 can get secret 4, and the links copied above lead further back, so older
    // data stays readable.
    next.links.push_back(Keyring::seal_link(user, e, keys->secret, secret.k));

    std::optional<store_proto::Bytes32> excluded_id;
    if (excluded) excluded_id = excluded->bytes;
    store_proto::UserOp op = store_proto::UserOp::PutKeyring{excluded_id, std::move(next)};
    auto request = submit(client, *key, std::move(op));
    auto sent = co_await std::move(request);
    if (sent) {
      // Installed only after the control plane has accepted the ring. Doing it earlier would leave
      // this device with a secret for e + 1 that no one else has if the request were refused.
      client->epochs().install_epoch_secret(e + 1, secret.k, true);
      record_pins(*client, devices, escrow);
      co_return e + 1;
    }
    // A stale epoch falls through to the next attempt, and the secret of this one is wiped as the
    // scope ends.
    if (!is_stale_epoch_error(sent.error())) co_return std::unexpected(std::move(sent).error());
  }
  // Reached when five rounds were used up by stale refusals or by a control plane that lagged
  // behind.
  co_return std::unexpected(ClientError::contention(kUnlockAttempts));
}

asio::awaitable<NetResult<std::shared_ptr<Net>>> connect(asio::any_io_executor ex, ClientConfig config,
                                                        store_core::crypto::SigningKey device_key) {
  // The options are worked out from the configuration first, then moved into the bind together
  // with the device key.
  auto options = net_options(config);
  co_return co_await Net::bind(std::move(ex), std::move(device_key), std::move(options));
}

// The kind is checked first, so a transport or local error that happens to contain one of the
// texts is not retried. A refusal is told apart by its wording alone.
bool is_stale_epoch_error(const ClientError& e) {
  if (e.kind() != ClientError::Kind::Rejected) return false;
  const std::string_view text = e.text();
  return text.find(kStaleEpoch) != std::string_view::npos || text.find(kNotExactlyActive) != std::string_view::npos;
}

}  // namespace store_client::account

namespace store_client {

// Returns the signing key derived from the master key, not the master key itself. A device that
// joined by invitation has none and gets an error that asks for a password login.
std::expected<store_core::crypto::SigningKey, ClientError> AccountFile::require_master() const {
  if (!master)
    return std::unexpected(
        ClientError::rejected("на устройстве нет мастер-ключа (подключено по приглашению): нужен вход по паролю"));
  return store_core::crypto::account_signing_key(*master);
}

}  // namespace store_client

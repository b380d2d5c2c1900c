// The client's key cache: how this device reaches the account's epoch secrets.

#include <sodium.h>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_core/bytes.h"
#include "store_core/keyring.h"
#include "store_core/log.h"

namespace store_client {

namespace {

constexpr std::string_view kTarget = "store_client::client";

// Wipes a key when the scope ends.
struct WipedKey {
  Client::Key k{};
  // Runs on early returns too, which is why the functions below keep raw secrets in this type
  // rather than in a plain Key.
  ~WipedKey() { store_core::secure_zero(k); }
};

}  // namespace

// Remembers the keyring as received, before refresh_keys has checked its links or opened a wrap.
// last_keyring can therefore return a ring this device has no key for.
asio::awaitable<std::expected<store_proto::Account, ClientError>> Client::fetch_account() {
  auto r = co_await api_->get_account(user_);
  if (!r) co_return std::unexpected(ClientError::from_api(r.error()));
  // The call succeeded but returned no account, which is a different case from the failed call
  // above.
  if (!*r) co_return std::unexpected(ClientError::rejected("аккаунт не найден"));
  {
    std::lock_guard lock(keyring_mu_);
    last_keyring_ = (*r)->keyring;
  }
  co_return std::move(**r);
}

// Finds the secret of the ring's epoch, first through the wrap for this device, then through the
// escrow wrap. Once this device's wrap is found its result is final: if it doesn't open, the error
// is returned and escrow is not tried.
std::expected<Client::Key, ClientError> Client::unwrap_data_keys(const store_proto::Account& account) const {
  const store_core::Keyring& ring = account.keyring;
  for (const auto& [device, wrap] : ring.wraps) {
    if (sodium_memcmp(device.bytes.data(), device_id_.bytes.data(), device_id_.bytes.size()) != 0) continue;
    WipedKey x25519{device_key_.to_x25519_secret()};
    auto secret = store_core::Keyring::open_wrap(user_, ring.epoch, x25519.k, wrap);
    if (!secret) return std::unexpected(ClientError(std::move(secret).error()));
    return *secret;
  }
  if (ring.escrow_wrap) {
    // Held through the loop because the candidates are pointers into account_, which set_pins
    // changes under the same mutex.
    std::shared_lock lock(account_mu_);
    for (const auto* candidate : {&account_.master, &account_.next_master}) {
      if (!*candidate) continue;
      WipedKey derived{store_core::keyring::escrow_secret(**candidate)};
      WipedKey clamped{store_core::crypto::x25519_clamp(derived.k)};
      // The public key shows which master the wrap was made for, so the wrong candidate is skipped
      // instead of ending in a decryption error. The clamped copy is used for this comparison
      // only; open_wrap gets the derived key itself.
      if (store_core::crypto::x25519_base(clamped.k) != ring.escrow_pub) continue;
      auto secret = store_core::Keyring::open_wrap(user_, ring.epoch, derived.k, *ring.escrow_wrap);
      if (!secret) return std::unexpected(ClientError(std::move(secret).error()));
      return *secret;
    }
  }
  return std::unexpected(
      ClientError::no_access("нет ключей данных: устройство снято с аккаунта или ещё не получило обёртку"));
}

// Fetches the account, opens the current secret, derives those of the other epochs through the
// links and fills the cache. The link count is checked before any wrap is opened: a ring at epoch
// 3 with 2 links is rejected and the cache stays as it was.
asio::awaitable<std::expected<store_proto::Account, ClientError>> Client::refresh_keys() {
  auto account = co_await fetch_account();
  if (!account) co_return std::unexpected(std::move(account).error());
  const store_core::Keyring& ring = account->keyring;
  // A ring whose links do not reach its epoch would file the current secret under the wrong
  // number.
  if (ring.links.size() != ring.epoch)
    co_return std::unexpected(ClientError::rejected(
        fmt::format("связка ключей повреждена: эпоха {}, связей {}", ring.epoch, ring.links.size())));
  auto current = unwrap_data_keys(*account);
  if (!current) co_return std::unexpected(std::move(current).error());
  WipedKey secret{*current};
  // WipedKey holds a copy, so the one inside the expected has to be wiped separately.
  store_core::secure_zero(*current);
  auto secrets = store_core::Keyring::epoch_secrets(user_, secret.k, ring.links);
  if (!secrets) co_return std::unexpected(ClientError(std::move(secrets).error()));

  std::optional<std::uint64_t> kept;
  {
    std::unique_lock lock(keys_mu_);
    key_cache_.fill(*secrets);
    // If the cache was at epoch 5 and the ring says 4, the current epoch is still 5 after the
    // fill; kept takes the 5 and the warning below is logged once the lock is released.
    if (key_cache_.current_epoch() && *key_cache_.current_epoch() > ring.epoch) kept = key_cache_.current_epoch();
  }
  // Wiped only now, because fill has to read them first.
  for (auto& s : *secrets) store_core::secure_zero(s);
  if (kept)
    store_core::log::warn(kTarget, "связка ключей старее текущей эпохи: текущая эпоха оставлена",
                          {{"ring_epoch", ring.epoch}, {"current_epoch", *kept}});
  co_return std::move(*account);
}

void Client::install_epoch_secret(std::uint64_t epoch, const Key& secret, bool make_current) {
  std::unique_lock lock(keys_mu_);
  if (make_current) key_cache_.insert(epoch, secret);
  else key_cache_.add(epoch, secret);
}

// Returns a copy: the pointer from find leads into the cache, which another thread may change once
// the lock is gone.
std::optional<EpochKeys> Client::cached_epoch_keys(std::uint64_t epoch) const {
  std::shared_lock lock(keys_mu_);
  if (const EpochKeys* k = key_cache_.find(epoch)) return *k;
  return std::nullopt;
}

std::optional<std::uint64_t> Client::current_epoch() const {
  std::shared_lock lock(keys_mu_);
  return key_cache_.current_epoch();
}

// Looks in the cache, refreshes once and looks again. An epoch still absent after that is an
// error, not a reason to loop, so each request for an unknown epoch costs one account fetch.
asio::awaitable<std::expected<EpochKeys, ClientError>> Client::epoch_keys(std::uint64_t epoch) {
  if (auto k = cached_epoch_keys(epoch)) co_return std::move(*k);
  auto refreshed = co_await refresh_keys();
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  if (auto k = cached_epoch_keys(epoch)) co_return std::move(*k);
  co_return std::unexpected(ClientError::rejected(fmt::format("нет ключей эпохи {}", epoch)));
}

asio::awaitable<std::expected<EpochKeys, ClientError>> Client::current_keys() {
  {
    // Scoped so that the lock is released before refresh_keys, which suspends and then takes the
    // same mutex exclusively.
    std::shared_lock lock(keys_mu_);
    if (const EpochKeys* k = key_cache_.current()) co_return *k;
  }
  auto refreshed = co_await refresh_keys();
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  // The current epoch after the refresh: never lower than the one held before.
  const std::uint64_t epoch = current_epoch().value_or(refreshed->keyring.epoch);
  // Normally answered from the cache that was just filled.
  co_return co_await epoch_keys(epoch);
}

// The record names the epoch it was sealed in, so files from older epochs open with their own meta
// key and not the current one. It is taken by value because the coroutine may suspend while
// fetching keys.
asio::awaitable<std::expected<store_core::Manifest, ClientError>> Client::file_key(store_core::FileRecord record) {
  auto keys = co_await epoch_keys(record.epoch);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  auto manifest = store_core::file::open_manifest(keys->meta, record);
  if (!manifest) co_return std::unexpected(ClientError(std::move(manifest).error()));
  co_return std::move(*manifest);
}

AccountFile Client::account_state() const {
  std::shared_lock lock(account_mu_);
  return account_;
}

std::optional<store_core::Keyring> Client::last_keyring() const {
  std::lock_guard lock(keyring_mu_);
  return last_keyring_;
}

// An absent argument leaves that pin as it was, while a present but empty device set replaces the
// old one. The copy returned is made under the same lock, so it includes this change and no later
// one.
AccountFile Client::set_pins(const std::optional<std::set<store_proto::Bytes32>>& devices,
                             const std::optional<store_proto::Bytes32>& escrow) {
  std::unique_lock lock(account_mu_);
  if (devices) account_.device_pins = devices;
  if (escrow) account_.escrow_pin = escrow;
  return account_;
}

}  // namespace store_client

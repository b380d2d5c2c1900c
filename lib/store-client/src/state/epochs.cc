// The client's key cache: how this device reaches the account's epoch secrets.

#include <sodium.h>

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "store_client/fs/file.h"
#include "store_client/state/epochs.h"
#include "store_client/client_config.h"
#include "store_client/state/params.h"
#include "store_core/blake3.h"
#include "store_core/bytes.h"
#include "store_core/contexts.h"
#include "store_core/keyring.h"
#include "store_core/log.h"
#include "store_proto/api_client.h"
#include "log_target.h"

namespace store_client {

namespace {

using detail::kTarget;

// Wipes a key when the scope ends.
struct WipedKey {
  // Zero-filled until set; aggregate initialisation such as WipedKey{key} copies the caller's
  // bytes in, so the source needs its own wipe.
  Epochs::Key k{};
  ~WipedKey() { store_core::secure_zero(k); }
};

}  // namespace

// The parameter has been moved from by the time device_id_ is built, so the id is derived from the
// member. C++ initialises members in declaration order, so device_key_ has to stay declared before
// device_id_.
Epochs::Epochs(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api,
               AccountFile account, store_core::crypto::SigningKey device_key)
    : config_(std::move(config)),
      api_(std::move(api)),
      device_key_(std::move(device_key)),
      device_id_(device_key_.public_key()),
      account_(std::move(account)) {
  // Must precede load_epoch_check, which compares the user named in the file with user_.
  user_ = account_.user;
  load_epoch_check();
}

// Two failures are told apart here: the outer result is a failed request, the empty inner value an
// account the server does not know. On success the ring is also kept for last_keyring, before any
// of its keys has been opened or checked.
asio::awaitable<std::expected<store_proto::Account, ClientError>> Epochs::fetch_account() {
  auto r = co_await api_->get_account(user_);
  if (!r) co_return std::unexpected(ClientError::from_api(r.error()));
  if (!*r) co_return std::unexpected(ClientError::rejected("аккаунт не найден"));
  {
    std::lock_guard lock(keyring_mu_);
    last_keyring_ = (*r)->keyring;
  }
  co_return std::move(**r);
}

// Opens the ring's current secret by one of two routes: the wrap addressed to this device, then
// the escrow wrap. A device wrap that is present but does not open ends the search with its error;
// escrow is tried only when no wrap names this device.
std::expected<Epochs::Key, ClientError> Epochs::unwrap_data_keys(const store_proto::Account& account) const {
  const store_core::Keyring& ring = account.keyring;
  for (const auto& [device, wrap] : ring.wraps) {
    if (sodium_memcmp(device.bytes.data(), device_id_.bytes.data(), device_id_.bytes.size()) != 0) continue;
    WipedKey x25519{device_key_.to_x25519_secret()};
    auto secret = store_core::Keyring::open_wrap(user_, ring.epoch, x25519.k, wrap);
    if (!secret) return std::unexpected(ClientError(std::move(secret).error()));
    return *secret;
  }
  if (ring.escrow_wrap) {
    // set_pins can write account_ concurrently, and the loop below holds pointers into it, so the
    // lock spans the whole loop.
    std::shared_lock lock(account_mu_);
    for (const auto* candidate : {&account_.master, &account_.next_master}) {
      if (!*candidate) continue;
      WipedKey derived{store_core::keyring::escrow_secret(**candidate)};
      WipedKey clamped{store_core::crypto::x25519_clamp(derived.k)};
      // Deriving the public key first tells which of the two masters the ring was sealed to, so a
      // mismatch moves on to the next candidate instead of becoming an error. The clamped copy
      // serves this comparison only; open_wrap gets the derived secret.
      if (store_core::crypto::x25519_base(clamped.k) != ring.escrow_pub) continue;
      auto secret = store_core::Keyring::open_wrap(user_, ring.epoch, derived.k, *ring.escrow_wrap);
      if (!secret) return std::unexpected(ClientError(std::move(secret).error()));
      return *secret;
    }
  }
  return std::unexpected(
      ClientError::no_access("нет ключей данных: устройство снято с аккаунта или ещё не получило обёртку"));
}

// Order matters: fetch, check the ring's shape, open the current secret, walk the links back to
// the older ones, compare with what is already known, and only then fill the cache. A failure at
// any step before the fill leaves the cached keys as they were.
asio::awaitable<std::expected<store_proto::Account, ClientError>> Epochs::refresh_keys() {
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
  // The copy in secret is wiped by its destructor, but the one inside the expected is not, so it
  // is cleared as soon as it has been copied.
  store_core::secure_zero(*current);
  auto secrets = store_core::Keyring::epoch_secrets(user_, secret.k, ring.links);
  if (!secrets) co_return std::unexpected(ClientError(std::move(secrets).error()));
  // Holds a reference, not a copy. Being declared after secrets it is destroyed first, so the keys
  // are zeroed while the vector still exists, on the refusal path as well as on success.
  struct Wiped {
    std::vector<Key>& v;
    ~Wiped() {
      for (auto& s : v) store_core::secure_zero(s);
    }
  } wipe{*secrets};
  // Wraps are anonymous seals: anyone can make a ring for this device. Only the account's
  // devices can chain a new secret to the ones this client holds, so a ring whose links do not
  // lead to them is refused before anything is sealed under it.
  if (auto linked = check_links(*secrets); !linked) co_return std::unexpected(std::move(linked).error());

  std::optional<std::uint64_t> kept;
  {
    std::unique_lock lock(keys_mu_);
    key_cache_.fill(*secrets);
    // A ring older than the cache does not lower the current epoch: with epoch 7 cached and a ring
    // at 5, kept becomes 7. It is copied out so that the warning is logged after the lock is
    // released.
    if (key_cache_.current_epoch() && *key_cache_.current_epoch() > ring.epoch) kept = key_cache_.current_epoch();
  }
  if (kept)
    store_core::log::warn(kTarget, "связка ключей старее текущей эпохи: текущая эпоха оставлена",
                          {{"ring_epoch", ring.epoch}, {"current_epoch", *kept}});
  // Runs after the fill because it records whatever the cache now calls current.
  persist_epoch_check();
  co_return std::move(*account);
}

// The index in secrets is the epoch number. Two witnesses are consulted: secrets held in memory,
// and the check value remembered from the epoch file, which also covers a fresh start with an
// empty cache. Epochs known to neither are not compared.
std::expected<void, ClientError> Epochs::check_links(std::span<const Key> secrets) const {
  auto refuse = [](std::uint64_t epoch) {
    return std::unexpected(ClientError::format(
        CoreError::key_ring(fmt::format("звенья не ведут к ключу эпохи {}, который уже есть на устройстве", epoch))));
  };
  {
    std::shared_lock lock(keys_mu_);
    // Testing before decrementing keeps the unsigned counter from wrapping: three secrets visit
    // epochs 2, 1, 0, and an empty span visits none.
    for (std::uint64_t e = secrets.size(); e-- > 0;) {
      const EpochKeys* held = key_cache_.find(e);
      if (held && sodium_memcmp(held->secret.data(), secrets[e].data(), held->secret.size()) != 0) return refuse(e);
    }
  }
  std::optional<std::pair<std::uint64_t, store_core::Hash>> stored;
  {
    std::lock_guard lock(epoch_file_mu_);
    stored = stored_epoch_check_;
  }
  // The size test guards the index. With a stored epoch of 5 and secrets for 0 to 3 there is
  // nothing to compare, so the stored check is skipped.
  if (stored && stored->first < secrets.size() &&
      epoch_check(user_, stored->first, secrets[stored->first]) != stored->second)
    return refuse(stored->first);
  return {};
}

// A fingerprint of the secret that can be written to disk in its place: the secret is the hash
// key, and the message binds context, user and epoch, so the same secret under another number
// gives another value.
store_core::Hash Epochs::epoch_check(const store_proto::PublicKey& user, std::uint64_t epoch, const Key& secret) {
  store_core::Bytes message(store_core::contexts::kEpochCheck.begin(), store_core::contexts::kEpochCheck.end());
  message.insert(message.end(), user.begin(), user.end());
  // Fixed little-endian order keeps the value the same on every platform: epoch 258 becomes 02 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
  return store_core::blake3::keyed_hash(secret, message);
}

std::filesystem::path Epochs::epoch_check_path(const std::filesystem::path& state_path) {
  std::filesystem::path p = state_path;
  // Appends to the name rather than replacing the extension: "state.json" gives
  // "state.json.epoch".
  p += ".epoch";
  return p;
}

// Expects one line of three words: user in hex, epoch, check in hex. A file that cannot be read is
// passed over silently, while one that does not parse is logged; either way stored_epoch_check_
// stays empty and construction goes on.
void Epochs::load_epoch_check() {
  if (!config_->state_path) return;
  const auto path = epoch_check_path(*config_->state_path);
  auto bytes = fs::read_file(path);
  if (!bytes) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<std::string_view> words;
  // Splits on spaces and newlines, dropping empty pieces: "ab 7 cd\n" gives three words, and the
  // trailing newline adds none.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = text.find_first_of(" \n", i);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > i) words.push_back(text.substr(i, stop - i));
    i = stop + 1;
  }
  std::optional<std::uint64_t> epoch;
  std::optional<store_core::Hash> check;
  // A file written for another user fails here and is treated like one that does not parse.
  if (words.size() == 3 && words[0] == store_core::to_hex(store_core::ByteSpan(user_))) {
    epoch = parse_u64(words[1]);
    check = store_core::Hash::from_hex(words[2]);
  }
  if (!epoch || !check) {
    store_core::log::warn(kTarget, fmt::format("{}: не разбирается, ключ эпохи не проверить", path.string()));
    return;
  }
  std::lock_guard lock(epoch_file_mu_);
  stored_epoch_check_.emplace(*epoch, *check);
}

// Takes the two locks one after the other, never nested: the check is computed under keys_mu_,
// then compared and written under epoch_file_mu_.
void Epochs::persist_epoch_check() {
  std::optional<std::pair<std::uint64_t, store_core::Hash>> current;
  {
    std::shared_lock lock(keys_mu_);
    if (const EpochKeys* k = key_cache_.current()) current.emplace(k->epoch, epoch_check(user_, k->epoch, k->secret));
  }
  if (!current) return;
  std::lock_guard lock(epoch_file_mu_);
  // The stored epoch only moves forward; an equal or lower one leaves the file untouched. The lock
  // stays held through the write, so concurrent calls cannot put an older epoch over a newer one.
  if (stored_epoch_check_ && stored_epoch_check_->first >= current->first) return;
  if (config_->state_path) {
    const auto path = epoch_check_path(*config_->state_path);
    const std::string line = fmt::format("{} {} {}\n", store_core::to_hex(store_core::ByteSpan(user_)), current->first,
                                         current->second.hex());
    if (auto w = fs::write_atomic(path, store_core::as_bytes(line), true); !w) {
      store_core::log::warn(kTarget, fmt::format("{}: {}", path.string(), w.error().display()));
      // Leaving the in-memory value unchanged lets the next call try the write again.
      return;
    }
  }
  stored_epoch_check_ = current;
}

// Only a secret installed as current can advance the epoch file; others just join the cache.
void Epochs::install_epoch_secret(std::uint64_t epoch, const Key& secret, bool make_current) {
  {
    std::unique_lock lock(keys_mu_);
    if (make_current) key_cache_.insert(epoch, secret);
    else key_cache_.add(epoch, secret);
  }
  // Called outside the block above because persist_epoch_check locks keys_mu_ itself and would
  // block on a lock this thread still held.
  if (make_current) persist_epoch_check();
}

// Returns a copy, since a pointer into the cache is good only while the lock is held.
std::optional<EpochKeys> Epochs::cached_epoch_keys(std::uint64_t epoch) const {
  std::shared_lock lock(keys_mu_);
  if (const EpochKeys* k = key_cache_.find(epoch)) return *k;
  return std::nullopt;
}

std::optional<std::uint64_t> Epochs::current_epoch() const {
  std::shared_lock lock(keys_mu_);
  return key_cache_.current_epoch();
}

// Refreshes at most once per call. An epoch still missing after a successful refresh is an error,
// not a reason to ask again.
asio::awaitable<std::expected<EpochKeys, ClientError>> Epochs::epoch_keys(std::uint64_t epoch) {
  if (auto k = cached_epoch_keys(epoch)) co_return std::move(*k);
  auto refreshed = co_await refresh_keys();
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  if (auto k = cached_epoch_keys(epoch)) co_return std::move(*k);
  co_return std::unexpected(ClientError::rejected(fmt::format("нет ключей эпохи {}", epoch)));
}

// The inner block releases the lock before the first co_await, so a suspended coroutine never
// keeps other users of the cache waiting.
asio::awaitable<std::expected<EpochKeys, ClientError>> Epochs::current_keys() {
  {
    std::shared_lock lock(keys_mu_);
    if (const EpochKeys* k = key_cache_.current()) co_return *k;
  }
  auto refreshed = co_await refresh_keys();
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  // The current epoch after the refresh: never lower than the one held before.
  const std::uint64_t epoch = current_epoch().value_or(refreshed->keyring.epoch);
  co_return co_await epoch_keys(epoch);
}

// Files stay readable after the epoch advances, because the key is picked by the epoch in the
// record and not by the current one.
asio::awaitable<std::expected<store_core::Manifest, ClientError>> Epochs::file_key(store_core::FileRecord record) {
  auto keys = co_await epoch_keys(record.epoch);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  auto manifest = store_core::file::open_manifest(keys->meta, record);
  if (!manifest) co_return std::unexpected(ClientError(std::move(manifest).error()));
  co_return std::move(*manifest);
}

AccountFile Epochs::account_state() const {
  std::shared_lock lock(account_mu_);
  return account_;
}

std::optional<store_core::Keyring> Epochs::last_keyring() const {
  std::lock_guard lock(keyring_mu_);
  return last_keyring_;
}

// An empty optional leaves that pin alone, while a present but empty device set replaces the old
// one. The copy returned is made under the same lock, so it shows exactly the state this update
// produced.
AccountFile Epochs::set_pins(const std::optional<std::set<store_proto::Bytes32>>& devices,
                             const std::optional<store_proto::Bytes32>& escrow) {
  std::unique_lock lock(account_mu_);
  if (devices) account_.device_pins = devices;
  if (escrow) account_.escrow_pin = escrow;
  return account_;
}

}  // namespace store_client

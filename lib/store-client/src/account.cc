// A standard header first: see endpoint.h.
#include <cstddef>

#include "store_client/account.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "store_core/debug.h"
#include "store_core/keyring.h"
#include "store_proto/contexts.h"
#include "store_proto/util.h"

namespace store_client::account {

using store_proto::ApiRequest;
using store_proto::ApiResponse;

namespace {
// Both fragments are searched for verbatim in refusal text by is_stale_epoch_error. A refusal
// worded without either of them ends unlock_keys at once instead of starting another attempt.
constexpr std::string_view kStaleEpoch = "эпоха ключей устарела";
constexpr std::string_view kNotExactlyActive = "ровно для активных";
// Key-ring changes refused as stale are retried from fresh state this many times in all.
constexpr int kUnlockAttempts = 5;
}  // namespace

// Sends one signed account operation and folds the answer into success or an error. A failed call
// becomes a control-plane error, while a Denied answer becomes Rejected with its text intact,
// which the stale-epoch test depends on. Any other answer is also Rejected, carrying its debug
// text.
asio::awaitable<std::expected<void, ClientError>> submit(std::shared_ptr<Client> client,
                                                         store_core::crypto::SigningKey key, store_proto::UserOp op) {
  store_proto::UserRequest body{client->user(), std::move(op)};
  // The signature covers the current time, so every retry through here is signed anew.
  const ApiRequest request = ApiRequest::SubmitUserOp{
      store_proto::api::sign_request(key, store_proto::util::now_ms(), store_proto::labels::kUserReq, std::move(body))};
  auto answer = co_await client->api().call(request);
  if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
  if (answer->is<ApiResponse::Ok>()) co_return std::expected<void, ClientError>{};
  if (const auto* d = answer->get_if<ApiResponse::Denied>()) co_return std::unexpected(ClientError::rejected(d->value));
  co_return std::unexpected(ClientError::rejected(store_core::debug_text(*answer)));
}

// Makes sure this device has a wrap in the account's key ring, then refreshes the client's keys.
// Without an account it creates one, which needs `creation`; with one it adds a wrap, or sends
// nothing if the device already has it.
asio::awaitable<std::expected<void, ClientError>> unlock_keys(std::shared_ptr<Client> client,
                                                              std::optional<Creation> creation) {
  using store_proto::UserOp;
  const AccountFile state = client->account_state();
  if (!state.master)
    co_return std::unexpected(
        ClientError::rejected("на устройстве нет мастер-ключа: подключение — `store join` или `store join-qr`"));
  const auto key = store_core::crypto::account_signing_key(*state.master);
  const store_proto::PublicKey& user = client->user();
  const PeerId& device = client->device_id();
  bool unlocked = false;
  // Each pass reads the account again because a wrap is built for one epoch. If a wrap for epoch 3
  // is refused as stale, the next pass picks up epoch 4 from the fresh account and wraps for that.
  for (int attempt = 0; attempt < kUnlockAttempts && !unlocked; ++attempt) {
    auto got = co_await client->api().get_account(user);
    if (!got) co_return std::unexpected(ClientError::from_api(got.error()));
    std::expected<void, ClientError> sent;
    if (!*got) {
      // A new account must be created with the key that is the user id itself. An existing account
      // is compared with its current account_key instead, which may differ from the id after a
      // rotation.
      if (key.public_key() != user) co_return std::unexpected(ClientError::rejected("мастер-ключ не от этого пользователя"));
      if (!creation)
        co_return std::unexpected(ClientError::rejected(fmt::format(
            "аккаунта нет, нужен грант администратора: `store-ctl admin grant {} --quota <байт>`, затем `store init "
            "--grant <токен>`",
            store_core::to_hex(user))));
      auto secret = store_core::crypto::random_array<32>();
      auto ring = store_core::Keyring::create(user, *state.master, device, secret);
      // Wiped before the result is checked, so the failure return leaves no copy in this local
      // either.
      store_core::secure_zero(secret);
      if (!ring) co_return std::unexpected(ClientError(std::move(ring).error()));
      // The grant is copied, not moved, since a stale refusal may bring a later pass back here.
      UserOp op = UserOp::CreateAccount{device, std::move(*ring), creation->grant};
      auto request = submit(client, key, std::move(op));
      sent = co_await std::move(request);
    } else {
      const store_proto::Account& account = **got;
      const auto& wraps = account.keyring.wraps;
      // Leaves the loop with `unlocked` still false; the refresh below runs all the same.
      if (std::any_of(wraps.begin(), wraps.end(), [&](const auto& w) { return w.first == device; })) break;
      if (account.account_key != key.public_key())
        co_return std::unexpected(
            ClientError::rejected("ключ аккаунта сменился (ротация): войдите заново по паролю (`store join`)"));
      auto secret = client->unwrap_data_keys(account);
      if (!secret) co_return std::unexpected(std::move(secret).error());
      auto wrap = store_core::Keyring::wrap_for_device(user, account.keyring.epoch, device, *secret);
      store_core::secure_zero(*secret);
      if (!wrap) co_return std::unexpected(ClientError(std::move(wrap).error()));
      UserOp op = UserOp::AddWrap{device, account.keyring.epoch, std::move(*wrap)};
      auto request = submit(client, key, std::move(op));
      sent = co_await std::move(request);
    }
    if (sent) {
      unlocked = true;
    } else if (!is_stale_epoch_error(sent.error())) {
      co_return std::unexpected(std::move(sent).error());
    } else if (attempt + 1 == kUnlockAttempts) {
      // Reached on the fifth stale refusal, when `attempt` is 4, so running out of attempts never
      // falls through to the refresh.
      co_return std::unexpected(ClientError::contention(kUnlockAttempts));
    }
  }
  // An error here does not undo an operation already accepted. After an added wrap, a repeated
  // call finds it and goes straight to this refresh.
  auto refreshed = co_await client->refresh_keys();
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<NetResult<std::shared_ptr<Net>>> connect(asio::any_io_executor ex, ClientConfig config,
                                                        store_core::crypto::SigningKey device_key) {
  auto options = net_options(config);
  co_return co_await Net::bind(std::move(ex), std::move(device_key), std::move(options));
}

// The kind is tested first, so a control-plane failure that happens to contain the same words is
// not retried.
bool is_stale_epoch_error(const ClientError& e) {
  if (e.kind() != ClientError::Kind::Rejected) return false;
  const std::string_view text = e.text();
  return text.find(kStaleEpoch) != std::string_view::npos || text.find(kNotExactlyActive) != std::string_view::npos;
}

}  // namespace store_client::account

namespace store_client {

// The signing key is derived from the master key on each call. A device without a master key gets
// Rejected.
std::expected<store_core::crypto::SigningKey, ClientError> AccountFile::require_master() const {
  if (!master)
    return std::unexpected(
        ClientError::rejected("на устройстве нет мастер-ключа (подключено по приглашению): нужен вход по паролю"));
  return store_core::crypto::account_signing_key(*master);
}

}  // namespace store_client

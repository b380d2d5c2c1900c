#pragma once

// Signed account requests: the one routine that sends them, the endpoint a sign-in binds before
// any client exists, and the classification of refusals made against a stale key epoch.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "store_client/account/keys.h"
#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/net/net.h"
#include "store_core/crypto.h"
#include "store_core/keyring.h"
#include "store_proto/api_bodies.h"

namespace store_client {
class Client;
}  // namespace store_client

namespace store_client::account {

// Signs {client's user, op} as "user-req" with `key` (the account key in force) at the current
// wall-clock time and sends it. Ok: success; Denied: Rejected with its text; RateLimited:
// RateLimited; any other answer: Rejected with the answer's debug text; no answer: ControlPlane.
asio::awaitable<std::expected<void, ClientError>> submit(std::shared_ptr<Client> client,
                                                         store_core::crypto::SigningKey key, store_proto::UserOp op);

// What creating an account needs besides the master key: the grant of its registration.
struct Creation {
  store_proto::Grant grant;
};

// Brings this device to holding the current epoch secret: sends the account's first key ring
// (CreateAccount, only with `creation`) or a wrap of the current secret for this device
// (AddWrap) unless the key ring has one, retrying from a fresh GetAccount after a stale-epoch
// refusal (at most 5 attempts, then Contention 5), then refreshes the epoch keys. A failed
// GetAccount is ControlPlane, an unexpected answer Rejected "GetAccount: …". Gives the
// refreshed account.
asio::awaitable<std::expected<store_proto::Account, ClientError>> unlock_keys(std::shared_ptr<Client> client,
                                                                             std::optional<Creation> creation);

// unlock_keys, then sync_pins for the refreshed key ring: the account's devices.
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> unlock(std::shared_ptr<Client> client,
                                                                       std::optional<Creation> creation);

// The account's own devices in answer order, read page by page (ListDevices). A cursor the
// control plane sends twice ends the read: Rejected "ListDevices: курсор повторяется".
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> list_devices(std::shared_ptr<Client> client);
// The same through `api` for `user`; the caller keeps `api` alive until it ends.
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> list_devices(store_proto::ApiClient& api,
                                                                             store_proto::PublicKey user);

// Reads the device list and pins, on first use only, the whole list and the key ring's escrow
// key (when the escrow check passes without being told to accept). Gives the device list.
asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> sync_pins(std::shared_ptr<Client> client,
                                                                          store_core::Keyring ring);

// Pins exactly `devices`, and `escrow` when given, then merges the pins into the client's
// account file; a failing merge only warns.
void record_pins(Client& client, const std::vector<PeerId>& devices, const std::optional<store_proto::Bytes32>& escrow);

// Devices neither pinned nor `self` are refused (UntrustedDevices, in list order) unless the
// client accepts new devices. Nothing pinned yet: all are taken on first use, with a warning.
std::expected<void, ClientError> log_device_pins(const Client& client, const std::vector<PeerId>& devices,
                                                 const PeerId& self);

// Whether `key` may receive the epoch secret: derived from master or next_master, equal to the
// pin, accepted, or taken on first use by a device without a master key; else EscrowMismatch.
// Never changes a pin.
std::expected<void, ClientError> check_escrow_pin(const AccountFile& state, const store_proto::Bytes32& key,
                                                  bool accept, bool first_use);

// Moves the account to a new epoch wrapped for exactly the listed devices except `excluded`
// (and, with `finishing`, for the pending rotation's escrow key), retried from fresh state
// after a stale refusal (at most 5 attempts, then Contention 5). Gives the new epoch, which is
// then cached and current, with the devices and escrow key pinned.
asio::awaitable<std::expected<std::uint64_t, ClientError>> refresh_devices(std::shared_ptr<Client> client,
                                                                          std::optional<PeerId> excluded,
                                                                          bool finishing);

// Binds the peer-to-peer endpoint with the configuration's network settings and `device_key`.
asio::awaitable<NetResult<std::shared_ptr<Net>>> connect(asio::any_io_executor ex, ClientConfig config,
                                                        store_core::crypto::SigningKey device_key);

// A refusal of a request made against an outdated key epoch, or a key ring that does not wrap
// exactly the active devices: Rejected only, by byte search of its text.
bool is_stale_epoch_error(const ClientError& e);

}  // namespace store_client::account

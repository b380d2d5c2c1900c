#pragma once

// Signed account requests: the one routine that sends them, the endpoint a sign-in binds before
// any client exists, and the classification of refusals made against a stale key epoch.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "store_client/client.h"
#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/net.h"
#include "store_core/crypto.h"
#include "store_proto/api.h"

namespace store_client::account {

// Signs {client's user, op} as "user-req" with `key` (the account key in force) at the current
// wall-clock time and sends it. Ok: success; Denied: Rejected with its text; any other answer:
// Rejected with the answer's debug text; no answer: ControlPlane.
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
// GetAccount is ControlPlane, an unexpected answer Rejected "GetAccount: …".
asio::awaitable<std::expected<void, ClientError>> unlock_keys(std::shared_ptr<Client> client,
                                                              std::optional<Creation> creation);

// Binds the peer-to-peer endpoint with the configuration's network settings and `device_key`.
asio::awaitable<NetResult<std::shared_ptr<Net>>> connect(asio::any_io_executor ex, ClientConfig config,
                                                        store_core::crypto::SigningKey device_key);

// A refusal of a request made against an outdated key epoch, or a key ring that does not wrap
// exactly the active devices: Rejected only, by byte search of its text.
bool is_stale_epoch_error(const ClientError& e);

}  // namespace store_client::account

// Revoking every share link of the account and removing the shares' entries from ".shares".

#include <cstddef>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_client/share/share.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_proto/api.h"
#include "store_proto/api_client.h"
#include "store_proto/contexts.h"
#include "store_proto/lib.h"
#include "store_proto/util.h"

namespace store_client {

namespace {

using store_proto::ApiRequest;
using store_proto::ApiResponse;

inline constexpr std::string_view kSharesFolder = ".shares";

// Signs and sends one request that revokes the account's links, and turns the answer into success
// or an error. It does not touch the tree.
asio::awaitable<std::expected<void, ClientError>> send_revocation(std::shared_ptr<Client> client) {
  // The account key where this device holds it; a device joined by invitation signs as itself.
  const AccountFile state = client->epochs().account_state();
  store_core::crypto::SigningKey signer = state.master ? store_core::crypto::account_signing_key(*state.master)
                                                       : store_proto::lib::copy_secret_key(client->device_key());
  // The empty option names no single link, so the request covers them all.
  store_proto::UserRequest body{client->user(), store_proto::UserOp::RevokeLinks{std::nullopt}};
  const ApiRequest request = ApiRequest::SubmitUserOp{
      store_proto::api::sign_request(signer, store_proto::util::now_ms(), store_proto::labels::kUserReq, std::move(body))};
  auto answer = co_await client->api().call(request);
  if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
  if (answer->is<ApiResponse::Ok>()) co_return std::expected<void, ClientError>{};
  if (const auto* e = answer->get_if<ApiResponse::Error>()) co_return std::unexpected(ClientError::rejected(e->value));
  if (const auto* d = answer->get_if<ApiResponse::Denied>()) co_return std::unexpected(ClientError::rejected(d->value));
  co_return std::unexpected(ClientError::rejected(store_core::debug_text(*answer)));
}

// The change that revoke_shares hands to commit_path for one share: it looks at what the path
// holds in the current attempt and decides between removal and NotFound.
asio::awaitable<std::expected<Commits::PathChange, ClientError>> remove_present(std::string hex,
                                                                        std::optional<OpenedEntry> current) {
  // Absent: nothing is written for this share.
  if (!current) co_return std::unexpected(ClientError::not_found(fmt::format("/{}/{}", kSharesFolder, hex)));
  // A change without a value removes the entry; a change that carries a hash would put a new one
  // there.
  co_return Commits::PathChange{};
}

}  // namespace

// The order matters: rows are listed first, links revoked second, entries removed last. If the
// revocation fails, the tree is unchanged. If a later commit fails, the links are already revoked
// and the entries of the remaining rows stay.
asio::awaitable<std::expected<std::uint64_t, ClientError>> Client::revoke_shares() {
  using Result = std::expected<std::uint64_t, ClientError>;
  auto self = shared_from_this();
  auto rows = co_await share::list_shares(self, 0);
  if (!rows) co_return Result(std::unexpect, std::move(rows).error());
  auto sent = co_await send_revocation(self);
  if (!sent) co_return Result(std::unexpect, std::move(sent).error());
  for (const auto& row : *rows) {
    std::string hex = store_core::to_hex(row.id);
    // Captures its own copy of hex, because the function may run again when a commit is retried.
    Commits::PathChangeFn change = [hex](std::optional<OpenedEntry> current, BatchRef) {
      return remove_present(hex, std::move(current));
    };
    std::vector<std::string> names{std::string(kSharesFolder), hex};
    auto removed = co_await self->commits().commit_path(std::move(names), std::move(change));
    // NotFound means the entry is gone already, which is the wanted end state, so the loop goes on
    // to the next share.
    if (!removed && removed.error().kind() != ClientError::Kind::NotFound)
      co_return Result(std::unexpect, std::move(removed).error());
  }
  // Counts the listed shares, not the removed entries: three rows of which one had no entry still
  // give 3.
  co_return static_cast<std::uint64_t>(rows->size());
}

}  // namespace store_client

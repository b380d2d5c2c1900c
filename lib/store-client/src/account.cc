// A standard header first: see endpoint.h.
#include <cstddef>

#include "store_client/account.h"

#include <string_view>

#include "store_core/debug.h"
#include "store_proto/contexts.h"
#include "store_proto/util.h"

namespace store_client::account {

using store_proto::ApiRequest;
using store_proto::ApiResponse;

namespace {
constexpr std::string_view kStaleEpoch = "эпоха ключей устарела";
constexpr std::string_view kNotExactlyActive = "ровно для активных";
}  // namespace

asio::awaitable<std::expected<void, ClientError>> submit(std::shared_ptr<Client> client,
                                                         store_core::crypto::SigningKey key, store_proto::UserOp op) {
  store_proto::UserRequest body{client->user(), std::move(op)};
  const ApiRequest request = ApiRequest::SubmitUserOp{
      store_proto::api::sign_request(key, store_proto::util::now_ms(), store_proto::labels::kUserReq, std::move(body))};
  auto answer = co_await client->api().call(request);
  if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
  if (answer->is<ApiResponse::Ok>()) co_return std::expected<void, ClientError>{};
  if (const auto* d = answer->get_if<ApiResponse::Denied>()) co_return std::unexpected(ClientError::rejected(d->value));
  co_return std::unexpected(ClientError::rejected(store_core::debug_text(*answer)));
}

asio::awaitable<NetResult<std::shared_ptr<Net>>> connect(asio::any_io_executor ex, ClientConfig config,
                                                        store_core::crypto::SigningKey device_key) {
  NetOptions options;
  options.relays = config.relays;
  options.blob_dir = config.blob_dir;
  options.connect_timeout = config.connect_timeout;
  options.mtu_upper_bound = config.mtu_upper_bound;
  options.idle_timeout = config.idle_timeout;
  options.clock = config.clock;
  co_return co_await Net::bind(std::move(ex), std::move(device_key), std::move(options));
}

bool is_stale_epoch_error(const ClientError& e) {
  if (e.kind() != ClientError::Kind::Rejected) return false;
  const std::string_view text = e.text();
  return text.find(kStaleEpoch) != std::string_view::npos || text.find(kNotExactlyActive) != std::string_view::npos;
}

}  // namespace store_client::account

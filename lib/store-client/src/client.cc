/*
 * Builds a client from its parts over one shared network and takes it down again. connect binds
 * the network and then constructs the Client, whose constructor creates the parts in order of
 * dependency and hands them shared pointers to each other. Identity questions are passed on to
 * Epochs, which takes over the account and the device key. close waits for background work, lets
 * go of the client, and shuts the network down fully only when nobody else holds the client or one
 * of its parts.
 */
#include "store_client/client.h"

#include <algorithm>

#include "store_client/data/stripes.h"
#include "store_client/net/background.h"
#include "store_client/state/epochs.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/state/roots.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/listings.h"
#include "store_proto/lib.h"

namespace store_client {

Client::Client(ClientConfig config, AccountFile account, store_core::crypto::SigningKey device_key,
               std::shared_ptr<Net> net)
    : config_(std::move(config)), net_(std::move(net)) {
  // The blob store holds it; the client must not keep it beyond the store.
  config_.store_token.reset();
  std::vector<store_proto::ControlNode> nodes;
  for (const auto& n : config_.control_plane) nodes.push_back({n.node_id, n.addrs});
  api_ = std::make_shared<store_proto::ApiClient>(net_->endpoint(), std::move(nodes), config_.api);
  // The parts read the configuration as it stands now, the store token gone.
  const auto part_config = std::make_shared<const ClientConfig>(config_);
  // Each part is given the pointers of parts made before it, so the order of these calls matters:
  // Roots created ahead of epochs_, for example, would receive a null pointer.
  nodes_ = std::make_shared<Nodes>(net_, api_, part_config);
  background_ = std::make_shared<Background>(net_->executor());
  meta_ = std::make_shared<MetaStore>(net_, part_config, nodes_);
  // The account and the device key are moved away here, so nothing below may read them; the
  // getters ask epochs_ instead.
  epochs_ = std::make_shared<Epochs>(part_config, api_, std::move(account), std::move(device_key));
  roots_ = std::make_shared<Roots>(part_config, api_, epochs_, net_);
  stripes_ = std::make_shared<Stripes>(net_, part_config, nodes_, epochs_, background_);
  listings_ = std::make_shared<Listings>(meta_, epochs_);
  commits_ = std::make_shared<Commits>(part_config, api_, nodes_, meta_, epochs_, roots_, listings_);
}

Client::~Client() = default;

const store_proto::PublicKey& Client::user() const { return epochs_->user(); }
const PeerId& Client::device_id() const { return epochs_->device_id(); }
const store_core::crypto::SigningKey& Client::device_key() const { return epochs_->device_key(); }

NetOptions net_options(const ClientConfig& config) {
  NetOptions options;
  options.relays = config.relays;
  options.blob_dir = config.blob_dir;
  options.blobs_in_memory = config.blobs_in_memory;
  options.connect_timeout = config.connect_timeout;
  options.mtu_upper_bound = config.mtu_upper_bound;
  options.idle_timeout = config.idle_timeout;
  options.clock = config.clock;
  options.pool = config.pool;
  options.held_limit = config.staging_memory;
  // A configured 0 is raised to 1, so there is at least one lane.
  options.lanes = std::max<std::size_t>(config.endpoint_lanes, 1);
  // Taken from the full configuration: connect calls this before the Client constructor drops the
  // token from its own copy.
  options.store_token = config.store_token;
  return options;
}

asio::awaitable<std::expected<std::shared_ptr<Client>, ClientError>> Client::connect(
    asio::any_io_executor ex, ClientConfig config, AccountFile account,
    const store_core::crypto::SigningKey& device_key) {
  // The device key is copied twice, once for the network endpoint here and once for the Client
  // below, since each takes over its own copy.
  auto endpoint_key = store_proto::lib::copy_secret_key(device_key);
  // The options must be built before the configuration is moved into the Client below.
  auto options = net_options(config);
  auto net = co_await Net::bind(ex, std::move(endpoint_key), std::move(options));
  if (!net) {
    std::vector<std::string> causes;
    net.error().causes(causes);
    co_return std::unexpected(ClientError::other(net.error().display(), std::move(causes)));
  }
  co_return std::make_shared<Client>(std::move(config), std::move(account),
                                     store_proto::lib::copy_secret_key(device_key), std::move(*net));
}

// The pointer is taken by value, and the caller should move its own in. A caller that keeps a copy
// counts as another holder, so only the endpoints are closed.
asio::awaitable<std::expected<void, ClientError>> Client::close(std::shared_ptr<Client> client) {
  // A null client counts as already closed.
  if (!client) co_return std::expected<void, ClientError>{};
  // Background work is waited for while the API connections are still open, as close_all follows
  // only after it.
  co_await client->background_->wait_all();
  client->api_->close_all();
  // Held separately because the client may be destroyed by the reset below, and the network is
  // still needed after that.
  auto net = client->net_;
  // Work a part started may outlive the call (a cancelled flush's stores, say): it holds that
  // part, not the client. The network goes down only when neither the client nor any part of it
  // is held any more.
  const std::weak_ptr<Client> whole = client;
  // Weak pointers, taken before the reset: strong ones would themselves keep the parts alive, and
  // after the reset the members can no longer be reached.
  const std::vector<std::weak_ptr<const void>> parts = {client->nodes_, client->background_, client->meta_,
                                                        client->epochs_, client->roots_, client->stripes_,
                                                        client->listings_, client->commits_};
  client.reset();
  // Means something only after the reset. If an outside task still holds commits_, the client
  // itself may be gone, but that entry has not expired, so the full close is skipped.
  const bool last = whole.expired() && std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.expired(); });
  if (last) {
    auto r = co_await net->close();
    if (!r) {
      std::vector<std::string> causes;
      r.error().causes(causes);
      co_return std::unexpected(ClientError::other(r.error().display(), std::move(causes)));
    }
    co_return std::expected<void, ClientError>{};
  }
  // Others still hold the client: close the endpoints, keep store and folder for them.
  co_await net->close_endpoints();
  co_return std::expected<void, ClientError>{};
}

}  // namespace store_client

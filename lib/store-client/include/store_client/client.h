#pragma once

// The store client of one account on one device: a facade over the parts it owns, each with its
// own header and locks (node requests and the registry in state/nodes.h, metadata blobs in
// state/meta_store.h, epoch keys and the account file in state/epochs.h, the signed root in
// state/roots.h, background work in net/background.h, the stripe data path in data/stripes.h,
// listings and the path walk in tree/listings.h, the tree commit loop in tree/commits.h), with
// the control-plane client and the two operations that span parts (put_file's upload and write,
// revoke_shares). Held through a shared handle; every method may be called from any task of the
// client's runtime.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/account/keys.h"
#include "store_core/chunk.h"
#include "store_core/crypto.h"
#include "store_core/file.h"
#include "store_proto/types.h"

namespace store_proto {
class ApiClient;
}  // namespace store_proto

namespace store_client {

class Background;
class Commits;
class Epochs;
class Listings;
class MetaStore;
class Net;
class Nodes;
class Roots;
class Stripes;
struct NetOptions;

// The network settings a client's configuration gives its endpoint.
NetOptions net_options(const ClientConfig& config);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Key = store_core::crypto::Key;

  // Brings the network up with a copy of the device key and builds the control-plane client
  // over it from config.control_plane. A bring-up failure is Other with its text. The highest
  // root version seen starts from the root-version file when config.state_path is set.
  static asio::awaitable<std::expected<std::shared_ptr<Client>, ClientError>> connect(
      asio::any_io_executor ex, ClientConfig config, AccountFile account,
      const store_core::crypto::SigningKey& device_key);
  // Waits for every pending background task (their outcomes are discarded), closes the
  // control-plane connections, then takes the network down when this is the last handle, else
  // only closes the endpoint. Fails only when the router's task had failed. The caller bounds
  // it with a limit of its own.
  static asio::awaitable<std::expected<void, ClientError>> close(std::shared_ptr<Client> client);

  Client(ClientConfig config, AccountFile account, store_core::crypto::SigningKey device_key, std::shared_ptr<Net> net);
  ~Client();

  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<Net>& net() const { return net_; }
  store_proto::ApiClient& api() const { return *api_; }
  // Node requests, the node registry and the delete-only flag.
  Nodes& nodes() const { return *nodes_; }
  // The work close waits for.
  Background& background() const { return *background_; }
  // Metadata blobs and their cache.
  MetaStore& meta() const { return *meta_; }
  // The account's id.
  const store_proto::PublicKey& user() const;
  // This device's id: the public half of its key.
  const store_core::PeerId& device_id() const;
  // Signs this device's share queries.
  const store_core::crypto::SigningKey& device_key() const;

  // The stripe data path: uploads, stripe writes, byte-range reads (data/stripes.h).
  Stripes& stripes() const { return *stripes_; }

  // ---- epoch keys ----

  // The account file, the device key and the epoch keys (state/epochs.h).
  Epochs& epochs() const { return *epochs_; }

  // ---- signed root ----

  // The signed root, its rollback protection and the roots' history (state/roots.h).
  Roots& roots() const { return *roots_; }

  // ---- listings ----

  // Listings read and checked once, the search for a name's entry and the path walk
  // (tree/listings.h).
  Listings& listings() const { return *listings_; }

  // ---- the tree ----

  // The tree commit loop and the edits it runs (tree/commits.h).
  Commits& commits() const { return *commits_; }
  // Revokes every share link of the account (one request, sent even for none), then removes
  // each listed share's entry from ".shares", one root commit each; a missing entry is skipped.
  // Gives the number of shares listed.
  asio::awaitable<std::expected<std::uint64_t, ClientError>> revoke_shares();
  // Uploads `reader` to its end and writes it at `path` with one unconditional write. Refused
  // before anything is read while delete-only, for a ".." (NotFound) and for no name (EmptyPath).
  asio::awaitable<std::expected<void, ClientError>> put_file(std::string path,
                                                            std::unique_ptr<store_core::ByteSource> reader,
                                                            store_core::uint128 modified);

 private:
  ClientConfig config_;
  std::shared_ptr<Net> net_;
  std::shared_ptr<store_proto::ApiClient> api_;
  std::shared_ptr<Nodes> nodes_;
  std::shared_ptr<Background> background_;
  std::shared_ptr<MetaStore> meta_;
  std::shared_ptr<Epochs> epochs_;
  std::shared_ptr<Roots> roots_;
  std::shared_ptr<Stripes> stripes_;
  std::shared_ptr<Listings> listings_;
  std::shared_ptr<Commits> commits_;
};

}  // namespace store_client

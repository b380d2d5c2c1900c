/*
 * Builds a link share in memory: a random secret yields the keys, the keys give the row its id and
 * seal the bundle, and the link that carries the secret becomes text. Row and link belong
 * together, since another link's secret would derive other keys. A finished row can then be copied
 * into a create request.
 */
#include <cstddef>

#include "cluster/link_share.h"

#include "store_client/share/share.h"
#include "store_core/crypto.h"
#include "store_core/keyring.h"
#include "store_core/record.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"

namespace cluster {

LinkShare make_link_share(const store_proto::PublicKey& owner, std::vector<store_proto::Bytes32> manifests,
                          std::vector<store_core::ShareBundleEntry> entries, std::vector<store_proto::ControlNode> nodes,
                          const store_proto::PublicKey& cluster_key, std::string label) {
  LinkShare out;
  out.link.owner = owner;
  out.link.secret = store_core::crypto::random_array<32>();
  out.link.nodes = std::move(nodes);
  out.link.cluster_key = cluster_key;
  const auto keys = store_core::keyring::share_keys(out.link.secret);
  store_proto::ShareRow& row = out.row;
  row.owner = owner;
  row.id = keys.signing.public_key();
  row.to = store_proto::ShareTarget::Link{};
  row.mode = store_proto::ShareMode::Snapshot;
  row.manifests = std::move(manifests);
  store_core::ShareBundle bundle{std::move(label), 1, std::move(entries)};
  // The owner, id and manifests are bound in as associated data, so they are set before sealing;
  // changing one afterwards would make the bundle fail to open.
  row.sealed = store_core::crypto::seal(keys.key, store_core::encode_to_vec(bundle),
                                        store_client::share::bundle_ad(row.owner, row.id, row.manifests));
  row.created_ms = row.updated_ms = store_proto::util::now_ms();
  out.text = link_text(out.link);
  return out;
}

std::string link_text(const store_proto::ShareLink& link) {
  return std::string(store_client::kSharePrefix) + store_proto::base64url_encode(store_proto::encode_versioned(link));
}

// The row's owner and its created and updated times are not carried over.
store_proto::UserOp::CreateShare create_share_op(const store_proto::ShareRow& row) {
  store_proto::UserOp::CreateShare c;
  c.id = row.id;
  c.to = row.to;
  c.mode = row.mode;
  c.owner_ref = row.owner_ref;
  c.manifests = row.manifests;
  c.sealed = row.sealed;
  c.expires_ms = row.expires_ms;
  return c;
}

}  // namespace cluster

#pragma once

// Link shares for tests: a share row addressed to whoever holds the link, its bundle sealed under
// the key derived from a fresh link secret, and the "store-share:v1:" text that names the
// cluster's control plane. The row is not stored anywhere; the caller puts it in a control plane
// (put_share) or sends it as CreateShare.

#include <string>
#include <vector>

#include "store_core/file.h"
#include "store_proto/api_bodies.h"
#include "store_proto/bundle.h"
#include "store_proto/layouts.h"

namespace cluster {

struct LinkShare {
  store_proto::ShareRow row;
  store_proto::ShareLink link;
  std::string text;
};

// `entries` index into `manifests` (hashes of the owner's stored file records).
LinkShare make_link_share(const store_proto::PublicKey& owner, std::vector<store_proto::Bytes32> manifests,
                          std::vector<store_core::ShareBundleEntry> entries, std::vector<store_proto::ControlNode> nodes,
                          const store_proto::PublicKey& cluster_key, std::string label = "Отпуск");

// The link's text: the prefix, then base64url of version byte 1 and the body.
std::string link_text(const store_proto::ShareLink& link);

// The CreateShare operation that registers `row` for its owner.
store_proto::UserOp::CreateShare create_share_op(const store_proto::ShareRow& row);

}  // namespace cluster

/*
 * Encodes and decodes the stored and shared layouts, mostly through macro-generated bodies; each
 * deserialize wraps the bytes in a Reader and hands it to decode.
 */
#include "store_proto/layouts.h"

namespace store_proto {

STORE_PROTO_CODEC_BODIES(AccountFile)

Decoded<AccountFile> AccountFile::deserialize(ByteSpan body) {
  Reader r(body);
  return decode(r);
}

STORE_PROTO_CODEC_BODIES(ShareLink)

Decoded<ShareLink> ShareLink::deserialize(ByteSpan body) {
  Reader r(body);
  return decode(r);
}

void DeviceInvite::encode(Writer& w) const {
  // An invite has no layout of its own: it is written as a ShareLink with user in the owner
  // position. A change to ShareLink's fields changes invites too, and deserialize must mirror this
  // mapping.
  ShareLink{user, secret, nodes, cluster_key}.encode(w);
}

Decoded<DeviceInvite> DeviceInvite::deserialize(ByteSpan body) {
  STORE_TRY(ShareLink l, ShareLink::deserialize(body));
  return DeviceInvite{l.owner, l.secret, std::move(l.nodes), l.cluster_key};
}

STORE_PROTO_CODEC_BODIES(JournalHeader)
STORE_PROTO_CODEC_BODIES(JournalEntry)

}  // namespace store_proto

/*
 * Generates the wire and debug bodies for the node report, admin command and registration records
 * from their field lists, and decodes the claim level by hand.
 */
#include "store_proto/api_admin.h"

namespace store_proto {

namespace report {
STORE_PROTO_RECORD_BODIES(Shard)
STORE_PROTO_RECORD_BODIES(Node)
}  // namespace report

namespace command {
STORE_PROTO_RECORD_BODIES(SetConfig)
STORE_PROTO_RECORD_BODIES(PutGrant)
STORE_PROTO_TUPLE_BODIES(RevokeGrant)
STORE_PROTO_RECORD_BODIES(SetQuota)
STORE_PROTO_RECORD_BODIES(SetFlags)
}  // namespace command

STORE_PROTO_CODEC_BODIES(GrantIds)

namespace registration_claim {
Decoded<Level> Level::decode(Reader& r) {
  // Accepts 0 to 3; 4 and above fail before the narrowing cast.
  STORE_TRY(std::uint32_t v, r.index(4));
  return Level{static_cast<std::uint8_t>(v)};
}
}  // namespace registration_claim

namespace registration {
STORE_PROTO_RECORD_BODIES(Quota)
STORE_PROTO_RECORD_BODIES(Flag)
STORE_PROTO_RECORD_BODIES(Attested)
}  // namespace registration

STORE_PROTO_RECORD_BODIES(Registration)

}  // namespace store_proto

/*
 * Gives each API request a printable name, tells which requests may be sent again, and appends the
 * encoded form to a byte buffer.
 */
#include "store_proto/api_request.h"

#include <iterator>
#include <string_view>
#include <variant>

namespace store_proto {

namespace api_request {

STORE_PROTO_RECORD_BODIES(GetRoot)
STORE_PROTO_RECORD_BODIES(CasRoot)
STORE_PROTO_RECORD_BODIES(GetEscrow)
STORE_PROTO_RECORD_BODIES(GetAccount)
STORE_PROTO_RECORD_BODIES(GetDeviceUser)
STORE_PROTO_RECORD_BODIES(ListRootChanges)

}  // namespace api_request

namespace {

// Looked up by index(), so the order must follow the alternatives of ApiRequest::Value. The
// assertion below compares only the counts; two swapped names would still compile.
constexpr std::string_view kRequestNames[] = {
    "GetRoot",     "CasRoot",   "GetEscrow",  "SubmitUserOp",       "GetAccount", "SubmitReport",
    "GetConfig",   "ListNodes", "ListDevices", "ListRoots",         "RunCommand", "GetStatus",
    "TakeInvite",  "ListQuotas", "GetShare",  "ListShares",         "ClaimShare", "ListGrants",
    "SubmitRegistration", "ListBuilds", "GetDeviceUser", "ListRootChanges",
};
static_assert(std::size(kRequestNames) == std::variant_size_v<ApiRequest::Value>);

}  // namespace

std::string_view ApiRequest::name() const { return kRequestNames[index()]; }

// A newly added request type counts as repeatable unless it is excluded here.
bool ApiRequest::may_send_again() const { return !is<RunCommand>() && !is<TakeInvite>(); }

void ApiRequest::serialize(Bytes& out) const {
  Writer w;
  encode(w);
  // Appended at the end, so bytes already in out stay in place.
  const Bytes& b = w.data();
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace store_proto

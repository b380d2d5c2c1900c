/*
 * Declares the wire records for reports, commands, grant lists and registrations, with little
 * logic of its own. A typical record names its members once, in `fields`, and that one list drives
 * both encoding and decoding, so the two directions cannot drift apart. Records that are
 * alternatives of each other are gathered into a variant such as Report or Command, and variants
 * nest: a RegistrationClaim sits inside an Attested form, which sits inside a RegistrationForm,
 * which a Registration carries behind its certificate. Since the layouts are fixed, changing the
 * order, type or number of listed members changes the bytes that the other parties must agree on.
 */
#pragma once

// The bodies of the signed control-plane requests that other parties of the protocol send and
// the client never does: a node's report, an operator's command, a grant list and a registrar's
// registration. Only their layouts are fixed, so the names of their forms and fields describe
// the layout, not a meaning the client relies on.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "store_proto/registry.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

namespace report {
struct Shard {
  Bytes32 id{};
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint64_t size = 0;

  // The list, not the declarations above it, is what the codec walks, so a new member left out of
  // it would be neither written nor read.
  static constexpr auto fields = wire::fields(wire::field("id", &Shard::id), wire::field("index", &Shard::index),
                                            wire::field("count", &Shard::count), wire::field("size", &Shard::size));
  STORE_PROTO_RECORD(Shard);
};
struct Node {
  std::uint64_t value = 0;
  std::uint8_t code = 0;

  static constexpr auto fields = wire::fields(wire::field("value", &Node::value), wire::field("code", &Node::code));
  STORE_PROTO_RECORD(Node);
};
}  // namespace report

// The aliases let callers write Report::Shard instead of report::Shard. Command has no such
// aliases, so its forms are named through the command namespace.
struct Report : VariantOf<Report, report::Shard, report::Node> {
  using VariantOf::VariantOf;
  using Shard = report::Shard;
  using Node = report::Node;
};

namespace command {
using AddNode = Tuple<"AddNode", NodeEntry>;
using UpdateNode = Tuple<"UpdateNode", NodeEntry>;
// Both halves are text whatever the setting is; nothing here parses or converts the value.
struct SetConfig {
  std::string key;
  std::string value;

  static constexpr auto fields = wire::fields(wire::field("key", &SetConfig::key),
                                            wire::field("value", &SetConfig::value));
  STORE_PROTO_RECORD(SetConfig);
};
struct PutGrant {
  Bytes32 id{};
  std::vector<std::string> texts;

  static constexpr auto fields = wire::fields(wire::field("id", &PutGrant::id), wire::field("texts", &PutGrant::texts));
  STORE_PROTO_RECORD(PutGrant);
};
struct RevokeGrant {
  Bytes32 id{};

  static constexpr auto fields = wire::fields(wire::field("id", &RevokeGrant::id));
  STORE_PROTO_RECORD(RevokeGrant);
};
using Snapshot = Unit<"Snapshot">;
struct SetQuota {
  PublicKey user{};
  std::uint64_t quota = 0;

  static constexpr auto fields = wire::fields(wire::key("user", &SetQuota::user), wire::field("quota", &SetQuota::quota));
  STORE_PROTO_RECORD(SetQuota);
};
// Both flags are plain bools rather than optionals, so a message always states both. A sender that
// means to change only `frozen` must still fill in `unlimited`, or it goes out as the default
// false.
struct SetFlags {
  PublicKey user{};
  bool unlimited = false;
  bool frozen = false;

  static constexpr auto fields = wire::fields(wire::key("user", &SetFlags::user),
                                            wire::field("unlimited", &SetFlags::unlimited),
                                            wire::field("frozen", &SetFlags::frozen));
  STORE_PROTO_RECORD(SetFlags);
};
// The three forms that carry a single user key.
template <Name N>
struct UserKey {
  // N is not stored or encoded. It makes each alias a distinct type, so three forms with identical
  // fields can be separate alternatives of Command.
  PublicKey user{};

  static constexpr auto fields = wire::fields(wire::key("user", &UserKey::user));
  void encode(Writer& w) const { wire::encode_fields(w, *this); }
  static Decoded<UserKey> decode(Reader& r) { return wire::decode_fields<UserKey>(r); }
  // Prints under the name in N, so a ThawUser shows as ThawUser and not as UserKey.
  void debug(DebugOut& out) const { wire::debug_tuple(out, N.text, *this); }
  friend bool operator==(const UserKey&, const UserKey&) = default;
};
using FreezeUser = UserKey<"FreezeUser">;
using ThawUser = UserKey<"ThawUser">;
using RemoveUser = UserKey<"RemoveUser">;
}  // namespace command

// Treat the order of the alternatives as part of the fixed layout: do not sort, regroup or remove
// them.
struct Command : VariantOf<Command, command::AddNode, command::UpdateNode, command::SetConfig, command::PutGrant,
                           command::RevokeGrant, command::Snapshot, command::SetQuota, command::SetFlags,
                           command::FreezeUser, command::ThawUser, command::RemoveUser> {
  using VariantOf::VariantOf;
};

// The body of ListGrants: a list of 32-byte values, shown as the list itself.
struct GrantIds {
  std::vector<Bytes32> ids;

  // The list is still encoded as a one-field record; only the debug form drops the wrapper.
  static constexpr auto fields = wire::fields(wire::field("ids", &GrantIds::ids));
  STORE_PROTO_CODEC(GrantIds);
  void debug(DebugOut& out) const { out.value(ids); }
  friend bool operator==(const GrantIds&, const GrantIds&) = default;
};

namespace registration_claim {
// One of four values, written as an enum index.
struct Level {
  std::uint8_t value = 0;

  // The value goes to the writer as it is, so code that builds a Level by hand must keep it within
  // the four values, 0 to 3.
  void encode(Writer& w) const { w.index(value); }
  static Decoded<Level> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("Level", value); }
  friend bool operator==(const Level&, const Level&) = default;
};
using Amount = Tuple<"Amount", std::uint64_t>;
}  // namespace registration_claim

struct RegistrationClaim : VariantOf<RegistrationClaim, registration_claim::Level, registration_claim::Amount> {
  using VariantOf::VariantOf;
};

namespace registration {
using Entry = Tuple<"Entry", NodeEntry>;
struct Quota {
  PublicKey key{};
  std::uint64_t value = 0;

  static constexpr auto fields = wire::fields(wire::key("key", &Quota::key), wire::field("value", &Quota::value));
  STORE_PROTO_RECORD(Quota);
};
struct Flag {
  PublicKey key{};
  bool value = false;

  static constexpr auto fields = wire::fields(wire::key("key", &Flag::key), wire::field("value", &Flag::value));
  STORE_PROTO_RECORD(Flag);
};
// The widest registration form: a whole NodeEntry, as in Entry, followed by a key with a number,
// as in Quota, and then the nonce, digest, claim and signature.
struct Attested {
  NodeEntry entry;
  PublicKey key{};
  std::uint64_t value = 0;
  // The length is part of the type, so a nonce of another size needs a layout change.
  std::array<std::uint8_t, 16> nonce{};
  Bytes32 digest{};
  RegistrationClaim claim;
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::field("entry", &Attested::entry), wire::key("key", &Attested::key),
                                            wire::field("value", &Attested::value),
                                            wire::field("nonce", &Attested::nonce),
                                            wire::field("digest", &Attested::digest),
                                            wire::field("claim", &Attested::claim), wire::field("sig", &Attested::sig));
  STORE_PROTO_RECORD(Attested);
};
}  // namespace registration

struct RegistrationForm : VariantOf<RegistrationForm, registration::Entry, registration::Quota, registration::Flag,
                                    registration::Attested> {
  using VariantOf::VariantOf;
};

// The body of SubmitRegistration: the registrar's certificate, then the form.
struct Registration {
  RegistrarCert cert;
  RegistrationForm form;

  static constexpr auto fields = wire::fields(wire::field("cert", &Registration::cert),
                                            wire::field("form", &Registration::form));
  STORE_PROTO_RECORD(Registration);
};

}  // namespace store_proto

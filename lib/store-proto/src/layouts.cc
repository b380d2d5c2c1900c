#include "store_proto/layouts.h"

namespace store_proto {

namespace {

void write_set(Writer& w, const std::set<Bytes32>& s) {
  w.size(s.size());
  for (const auto& k : s) w.fixed(k);
}

Decoded<std::set<Bytes32>> read_set(Reader& r) {
  STORE_TRY(std::uint64_t count, r.size());
  std::set<Bytes32> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    STORE_TRY(auto k, r.fixed<32>());
    out.insert(k);
  }
  return out;
}

void write_opt32(Writer& w, const std::optional<Bytes32>& v) {
  w.option(v, [](Writer& ww, const Bytes32& k) { ww.fixed(k); });
}

Decoded<std::optional<Bytes32>> read_opt32(Reader& r) {
  return r.option([](Reader& rr) { return rr.fixed<32>(); });
}

}  // namespace

void AccountFile::encode(Writer& w) const {
  w.fixed(user);
  write_opt32(w, master);
  write_opt32(w, next_master);
  write_opt32(w, escrow_pin);
  w.option(device_pins, [](Writer& ww, const std::set<Bytes32>& s) { write_set(ww, s); });
  w.size(pin_map.size());
  for (const auto& [k, v] : pin_map) {
    w.fixed(k);
    write_set(w, v);
  }
}

Decoded<AccountFile> AccountFile::decode(Reader& r) {
  AccountFile f;
  STORE_TRY(f.user, r.fixed<32>());
  STORE_TRY(f.master, read_opt32(r));
  STORE_TRY(f.next_master, read_opt32(r));
  STORE_TRY(f.escrow_pin, read_opt32(r));
  STORE_TRY(f.device_pins, r.option(read_set));
  STORE_TRY(std::uint64_t count, r.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    STORE_TRY(auto k, r.fixed<32>());
    STORE_TRY(auto v, read_set(r));
    f.pin_map.insert_or_assign(k, std::move(v));
  }
  return f;
}

Decoded<AccountFile> AccountFile::deserialize(ByteSpan body) {
  Reader r(body);
  return decode(r);
}

void ShareLink::encode(Writer& w) const {
  w.public_key(owner);
  w.fixed(secret);
  w.list(nodes);
  w.public_key(cluster_key);
}

Decoded<ShareLink> ShareLink::decode(Reader& r) {
  ShareLink l;
  STORE_TRY(l.owner, r.public_key());
  STORE_TRY(l.secret, r.fixed<32>());
  STORE_TRY(l.nodes, r.list<ControlNode>());
  STORE_TRY(l.cluster_key, r.public_key());
  return l;
}

Decoded<ShareLink> ShareLink::deserialize(ByteSpan body) {
  Reader r(body);
  return decode(r);
}

void DeviceInvite::encode(Writer& w) const {
  ShareLink{user, secret, nodes, cluster_key}.encode(w);
}

Decoded<DeviceInvite> DeviceInvite::deserialize(ByteSpan body) {
  STORE_TRY(ShareLink l, ShareLink::deserialize(body));
  return DeviceInvite{l.owner, l.secret, std::move(l.nodes), l.cluster_key};
}

Decoded<JournalHeader> JournalHeader::decode(Reader& r) {
  JournalHeader h;
  STORE_TRY(h.epoch, r.u64());
  STORE_TRY(h.size, r.u64());
  return h;
}

void JournalEntry::encode(Writer& w) const {
  stripe.encode(w);
  w.fixed(segment_key);
  w.varint(plain_len);
}

Decoded<JournalEntry> JournalEntry::decode(Reader& r) {
  JournalEntry e;
  STORE_TRY(e.stripe, store_core::Stripe::decode(r));
  STORE_TRY(e.segment_key, r.fixed<32>());
  STORE_TRY(e.plain_len, r.u32());
  return e;
}

}  // namespace store_proto

// Protocol record throughput, single-threaded: encode, decode and debug text of answers of
// typical size (a node page, a usage report, a share list, a quota history), a store batch and a
// signed request. Bytes are encoded bytes; items are records. Decoding a record with keys is
// mostly the curve-point check of each key.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "store_core/crypto.h"
#include "store_proto/api.h"
#include "store_proto/ctl.h"

namespace record_bench {

using namespace store_proto;

// Times encoding, decoding and debug printing of fixed protocol records. Each maker function
// builds one record from constants and repeated-byte seeds, so the input is the same on every run.
// The three templates at the end take a maker by pointer, deduce the record type from its return
// type and call it once before the timed loop; key derivation and signing thus stay out of the
// figures. Decoding starts from bytes that the record's own encoder produced.
store_core::crypto::SigningKey key_from(std::uint8_t b) {
  store_core::crypto::Key seed;
  seed.fill(b);
  return store_core::crypto::SigningKey::from_seed(seed);
}

// Derives a real public key from the seed instead of filling 32 bytes, because decoding checks
// that keys are curve points.
PeerId peer(std::uint8_t b) { return PeerId(store_core::FixedBytes<32>(key_from(b).public_key())); }

// For ids and hashes, where a plain byte pattern will do; fields holding keys go through key_from
// or peer.
Bytes32 filled(std::uint8_t b) {
  Bytes32 v;
  v.fill(b);
  return v;
}

ApiResponse node_page() {
  api_response::Nodes page;
  for (std::uint8_t i = 0; i < 20; ++i) {
    NodeView v;
    v.entry.record = {peer(i), "zone-" + std::to_string(i), 1ull << 40};
    v.entry.addrs = {"10.0.0." + std::to_string(i) + ":4433", "[2001:db8::1]:4433"};
    v.entry.updated_ms = 1700000000000 + i;
    v.entry.uplink_bps = 1000000000;
    // Filler bytes, not a signature over the entry.
    v.entry.sig.fill(i);
    v.entry.cert = RegistrarCert{key_from(200).public_key(), 1800000000000, {}};
    v.status = NodeStatus::Active;
    // Gives 7 of the 20 nodes a reason (i = 0, 3, ... 18), so the page mixes set and unset values.
    if (i % 3 == 0) v.reason = "drained";
    v.history.added = {1, i};
    v.history.changes = {{{1, 7}, NodeStatus::Draining}, {{2, 1}, NodeStatus::Active}};
    page.nodes.push_back(std::move(v));
  }
  page.next = peer(21);
  page.version.v = {3, 17, {}};
  page.version.signer = peer(30);
  return page;
}

CtlResponse usage_report() {
  NodeUsage u;
  u.node = peer(1);
  for (std::uint8_t i = 0; i < 100; ++i) {
    UserUsage x;
    x.user = key_from(i).public_key();
    // The ull suffix matters: at i = 99 the product is about 12.2 billion, too large for 32 bits.
    x.data = 123456789ull * i;
    x.meta = 4096ull * i;
    x.cap_adm = 1ull << 40;
    x.meta_cap = 1ull << 30;
    // Only odd rows carry a quota, so half of the 100 users leave the field as constructed.
    if (i % 2) x.quota = 1ull << 41;
    x.logical = 99999ull * i;
    u.users.push_back(x);
  }
  // A fixed figure, not the sum of the rows, whose data adds up to only about 611 GB against 2^45
  // bytes here.
  u.used_total = 1ull << 45;
  u.registry_version = {3, 17};
  return ctl_response::Usage{u};
}

ApiResponse share_list() {
  api_response::Shares s;
  for (std::uint8_t i = 0; i < 20; ++i) {
    ShareRow r;
    r.owner = key_from(i).public_key();
    r.id = filled(i);
    // With the owner and the two guests, each row holds six keys, which makes this list heavy on
    // key handling for its 20 rows.
    r.to = share_target::User{key_from(50).public_key(), {{peer(51), Bytes(80, i)}, {peer(52), Bytes(80, i)}}};
    r.owner_ref = Bytes(40, i);
    r.manifests = {filled(1), filled(2), filled(3)};
    r.sealed = Bytes(200, i);
    r.head_version = i;
    r.created_ms = 1700000000000;
    r.updated_ms = 1700000001000;
    r.expires_ms = 1800000000000;
    r.guests = {peer(60), peer(61)};
    s.shares.push_back(std::move(r));
  }
  s.next = ShareCursor{key_from(70).public_key(), filled(9)};
  return s;
}

ApiRequest signed_request() {
  user_op::CreateShare op;
  op.id = filled(4);
  op.to = share_target::Link{};
  op.owner_ref = Bytes(40, 1);
  op.manifests = {filled(1), filled(2)};
  op.sealed = Bytes(200, 2);
  op.expires_ms = 1800000000000;
  UserRequest body{key_from(1).public_key(), op};
  // The signing key (seed 2) is not the user's own key (seed 1), and the fixed timestamp keeps the
  // signed input the same between runs.
  return api_request::SubmitUserOp{api::sign_request(key_from(2), 1700000000000, "user-op", body)};
}

// Few keys: the field codec itself, not point checks, dominates.
ApiResponse quota_history() {
  UserQuota q;
  q.user = key_from(3).public_key();
  // Entries lie one second apart and grow by 1 GiB each, from 0 to 199 GiB; the first flag is true
  // for every seventh entry, 29 in all.
  for (std::uint64_t i = 0; i < 200; ++i) q.history.push_back({1700000000000 + i * 1000, i << 30, i % 7 == 0, false});
  api_response::Quotas page;
  page.quotas.push_back(q);
  page.version = {3, 17};
  return page;
}

CtlRequest store_batch() {
  ctl_request::Batch b;
  for (std::uint8_t i = 0; i < 50; ++i) {
    store_core::Hash h;
    h.bytes.fill(i);
    // Alternates the two kinds, giving 25 Meta and 25 Shard items, so both encodings are covered
    // evenly.
    if (i % 2) {
      b.value.emplace_back(h, store_kind::Meta{});
    } else {
      store_kind::Shard s;
      s.stripe_key = h;
      s.stripe_hash = h;
      // Stays below the shard count of 14; as only even i get here, the indexes are the even ones,
      // for example i = 16 gives 2.
      s.index = i % 14;
      s.shards = 14;
      b.value.emplace_back(h, s);
    }
  }
  return b;
}

template <class T>
void BM_Encode(benchmark::State& state, T (*make)()) {
  const T value = make();
  std::size_t len = 0;
  for (auto _ : state) {
    // A new writer for each pass starts empty, so len is the size of one record and buffer growth
    // is part of the measured time.
    Writer w;
    value.encode(w);
    len = w.length();
    benchmark::DoNotOptimize(w.data().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class T>
void BM_Decode(benchmark::State& state, T (*make)()) {
  const Bytes bytes = store_core::encode_to_vec(make());
  for (auto _ : state) {
    // Reading advances the reader, so each pass needs a new one over the same bytes.
    Reader r(bytes);
    auto v = T::decode(r);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class T>
void BM_Debug(benchmark::State& state, T (*make)()) {
  const T value = make();
  for (auto _ : state) {
    std::string s = store_core::debug_text(value);
    benchmark::DoNotOptimize(s.data());
  }
  // Only items are reported here, since the text length is not the encoded size that the byte
  // rates of the other two use.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The second argument only names the case, as in BM_Encode/node_page; the third is the maker
// passed on. A new record type needs encode, a static decode and debug_text support to join all
// three.
BENCHMARK_CAPTURE(BM_Encode, node_page, &node_page);
BENCHMARK_CAPTURE(BM_Decode, node_page, &node_page);
BENCHMARK_CAPTURE(BM_Debug, node_page, &node_page);
BENCHMARK_CAPTURE(BM_Encode, usage_report, &usage_report);
BENCHMARK_CAPTURE(BM_Decode, usage_report, &usage_report);
BENCHMARK_CAPTURE(BM_Debug, usage_report, &usage_report);
BENCHMARK_CAPTURE(BM_Encode, share_list, &share_list);
BENCHMARK_CAPTURE(BM_Decode, share_list, &share_list);
BENCHMARK_CAPTURE(BM_Debug, share_list, &share_list);
BENCHMARK_CAPTURE(BM_Encode, quota_history, &quota_history);
BENCHMARK_CAPTURE(BM_Decode, quota_history, &quota_history);
BENCHMARK_CAPTURE(BM_Debug, quota_history, &quota_history);
BENCHMARK_CAPTURE(BM_Encode, store_batch, &store_batch);
BENCHMARK_CAPTURE(BM_Decode, store_batch, &store_batch);
BENCHMARK_CAPTURE(BM_Debug, store_batch, &store_batch);
BENCHMARK_CAPTURE(BM_Encode, signed_request, &signed_request);
BENCHMARK_CAPTURE(BM_Decode, signed_request, &signed_request);
BENCHMARK_CAPTURE(BM_Debug, signed_request, &signed_request);

}  // namespace record_bench

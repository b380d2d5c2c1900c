// Reed-Solomon coder throughput, per kernel, in bytes of original data per second.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "store_core/rs.h"

namespace rs_bench {

namespace rs = store_core::rs;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> random_shards(std::size_t count, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::vector<Bytes> v(count, Bytes(bytes));
  for (Bytes& b : v) {
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  }
  return v;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Page faults per MiB of original data since `before`: an allocating call that hands its memory
// back to the system between calls faults every page in again.
void report_faults(benchmark::State& state, long before, std::size_t bytes_per_call) {
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_call) / (1 << 20);
  state.counters["faults_per_MiB"] = mib > 0 ? static_cast<double>(minor_faults() - before) / mib : 0;
}

constexpr std::size_t kStripeO = 8, kStripeR = 6, kStripeBytes = 1 << 20;

// 8 + 6 with 1 MiB shards: one large stripe, through the allocating call the codec uses.
void encode_stripe(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  const auto originals = random_shards(kStripeO, kStripeBytes);
  const std::vector<std::span<const std::uint8_t>> in(originals.begin(), originals.end());
  const long faults = minor_faults();
  for (auto _ : state) {
    auto rec = rs::encode(kStripeO, kStripeR, in);
    benchmark::DoNotOptimize(rec);
  }
  report_faults(state, faults, kStripeO * kStripeBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripeO * kStripeBytes));
}

// The same into buffers the caller keeps: the coder alone, without allocation and page faults.
void encode_stripe_into(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  const auto originals = random_shards(kStripeO, kStripeBytes);
  const std::vector<std::span<const std::uint8_t>> in(originals.begin(), originals.end());
  std::vector<Bytes> out(kStripeR, Bytes(kStripeBytes));
  const std::vector<std::span<std::uint8_t>> out_views(out.begin(), out.end());
  rs::Encoder enc;
  for (auto _ : state) {
    auto ok = enc.encode(kStripeO, kStripeR, in, out_views);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripeO * kStripeBytes));
}

// The same with every shard on a 64-byte line (a std::vector of 1 MiB starts 16 bytes past a
// page, so each block of the coder straddles two cache lines there). With 64 KiB shards the
// stripe stays in L2: the kernel's own speed, without the memory's.
void encode_stripe_into_aligned(benchmark::State& state, rs::Kernel kernel, std::size_t shard_bytes) {
  rs::set_kernel(kernel);
  const auto src = random_shards(kStripeO, shard_bytes);
  const std::size_t count = kStripeO + kStripeR;
  Bytes arena(count * shard_bytes + 64);
  const auto skip = (64 - reinterpret_cast<std::uintptr_t>(arena.data()) % 64) % 64;
  std::vector<std::span<const std::uint8_t>> in;
  std::vector<std::span<std::uint8_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<std::uint8_t> shard(arena.data() + skip + i * shard_bytes, shard_bytes);
    if (i < kStripeO) {
      std::ranges::copy(src[i], shard.begin());
      in.emplace_back(shard);
    } else {
      out.push_back(shard);
    }
  }
  rs::Encoder enc;
  for (auto _ : state) {
    auto ok = enc.encode(kStripeO, kStripeR, in, out);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripeO * shard_bytes));
}

// 8 + 6 with 1 MiB shards, six originals lost: two originals and all recovery shards remain.
struct LostSix {
  std::vector<Bytes> originals = random_shards(kStripeO, kStripeBytes);
  rs::ShardBlock recovery;
  std::vector<rs::ShardRef> given_o, given_r;
  LostSix() {
    const std::vector<std::span<const std::uint8_t>> in(originals.begin(), originals.end());
    recovery = rs::encode(kStripeO, kStripeR, in).value();
    given_o = {{1, originals[1]}, {6, originals[6]}};
    for (std::size_t j = 0; j < kStripeR; ++j) given_r.push_back({j, recovery[j]});
  }
};

// The same stripe with two originals lost (0 and 1), restored from the next eight shards: the
// read of a download with two data shards' nodes down.
struct LostTwo {
  std::vector<Bytes> originals = random_shards(kStripeO, kStripeBytes);
  rs::ShardBlock recovery;
  std::vector<rs::ShardRef> given_o, given_r;
  LostTwo() {
    const std::vector<std::span<const std::uint8_t>> in(originals.begin(), originals.end());
    recovery = rs::encode(kStripeO, kStripeR, in).value();
    for (std::size_t i = 2; i < kStripeO; ++i) given_o.push_back({i, originals[i]});
    for (std::size_t j = 0; j < 2; ++j) given_r.push_back({j, recovery[j]});
  }
};

void decode_two_into(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  const LostTwo s;
  std::vector<Bytes> out(kStripeO);
  out[0].resize(kStripeBytes);
  out[1].resize(kStripeBytes);
  const std::vector<std::span<std::uint8_t>> places(out.begin(), out.end());
  for (auto _ : state) {
    rs::Decoder dec;  // as the segment codec does: a decoder per stripe
    auto ok = dec.decode_into(kStripeO, kStripeR, s.given_o, s.given_r, places);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripeO * kStripeBytes));
}

void decode_stripe(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  const LostSix s;
  const long faults = minor_faults();
  for (auto _ : state) {
    auto restored = rs::decode(kStripeO, kStripeR, s.given_o, s.given_r);
    benchmark::DoNotOptimize(restored);
  }
  report_faults(state, faults, kStripeO * kStripeBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripeO * kStripeBytes));
}

void decode_stripe_reused(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  const LostSix s;
  rs::Decoder dec;
  for (auto _ : state) {
    auto restored = dec.decode(kStripeO, kStripeR, s.given_o, s.given_r);
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStripeO * kStripeBytes));
}

// One Clay layer of an 8 + 6 stripe (12 + 6 inner code, 640-byte sub-chunks), on a reused
// encoder: the per-call overhead matters here.
void encode_layer(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  constexpr std::size_t o = 12, r = 6, bytes = 640;
  const auto originals = random_shards(o, bytes);
  const std::vector<std::span<const std::uint8_t>> in(originals.begin(), originals.end());
  std::vector<Bytes> out(r, Bytes(bytes));
  const std::vector<std::span<std::uint8_t>> out_views(out.begin(), out.end());
  rs::Encoder enc;
  for (auto _ : state) {
    auto ok = enc.encode(o, r, in, out_views);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o * bytes));
}

// The same layer decoded with six of its twelve source sub-chunks missing, on a reused decoder.
void decode_layer(benchmark::State& state, rs::Kernel kernel) {
  rs::set_kernel(kernel);
  constexpr std::size_t o = 12, r = 6, bytes = 640;
  const auto originals = random_shards(o, bytes);
  const std::vector<std::span<const std::uint8_t>> in(originals.begin(), originals.end());
  const auto recovery = rs::encode(o, r, in).value();
  std::vector<rs::ShardRef> given_o, given_r;
  for (std::size_t i = 6; i < o; ++i) given_o.push_back({i, originals[i]});
  for (std::size_t j = 0; j < r; ++j) given_r.push_back({j, recovery[j]});
  rs::Decoder dec;
  for (auto _ : state) {
    auto restored = dec.decode(o, r, given_o, given_r);
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o * bytes));
}

const bool registered = [] {
  for (rs::Kernel k : rs::available_kernels()) {
    const std::string name(rs::kernel_name(k));
    benchmark::RegisterBenchmark(("RsEncode8x6_1MiB/" + name).c_str(), encode_stripe, k);
    benchmark::RegisterBenchmark(("RsEncodeInto8x6_1MiB/" + name).c_str(), encode_stripe_into, k);
    benchmark::RegisterBenchmark(("RsEncodeIntoAligned8x6_1MiB/" + name).c_str(),
                                 encode_stripe_into_aligned, k, kStripeBytes);
    benchmark::RegisterBenchmark(("RsEncodeIntoAligned8x6_64KiB/" + name).c_str(),
                                 encode_stripe_into_aligned, k, std::size_t{64} << 10);
    benchmark::RegisterBenchmark(("RsDecode8x6_1MiB_6lost/" + name).c_str(), decode_stripe, k);
    benchmark::RegisterBenchmark(("RsDecodeReused8x6_1MiB_6lost/" + name).c_str(),
                                 decode_stripe_reused, k);
    benchmark::RegisterBenchmark(("RsDecodeInto8x6_1MiB_2lost/" + name).c_str(), decode_two_into, k);
    benchmark::RegisterBenchmark(("RsEncodeClayLayer12x6_640B/" + name).c_str(), encode_layer, k);
    benchmark::RegisterBenchmark(("RsDecodeClayLayer12x6_640B_6lost/" + name).c_str(), decode_layer,
                                 k);
  }
  return true;
}();

}  // namespace rs_bench

// Segment codec throughput, single-threaded, for the default 8 + 6 stripe of an 8 MiB segment:
// bytes are segment bytes (plaintext for encode_segment, sealed segment otherwise). The peak_MiB
// counter is the most heap memory held at once during one call, over what was held before it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "store_core/clay.h"
#include "store_core/codec.h"
#include "store_core/rs.h"

#include "heap_count.h"

namespace codec_bench {

using namespace store_core;

constexpr std::size_t kSegment = 8 << 20;
constexpr std::uint8_t kK = 8;
constexpr std::uint8_t kM = 6;

Bytes random_bytes(std::size_t n) {
  std::mt19937_64 rng(7);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Runs `call` once per iteration and reports its peak heap use and its page faults.
template <class F>
void run_measured(benchmark::State& state, std::size_t bytes, F&& call) {
  rs::set_kernel(rs::available_kernels().back());
  std::int64_t peak = 0;
  const long faults_before = minor_faults();
  for (auto _ : state) {
    const std::int64_t before = bench_heap::live();
    bench_heap::reset_peak();
    auto out = call();
    benchmark::DoNotOptimize(out);
    peak = std::max(peak, bench_heap::peak() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  // Fresh pages cost a fault each, which a hypervisor makes dear: the count shows it anywhere.
  state.counters["faults_per_MiB"] = static_cast<double>(minor_faults() - faults_before) /
                                     (static_cast<double>(state.iterations() * bytes) / (1 << 20));
}

void BM_EncodeSegment(benchmark::State& state, bool clay) {
  const Bytes plain = random_bytes(kSegment);
  crypto::Key key{};
  key.fill(3);
  run_measured(state, plain.size(), [&] { return codec::encode_segment(plain, kK, kM, clay, key).value(); });
}
BENCHMARK_CAPTURE(BM_EncodeSegment, rs_8MiB, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeSegment, clay_8MiB, true)->Unit(benchmark::kMillisecond);

// The coding step alone, on bytes that stand for a sealed segment.
void BM_EncodeStripe(benchmark::State& state, bool clay) {
  const Bytes sealed = random_bytes(kSegment);
  run_measured(state, sealed.size(), [&] {
    return (clay ? codec::encode_clay(sealed, kK, kM) : codec::encode_rs(sealed, kK, kM)).value();
  });
}
BENCHMARK_CAPTURE(BM_EncodeStripe, rs_8MiB, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeStripe, clay_8MiB, true)->Unit(benchmark::kMillisecond);

// Verified shards to data shards: the lowest `lost` data shards are missing, the rest present.
void BM_DecodeShards(benchmark::State& state, bool clay, std::size_t lost) {
  const Bytes sealed = random_bytes(kSegment);
  const EncodedStripe coded = (clay ? codec::encode_clay(sealed, kK, kM) : codec::encode_rs(sealed, kK, kM)).value();
  std::vector<ShardView> given;
  for (std::size_t i = lost; i < coded.shards.size(); ++i) given.push_back({i, coded.shards[i]});
  run_measured(state, sealed.size(), [&] {
    return (clay ? codec::decode_clay(coded.stripe, given) : codec::decode_rs(coded.stripe, given)).value();
  });
}
BENCHMARK_CAPTURE(BM_DecodeShards, rs_8MiB_6lost, false, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeShards, clay_8MiB_6lost, true, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeShards, clay_8MiB_1lost, true, 1)->Unit(benchmark::kMillisecond);

// The whole read side of a stripe: slot verification, decoding, join and unwrap.
void BM_DecodeStripe(benchmark::State& state, bool clay, std::size_t lost) {
  const Bytes sealed = random_bytes(kSegment);
  const EncodedStripe coded = (clay ? codec::encode_clay(sealed, kK, kM) : codec::encode_rs(sealed, kK, kM)).value();
  std::vector<ShardSlot> slots(coded.shards.size());
  for (std::size_t i = lost; i < coded.shards.size(); ++i) slots[i] = ByteSpan(coded.shards[i]);
  run_measured(state, sealed.size(), [&] { return codec::decode_stripe(coded.stripe, slots).value(); });
}
BENCHMARK_CAPTURE(BM_DecodeStripe, rs_8MiB_0lost, false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeStripe, rs_8MiB_2lost, false, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeStripe, rs_8MiB_6lost, false, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeStripe, clay_8MiB_0lost, true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeStripe, clay_8MiB_6lost, true, 6)->Unit(benchmark::kMillisecond);

}  // namespace codec_bench

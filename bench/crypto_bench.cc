// Single-threaded throughput of hashing, sealing and segment encryption.
#include <benchmark/benchmark.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"

namespace crypto_bench {

using namespace store_core;

// Measures hashing, sealing, opening and segment encryption and decryption on one thread. Each
// benchmark fills a random buffer and, where needed, makes a key and sealed input before its loop,
// so only the call under test is timed. DoNotOptimize keeps the results alive, since nothing else
// reads them. Rates count plaintext bytes, in the opening and decrypting rows too, so the two
// directions compare directly.
Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  crypto::fill_random(b);
  return b;
}

void BM_Blake3_1GiB(benchmark::State& state) {
  const Bytes buf = random_bytes(64 << 20);
  for (auto _ : state) {
    // A new hasher for each iteration makes every digest cover exactly 1 GiB: 16 updates of the
    // same 64 MiB buffer, which avoids holding the whole input in memory.
    blake3::Hasher h;
    for (int i = 0; i < 16; ++i) h.update(buf);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(state.iterations() * 16 * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Blake3_1GiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Seal_8MiB(benchmark::State& state) {
  const Bytes buf = random_bytes(8 << 20);
  const auto key = crypto::random_array<32>();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal(key, buf, {}));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Seal_8MiB)->Unit(benchmark::kMillisecond);

void BM_Open_8MiB(benchmark::State& state) {
  const Bytes buf = random_bytes(8 << 20);
  const auto key = crypto::random_array<32>();
  const Bytes sealed = crypto::seal(key, buf, {});
  for (auto _ : state) benchmark::DoNotOptimize(crypto::open(key, sealed, {}));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Open_8MiB)->Unit(benchmark::kMillisecond);

void BM_EncryptSegment_16MiB(benchmark::State& state) {
  const Bytes buf = random_bytes(16 << 20);
  const auto key = crypto::random_array<32>();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::encrypt_segment(key, buf));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_EncryptSegment_16MiB)->Unit(benchmark::kMillisecond);

void BM_DecryptSegment_16MiB(benchmark::State& state) {
  const Bytes buf = random_bytes(16 << 20);
  const auto key = crypto::random_array<32>();
  const Bytes sealed = crypto::encrypt_segment(key, buf);
  // The range from 0 to buf.size() is in plaintext bytes and asks for the whole segment, so this
  // row mirrors the encryption one.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::decrypt_segment(key, sealed, 0, buf.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_DecryptSegment_16MiB)->Unit(benchmark::kMillisecond);

}  // namespace crypto_bench

// One password-escrow derivation at the configured cost (Argon2id, 256 MiB, three passes, one
// lane): its time, and the process's peak resident memory afterwards.
#include <benchmark/benchmark.h>

#if __has_include("store_client/account/escrow.h")
#include <sys/resource.h>

#include "store_client/account/escrow.h"
#include "store_core/crypto.h"

namespace escrow_bench {

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_EscrowDerive(benchmark::State& state) {
  store_core::crypto::Key master;
  master.fill(0x6d);
  const auto user = store_core::crypto::account_signing_key(master).public_key();
  const store_client::escrow::Params params;
  const double before = peak_rss_mib();
  for (auto _ : state) {
    auto keys = store_client::escrow::derive_keys(store_core::as_bytes("correct horse battery"), user, params);
    benchmark::DoNotOptimize(keys->seal_key);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_before_MiB"] = before;
}
BENCHMARK(BM_EscrowDerive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace escrow_bench
#endif

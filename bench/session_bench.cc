// The session's two runners with an operation that does nothing: what a public call costs on
// the caller's side (hand-off, the run on a worker or a pool thread, the wake-up).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime/call.h"
#include "store_core/crypto.h"
#include "store_ffi/session.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"

namespace session_bench {

using namespace store_ffi;

asio::awaitable<Result<int>> noop(StatePtr) { co_return 1; }

struct Opened {
  std::filesystem::path dir;
  Session session;
  Opened() {
    char tmpl[] = "/tmp/sess-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store_proto::JoinBundle b;
    b.cluster_key = store_core::crypto::SigningKey::generate().public_key();
    b.nodes = {store_proto::ControlNode{store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key()),
                                        {"127.0.0.1:9"}}};
    const std::string text =
        std::string(store_proto::kJoinPrefix) + store_proto::base64url_encode(store_proto::encode_versioned(b));
    session = *store_ffi::Session::open(dir / "data", text);
  }
  ~Opened() {
    session.shutdown();
    std::filesystem::remove_all(dir);
  }
};

void BM_RunTaskNoop(benchmark::State& state) {
  Opened o;
  for (auto _ : state) benchmark::DoNotOptimize(o.session.run_task(nullptr, noop));
}
BENCHMARK(BM_RunTaskNoop)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_RunBlockingNoop(benchmark::State& state) {
  Opened o;
  for (auto _ : state) benchmark::DoNotOptimize(o.session.run_blocking(nullptr, noop));
}
BENCHMARK(BM_RunBlockingNoop)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace session_bench

// Chunker throughput with the uploader's segment sizes over 256 MiB of random data, in bytes of
// input per second; the source hands out 1 MiB reads, as a buffered file reader would.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store_core/chunk.h"

namespace chunk_bench {

using store_core::Bytes;

const Bytes& input() {
  static const Bytes data = [] {
    Bytes d(std::size_t{256} << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (std::size_t i = 0; i < d.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(d.data() + i, &x, 8);
    }
    return d;
  }();
  return data;
}

class MiBReads : public store_core::ByteSource {
 public:
  explicit MiBReads(store_core::ByteSpan data) : data_(data) {}
  std::expected<std::size_t, store_core::IoError> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{1} << 20});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  store_core::ByteSpan data_;
  std::size_t pos_ = 0;
};

void chunk_upload_sizes(benchmark::State& state) {
  const Bytes& data = input();
  store_core::chunk::Key key{};
  key[0] = 1;
  std::size_t segments = 0;
  for (auto _ : state) {
    MiBReads src(data);
    store_core::Chunker chunker(src, store_core::chunk::kUploadSizes, key);
    segments = 0;
    for (;;) {
      auto next = chunker.next_chunk();
      if (!next || !*next) break;
      benchmark::DoNotOptimize((*next)->data());
      ++segments;
    }
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The cut rule alone, over whole buffers of the maximum size: the hashing cost without reads and
// copies.
void cut_point_only(benchmark::State& state) {
  const Bytes& data = input();
  store_core::chunk::Key key{};
  key[0] = 1;
  const auto gear = store_core::chunk::gear_table(key);
  const auto params = store_core::chunk::cut_params(store_core::chunk::kUploadSizes, gear);
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t rest = std::min(data.size() - pos, store_core::chunk::kUploadSizes.max);
      pos += store_core::chunk::cut_point(store_core::ByteSpan(data).subspan(pos, rest), params);
    }
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(chunk_upload_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cut_point_only)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace chunk_bench

// Cost of one log event on the emitting thread: through the facade's filter and sink, the line
// formatted and handed to the writer's queue; with the writer keeping up, and with a full queue
// (the writer paused), where the line is dropped.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "store_core/log.h"
#include "veltrane/log.h"

namespace log_bench {

namespace fs = std::filesystem;

fs::path temp_folder() {
  char tmpl[] = "/tmp/log-bench-XXXXXX";
  return fs::path(::mkdtemp(tmpl)) / "logs";
}

void emit(std::int64_t i) {
  store_core::log::info("Veltrane::sync::local", "загрузка нового файла",
                        {{"id", "0123456789abcdef0123456789abcdef"}, {"path", "Документы/отчёт 2026.pdf"}, {"n", i}});
}

void BM_LogEventIdleQueue(benchmark::State& state) {
  auto folder = temp_folder();
  veltrane::log::Settings s;
  s.folder = folder;
  auto guard = veltrane::log::start(s, "info");
  std::int64_t i = 0;
  for (auto _ : state) emit(i++);
  state.counters["dropped"] = static_cast<double>(guard.writer()->dropped());
  guard.release();
  fs::remove_all(folder.parent_path());
}
BENCHMARK(BM_LogEventIdleQueue)->Unit(benchmark::kNanosecond);

void BM_LogEventFullQueue(benchmark::State& state) {
  auto folder = temp_folder();
  veltrane::log::Settings s;
  s.folder = folder;
  s.flush_limit = std::chrono::milliseconds(0);
  auto guard = veltrane::log::start(s, "info");
  auto writer = guard.writer();
  writer->pause();
  for (std::size_t k = 0; k < s.capacity; ++k) emit(static_cast<std::int64_t>(k));
  const auto before = writer->dropped();
  std::int64_t i = 0;
  for (auto _ : state) emit(i++);
  state.counters["dropped"] = static_cast<double>(writer->dropped() - before);
  guard.release();
  writer->resume();
  writer->flush(std::chrono::seconds(30));
  fs::remove_all(folder.parent_path());
}
BENCHMARK(BM_LogEventFullQueue)->Unit(benchmark::kNanosecond);

}  // namespace log_bench

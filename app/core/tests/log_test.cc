/*
 * Drives the file log from end to end: events go in through the store_core::log facade, pass the
 * writer's queue and come out as lines in a dated file, which the tests then read back byte for
 * byte. The tests steer a fake clock, so time stamps, file names and day changes are exact. Where
 * a file is read, the guard from start() has first been released or destroyed, or the writer
 * flushed or polled, because lines may still sit in the queue until then. The facade's sink and
 * filter are shared by the whole process, which is why the fixture puts them back after a test.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "capture.h"
#include "veltrane/log.h"

namespace veltrane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrane::testing::eventually;
using veltrane::testing::fresh_dir;

// 2026-12-16T03:04:05.123456Z
const Time kStart = Time(std::chrono::microseconds(1'797'390'245'123'456LL));
// A whole day moves the date and leaves the time of day alone, so the expected lines differ in the
// date part.
constexpr auto kDay = std::chrono::hours(24);

// A clock the test moves.
struct FakeClock {
  // Copies of the clock and the functions it hands out share this one counter, so advance() also
  // reaches a writer that was started earlier. It is atomic because a read may come from another
  // thread while the test moves the time.
  std::shared_ptr<std::atomic<std::int64_t>> us =
      std::make_shared<std::atomic<std::int64_t>>(kStart.time_since_epoch() / 1us);
  // The pointer is captured by value, so the returned function stays valid after the FakeClock
  // itself is gone.
  Clock clock() const {
    return [us = us] { return Time(std::chrono::microseconds(us->load())); };
  }
  void advance(std::chrono::microseconds d) const { us->fetch_add(d.count()); }
};

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, so a
// missing log shows up as a failed comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no fixed order; the set makes the comparison independent of it. A
// missing folder throws.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

Settings settings_in(const fs::path& folder, const FakeClock& clock) {
  Settings s;
  s.folder = folder;
  s.clock = clock.clock();
  return s;
}

// Whatever a test does to the facade, the next one starts from the defaults.
class LogFile : public ::testing::Test {
 protected:
  // GoogleTest runs this after a failed ASSERT as well, so a test that stops halfway does not leak
  // its sink or filter into the next one.
  void TearDown() override {
    store_core::log::set_sink(nullptr);
    store_core::log::set_filter("info");
  }
  FakeClock clock_;
};

TEST_F(LogFile, StartLineByteForByte) {
  EXPECT_EQ(file_name(kStart), "veltrane.2026-12-16.log");
  // Neither "a" nor "logs" below it exists yet, so start() has to create the missing parents too.
  auto dir = fresh_dir("logs") / "a" / "logs";
  {
    // The inner scope ends the guard before the file is read; its destruction writes out what is
    // still queued.
    auto guard = start(settings_in(dir, clock_), std::nullopt);
    ASSERT_TRUE(guard.writer());
    store_core::log::info("Veltrane", "запуск", {{"version", "0.1.0"}});
  }
  EXPECT_EQ(read(dir / "veltrane.2026-12-16.log"), "2026-12-16T03:04:05.123456Z  INFO запуск version=\"0.1.0\"\n");
}

TEST_F(LogFile, LevelsAndFieldsAsTheLineShowsThem) {
  // The level column is five characters wide and aligned to the right, hence the leading space in
  // " WARN" and " INFO".
  const std::pair<Level, const char*> levels[] = {
      {Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  for (auto [level, column] : levels)
    EXPECT_EQ(format_line(kStart, level, "м", {}), std::string("2026-12-16T03:04:05.123456Z ") + column + " м\n");

  const std::pair<Field, const char*> fields[] = {
      {{"n", 42}, "n=42"},
      {{"ok", true}, "ok=true"},
      {{"path", std::string("C:\\x y")}, "path=\"C:\\\\x y\""},
      {{"id", "root"}, "id=\"root\""},  // text is quoted even when it needs no quotes
      {{"empty", ""}, "empty=\"\""},
      {{"q", std::string_view("a\"b\nc\td\x01")}, "q=\"a\\\"b\\nc\\td\\u{1}\""},
  };
  for (const auto& [field, shown] : fields) {
    std::span<const Field> one(&field, 1);
    EXPECT_EQ(format_line(kStart, Level::Info, "событие", one),
              std::string("2026-12-16T03:04:05.123456Z  INFO событие ") + shown + "\n");
  }
  // Before the epoch the fraction still counts forward from the second.
  EXPECT_EQ(format_line(Time(-1us), Level::Info, "x", {}), "1969-12-31T23:59:59.999999Z  INFO x\n");
}

TEST_F(LogFile, DayChangeStartsTheNextFile) {
  auto dir = fresh_dir("logs");
  auto guard = start(settings_in(dir, clock_), std::nullopt);
  store_core::log::info("Veltrane", "первый");
  // Nothing is flushed before the clock moves, so the first line may still be queued. It must keep
  // the date it was logged with, or it would land in the second day's file.
  clock_.advance(kDay);
  store_core::log::info("Veltrane", "второй");
  guard.release();
  EXPECT_EQ(names(dir), (std::set<std::string>{"veltrane.2026-12-16.log", "veltrane.2026-12-17.log"}));
  EXPECT_EQ(read(dir / "veltrane.2026-12-16.log"), "2026-12-16T03:04:05.123456Z  INFO первый\n");
  EXPECT_EQ(read(dir / "veltrane.2026-12-17.log"), "2026-12-17T03:04:05.123456Z  INFO второй\n");
}

TEST_F(LogFile, FifteenthFileRemovesTheOldest) {
  auto dir = fresh_dir("logs");
  // Thirteen older days and files that are not ours.
  std::set<std::string> want;
  for (int d = 1; d <= 13; ++d) {
    auto name = fmt::format("veltrane.2026-12-{:02}.log", d);
    std::ofstream(dir / name) << "old\n";
    // Days 3 to 13 survive: eleven old files plus the three new days make the fourteen that are
    // kept.
    if (d >= 3) want.insert(name);
  }
  // These names break the pattern at the end, at the start and in the one-digit month. Their
  // January dates are older than the real logs, so a loose match would delete them first.
  const std::string others[] = {"veltrane.2026-01-01.log.bak", "other.2026-01-01.log", "veltrane.2026-1-01.log"};
  for (const auto& o : others) {
    std::ofstream(dir / o) << "x\n";
    want.insert(o);
  }
  Settings s = settings_in(dir, clock_);
  {
    auto guard = start(s, std::nullopt);  // the 14th: nothing goes yet
    EXPECT_TRUE(fs::exists(dir / "veltrane.2026-12-01.log"));
    clock_.advance(kDay);
    store_core::log::info("Veltrane", "день");  // the 15th removes the 1st
    clock_.advance(kDay);
    store_core::log::info("Veltrane", "день");  // the 16th removes the 2nd
  }
  want.insert({"veltrane.2026-12-16.log", "veltrane.2026-12-17.log", "veltrane.2026-12-18.log"});
  EXPECT_EQ(names(dir), want);
}

TEST_F(LogFile, DebugIsDroppedUnderTheDefaultAndUnderAnUnparsableFilter) {
  const std::optional<std::string> filters[] = {std::nullopt, "", "verbose", "info,Veltrane", "Veltrane=loud",
                                                "Veltrane::=debug", "debug,=info"};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.value_or("(unset)"));
    // Starting from "debug" shows that a rejected filter really resets the level to info; leaving
    // the old filter in place would fail the next check.
    store_core::log::set_filter("debug");
    apply_filter(f);
    EXPECT_FALSE(store_core::log::enabled(Level::Debug, "Veltrane::sync::local"));
    EXPECT_TRUE(store_core::log::enabled(Level::Info, "Veltrane::sync::local"));
  }
  // The directive for the target wins over the general level, level names ignore case and the
  // space after the comma is skipped. The sync target falls under "warn", so Info is off there.
  apply_filter("warn, Veltrane::store=DEBUG");
  EXPECT_TRUE(store_core::log::enabled(Level::Debug, "Veltrane::store"));
  EXPECT_FALSE(store_core::log::enabled(Level::Info, "Veltrane::sync"));

  auto dir = fresh_dir("logs");
  {
    auto guard = start(settings_in(dir, clock_), "nonsense");
    store_core::log::debug("Veltrane", "подробно");
    store_core::log::info("Veltrane", "видно");
  }
  EXPECT_EQ(read(dir / "veltrane.2026-12-16.log"), "2026-12-16T03:04:05.123456Z  INFO видно\n");
}

TEST_F(LogFile, FullQueueDropsNewLinesAndNeverWaits) {
  auto dir = fresh_dir("logs");
  auto guard = start(settings_in(dir, clock_), std::nullopt);  // the real bound
  auto& w = *guard.writer();
  // With the writer paused nothing leaves the queue, so the count is exact: 128007 events against
  // room for 128000 leave 7 dropped.
  w.pause();
  const std::size_t capacity = w.settings().capacity;
  ASSERT_EQ(capacity, 128'000u);
  for (std::size_t i = 0; i < capacity + 7; ++i) store_core::log::info("Veltrane", "строка", {{"i", i}});
  EXPECT_EQ(w.dropped(), 7u);
  EXPECT_EQ(w.written(), 0u);
  w.resume();
  EXPECT_TRUE(w.flush(60s));
  guard.release();
  auto text = read(dir / "veltrane.2026-12-16.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(capacity));
  // Numbering starts at 0, so the last line kept is i=127999 and the dropped ones are 128000 to
  // 128006.
  EXPECT_TRUE(text.ends_with(fmt::format("строка i={}\n", capacity - 1))) << "the newest were dropped";
}

TEST_F(LogFile, FileWhereTheFolderShouldBeSendsEventsNowhere) {
  auto dir = fresh_dir("logs");
  std::ofstream(dir / "logs") << "not a folder";
  std::ostringstream console;
  // The default spdlog logger is swapped for one that writes to a string, to prove that events do
  // not spill over to the console. It is put back after the guard's scope, so the guard's end is
  // covered too.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("console", std::make_shared<spdlog::sinks::ostream_sink_mt>(console)));
  {
    auto guard = start(settings_in(dir / "logs", clock_), std::nullopt);
    EXPECT_FALSE(guard.writer());
    store_core::log::error("Veltrane", "никуда");
    guard.flush();
  }
  spdlog::set_default_logger(previous);
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(read(dir / "logs"), "not a folder");
}

TEST_F(LogFile, ReleaseWritesOutTheQueueButWaitsOnlySoLong) {
  auto dir = fresh_dir("logs");
  Settings s = settings_in(dir, clock_);
  s.flush_limit = 50ms;
  auto guard = start(s, std::nullopt);
  // Taken before the release because its counts are still read afterwards.
  auto writer = guard.writer();
  writer->pause();  // a disk that hangs
  for (int i = 0; i < 100; ++i) store_core::log::info("Veltrane", "ждёт");
  guard.release();  // returns although nothing could be written
  EXPECT_EQ(writer->written(), 0u);
  store_core::log::info("Veltrane", "после");  // the facade has no sink now
  writer->resume();
  // Writing goes on after release() has given up waiting, so the test polls. The expected count is
  // 100 and not 101, since the line logged after the release reached no queue.
  EXPECT_TRUE(eventually([&] { return writer->written() == 100; }));
  auto text = read(dir / "veltrane.2026-12-16.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);

  // A writer that keeps up is written out whole.
  auto dir2 = fresh_dir("logs2");
  {
    auto g = start(settings_in(dir2, clock_), std::nullopt);
    for (int i = 0; i < 5000; ++i) store_core::log::info("Veltrane", "всё");
  }
  auto all = read(dir2 / "veltrane.2026-12-16.log");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5000);
}

}  // namespace
}  // namespace veltrane::log

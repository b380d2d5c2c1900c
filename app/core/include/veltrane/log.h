#pragma once

// The program's log file: the events of the store_core::log facade, formatted on the emitting
// thread into lines, handed to one writer thread through a bounded queue that never blocks, and
// appended to a daily file named by the UTC date.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store_core/log.h"

namespace veltrane::log {

using Level = store_core::log::Level;
using Field = store_core::log::Field;
using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// The variable that carries the filter directives; unset or unparsable means "info".
inline constexpr std::string_view kFilterVariable = "VELTRANE_LOG";
inline constexpr std::string_view kFilePrefix = "veltrane";
inline constexpr std::string_view kFileSuffix = "log";

struct Settings {
  std::filesystem::path folder;  // created with its parents
  std::size_t capacity = 128'000;  // queued lines; a full queue drops the new line
  std::size_t kept = 14;           // files, the current one included
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // How long releasing the guard waits for the queued lines to be written.
  std::chrono::milliseconds flush_limit{1'000};
};

// One line, ended by a line feed: "2026-12-16T03:04:05.123456Z  INFO запуск version=\"0.1.0\"".
// Text fields are quoted with escapes; the target is not written.
std::string format_line(Time time, Level level, std::string_view message, std::span<const Field> fields);
// "veltrane.2026-12-16.log" for the UTC date of `time`.
std::string file_name(Time time);

// The queue and its writer thread. Any thread may push; only the writer thread touches files.
class Writer : public store_core::log::Sink {
 public:
  // Creates the folder and opens the current day's file; the writer thread starts at once.
  static std::expected<std::shared_ptr<Writer>, std::string> open(Settings settings);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The facade's hook: formats the event with the clock's time and queues it.
  void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) override;
  // Queues a finished line; false when the queue was full and the line was dropped.
  bool push(Time time, std::string line);

  // Waits until every line queued before the call is written, at most `limit`; true when all were.
  bool flush(std::chrono::milliseconds limit);
  // Flushes within the settings' limit and ends the writer thread; a thread still busy after
  // that is left to finish on its own. Later lines are dropped.
  void stop();

  std::uint64_t dropped() const;
  std::uint64_t written() const;
  const Settings& settings() const;

  // Test seam: while paused the writer thread takes nothing from the queue, as if the disk hung.
  void pause();
  void resume();

  struct State;

 private:
  explicit Writer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Held by `main` until it returns: releasing it flushes (bounded by the settings) and ends the
// writer. An empty guard (logging could not start) does nothing.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  ~Guard() { release(); }

  // Writes out what is queued, within the settings' limit; before an exit that skips release.
  void flush();
  // Takes the sink out of the facade, flushes and ends the writer thread.
  void release();
  const std::shared_ptr<Writer>& writer() const { return writer_; }

 private:
  std::shared_ptr<Writer> writer_;
};

// Installs the filter (the directives, or "info" when absent or unparsable).
void apply_filter(const std::optional<std::string>& directives);

// Start-up of logging: the folder, the daily file, the queue, the filter and the facade's sink.
// When the folder or the file cannot be made, events go nowhere and the guard is empty.
Guard start(Settings settings, const std::optional<std::string>& directives);

}  // namespace veltrane::log

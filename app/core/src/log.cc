/*
 * Turns log events into text lines and appends them to one file per UTC day from a single
 * background thread. Writer::write formats on the caller's thread, push queues the line under
 * State::mu, and run takes the whole queue at once and does its file work with the lock released.
 * When the queue is full or the writer is stopping, a line is dropped and counted instead of
 * making the caller wait. The thread holds its own reference to State, so it can outlive the
 * Writer. start connects a Writer to the logging facade, and the Guard it returns disconnects and
 * stops it.
 */
#include "veltrane/log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "veltrane/threads.h"

namespace veltrane::log {

namespace fs = std::filesystem;

namespace {

struct Civil {
  std::tm tm{};
  long micros = 0;
};

Civil utc(Time time) {
  auto us = std::chrono::time_point_cast<std::chrono::microseconds>(time).time_since_epoch().count();
  auto secs = us / 1'000'000;
  long micros = static_cast<long>(us % 1'000'000);
  // Division truncates toward zero, so a time before 1970 gives a negative remainder. One
  // microsecond before the epoch gives secs 0 and micros -1, corrected here to -1 and 999999.
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  Civil c;
  ::gmtime_r(&t, &c.tm);
  c.micros = micros;
  return c;
}

std::string date_text(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Each result is five characters wide, so messages start in the same column.
std::string_view level_column(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return " INFO";
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (char ch : v) {
    // Compared as unsigned: where char is signed, the bytes of a multi-byte UTF-8 character would
    // be negative, fall below 0x20 and be escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
}

// "veltrane.YYYY-MM-DD.log": the names this writer made, and only those, are counted and pruned.
bool is_log_name(std::string_view name) {
  const std::size_t head = kFilePrefix.size() + 1, tail = kFileSuffix.size() + 1;
  // The exact length is checked first; the indexing and substr calls below rely on it to stay in
  // range.
  if (name.size() != head + 10 + tail) return false;
  if (!name.starts_with(kFilePrefix) || name[kFilePrefix.size()] != '.') return false;
  if (name.substr(head + 10) != fmt::format(".{}", kFileSuffix)) return false;
  auto date = name.substr(head, 10);
  // Checks only the shape, with dashes at positions 4 and 7 and digits elsewhere. Month and day
  // ranges are not checked.
  for (std::size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

struct Entry {
  Time time;
  std::string line;
};

}  // namespace

std::string format_line(Time time, Level level, std::string_view message, std::span<const Field> fields) {
  auto c = utc(time);
  std::string line = fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {} ", date_text(c.tm), c.tm.tm_hour, c.tm.tm_min,
                                 c.tm.tm_sec, c.micros, level_column(level));
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    // Only text fields are quoted and escaped; other values go in as they are.
    if (f.text) append_quoted(line, f.value);
    else line += f.value;
  }
  line += '\n';
  return line;
}

std::string file_name(Time time) { return fmt::format("{}.{}.{}", kFilePrefix, date_text(utc(time).tm), kFileSuffix); }

struct Writer::State {
  explicit State(Settings s) : settings(std::move(s)) {}
  ~State() {
    if (file) std::fclose(file);
  }

  const Settings settings;

  // Guards the queue, the two counters and the three flags. The file and day are not covered,
  // since one thread uses them.
  std::mutex mu;
  std::condition_variable work_cv;  // the writer thread waits here
  std::condition_variable done_cv;  // flush and stop wait here
  std::vector<Entry> queue;
  std::uint64_t queued = 0;   // lines ever accepted
  std::uint64_t written = 0;  // lines the writer thread has finished with
  // Lines keep gathering up to the capacity while this is set; a batch already taken is still
  // written.
  bool paused = false;
  bool stopping = false;
  // Set as run returns. It ends the waits in flush and stop, since nothing more will be written.
  bool exited = false;
  std::atomic<std::uint64_t> dropped{0};
  // The queue's length as last changed, read without the lock: a full queue drops a line before
  // it is formatted.
  std::atomic<std::size_t> depth{0};

  // Writer thread only (and open() before the thread starts).
  std::FILE* file = nullptr;
  std::string day;

  // Opens the new file before closing the old one. On failure file and day keep their values, so
  // put goes on with the old file and tries again at the next entry.
  bool open_day(const std::string& date) {
    auto path = settings.folder / fmt::format("{}.{}.{}", kFilePrefix, date, kFileSuffix);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return false;
    if (file) std::fclose(file);
    file = f;
    day = date;
    // Runs after the new file exists, so that file counts toward the kept number.
    prune();
    return true;
  }

  void prune() {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(settings.folder, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (is_log_name(name)) names.push_back(std::move(name));
    }
    if (names.size() <= settings.kept) return;
    std::sort(names.begin(), names.end());  // the date sorts as text
    // Removes the oldest names first. With 5 names and 3 kept, i takes 0 and 1. A failed removal
    // is ignored.
    for (std::size_t i = 0; i + settings.kept < names.size(); ++i) fs::remove(settings.folder / names[i], ec);
  }

  // The entry's own time picks the file, so a line queued just before midnight UTC and written
  // after it still belongs to the earlier day.
  void put(const Entry& e) {
    auto date = date_text(utc(e.time).tm);
    if (date != day && !open_day(date) && !file) return;
    std::fwrite(e.line.data(), 1, e.line.size(), file);
  }

  void run() {
    std::vector<Entry> batch;
    for (;;) {
      {
        std::unique_lock lock(mu);
        // A stop request does not discard lines: while the queue holds any, they are taken as a
        // batch, and the thread exits only on finding the queue empty.
        work_cv.wait(lock, [&] { return !paused && (!queue.empty() || stopping); });
        if (queue.empty()) {
          exited = true;
          done_cv.notify_all();
          return;
        }
        // The batch was cleared at the end of the last round, so the swap leaves an empty queue
        // that reuses its storage.
        batch.swap(queue);
        depth.store(0, std::memory_order_relaxed);
      }
      for (const auto& e : batch)
        put(e);
      // Comes before written is raised, so a caller waiting in flush is not released while its
      // lines still sit in the stdio buffer.
      if (file) std::fflush(file);
      {
        std::lock_guard lock(mu);
        written += batch.size();
      }
      done_cv.notify_all();
      batch.clear();
    }
  }
};

std::expected<std::shared_ptr<Writer>, std::string> Writer::open(Settings settings) {
  std::error_code ec;
  fs::create_directories(settings.folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", settings.folder.string(), ec.message()));
  auto state = std::make_shared<State>(std::move(settings));
  // Done before the thread exists, so a failure reaches the caller and file and day need no lock.
  if (!state->open_day(date_text(utc(state->settings.clock()).tm)))
    return std::unexpected(fmt::format("{}: файл журнала не открыт", state->settings.folder.string()));
  state->queue.reserve(std::min<std::size_t>(state->settings.capacity, 1024));
  threads::spawn("log", [state] { state->run(); }).detach();
  return std::shared_ptr<Writer>(new Writer(std::move(state)));
}

Writer::Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Writer::~Writer() { stop(); }

void Writer::write(Level level, std::string_view, std::string_view message, std::span<const Field> fields) {
  // A cheap early check on a value that may be slightly stale; push decides again under the lock.
  if (state_->depth.load(std::memory_order_relaxed) >= state_->settings.capacity) {
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // One reading serves both the text and the entry, so a line's date agrees with the file chosen
  // for it.
  auto now = state_->settings.clock();
  push(now, format_line(now, level, message, fields));
}

bool Writer::push(Time time, std::string line) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || s.queue.size() >= s.settings.capacity) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    s.queue.push_back({time, std::move(line)});
    ++s.queued;
    s.depth.store(s.queue.size(), std::memory_order_relaxed);
  }
  s.work_cv.notify_one();
  return true;
}

// Waits only for lines accepted before the call. With queued at 7 and written at 4 it waits for 7,
// even if more arrive meanwhile. Returns false on timeout, or if the thread exited short of the
// target.
bool Writer::flush(std::chrono::milliseconds limit) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  const auto target = s.queued;
  return s.done_cv.wait_for(lock, limit, [&] { return s.written >= target || s.exited; }) && s.written >= target;
}

void Writer::stop() {
  auto& s = *state_;
  {
    std::unique_lock lock(s.mu);
    // A later call returns at once without waiting, so the destructor may follow an explicit stop.
    if (s.stopping) return;
    s.stopping = true;
  }
  s.work_cv.notify_all();
  // The thread is detached from the start; it holds the state and ends on its own once the
  // queue is empty. Only the wait is bounded.
  std::unique_lock lock(s.mu);
  s.done_cv.wait_for(lock, s.settings.flush_limit, [&] { return s.exited; });
}

std::uint64_t Writer::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

std::uint64_t Writer::written() const {
  std::lock_guard lock(state_->mu);
  return state_->written;
}

const Settings& Writer::settings() const { return state_->settings; }

void Writer::pause() {
  std::lock_guard lock(state_->mu);
  state_->paused = true;
}

void Writer::resume() {
  {
    std::lock_guard lock(state_->mu);
    state_->paused = false;
  }
  state_->work_cv.notify_all();
}

Guard& Guard::operator=(Guard&& other) noexcept {
  // Without this check, a self-move would release the writer it is meant to keep.
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void Guard::flush() {
  if (writer_) writer_->flush(writer_->settings().flush_limit);
}

void Guard::release() {
  if (!writer_) return;
  // The sink goes first, so new events are not sent to a writer that is stopping.
  store_core::log::set_sink(nullptr);
  writer_->stop();
  writer_.reset();
}

namespace {

// Where events go when logging could not start: nowhere, and never to a console.
class Nowhere final : public store_core::log::Sink {
 public:
  void write(Level, std::string_view, std::string_view, std::span<const Field>) override {}
};

}  // namespace

void apply_filter(const std::optional<std::string>& directives) {
  if (!directives || !store_core::log::parse_filter(*directives)) store_core::log::set_filter("info");
}

// If the writer can't be opened, events are discarded and the caller gets an empty Guard, whose
// flush and release do nothing.
Guard start(Settings settings, const std::optional<std::string>& directives) {
  apply_filter(directives);
  auto writer = Writer::open(std::move(settings));
  if (!writer) {
    store_core::log::set_sink(std::make_shared<Nowhere>());
    return Guard();
  }
  store_core::log::set_sink(*writer);
  return Guard(std::move(*writer));
}

}  // namespace veltrane::log

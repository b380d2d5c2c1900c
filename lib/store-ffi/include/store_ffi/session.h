#pragma once

// The session: the application's handle on one data folder. It owns the runtime (one io_context
// on two "store-ffi" workers and a blocking pool of "store-ffi" threads), the catalogue, and the
// store client once the network is up. Every public call blocks its caller: reads run as tasks on
// the workers (`run_task`), changes run on the blocking pool (`run_blocking`), and both race an
// optional cancel signal, cancellation first.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store_client/net/blocking.h"
#include "store_client/client.h"
#include "store_client/client_config.h"
#include "store_client/account/escrow.h"
#include "store_client/account/keys.h"
#include "store_ffi/catalog.h"
#include "store_ffi/error.h"
#include "veltrane/platform/file_lock.h"

namespace store_ffi {

using Millis = std::chrono::milliseconds;

// The session's limits; tests make them short.
struct SessionOptions {
  Millis anchor_limit{5'000};     // the fresh anchor of root_anchor
  Millis root_read_limit{10'000};  // one root read of the root wait
  Millis root_poll{30'000};        // between two root reads of the root wait
  Millis lock_limit{10'000};       // retrying "net.lock"
  Millis lock_step{100};
  Millis close_limit{5'000};  // the client's close at take-down
  // After the close, shutdown waits up to this for the client's files to be closed and the
  // workers to end (a call still holding the client lets go when the workers stop).
  Millis gone_limit{10'000};
  Millis remove_limit{10'000};  // taking the device out of the account at sign-out
  // The password escrow's Argon2id costs; tests use the smallest ones.
  store_client::escrow::Params escrow;
  std::size_t pool_threads = 16;
  // Blocking calls running at once; the other pool threads stay for catalogue, encoding and
  // Argon2 work those calls wait for.
  std::size_t blocking_calls = 12;
  CatalogSettings catalog;
};

// A cancel flag shared by a caller and its calls. Only the owner raises it; raising wakes every
// subscriber once. Any thread.
class CancelSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(); }
  // `wake` runs on the raising thread, without any lock of the signal held.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> subs_;
};
using CancelPtr = std::shared_ptr<CancelSignal>;

// An async mutex with one holder: a waiter suspends its task, and a waiter whose await is
// cancelled leaves the queue. Waiters are served in order. The guard may be moved to and
// released on any thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  // The guard when free now; an empty one otherwise.
  Guard try_lock();
  // Callers queued behind the holder; tests read it.
  std::size_t waiting();

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
    Channel ch;
    bool granted = false;
  };
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The waits of blocking calls for their operations on the workers. Once the workers have
// stopped, what such a wait is for can never resume: each open wait is answered then, and a
// wait that comes later at once.
class WorkerWaits {
 public:
  // Registers `abandon`, run once if the workers stop first; none once they have stopped.
  std::optional<std::uint64_t> add(std::function<void()> abandon);
  void remove(std::uint64_t id);
  // Runs every registered `abandon`, outside the lock; later adds fail.
  void abandon_all();

 private:
  std::mutex mu_;
  bool gone_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> waits_;
};

// This session's own root commits, and the change feed's reading of them: a root wait wakes at
// once for a commit the feed has not handed out yet, without asking the control plane. Any
// thread.
class CommitBell {
 public:
  void ring();
  std::uint64_t rung() const { return rung_.load(); }
  // The feed answered for every commit up to `count` (a value of rung() read before it
  // fetched the root); never lowered.
  void fed(std::uint64_t count);
  bool unfed() const { return rung_.load() != fed_.load(); }
  // `wake` runs on the ringing thread after each ring, without the bell's lock held.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<std::uint64_t> rung_{0};
  std::atomic<std::uint64_t> fed_{0};
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> subs_;
};

// The blob stores of this session's clients not yet closed. Any thread.
class OpenStores : public std::enable_shared_from_this<OpenStores> {
 public:
  // A token for one store: it counts as open until the token and its copies are gone.
  std::shared_ptr<const void> token();
  // False when the deadline came first.
  bool wait_closed(std::chrono::steady_clock::time_point deadline);
  std::size_t open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
};

// The session's runtime. Stopping it does not wait: the workers are told to stop, pool jobs
// finish on their own threads, and the io_context (with every frame still queued on it) goes
// once the pool has drained. Holding a reference keeps the object, not a running runtime.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Threads running the io_context; the heavy work runs on the pool. The second runs it only
  // while a download asks for it (store_client::MoreThreads).
  static constexpr std::size_t kWorkerThreads = 2;
  // Fails only when a worker thread cannot be started.
  static std::expected<std::shared_ptr<Runtime>, SessionError> start(std::size_t pool_threads,
                                                                    std::size_t blocking_calls);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f(executor)` unless the runtime is stopping; false when it is.
  template <class F>
  bool if_running(F f) {
    std::lock_guard l(mu_);
    if (stopping_) return false;
    f(io_->get_executor());
    return true;
  }
  asio::any_io_executor executor() { return io_->get_executor(); }
  store_client::BlockingPool& pool() { return *pool_; }
  const std::shared_ptr<WorkerWaits>& worker_waits() const { return waits_; }
  // Runs `job` on the pool once fewer than the limit of blocking calls run; first come, first
  // run. A job still waiting when the runtime stops gets `abandon` instead. False when stopping.
  bool submit_blocking(std::function<void()> job, std::function<void()> abandon);
  void stop();
  // Whether the worker threads have ended by the deadline (false at once on a worker itself).
  bool wait_workers(std::chrono::steady_clock::time_point deadline);
  // Runtimes not yet fully gone, in this process (tests wait for zero).
  static std::size_t live();

 private:
  struct Waiting {
    std::function<void()> run;
    std::function<void()> abandon;
  };
  Runtime(std::size_t pool_threads, std::size_t blocking_calls);
  ~Runtime();
  void finish_blocking();
  void begin_stop();
  void teardown();
  static void release(Runtime* rt);

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;
  std::unique_ptr<store_client::BlockingPool> pool_;
  std::shared_ptr<WorkerWaits> waits_ = std::make_shared<WorkerWaits>();
  const std::size_t blocking_limit_;
  std::mutex mu_;
  bool stopping_ = false;
  std::atomic<bool> torn_down_{false};
  std::mutex joined_mu_;
  std::condition_variable joined_cv_;
  bool workers_joined_ = false;
  std::size_t blocking_running_ = 0;
  std::deque<Waiting> blocking_waiting_;
};

// "net.lock": an exclusive lock on the whole file, held while the handle lives.
class FileLock {
 public:
  FileLock() = default;
  // Opens (creating, never truncating) and tries the lock once. Held elsewhere: an empty handle.
  static std::expected<FileLock, store_core::IoError> try_lock(const std::filesystem::path& path);
  bool held() const { return lock_.held(); }
  void close() { lock_.release(); }

 private:
  explicit FileLock(veltrane::platform::FileLock lock) : lock_(std::move(lock)) {}
  veltrane::platform::FileLock lock_;
};

// The state shared by the handle and everything running on the runtime.
struct SessionState {
  store_client::ClientConfig settings;
  std::filesystem::path data_dir;
  std::shared_ptr<Catalog> catalog;
  SessionOptions options;
  // Valid while the runtime lives; operations only run while it does.
  asio::any_io_executor executor;
  store_client::BlockingPool* pool = nullptr;
  std::shared_ptr<WorkerWaits> worker_waits = std::make_shared<WorkerWaits>();

  // The client slot: filled only by network_up, emptied only by network_down, both holding
  // client_lock.
  AsyncMutex client_lock;
  struct NetUp {
    std::shared_ptr<store_client::Client> client;
    FileLock lock;
  };
  std::optional<NetUp> net;
  // Counts Client::connect calls; tests read it.
  std::atomic<std::uint64_t> connects{0};

  AsyncMutex sync_lock;
  // Counts the catalogue updates and rebuilds sync_catalog wrote; tests read it.
  std::atomic<std::uint64_t> mirror_writes{0};
  std::mutex name_mu;
  std::string device_name = "Mac";
  std::mutex poll_mu;
  Millis root_poll{30'000};
  // Shared with the clients' callbacks, which may outlive the state.
  std::shared_ptr<CommitBell> commits = std::make_shared<CommitBell>();
  std::shared_ptr<OpenStores> stores = std::make_shared<OpenStores>();
};
using StatePtr = std::shared_ptr<SessionState>;

// One item as the session API shows it.
struct SessionItem {
  std::string id;
  std::string parent;
  std::string name;
  Bytes content_version;
  Bytes metadata_version;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir = false;
  friend bool operator==(const SessionItem&, const SessionItem&) = default;
};

struct DirPage {
  std::vector<SessionItem> items;
  std::optional<std::string> next;
};

struct Changes {
  std::vector<SessionItem> items;
  std::vector<std::string> removed;
  Bytes anchor;
};

enum class RootWait : std::uint8_t { Changed = 0, Unchanged = 1, Unreached = 2 };

namespace detail {

// What a caller waits for: the result, or its signal.
template <class T>
struct CallBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  void set(Result<T> r) {
    std::lock_guard l(mu);
    if (!result) result.emplace(std::move(r));
    cv.notify_all();
  }
  void wake() {
    std::lock_guard l(mu);
    cv.notify_all();
  }
};

// Blocks until the box has a result or the signal is raised; the signal wins a tie.
template <class T>
Result<T> wait_call(CallBox<T>& box, const CancelPtr& cancel, const std::shared_ptr<CallBox<T>>& keep) {
  std::uint64_t sub = 0;
  if (cancel) sub = cancel->subscribe([keep] { keep->wake(); });
  std::unique_lock l(box.mu);
  box.cv.wait(l, [&] { return (cancel && cancel->raised()) || box.result.has_value(); });
  const bool cancelled = cancel && cancel->raised();
  std::optional<Result<T>> out;
  if (!cancelled) out.emplace(std::move(*box.result));
  l.unlock();
  if (cancel) cancel->unsubscribe(sub);
  if (cancelled) return std::unexpected(SessionError::cancelled());
  return std::move(*out);
}

std::string what_of(std::exception_ptr e);

// A blocking call whose operation can no longer end: the runtime stopped under it.
inline SessionError job_interrupted() { return SessionError::internal("блокирующая задача прервана"); }

// Sets `closed` on the box unless a result came first: a frame destroyed at shutdown.
template <class T, class Box = CallBox<T>>
struct FrameGuard {
  std::shared_ptr<Box> box;
  SessionError closed;
  ~FrameGuard() { box->set(std::unexpected(std::move(closed))); }
};

// How a caller reaches its task to abort it. The task's executor is kept only while its frame
// lives, so the caller never holds a strand of an io_context that may be gone.
struct TaskAbort {
  std::atomic<bool> aborted{false};
  asio::cancellation_signal signal;
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;
  void abort(const std::shared_ptr<TaskAbort>& self) {
    aborted.store(true);
    std::lock_guard l(mu);
    // The signal is not thread-safe: it is emitted on the task's strand.
    if (ex) asio::post(*ex, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

// `unfinished` is the answer when the frame goes before its operation has ended.
template <class T, class Box = CallBox<T>>
asio::awaitable<void> task_frame(std::shared_ptr<Box> box, std::shared_ptr<TaskAbort> abort,
                                 asio::awaitable<Result<T>> op, SessionError unfinished = SessionError::closed()) {
  FrameGuard<T, Box> guard{box, std::move(unfinished)};
  auto ex = co_await asio::this_coro::executor;
  struct Reachable {
    TaskAbort* a;
    ~Reachable() {
      std::lock_guard l(a->mu);
      a->ex.reset();
    }
  } reachable{abort.get()};
  {
    std::lock_guard l(abort->mu);
    abort->ex.emplace(std::move(ex));
  }
  if (abort->aborted.load()) co_return;
  try {
    box->set(co_await std::move(op));
  } catch (...) {
    box->set(std::unexpected(SessionError::internal(what_of(std::current_exception()))));
  }
}

// The pool job's side of the stop order.
struct StopOrder {
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor ex;
  void stop() {
    std::lock_guard l(mu);
    stopped = true;
    if (timer) asio::post(ex, [t = timer] { t->cancel(); });
  }
};

// A fault as a result: `||` waits for the other side after a branch that throws.
template <class T>
asio::awaitable<Result<T>> caught(asio::awaitable<Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    co_return std::unexpected(SessionError::internal(what_of(std::current_exception())));
  }
}

template <class T>
asio::awaitable<Result<T>> until_stopped(asio::awaitable<Result<T>> op, std::shared_ptr<asio::steady_timer> timer) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ec;
  auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto guarded = caught(std::move(op));
  auto v = co_await (std::move(guarded) || std::move(wait));
  if (v.index() == 1) co_return std::unexpected(SessionError::cancelled());
  co_return std::move(std::get<0>(v));
}

template <class T>
asio::awaitable<void> job_frame(std::shared_ptr<CallBox<T>> box, asio::awaitable<Result<T>> op,
                                std::shared_ptr<asio::steady_timer> timer) {
  FrameGuard<T> guard{box, job_interrupted()};
  try {
    box->set(co_await until_stopped(std::move(op), std::move(timer)));
  } catch (...) {
    box->set(std::unexpected(SessionError::internal(what_of(std::current_exception()))));
  }
}

template <class F>
using OpResult = typename std::invoke_result_t<F, StatePtr>::value_type;

}  // namespace detail

// The progress of an upload or a download: bytes done and the total. It is called on the
// session's own threads (a worker or a blocking-pool thread), never on the caller's, one report
// at a time; the counts never go down and never pass the total.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How far a running download's content is on disk: the part file it is assembled in and how many
// of that file's first bytes hold the content (the resumed ones included), of `total`. Reported on
// the session's threads once those bytes are written, one report at a time, first with the
// resumed count; the count never goes down. The file is the session's own: a caller may read it,
// never write it, and it is moved onto the target when the download succeeds.
struct PartWritten {
  const std::filesystem::path& part;
  std::uint64_t written;
  std::uint64_t total;
};
using PartWatch = std::function<void(const PartWritten&)>;

namespace detail {
// The caller's progress function, shared by the pieces of one transfer so that all of them
// report to the one function object; none for none.
using SharedProgress = std::shared_ptr<const Progress>;
SharedProgress share_progress(Progress fn);
}  // namespace detail

// The item after a change, and the copy that took the change instead of it.
struct ChangeOutcome {
  std::optional<SessionItem> item;
  std::optional<SessionItem> copy;
};

// `account`: the account's identity text as the web site shows it (64 hex digits).
struct PasswordSignIn {
  std::string password;
  std::string account;
};
struct InviteSignIn {
  std::string text;
};
using SignIn = std::variant<PasswordSignIn, InviteSignIn>;

// What the invitation window shows: the text and its QR code (width × width modules, row by
// row, 1 dark, 0 light).
struct Invitation {
  std::string text;
  std::vector<std::uint8_t> modules;
  std::uint32_t width = 0;
};

// The usage figures; `offline` when they are the last stored ones because no node could be
// reached.
struct Usage {
  UsageSnapshot figures;
  bool offline = false;
};

class Session {
 public:
  // Never opened: every call answers Closed and shutdown does nothing.
  Session() = default;

  // Parses the connection set, creates the data folder (owner-only) and starts the runtime; no
  // network, no account key read.
  static Result<Session> open(const std::filesystem::path& data_dir, std::string_view bundle,
                              SessionOptions options = {});

  // Empty on a handle that was never opened.
  const StatePtr& state() const;
  // The runtime while the session is open.
  std::shared_ptr<Runtime> runtime() const;

  // Runs the operation as a task on the workers. `op(state)` builds the operation; it must
  // return a coroutine that owns its arguments (not a coroutine lambda with captures).
  template <class F>
  detail::OpResult<F> run_task(CancelPtr cancel, F op) const;
  // Runs the operation on a pool thread, in an io_context of that thread, so its own code never
  // runs on a worker; the call's return stops it at its next suspension.
  template <class F>
  detail::OpResult<F> run_blocking(CancelPtr cancel, F op) const;

  // Takes the network down (5 s grace for pending writes) and stops the runtime; returns once the
  // client's blob store is closed and the workers have ended (at most gone_limit after the
  // close). Blocking-pool jobs that hold no client may run on. Later calls answer Closed. Never
  // from a thread of the session.
  void shutdown() const;

  // ---- identity: the local files only, on the caller's thread ----
  void set_device_name(std::string name) const;
  // True when "account.key" is there and readable.
  bool has_account() const;
  // The identity text of "account.key"; none without the file.
  Result<std::optional<std::string>> account_id() const;

  // ---- account; each blocks its caller ----
  // The key the web site is to issue a grant for: "account.pending", created on first use.
  Result<std::string> prepare_account() const;
  Result<std::string> create_account(std::string grant, std::string password) const;
  // An identity text that is no account key is InvalidArgument before any file or network work.
  Result<std::string> sign_in(SignIn form) const;
  // The validity in seconds, 0 for the default of 600; more than 24 hours is refused before
  // anything is sent.
  Result<Invitation> create_invite(std::uint32_t seconds) const;
  // True when the device was taken out of the account; the local state goes either way.
  Result<bool> sign_out() const;
  // The figures, or the last stored ones marked offline when no node answers.
  Result<Usage> usage() const;

  // ---- items, transfers, the change feed and links ----
  // Each converts its arguments on the caller's thread (a malformed id text is NotFound at once,
  // even on a closed session), then runs its operation as a task on the workers (reads) or on the
  // blocking pool (changes), and returns the operation's result unchanged.
  Result<Bytes> root_anchor(CancelPtr cancel = nullptr) const;
  Result<RootWait> wait_root_change(std::uint64_t wait_ms, CancelPtr cancel = nullptr) const;
  Result<Changes> changes(Bytes anchor, CancelPtr cancel = nullptr) const;
  // One page of a folder's children after the name `after`, or the whole trash ("trash").
  Result<DirPage> list_dir(std::string folder, std::optional<std::string> after = std::nullopt,
                           CancelPtr cancel = nullptr) const;
  Result<SessionItem> lookup_item(std::string_view id, CancelPtr cancel = nullptr) const;
  // The folder's child of this name, none when the folder has no such child: answered from the
  // catalogue brought up to date, the folder fetched only when its children there are not
  // current. The trash is not looked into (InvalidArgument).
  Result<std::optional<SessionItem>> lookup_child(std::string folder, std::string name,
                                                  CancelPtr cancel = nullptr) const;
  // `expected`: the content version the caller holds; anything else than the current one refuses.
  // `watch` is for a caller that reads the content while it arrives.
  Result<SessionItem> download(std::string_view id, std::optional<Bytes> expected, std::filesystem::path target,
                               Progress progress = {}, CancelPtr cancel = nullptr, PartWatch watch = {}) const;
  // No source makes a folder.
  Result<SessionItem> create_item(std::string parent, std::string name, std::optional<std::string> source,
                                  std::int64_t mtime_ns, Progress progress = {},
                                  CancelPtr cancel = nullptr) const;
  Result<ChangeOutcome> update_content(std::string_view id, Bytes content_version, Bytes metadata_version,
                                       std::filesystem::path source, std::int64_t mtime_ns, Progress progress = {},
                                       CancelPtr cancel = nullptr) const;
  // The new parent's text is checked by the operation, after the versions. Gives the moved record.
  Result<SessionItem> move_item(std::string_view id, Bytes content_version, Bytes metadata_version,
                                std::optional<std::string> new_parent, std::optional<std::string> new_name,
                                CancelPtr cancel = nullptr) const;
  Result<void> delete_item(std::string_view id, Bytes content_version, Bytes metadata_version, bool is_dir,
                           CancelPtr cancel = nullptr) const;
  // Day folders older than `days` (every one for 0); gives the entries removed.
  Result<std::uint64_t> purge_trash(std::uint32_t days, CancelPtr cancel = nullptr) const;
  // The link's files into the folder under free names; gives the names chosen, in saving order.
  Result<std::vector<std::string>> save_link(std::string link, std::string folder_id, CancelPtr cancel = nullptr) const;
  // Revokes every share link of the account; gives the number of shares listed.
  Result<std::uint64_t> revoke_links(CancelPtr cancel = nullptr) const;

 private:
  struct Handle {
    StatePtr state;
    mutable std::mutex mu;
    std::shared_ptr<Runtime> runtime;
    ~Handle();
  };
  std::shared_ptr<Handle> handle_;
};

namespace session {

inline constexpr std::string_view kTarget = "store_ffi::session";
inline constexpr const char* kAccountKey = "account.key";
inline constexpr const char* kAccountPending = "account.pending";
inline constexpr const char* kDeviceKey = "device.key";
inline constexpr const char* kNetLock = "net.lock";
// The client keeps the highest root version it has seen in "<state>.root" beside this.
inline constexpr const char* kClientState = "client";
// Entries of "parts" and "uploads" last written longer ago than this go at bring-up.
inline constexpr std::chrono::seconds kStaleAge{604'800};

// The client's settings from the connection-set text, with the session's defaults.
Result<store_client::ClientConfig> parse_bundle(std::string_view text);

std::filesystem::path data_path(const SessionState& st, std::string_view name);
std::filesystem::path parts_dir_of(const std::filesystem::path& data_dir);
std::filesystem::path parts_dir(const SessionState& st);
std::filesystem::path uploads_dir(const SessionState& st);
Result<std::optional<store_client::AccountFile>> read_account_key(const SessionState& st);
Result<store_core::crypto::SigningKey> read_device_key(const SessionState& st);
Result<std::string> account_id_text(const store_client::AccountFile& file);

Result<ItemId> item_result(std::string_view text);
Result<Hash> version_bytes(ByteSpan bytes);
Result<std::pair<Hash, Hash>> parse_versions(ByteSpan content, ByteSpan metadata);
Result<void> reject_directory(const ItemRecord& record);
std::string unique_name(const std::string& name, const std::set<std::string>& taken);
SessionItem session_item(const ItemRecord& record);
void log_trash_lookup(const std::string& message);
void log_sign_out_event(const std::string& message);

// ---- network ----
asio::awaitable<Result<std::shared_ptr<store_client::Client>>> network_up(StatePtr st);
// Makes the catalogue the client's account's (another account's is emptied) and raises the
// client's highest root version seen to the version of the catalogue's anchor. A catalogue that
// cannot be read is logged and left to the calls that need it.
asio::awaitable<void> claim_catalog(StatePtr st, store_client::Client& client);
asio::awaitable<Result<FileLock>> lock_net(StatePtr st);
asio::awaitable<void> network_down(StatePtr st);
// Deletes the files of `folder` last written more than 7 days before now; never fails.
void purge_stale_files(const std::filesystem::path& folder);

// Completes once the signal is raised.
asio::awaitable<void> cancelled(CancelPtr signal);

// ---- catalogue on the blocking pool ----

// Runs `f(Catalog&)` on the blocking pool; the closure holds the catalogue while it runs, and
// runs to its end even when the await is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F, Catalog&>> catalog_call(StatePtr st, F f) {
  using R = std::invoke_result_t<F, Catalog&>;
  std::shared_ptr<Catalog> catalog = st->catalog;
  auto job = [catalog, f = std::move(f)]() mutable -> R { return f(*catalog); };
  try {
    co_return co_await st->pool->run(std::move(job));
  } catch (const std::exception& e) {
    co_return R(std::unexpected(SessionError::internal(e.what())));
  }
}

asio::awaitable<Result<std::optional<Anchor>>> stored_anchor(StatePtr st);
asio::awaitable<Result<std::uint64_t>> stored_floor(StatePtr st);
asio::awaitable<Result<std::shared_ptr<Database>>> keep_open(StatePtr st);
asio::awaitable<Result<std::optional<std::vector<std::string>>>> catalog_path(StatePtr st, ItemId id);
asio::awaitable<Result<std::optional<CatalogItem>>> catalog_item(StatePtr st, ItemId id);
asio::awaitable<Result<void>> catalog_items(StatePtr st, std::vector<ItemRecord> records,
                                            Durability durability = Durability::Synced);
asio::awaitable<Result<void>> catalog_remove(StatePtr st, ItemId id);
asio::awaitable<Result<void>> catalog_listing(StatePtr st, ItemId folder, Hash listing, std::vector<ItemRecord> records);
asio::awaitable<Result<std::optional<UsageSnapshot>>> catalog_usage(StatePtr st);
asio::awaitable<Result<void>> catalog_store_usage(StatePtr st, UsageSnapshot usage);

// Anchor bytes: version (u64 LE) and the root folder's blob, 32 zero bytes for none.
Bytes anchor_bytes(const Anchor& a);
std::optional<Anchor> decode_anchor_bytes(ByteSpan bytes);

}  // namespace session

template <class F>
detail::OpResult<F> Session::run_task(CancelPtr cancel, F op) const {
  using R = detail::OpResult<F>;
  using T = typename R::value_type;
  auto rt = runtime();
  if (!rt) return std::unexpected(SessionError::closed());
  auto box = std::make_shared<detail::CallBox<T>>();
  auto abort = std::make_shared<detail::TaskAbort>();
  const bool spawned = rt->if_running([&](asio::any_io_executor ex) {
    // The signal lives as long as the task whose slot it is.
    asio::co_spawn(asio::make_strand(ex), detail::task_frame<T>(box, abort, op(state())),
                   asio::bind_cancellation_slot(abort->signal.slot(), [box, abort](std::exception_ptr e) {
                     if (e) box->set(std::unexpected(SessionError::internal(detail::what_of(e))));
                   }));
  });
  if (!spawned) return std::unexpected(SessionError::closed());
  R r = detail::wait_call(*box, cancel, box);
  abort->abort(abort);
  return r;
}

template <class F>
detail::OpResult<F> Session::run_blocking(CancelPtr cancel, F op) const {
  using R = detail::OpResult<F>;
  using T = typename R::value_type;
  auto rt = runtime();
  if (!rt) return std::unexpected(SessionError::closed());
  auto box = std::make_shared<detail::CallBox<T>>();
  auto stop = std::make_shared<detail::StopOrder>();
  StatePtr st = state();
  auto job = [box, stop, st, op = std::move(op)]() mutable {
    asio::io_context io(1);
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    {
      std::lock_guard l(stop->mu);
      if (stop->stopped) return;  // the caller has gone; nobody reads the result
      stop->timer = timer;
      stop->ex = io.get_executor();
    }
    asio::co_spawn(io, detail::job_frame<T>(box, op(st), timer), [box](std::exception_ptr e) {
      if (e) box->set(std::unexpected(SessionError::internal(detail::what_of(e))));
    });
    io.run();
    std::lock_guard l(stop->mu);
    stop->timer.reset();
    stop->ex = {};
    stop->stopped = true;
  };
  auto abandon = [box] { box->set(std::unexpected(detail::job_interrupted())); };
  if (!rt->submit_blocking(std::move(job), std::move(abandon))) return std::unexpected(SessionError::closed());
  R r = detail::wait_call(*box, cancel, box);
  stop->stop();
  return r;
}

}  // namespace store_ffi

#pragma once

// How a blocking public call of the session waits for its operation:
// - CallBox, wait_call: the caller's wait for a result or its cancel signal;
// - FrameGuard, TaskAbort, task_frame: an operation's frame on the workers and its abort;
// - StopOrder, caught, until_stopped, job_frame: an operation in a pool thread's own io_context;
// - task_and_wait, run_on_workers: an operation posted to the workers by its caller, which
//   waits for it on its own thread, and the definitions of Session::run_task and run_blocking.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/session_state.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"

namespace store_ffi {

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

}  // namespace detail

namespace detail {

// Spawns `op(st)` on a strand of the workers and waits on the calling thread for its result or
// the signal; the call's return aborts the task. `unfinished` answers for a frame that goes
// before its operation has ended.
template <class T, class F>
Result<T> task_and_wait(Runtime& rt, const StatePtr& st, const CancelPtr& cancel, F& op,
                        const std::shared_ptr<CallBox<T>>& box, SessionError unfinished) {
  auto abort = std::make_shared<TaskAbort>();
  const bool spawned = rt.if_running([&](asio::any_io_executor ex) {
    // The signal lives as long as the task whose slot it is.
    asio::co_spawn(asio::make_strand(ex), task_frame<T>(box, abort, op(st), std::move(unfinished)),
                   asio::bind_cancellation_slot(abort->signal.slot(), [box, abort](std::exception_ptr e) {
                     if (e) box->set(std::unexpected(SessionError::internal(what_of(e))));
                   }));
  });
  if (!spawned) return std::unexpected(SessionError::closed());
  Result<T> r = wait_call(*box, cancel, box);
  abort->abort(abort);
  return r;
}

}  // namespace detail

template <class F>
detail::OpResult<F> Session::run_task(CancelPtr cancel, F op) const {
  using R = detail::OpResult<F>;
  using T = typename R::value_type;
  auto rt = runtime();
  if (!rt) return std::unexpected(SessionError::closed());
  auto box = std::make_shared<detail::CallBox<T>>();
  return detail::task_and_wait<T>(*rt, state(), cancel, op, box, SessionError::closed());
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

namespace detail {

// A blocking call whose operation runs on the workers: the calling thread posts it there and
// waits for it itself, racing its cancel signal as run_task does; the call's return stops the
// operation at its next suspension. The store client leaves work on the executor it is called
// from (stores past the write quorum, hedged reads, a raced wait it gave up on), so that is the
// workers. Once they stop, the operation can no longer resume: the call is answered Internal.
template <class F>
OpResult<F> run_on_workers(const Session& session, CancelPtr cancel, F op) {
  using R = OpResult<F>;
  using T = typename R::value_type;
  auto rt = session.runtime();
  if (!rt) return std::unexpected(SessionError::closed());
  auto box = std::make_shared<CallBox<T>>();
  std::shared_ptr<WorkerWaits> waits = rt->worker_waits();
  auto id = waits->add([box] { box->set(std::unexpected(job_interrupted())); });
  if (!id) return std::unexpected(SessionError::closed());
  struct Leave {
    WorkerWaits* waits;
    std::uint64_t id;
    ~Leave() { waits->remove(id); }
  } leave{waits.get(), *id};
  return task_and_wait<T>(*rt, session.state(), cancel, op, box, job_interrupted());
}

}  // namespace detail

}  // namespace store_ffi

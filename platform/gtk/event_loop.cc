/*
 * Runs tasks on the GTK main loop's thread, whichever thread posted them. A posted task enters a
 * queue under the mutex, and an idle source drains that queue on the loop; a separate one-shot
 * timer calls the wake task. Once run returns or the loop object is destroyed, the state is marked
 * ended and post answers false, so a proxy may outlive its loop.
 */
#include <gtk/gtk.h>

#include <deque>
#include <mutex>

#include "veltrane/platform/gtk.h"

namespace veltrane::platform::gtk {

using Clock = std::chrono::steady_clock;

Result<void> init() {
  static bool ok = gtk_init_check(nullptr, nullptr);
  if (!ok) return std::unexpected(Error::unsupported("нет дисплея: GTK не запустился"));
  return {};
}

struct EventLoop::State : EventProxy, std::enable_shared_from_this<State> {
  std::mutex mutex;
  std::deque<Task> tasks;
  bool scheduled = false;
  bool ended = false;
  bool quit = false;
  GMainLoop* loop = nullptr;
  guint wake_source = 0;
  Task on_wake;

  bool post(Task task) override {
    std::lock_guard lock(mutex);
    if (ended) return false;
    tasks.push_back(std::move(task));
    // One source drains the whole queue: three posts before it runs add one source, not three.
    if (!scheduled) {
      scheduled = true;
      // g_idle_add is safe from any thread; the source keeps the state alive until it runs.
      g_idle_add_full(G_PRIORITY_DEFAULT, &State::dispatch, new std::shared_ptr<State>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    return true;
  }

  static gboolean dispatch(gpointer p) {
    auto& self = *static_cast<std::shared_ptr<State>*>(p);
    for (;;) {
      Task task;
      {
        std::lock_guard lock(self->mutex);
        // The flag falls under the same lock as the emptiness check; otherwise a task posted in
        // between would find no source to run it.
        if (self->quit || self->tasks.empty()) {
          self->scheduled = false;
          return G_SOURCE_REMOVE;
        }
        task = std::move(self->tasks.front());
        self->tasks.pop_front();
      }
      // Runs without the lock, so a task may itself post or quit.
      task();
    }
  }
};

EventLoop::EventLoop() : state_(std::make_shared<State>()) {}

EventLoop::~EventLoop() {
  if (state_->wake_source) g_source_remove(state_->wake_source);
  std::lock_guard lock(state_->mutex);
  state_->ended = true;
  state_->tasks.clear();
  if (state_->loop) g_main_loop_unref(state_->loop);
}

std::shared_ptr<EventProxy> EventLoop::proxy() { return state_; }

void EventLoop::run(Task on_start, Task on_wake) {
  state_->on_wake = std::move(on_wake);
  state_->loop = g_main_loop_new(nullptr, FALSE);
  if (on_start) on_start();
  bool quit;
  {
    std::lock_guard lock(state_->mutex);
    quit = state_->quit;
  }
  // A quit made by on_start precedes the loop, and g_main_loop_run would not remember it.
  if (!quit) g_main_loop_run(state_->loop);
  if (state_->wake_source) g_source_remove(state_->wake_source);
  state_->wake_source = 0;
  std::lock_guard lock(state_->mutex);
  state_->ended = true;
  state_->tasks.clear();
}

void EventLoop::wake_at(Clock::time_point when) {
  if (state_->wake_source) g_source_remove(state_->wake_source);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  // A time already past gives a delay of 0, not a huge unsigned one.
  state_->wake_source = g_timeout_add(static_cast<guint>(std::max<long long>(0, ms)), [](gpointer p) -> gboolean {
    auto* s = static_cast<State*>(p);
    // Cleared first, so a wake_at made by on_wake sets a new timer instead of removing this
    // running one.
    s->wake_source = 0;
    if (s->on_wake) s->on_wake();
    return G_SOURCE_REMOVE;
  }, state_.get());
}

void EventLoop::quit() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  if (state_->loop) g_main_loop_quit(state_->loop);
}

}  // namespace veltrane::platform::gtk

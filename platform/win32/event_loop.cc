#include <windows.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

using Clock = std::chrono::steady_clock;

namespace {

constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT_PTR kWakeTimer = 1;
constexpr wchar_t kClass[] = L"VeltraneEventLoop";

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l);

bool register_class() {
  static const bool ok = [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = window_proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kClass;
    return RegisterClassExW(&c) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

}  // namespace

struct EventLoop::State : EventProxy {
  std::mutex mutex;
  std::deque<Task> tasks;
  bool scheduled = false;  // one task message is in the queue
  bool ended = false;      // quit asked or the loop gone: posts are refused
  HWND window = nullptr;   // touched off the main thread only under the mutex
  bool looping = false;
  Task on_wake;
  std::optional<Clock::time_point> wake;

  bool post(Task task) override {
    std::lock_guard lock(mutex);
    if (ended || !window) return false;
    tasks.push_back(std::move(task));
    if (!scheduled) {
      if (!PostMessageW(window, kTaskMessage, 0, 0)) {
        tasks.pop_back();
        return false;
      }
      scheduled = true;
    }
    return true;
  }

  // One task per message, the next message posted before the task runs: a task that enters a
  // modal loop (a menu, a message box) does not hold back the ones after it.
  void run_one() {
    Task task;
    {
      std::lock_guard lock(mutex);
      if (ended || tasks.empty()) {
        scheduled = false;
        return;
      }
      task = std::move(tasks.front());
      tasks.pop_front();
      scheduled = !tasks.empty() && PostMessageW(window, kTaskMessage, 0, 0);
    }
    task();
  }

  void arm(Clock::time_point when) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    ms = std::clamp<long long>(ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    SetTimer(window, kWakeTimer, static_cast<UINT>(ms), nullptr);
  }

  void timer() {
    // Timers may fire a little early; the wake is due only once its time has passed.
    if (!wake) {
      KillTimer(window, kWakeTimer);
      return;
    }
    if (Clock::now() < *wake) {
      arm(*wake);
      return;
    }
    KillTimer(window, kWakeTimer);
    wake.reset();
    if (on_wake) on_wake();
  }

  std::deque<Task> end() {
    std::lock_guard lock(mutex);
    ended = true;
    return std::move(tasks);
  }
};

namespace {

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* state = reinterpret_cast<EventLoop::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state && message == kTaskMessage) {
    state->run_one();
    return 0;
  }
  if (state && message == WM_TIMER && w == kWakeTimer) {
    state->timer();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

EventLoop::EventLoop() : state_(std::make_shared<State>()) {
  if (!register_class()) return;
  HWND window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) return;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  std::lock_guard lock(state_->mutex);
  state_->window = window;
}

EventLoop::~EventLoop() {
  auto dropped = state_->end();
  HWND window;
  {
    std::lock_guard lock(state_->mutex);
    window = state_->window;
    state_->window = nullptr;
  }
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
}

std::shared_ptr<EventProxy> EventLoop::proxy() { return state_; }

void EventLoop::run(Task on_start, Task on_wake) {
  state_->on_wake = std::move(on_wake);
  if (on_start) on_start();
  bool ended;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->ended;
  }
  if (!ended) {
    state_->looping = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    state_->looping = false;
  }
  if (state_->window) KillTimer(state_->window, kWakeTimer);
  state_->wake.reset();
  auto dropped = state_->end();
}

void EventLoop::wake_at(Clock::time_point when) {
  if (!state_->window) return;
  state_->wake = when;
  state_->arm(when);
}

void EventLoop::quit() {
  state_->end();
  // Only a running loop is told: a WM_QUIT left in the queue would end the thread's next loop.
  if (state_->looping) PostQuitMessage(0);
}

}  // namespace veltrane::platform::win32

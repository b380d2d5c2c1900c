/*
 * Backs the desktop parts of the simulated platform: an event loop, a tray and web windows, driven
 * by calls instead of a screen. The loop keeps its state in a shared object, so a proxy handed out
 * earlier may outlive the loop and is then refused. The tray journals a request before acting on
 * it and holds the resulting menu in memory. click, click_menu, page_post and user_close play the
 * part of the user or the page by calling the stored handlers.
 */
#include <algorithm>
#include <deque>

#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

using Clock = std::chrono::steady_clock;

// Shared by the loop and its proxies; mutex guards the members below it. ended refuses further
// posts, while quit only asks run to stop.
struct EventLoop::State : EventProxy {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  bool ended = false;
  bool quit = false;
  std::optional<Clock::time_point> wake;

  bool post(Task task) override {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      tasks.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken loop does not at once block on the mutex.
    cv.notify_one();
    return true;
  }
};

EventLoop::EventLoop() : state_(std::make_shared<State>()) {}

// A proxy still held gets false from post from here on, and tasks that have not run are dropped.
EventLoop::~EventLoop() {
  std::lock_guard lock(state_->mutex);
  state_->ended = true;
  state_->tasks.clear();
}

std::shared_ptr<EventProxy> EventLoop::proxy() { return state_; }

// Picks one thing a round: a queued task, else a due wake-up, else sleep. quit is looked at
// between rounds, so tasks queued behind the running one are dropped, not run.
void EventLoop::run(Task on_start, Task on_wake) {
  if (on_start) on_start();
  std::unique_lock lock(state_->mutex);
  while (!state_->quit) {
    if (!state_->tasks.empty()) {
      auto task = std::move(state_->tasks.front());
      state_->tasks.pop_front();
      // Unlocked while the task runs, since it may call post, wake_at or quit, which take the same
      // non-recursive mutex.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (state_->wake && Clock::now() >= *state_->wake) {
      // Cleared before the handler, so a wake_at made inside on_wake is kept for a later round.
      state_->wake.reset();
      lock.unlock();
      if (on_wake) on_wake();
      lock.lock();
      continue;
    }
    // No predicate is needed: a spurious return goes round the loop and checks everything again.
    if (state_->wake)
      state_->cv.wait_until(lock, *state_->wake);
    else
      state_->cv.wait(lock);
  }
  state_->ended = true;
  state_->tasks.clear();
}

void EventLoop::wake_at(Clock::time_point when) {
  std::lock_guard lock(state_->mutex);
  state_->wake = when;
}

void EventLoop::quit() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->cv.notify_one();
}

// ---- Tray ----

Result<void> Tray::create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) {
  journal_.add({"tray.create", {}, 0, icon, static_cast<std::int64_t>(menu.size()), 0, 0, tooltip});
  created_ = true;
  icon_ = icon;
  tooltip_ = tooltip;
  menu_ = menu;
  return {};
}

Result<void> Tray::set_icon(int icon) {
  journal_.add({"tray.icon", {}, 0, icon});
  icon_ = icon;
  return {};
}

Result<void> Tray::set_tooltip(const std::string& tooltip) {
  journal_.add({"tray.tooltip", {}, 0, 0, 0, 0, 0, tooltip});
  tooltip_ = tooltip;
  return {};
}

Result<void> Tray::insert_item(std::size_t position, const MenuItem& item) {
  journal_.add({"tray.insert", {}, 0, static_cast<std::int64_t>(position), 0, 0, 0, item.id});
  // The position may equal the size: with three items, 3 appends and 4 is refused. The journal
  // holds the request either way.
  if (position > menu_.size()) return std::unexpected(Error(Error::Kind::System, 87, "позиция вне меню"));
  menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(position), item);
  return {};
}

Result<void> Tray::remove_item(const std::string& id) {
  journal_.add({"tray.remove", {}, 0, 0, 0, 0, 0, id});
  auto it = std::find_if(menu_.begin(), menu_.end(), [&](const MenuItem& m) { return m.id == id; });
  if (it == menu_.end()) return std::unexpected(Error(Error::Kind::System, 1456, "пункта нет в меню"));
  menu_.erase(it);
  return {};
}

Result<void> Tray::set_item(const std::string& id, const std::string& text, bool enabled) {
  journal_.add({"tray.item", {}, enabled ? 1u : 0u, 0, 0, 0, 0, id});
  for (auto& m : menu_)
    if (m.id == id) {
      m.text = text;
      m.enabled = enabled;
    }
  return {};
}

void Tray::click_menu(const std::string& id) {
  if (on_menu_) on_menu_(id);
}

void Tray::click(const TrayClick& c) {
  if (on_click_) on_click_(c);
}

// ---- Web windows ----

void WebWindow::run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
  scripts_.push_back(script);
  // Called before run_script returns, with the preset result whatever the script was.
  if (done) done(script_result_);
}

void WebWindow::set_size(double width, double height) {
  width_ = width;
  height_ = height;
}

void WebWindow::page_post(const std::string& text) {
  if (spec_.on_message) spec_.on_message(text);
}

bool WebWindow::navigate(const std::string& uri) { return spec_.navigation_allowed && spec_.navigation_allowed(uri); }

void WebWindow::user_close() {
  if (on_close_) on_close_();
}

// A refused page returns before opened_ is touched, so the new window is destroyed and leaves no
// pointer there.
Result<std::unique_ptr<platform::WebWindow>> WebViews::open(const WebViewSpec& spec) {
  auto w = std::make_unique<WebWindow>(spec);
  // The page's own address is asked about first, as the real view does when it loads.
  if (spec.navigation_allowed && !spec.navigation_allowed("about:blank"))
    return std::unexpected(Error::refused("страница не разрешена фильтром"));
  opened_.push_back(w.get());
  return std::unique_ptr<platform::WebWindow>(std::move(w));
}

}  // namespace veltrane::platform::sim

#pragma once

// The window shell: the main event loop with a proxy for other threads, the tray icon with
// its menu, and web views in windows. Everything but EventProxy runs on the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

using Task = std::function<void()>;

// Any thread; never blocks.
class EventProxy {
 public:
  virtual ~EventProxy() = default;
  // Queues the task for the main thread; false once the loop has ended (the task is dropped).
  virtual bool post(Task task) = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::shared_ptr<EventProxy> proxy() = 0;
  // Runs on the calling thread: `on_start` first, then posted tasks in order, and `on_wake`
  // whenever the time given to wake_at has passed. Returns after quit().
  virtual void run(Task on_start, Task on_wake) = 0;
  virtual void wake_at(std::chrono::steady_clock::time_point when) = 0;
  // Ends run() after the current task; posts from then on return false.
  virtual void quit() = 0;
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

struct TrayClick {
  enum class Kind : std::uint8_t { Single, Double } kind = Kind::Single;
  enum class Button : std::uint8_t { Left, Right, Middle } button = Button::Left;
  bool up = true;
};

// Failures carry the system error; on failure the icon stays as it was.
class Tray {
 public:
  virtual ~Tray() = default;
  // `icon` is the program's icon group (1, 2 or 3); 0 shows none.
  virtual Result<void> create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) = 0;
  virtual Result<void> set_icon(int icon) = 0;
  virtual Result<void> set_tooltip(const std::string& tooltip) = 0;
  virtual Result<void> insert_item(std::size_t position, const MenuItem& item) = 0;
  virtual Result<void> remove_item(const std::string& id) = 0;
  virtual Result<void> set_item(const std::string& id, const std::string& text, bool enabled) = 0;
  // Handlers run on the main thread.
  virtual void on_menu(std::function<void(const std::string& id)> handler) = 0;
  virtual void on_click(std::function<void(const TrayClick&)> handler) = 0;
  // Told when create or set_icon cannot load the picture of a group: the icon then shows none
  // and the call goes on, failing only when the icon itself cannot be made or changed. Back ends
  // whose pictures always load never call it.
  virtual void on_load_error(std::function<void(int icon, const Error&)> handler) { (void)handler; }
};

// The primary monitor (the one holding the point 0,0) and the app theme.
struct DisplayInfo {
  // The monitor's full rectangle in device pixels; all zeros when it cannot be read.
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double dpi = 0;     // effective DPI; 0 when it cannot be read
  bool dark = false;  // the system's app theme is dark
};

// Main thread.
class Display {
 public:
  virtual ~Display() = default;
  virtual DisplayInfo primary() = 0;
};

struct WindowPosition {
  std::int32_t x = 0;  // device pixels
  std::int32_t y = 0;
};

// Windows are never resizable and have no minimise or maximise button; zoom by keys or wheel and
// the browser's own shortcuts are off.
struct WebViewSpec {
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  std::optional<WindowPosition> position;  // the system places the window when none
  std::uint32_t background = 0xF3F3F3FF;  // RGBA
  std::filesystem::path data_dir;
  std::string html;
  // Page text posted with window.ipc.postMessage; main thread.
  std::function<void(const std::string&)> on_message;
  // Asked before every navigation. A back end loads spec.html as "about:blank" and asks about
  // that address first, and about it at no other time.
  std::function<bool(const std::string& uri)> navigation_allowed;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Runs a script in the page; `done`, when given, gets its result as JSON text.
  virtual void run_script(const std::string& script, std::function<void(Result<std::string>)> done = {}) = 0;
  virtual void set_size(double width, double height) = 0;
  virtual void focus() = 0;
  // Set when the user asks to close the window.
  virtual void on_close_request(Task handler) = 0;
};

class WebViews {
 public:
  virtual ~WebViews() = default;
  // A window showing spec.html; new windows are always refused.
  virtual Result<std::unique_ptr<WebWindow>> open(const WebViewSpec& spec) = 0;
};

class EventLoopWrapper : public EventLoop {
 public:
  explicit EventLoopWrapper(EventLoop& target) : target_(target) {}
  std::shared_ptr<EventProxy> proxy() override { return target_.proxy(); }
  void run(Task on_start, Task on_wake) override { target_.run(std::move(on_start), std::move(on_wake)); }
  void wake_at(std::chrono::steady_clock::time_point when) override { target_.wake_at(when); }
  void quit() override { target_.quit(); }

 private:
  EventLoop& target_;
};

class TrayWrapper : public Tray {
 public:
  explicit TrayWrapper(Tray& target) : target_(target) {}
  Result<void> create(int icon, const std::string& tip, const std::vector<MenuItem>& menu) override {
    return target_.create(icon, tip, menu);
  }
  Result<void> set_icon(int icon) override { return target_.set_icon(icon); }
  Result<void> set_tooltip(const std::string& tip) override { return target_.set_tooltip(tip); }
  Result<void> insert_item(std::size_t pos, const MenuItem& item) override { return target_.insert_item(pos, item); }
  Result<void> remove_item(const std::string& id) override { return target_.remove_item(id); }
  Result<void> set_item(const std::string& id, const std::string& text, bool enabled) override {
    return target_.set_item(id, text, enabled);
  }
  void on_menu(std::function<void(const std::string&)> h) override { target_.on_menu(std::move(h)); }
  void on_click(std::function<void(const TrayClick&)> h) override { target_.on_click(std::move(h)); }
  void on_load_error(std::function<void(int, const Error&)> h) override { target_.on_load_error(std::move(h)); }

 private:
  Tray& target_;
};

class WebWindowWrapper : public WebWindow {
 public:
  explicit WebWindowWrapper(WebWindow& target) : target_(target) {}
  void run_script(const std::string& script, std::function<void(Result<std::string>)> done) override {
    target_.run_script(script, std::move(done));
  }
  void set_size(double width, double height) override { target_.set_size(width, height); }
  void focus() override { target_.focus(); }
  void on_close_request(Task handler) override { target_.on_close_request(std::move(handler)); }

 private:
  WebWindow& target_;
};

class WebViewsWrapper : public WebViews {
 public:
  explicit WebViewsWrapper(WebViews& target) : target_(target) {}
  Result<std::unique_ptr<WebWindow>> open(const WebViewSpec& spec) override { return target_.open(spec); }

 private:
  WebViews& target_;
};

}  // namespace veltrane::platform

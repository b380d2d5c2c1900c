#pragma once

// The desktop back ends on GTK 3: the GLib main loop, an ayatana app indicator for the tray and
// WebKitGTK 4.1 web views. Everything but EventProxy runs on the thread that called init().

#include <atomic>
#include <map>
#include <memory>

#include "veltrane/platform/desktop.h"
#include "veltrane/platform/shell.h"

namespace veltrane::platform::gtk {

// Opens the display. A missing display is an error, never an exit.
Result<void> init();

class EventLoop final : public platform::EventLoop {
 public:
  EventLoop();
  ~EventLoop() override;
  std::shared_ptr<EventProxy> proxy() override;
  void run(Task on_start, Task on_wake) override;
  void wake_at(std::chrono::steady_clock::time_point when) override;
  void quit() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Tray final : public platform::Tray {
 public:
  Tray();
  ~Tray() override;
  Result<void> create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) override;
  Result<void> set_icon(int icon) override;
  Result<void> set_tooltip(const std::string& tooltip) override;
  Result<void> insert_item(std::size_t position, const MenuItem& item) override;
  Result<void> remove_item(const std::string& id) override;
  Result<void> set_item(const std::string& id, const std::string& text, bool enabled) override;
  void on_menu(std::function<void(const std::string&)> handler) override;
  void on_click(std::function<void(const TrayClick&)> handler) override;
  void on_load_error(std::function<void(int, const Error&)> handler) override;
  // Activates a menu item as a click would (tests).
  bool activate(const std::string& id);
  // For tests: the picture file shown (empty for none), and the menu as it stands, top to
  // bottom (separators and the status item have no id).
  std::string picture() const;
  std::vector<MenuItem> menu() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The primary monitor in device pixels; the DPI is 96 times GDK's scale factor, and the theme is
// dark when GTK prefers a dark variant or the theme's name says so.
class Display final : public platform::Display {
 public:
  DisplayInfo primary() override;
};

// Addresses, files and folders in the desktop's default programs (GIO, no shell command).
// Explorer's "/select,\"{path}\"" opens the file's folder; notifications are not needed here.
class Shell final : public platform::Shell {
 public:
  Result<void> launch(const std::string& file, const std::optional<std::string>& parameters) override;
  void notify_change(std::int32_t, std::uint32_t, const std::string&) override {}
};

// One web context per data folder, shared by every window of that folder.
class WebViews final : public platform::WebViews {
 public:
  Result<std::unique_ptr<platform::WebWindow>> open(const WebViewSpec& spec) override;
  // New windows the pages asked for and were refused.
  int refused_windows() const { return refused_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> refused_ = std::make_shared<std::atomic<int>>(0);
};

// The desktop's CLIPBOARD selection; offered to a clipboard manager, when one runs, so the text
// outlives the program.
class Clipboard final : public platform::Clipboard {
 public:
  Result<void> set_text(const std::string& text) override;
  // Waits for the owner's answer inside the GLib loop; no text on the clipboard is an error.
  Result<std::string> text() override;
};

}  // namespace veltrane::platform::gtk

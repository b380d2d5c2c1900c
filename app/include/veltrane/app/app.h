#pragma once

// The application proper: one App on the main thread owns the windows, the tray, the session and
// the sync engine. Every other thread reaches it by posting a UserEvent through the loop's proxy.

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "store_ffi/session.h"
#include "veltrane/app/instance.h"
#include "veltrane/app/tray.h"
#include "veltrane/platform/desktop.h"
#include "veltrane/store.h"
#include "veltrane/sync/engine.h"
#include "veltrane/system.h"
#include "veltrane/ui/page.h"
#include "veltrane/ui/invite.h"
#include "veltrane/ui/link.h"
#include "veltrane/ui/setup.h"
#include "veltrane/ui/text.h"
#include "veltrane/ui/usage.h"
#include "veltrane/ui/workers.h"

namespace veltrane::app {

inline constexpr std::string_view kVersion = "0.1.0";

// The argument another copy handed over.
struct InstanceEvent {
  std::string text;
};
// One page message of a window.
struct IpcEvent {
  ui::WindowKind kind;
  ui::WindowId window;
  std::string text;
};
struct MenuEvent {
  std::string id;
};
struct TrayEvent {
  platform::TrayClick click;
};
// The user asked to close the window.
struct CloseEvent {
  ui::WindowKind kind;
  ui::WindowId window;
};
// A worker's outcome for the window that started it; the payloads come with the windows.
struct SetupResult {
  ui::WindowId window;
  ui::setup::Result result;
};
struct UsageResult {
  ui::WindowId window;
  ui::usage::Event result;
};
struct InviteResult {
  ui::WindowId window;
  ui::invite::Outcome result;
};
struct LinkResult {
  ui::WindowId window;
  ui::link::Outcome result;
};

using UserEvent = std::variant<InstanceEvent, IpcEvent, MenuEvent, TrayEvent, CloseEvent, SetupResult, UsageResult,
                               InviteResult, LinkResult>;

struct Settings {
  std::chrono::milliseconds tick{3'000};
  ui::WorkerSettings workers;
  instance::Settings instance;
};

// What the App runs on. The references outlive the run.
struct Services {
  platform::EventLoop& loop;
  platform::WebViews& views;
  platform::Display& display;
  const system::Host& host;
  const ui::Texts& texts;
  std::function<std::unique_ptr<platform::Tray>()> make_tray;
  std::function<const store::Opened&()> open_store = []() -> const store::Opened& { return store::open(); };
  std::function<bool(const store_ffi::Session&)> has_account = [](const store_ffi::Session& s) {
    return s.has_account();
  };
  std::function<void(const store_ffi::Session&, sync::EngineSlot&)> start_sync = {};
  std::function<void(const store_ffi::Session&)> shutdown_session = [](const store_ffi::Session& s) { s.shutdown(); };
  Settings settings{};
  // None: every start is the first copy (tests of the App alone).
  platform::InstanceChannel* instance = nullptr;
  ui::setup::Account account{};
  // Unregisters this user's sync roots; called on a setup worker before a reset.
  std::function<void()> unregister_roots = {};
  ui::usage::Calls usage_calls{};
  ui::invite::Calls invite_calls{};
  ui::link::Calls link_calls{};
};

class App {
 public:
  App(Services& services, std::string argument);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The loop's entries; each catches what escapes it.
  void on_start();
  void on_wake();
  // Any thread: queues the event for the main thread; false once the loop has ended.
  bool post(UserEvent event);
  std::function<bool(UserEvent)> poster();

  void handle(UserEvent event);
  void show();
  void open_setup(bool reset);
  void refresh_tray();
  void check_exit();
  void quit();
  void stop_sync();

  // The open window of that kind, when it is the one with this id.
  ui::PageWindow* target(ui::WindowKind kind, ui::WindowId id);
  ui::PageWindow* window(ui::WindowKind kind) { return windows_[index(kind)].get(); }
  ui::setup::SetupWindow* setup() { return setup_.get(); }
  ui::usage::UsageWindow* usage() { return usage_.get(); }
  ui::invite::InviteWindow* invite() { return invite_.get(); }
  ui::link::LinkWindow* link() { return link_.get(); }
  const std::optional<AppTray>& tray() const { return tray_; }
  bool syncing() const { return slot_.engine != nullptr; }
  bool sync_failed() const { return slot_.failed; }
  const std::optional<std::string>& store_error_text() const { return store_error_text_; }
  bool setup_reset() const { return setup_reset_; }
  bool quitting() const { return quitting_; }
  bool panicked() const { return panicked_; }
  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  static std::size_t index(ui::WindowKind kind) { return static_cast<std::size_t>(kind); }
  // Runs an entry from the window shell; an escaping exception ends the program.
  void guarded(const std::function<void()>& body);
  void start();
  void tick_if_due();
  void on_ipc(const IpcEvent& e);
  void on_menu(const std::string& id);
  void on_window_closed(ui::WindowKind kind);
  void handle_argument(const std::string& argument);
  void open_link(const std::string& argument);
  void finish_setup();
  void close_window(ui::WindowKind kind);
  // Posts through a copy of the proxy, so a worker that outlives the App reaches no freed member.
  std::function<bool(UserEvent)> worker_poster();
  void open_usage();
  void open_invite();
  void open_folder();
  bool has_account() const;
  platform::Result<ui::PageWindow*> open_page(ui::WindowKind kind);

  Services& services_;
  std::string argument_;
  std::shared_ptr<platform::EventProxy> proxy_;
  std::array<std::unique_ptr<ui::PageWindow>, 4> windows_;
  std::unique_ptr<ui::setup::SetupWindow> setup_;  // the state of windows_[Setup]
  std::unique_ptr<ui::usage::UsageWindow> usage_;  // the state of windows_[Usage]
  std::unique_ptr<ui::invite::InviteWindow> invite_;  // the state of windows_[Invite]
  std::unique_ptr<ui::link::LinkWindow> link_;        // the state of windows_[Link]
  ui::WindowId next_window_ = 1;
  std::optional<AppTray> tray_;
  std::optional<store_ffi::Session> session_;
  sync::EngineSlot slot_;
  bool signed_out_notice_ = false;
  TrayState logged_tray_state_ = kNoState;
  std::optional<std::string> store_error_text_;
  bool setup_reset_ = false;
  bool quitting_ = false;
  bool panicked_ = false;
  std::chrono::steady_clock::time_point next_tick_;
  std::atomic<std::uint64_t> ticks_{0};
};

struct RunError {
  std::string text;  // the message and each cause, joined by ": "
  bool panic = false;  // already logged where it happened
};

// Runs the loop until the user quits.
std::expected<void, RunError> run(std::string argument, Services& services);

}  // namespace veltrane::app

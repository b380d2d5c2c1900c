/*
 * Runs one App at a time on simulated platform parts and records what it does, so a test can drive
 * it step by step and then compare logs, calls and the order of teardown. A test first sets the
 * fixture's fields, then calls run(), which builds fresh Services from those fields, replaces the
 * loop and the App, and returns when the loop ends. Windows, tray, engine handle and log all write
 * to one Order, and that is what makes their relative order comparable. The fixture redirects the
 * shared log on construction and restores it on destruction.
 */
#pragma once

// The App on the stand-ins: a recording shell, web views that know which of their windows are
// open, a tray whose calls can fail, an engine whose status the test sets, and one journal of
// the order in which things were closed.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "capture.h"
#include "veltrane/app/app.h"
#include "veltrane/platform/sim.h"

namespace veltrane::app::testing {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using ui::WindowKind;

// What was closed or stopped, in order, with the "выход" line among them.
struct Order : store_core::log::Sink {
  // Guards seen, since a log line may come from a worker thread while the test adds or reads
  // entries.
  std::mutex mu;
  std::vector<std::string> seen;
  std::shared_ptr<veltrane::testing::Capture> capture = std::make_shared<veltrane::testing::Capture>();
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  // Gives a copy taken under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> list() {
    std::lock_guard lock(mu);
    return seen;
  }
  void write(store_core::log::Level level, std::string_view target, std::string_view message,
             std::span<const store_core::log::Field> fields) override {
    // Only this one message joins the closing order, while each message, this one included, goes
    // to the capture. add() has released mu by the time the capture is written.
    if (message == "выход") add("log выход");
    capture->write(level, target, message, fields);
  }
};

// Recognises a window by its HTML: the first text key of each kind's stub page must appear there
// as a data-t attribute. The kinds are tried in the listed order and the first match wins; a page
// with none of the keys gives nullopt.
inline std::optional<WindowKind> kind_of_page(const std::string& html) {
  for (auto k : {WindowKind::Setup, WindowKind::Usage, WindowKind::Invite, WindowKind::Link})
    if (html.find("data-t=\"" + std::string(ui::stub_page(k).keys.front()) + "\"") != std::string::npos) return k;
  return std::nullopt;
}

// The stand-in windows that are open, by kind.
class LiveViews final : public platform::WebViews {
 public:
  explicit LiveViews(Order& order) : order_(order) {}
  platform::Result<std::unique_ptr<platform::WebWindow>> open(const platform::WebViewSpec& spec) override {
    // The refusal comes before the counter, so opens counts only windows that really opened.
    if (fail) return std::unexpected(platform::Error::unsupported("окно не создано"));
    auto opened = views_.open(spec);
    if (!opened) return opened;
    ++opens;
    // The plain pointer has to be taken before the unique_ptr is moved into Tracked. It stays good
    // for as long as that Tracked owns the window.
    auto* inner = static_cast<sim::WebWindow*>(opened->get());
    return std::unique_ptr<platform::WebWindow>(new Tracked(*this, std::move(*opened), inner));
  }
  // Gives the first live window of the kind, or null. The pointer dies with the window, so look it
  // up again in each step instead of keeping it.
  sim::WebWindow* find(WindowKind kind) {
    for (auto& [k, w] : live_)
      if (k == kind) return w;
    return nullptr;
  }
  std::size_t open_count() const { return live_.size(); }
  bool fail = false;
  int opens = 0;

 private:
  struct Tracked final : platform::WebWindowWrapper {
    // The base class is initialised first and binds to *w while w still owns the window; the move
    // that follows changes the owner, not the object's address. kind reads the page through inner,
    // not through w, which is empty by then.
    Tracked(LiveViews& owner, std::unique_ptr<platform::WebWindow> w, sim::WebWindow* inner)
        : WebWindowWrapper(*w),
          owner(owner),
          window(std::move(w)),
          inner(inner),
          kind(kind_of_page(inner->spec().html)) {
      // A page that kind_of_page does not recognise is listed as Setup, and the destructor uses
      // the same fallback for its name.
      owner.live_.emplace_back(kind.value_or(WindowKind::Setup), inner);
    }
    ~Tracked() override {
      // Matched by pointer, not by kind, so closing one window leaves another of the same kind
      // listed.
      std::erase_if(owner.live_, [this](auto& e) { return e.second == inner; });
      owner.order_.add("closed " + std::string(ui::kind_name(kind.value_or(WindowKind::Setup))));
    }
    LiveViews& owner;
    std::unique_ptr<platform::WebWindow> window;
    sim::WebWindow* inner;
    std::optional<WindowKind> kind;
  };
  Order& order_;
  sim::WebViews views_;
  std::vector<std::pair<WindowKind, sim::WebWindow*>> live_;
};

// Passes calls on to the recorded tray unless a fail flag is set. A refused call returns before
// the wrapper, so it never shows up in the recorded tray's journal.
struct FaultyTray final : platform::TrayWrapper {
  FaultyTray(platform::Tray& t, Order& order) : TrayWrapper(t), order(order) {}
  ~FaultyTray() override { order.add("tray dropped"); }
  platform::Result<void> create(int icon, const std::string& tip, const std::vector<platform::MenuItem>& m) override {
    if (fail_create) return std::unexpected(platform::Error(platform::Error::Kind::System, 1008, "нет области уведомлений"));
    // A missing picture is reported through the handler, if one was set, and creation still goes
    // on with icon 0. Only fail_create makes the call itself fail.
    if (missing_groups.contains(icon) && load_error) load_error(icon, missing_picture());
    return TrayWrapper::create(missing_groups.contains(icon) ? 0 : icon, tip, m);
  }
  platform::Result<void> set_icon(int icon) override {
    if (fail_icon) return std::unexpected(platform::Error(platform::Error::Kind::System, 1813, "нет ресурса"));
    // A picture that does not load is told apart; the change itself goes on without one.
    if (missing_groups.contains(icon) && load_error) load_error(icon, missing_picture());
    return TrayWrapper::set_icon(missing_groups.contains(icon) ? 0 : icon);
  }
  // The handler is kept here and not forwarded, because the missing pictures are decided by this
  // wrapper.
  void on_load_error(std::function<void(int, const platform::Error&)> h) override { load_error = std::move(h); }
  static platform::Error missing_picture() {
    return platform::Error(platform::Error::Kind::System, 1814, "имя ресурса не найдено (1814)");
  }
  platform::Result<void> set_tooltip(const std::string& tip) override {
    if (fail_tooltip) return std::unexpected(platform::Error(platform::Error::Kind::System, 87, "подсказка"));
    return TrayWrapper::set_tooltip(tip);
  }
  platform::Result<void> insert_item(std::size_t pos, const platform::MenuItem& item) override {
    if (fail_insert) return std::unexpected(platform::Error(platform::Error::Kind::System, 87, "вставка"));
    return TrayWrapper::insert_item(pos, item);
  }
  platform::Result<void> remove_item(const std::string& id) override {
    if (fail_remove) return std::unexpected(platform::Error(platform::Error::Kind::System, 1456, "удаление"));
    return TrayWrapper::remove_item(id);
  }
  Order& order;
  bool fail_create = false, fail_icon = false, fail_tooltip = false, fail_insert = false, fail_remove = false;
  std::set<int> missing_groups;  // icon groups whose picture does not load
  std::function<void(int, const platform::Error&)> load_error;
};

// The recording clipboard, refusing while `fail` is set.
struct FaultyClipboard final : platform::ClipboardWrapper {
  using ClipboardWrapper::ClipboardWrapper;
  platform::Result<void> set_text(const std::string& t) override {
    if (fail) return std::unexpected(platform::Error(platform::Error::Kind::System, 1418, "буфер обмена занят"));
    return ClipboardWrapper::set_text(t);
  }
  bool fail = false;
};

// The engine owns this handle, so its destructor marks the moment the engine is torn down.
struct StoppedLocal final : sync::LocalHandle {
  explicit StoppedLocal(Order& o) : order(o) {}
  ~StoppedLocal() override { order.add("engine stopped"); }
  Order& order;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    fs::create_directories(system::sync_root_dir(host_));
    // Debug lines must pass the filter, since a test reads the text of a caught exception at that
    // level.
    store_core::log::set_filter("debug");
    store_core::log::set_sink(order_ptr_);
  }
  ~AppFixture() override {
    // This body runs before any member is destroyed, so what an App still alive logs while being
    // destroyed no longer reaches Order.
    store_core::log::set_sink(nullptr);
    store_core::log::set_filter("info");
  }

  // The device as the test wants it; none of it touches the network.
  void signed_in() { opened_ = store_ffi::Session(); account_ = true; }
  // The store opens but holds no account, unlike store_failed(), where there is no session at all.
  void signed_out_device() { opened_ = store_ffi::Session(); account_ = false; }
  void store_failed(store::StoreError e) { opened_ = std::unexpected(std::move(e)); }

  // Builds the App's dependencies from the current fields. The lambdas read the fields when
  // called, so a step may change account_ or throw_in_account_ in the middle of a run.
  Services services() {
    Services s{*loop_, views_, display_, host_, texts_, [this] {
                 auto t = std::make_unique<FaultyTray>(tray_, order_);
                 t->fail_create = fail_create_;
                 if (tray_faults_) tray_faults_(*t);
                 faulty_ = t.get();
                 return t;
               }};
    // The explicit return type hands out opened_ itself instead of a copy.
    s.open_store = [this]() -> const store::Opened& { return opened_; };
    s.has_account = [this](const store_ffi::Session&) {
      if (throw_in_account_) throw std::runtime_error("сбой в проверке");
      return account_;
    };
    s.start_sync = [this](const store_ffi::Session& session, sync::EngineSlot& slot) {
      if (engine_fails_) {
        // A failed start sets the flag and creates no engine, so context_ is not renewed either.
        slot.failed = true;
        return;
      }
      auto context = std::make_shared<sync::SyncContext>(system::sync_root_dir(host_), session, cf_, sync::SyncState{}, 1);
      // Only a weak reference is kept. A strong one would keep the context alive after the engine
      // is gone and spoil the check that quitting releases it.
      context_ = context;
      slot.engine = std::make_unique<sync::SyncEngine>(context, nullptr, sync::cf::Connection(),
                                                       std::make_unique<StoppedLocal>(order_));
      slot.failed = false;
    };
    s.shutdown_session = [this](const store_ffi::Session&) { order_.add("session shut down"); };
    s.settings.tick = tick_;
    // Comes last so that a test can override anything set above, the tick included.
    if (tweak_) tweak_(s);
    return s;
  }

  // Runs the App on the loop: on_start, then each step in turn, each after what the one before
  // posted; the loop ends after the last step unless the App quit first.
  // Every run gets a loop and an App of its own.
  void run(std::string argument, std::vector<std::function<void()>> steps = {}) {
    // The old App goes first, while the loop and the Services it was built on still exist. The new
    // loop must then come before services(), which binds a reference to it.
    app_.reset();
    loop_ = std::make_unique<sim::EventLoop>();
    services_.emplace(services());
    app_ = std::make_unique<App>(*services_, std::move(argument));
    steps_ = std::move(steps);
    loop_->run(
        [this] {
          app_->on_start();
          next(0);
        },
        [this] { app_->on_wake(); });
  }
  // Queues step i and returns. With two steps, next(0) and next(1) each post a step, and next(2)
  // posts the quit.
  void next(std::size_t i) {
    auto proxy = loop_->proxy();
    if (i == steps_.size()) {
      proxy->post([this] { loop_->quit(); });
      return;
    }
    // The following step is posted only after this one returns, so it lines up behind whatever
    // this step posted itself.
    proxy->post([this, i] {
      steps_[i]();
      next(i + 1);
    });
  }

  // Collects events from the whole test, not just the last run. A test that runs the App several
  // times has to take a count beforehand.
  std::vector<veltrane::testing::Event> at(store_core::log::Level level) { return order_.capture->at(level); }
  std::vector<std::string> messages(store_core::log::Level level) {
    std::vector<std::string> out;
    for (auto& e : at(level)) out.push_back(e.message);
    return out;
  }
  // Counts since the shell journal was last cleared; run() does not clear it.
  std::size_t launches() { return shell_.journal().entries("launch").size(); }
  // The ASSERT leaves only this helper when the window is missing, and the calling step carries
  // on.
  void page(WindowKind kind, const std::string& text) {
    auto* w = views_.find(kind);
    ASSERT_TRUE(w) << ui::kind_name(kind);
    w->page_post(text);
  }
  std::vector<std::string> tray_calls() {
    std::vector<std::string> out;
    for (auto& e : tray_.journal().entries()) out.push_back(e.call);
    return out;
  }

  fs::path base_ = veltrane::testing::fresh_dir("app");
  sim::Environment env_{{{"LOCALAPPDATA", (base_ / "Local").string()}, {"USERPROFILE", (base_ / "home").string()}}};
  sim::Identity identity_;
  sim::Registry registry_{base_ / "registry"};
  sim::Shell shell_;
  sim::Files files_;
  sim::Clipboard recorded_clipboard_;
  FaultyClipboard clipboard_{recorded_clipboard_};
  system::Host host_{env_, identity_, registry_, shell_, files_, clipboard_};
  ui::Texts texts_ = ui::build_texts(ui::bundle(), 0x09, "veltrane.example");
  std::shared_ptr<Order> order_ptr_ = std::make_shared<Order>();
  Order& order_ = *order_ptr_;
  std::unique_ptr<sim::EventLoop> loop_ = std::make_unique<sim::EventLoop>();
  LiveViews views_{order_};
  sim::Display display_;
  sim::Tray tray_;
  // Set each time the App makes its tray, and valid only while the App holds that tray.
  FaultyTray* faulty_ = nullptr;
  bool fail_create_ = false;
  std::function<void(FaultyTray&)> tray_faults_;
  // A window test's own calls and worker threads.
  std::function<void(Services&)> tweak_;
  sim::SyncRoots roots_{base_ / "roots"};
  sim::CloudFiles cf_{roots_};
  // By default the store does not open, so a test picks a device state before run().
  store::Opened opened_ = std::unexpected(store::StoreError::no_bundle());
  bool account_ = false;
  bool engine_fails_ = false;
  bool throw_in_account_ = false;
  // One hour, far longer than a run, so the tick stays out of the way unless tweak_ shortens it.
  std::chrono::milliseconds tick_{3'600'000};
  // Empty before the first engine start and expired once nothing holds the context, so context()
  // may give null.
  std::weak_ptr<sync::SyncContext> context_;
  std::shared_ptr<sync::SyncContext> context() { return context_.lock(); }
  std::optional<Services> services_;
  std::unique_ptr<App> app_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace veltrane::app::testing

// The usage, invitation and link windows on the GTK back ends under a virtual display: each
// opens through WebKitGTK, reports "ready", takes its state, and "close" posted by its page
// closes it. The session's calls are stand-ins; the windows, pages and message path are real.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include <glib.h>

#include "veltrane/app/app.h"
#include "veltrane/platform/gtk.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/engine.h"

namespace desktop_windows {

namespace fs = std::filesystem;
namespace app = veltrane::app;
namespace ui = veltrane::ui;
namespace sim = veltrane::platform::sim;
namespace gtk = veltrane::platform::gtk;
using ui::WindowKind;
using Clock = std::chrono::steady_clock;

// One check of the App, re-run every 20 ms on the GLib loop until it says it is done.
struct Poller {
  std::function<bool()> step;
  static gboolean tick(gpointer p) {
    auto* self = static_cast<Poller*>(p);
    return self->step() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
};

struct IdleLocal final : veltrane::sync::LocalHandle {};

// ctest runs each row in a process of its own, and all three in one process after each other.
class DesktopWindows : public testing::TestWithParam<WindowKind> {};

TEST_P(DesktopWindows, OpensReportsReadyTakesItsStateAndClosesFromThePage) {
  ASSERT_TRUE(gtk::init());
  // Each ctest entry has a folder of its own: the entry of all three runs each row beside the
  // entry of that row alone, and the two must not clear each other's files.
  const char* own = std::getenv("VELTRANE_DESKTOP_TMP");
  const fs::path root = own != nullptr && *own != '\0' ? fs::path(own) : fs::path(VELTRANE_TEST_TMP);
  const fs::path base = root / ("desktop-" + std::string(ui::kind_name(GetParam())));
  fs::remove_all(base);
  sim::Environment env{{{"LOCALAPPDATA", (base / "Local").string()}, {"USERPROFILE", (base / "home").string()}}};
  sim::Identity identity;
  sim::Registry registry{base / "registry"};
  sim::Shell shell;
  sim::Files files;
  gtk::Clipboard clipboard;
  const veltrane::system::Host host{env, identity, registry, shell, files, clipboard};
  fs::create_directories(veltrane::system::sync_root_dir(host));
  const auto texts = ui::build_texts(ui::bundle(), 0x09, "veltrane.example");

  gtk::EventLoop loop;
  gtk::WebViews views;
  gtk::Display display;
  gtk::Tray* tray = nullptr;
  app::Services services{loop, views, display, host, texts, [&tray] {
                           auto t = std::make_unique<gtk::Tray>();
                           tray = t.get();
                           return t;
                         }};
  static const veltrane::store::Opened opened = store_ffi::Session();
  services.open_store = []() -> const veltrane::store::Opened& { return opened; };
  services.has_account = [](const store_ffi::Session&) { return true; };
  // An engine without threads: the tray offers the account's items.
  sim::SyncRoots roots{base / "roots"};
  sim::CloudFiles cf{roots};
  services.start_sync = [&](const store_ffi::Session& session, veltrane::sync::EngineSlot& slot) {
    auto context = std::make_shared<veltrane::sync::SyncContext>(veltrane::system::sync_root_dir(host), session, cf,
                                                                 veltrane::sync::SyncState{}, 1);
    slot.engine = std::make_unique<veltrane::sync::SyncEngine>(context, nullptr, veltrane::sync::cf::Connection(),
                                                               std::make_unique<IdleLocal>());
    slot.failed = false;
  };
  services.shutdown_session = [](const store_ffi::Session&) {};
  services.usage_calls.usage = [](const store_ffi::Session&) {
    store_ffi::Usage u;
    u.figures.used = 4'000'000;
    u.figures.files = 3'000'000;
    u.figures.quota = 10'000'000;
    return store_ffi::Result<store_ffi::Usage>(u);
  };
  services.invite_calls.create = [](const store_ffi::Session&) {
    return store_ffi::Result<store_ffi::Invitation>(store_ffi::Invitation{"store-invite:v3:QUJD", {1, 0, 0, 1}, 2});
  };
  services.link_calls.save = [](const store_ffi::Session&, std::string) {
    return store_ffi::Result<std::vector<std::string>>(std::vector<std::string>{"report.pdf"});
  };
  app::App a(services, "--background");

  struct Case {
    WindowKind kind;
    std::function<void()> open;
    std::string probe;     // what the page shows once it took the worker's state
    std::string expected;
  };
  std::vector<Case> all = {
      {WindowKind::Invite, [&] { ASSERT_TRUE(tray && tray->activate(std::string(app::item::kInvite))); },
       "$('payload').textContent", "store-invite:v3:QUJD"},
      {WindowKind::Usage, [&] { ASSERT_TRUE(tray && tray->activate(std::string(app::item::kUsage))); },
       "$('legend-live').textContent", "Files — 3\u00a0MB"},
      {WindowKind::Link, [&] { a.post(app::InstanceEvent{"veltrane://s#store-share:v1:AAAA"}); },
       "$('title').textContent", "File saved to Veltrane"},
  };

  std::vector<Case> cases;
  for (auto& c : all)
    if (c.kind == GetParam()) cases.push_back(c);
  std::size_t at = 0;
  enum class Phase { Open, Ready, Probe, Closing } phase = Phase::Open;
  std::optional<std::string> seen;
  std::string last;
  bool asked = false;
  Clock::time_point asked_at;
  std::vector<std::string> failures;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  Poller poller{[&]() -> bool {
    if (Clock::now() > deadline) {
      failures.push_back("deadline in case " + std::to_string(at) + ", phase " + std::to_string(static_cast<int>(phase)) +
                         ", last seen " + last);
      a.quit();
      return true;
    }
    if (at == cases.size()) {
      a.quit();
      return true;
    }
    const auto& c = cases[at];
    auto* w = a.window(c.kind);
    switch (phase) {
      case Phase::Open:
        c.open();
        phase = Phase::Ready;
        return false;
      case Phase::Ready:
        if (w && w->ready()) phase = Phase::Probe;
        return false;
      case Phase::Probe:
        if (!w) {
          failures.push_back(std::string(ui::kind_name(c.kind)) + " closed early");
          phase = Phase::Closing;
          return false;
        }
        // The last answer first: one that came back before this tick is never asked over.
        if (seen) {
          last = *seen;
          auto text = nlohmann::json::parse(*seen, nullptr, false);
          seen.reset();
          if (text.is_string() && text.get<std::string>() == c.expected) {
            // The page's own post, through WebKit's message handler and the App's queue.
            w->view().run_script("app.post('close')", [](veltrane::platform::Result<std::string>) {});
            phase = Phase::Closing;
            return false;
          }
        }
        // A probe that got no answer within a second is asked again.
        if (!asked || Clock::now() - asked_at > std::chrono::seconds(1)) {
          asked = true;
          asked_at = Clock::now();
          w->view().run_script(c.probe, [&](veltrane::platform::Result<std::string> r) {
            asked = false;
            if (r) seen = *r;
            else last = r.error().display();
          });
        }
        return false;
      case Phase::Closing:
        if (!w) {
          ++at;
          phase = Phase::Open;
        }
        return false;
    }
    return false;
  }};
  loop.run([&] {
    a.on_start();
    g_timeout_add(20, &Poller::tick, &poller);
  }, [&] { a.on_wake(); });
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(at, cases.size());
}

INSTANTIATE_TEST_SUITE_P(Windows, DesktopWindows, testing::Values(WindowKind::Usage, WindowKind::Invite, WindowKind::Link),
                         [](const auto& info) { return std::string(ui::kind_name(info.param)); });

}  // namespace desktop_windows

// The veltrane program: logging first, then the application on the GTK back ends, or on the
// headless stand-ins when VELTRANE_UI=sim (tests drive those through standard input).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "store_core/log.h"
#include "store_core/memory.h"
#include "veltrane/app/app.h"
#include "veltrane/log.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/host.h"
#include "veltrane/sync/root.h"
#include "veltrane/sync/stand_ins.h"
#include "veltrane/system.h"
#include "veltrane/threads.h"
#include "veltrane/ui/text.h"
#ifdef VELTRANE_HAS_GTK
#include "veltrane/platform/gtk.h"
#endif

namespace {

namespace app = veltrane::app;
namespace platform = veltrane::platform;
namespace sim = veltrane::platform::sim;
namespace sync = veltrane::sync;
namespace system = veltrane::system;
namespace ui = veltrane::ui;

// The engine on this system's stand-ins for Cloud Files, every program's opens, deletes and
// renames in the folder intercepted where FUSE can be had.
struct Engine {
  sim::SyncRoots roots{sim::default_state_dir()};
  sim::CloudFiles cloud{roots, sim::default_cloud_settings()};
  sim::Watcher watcher;
  sync::LinuxEngine stand_ins{system::host(), roots, cloud, watcher};

  const sync::Host& host() const { return stand_ins.host(); }
  void start(const store_ffi::Session& session, sync::EngineSlot& slot) { stand_ins.start(session, slot); }
};

std::optional<std::chrono::milliseconds> tick_setting(const system::Host& host) {
  auto v = host.environment.get("VELTRANE_TICK_MS");
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  const long ms = std::strtol(v->c_str(), &end, 10);
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<ui::WindowKind> kind_of(const std::string& name) {
  for (auto k : {ui::WindowKind::Setup, ui::WindowKind::Usage, ui::WindowKind::Invite, ui::WindowKind::Link})
    if (ui::kind_name(k) == name) return k;
  return std::nullopt;
}

// The stand-ins' windows that are still open, newest last.
class LiveViews final : public platform::WebViews {
 public:
  platform::Result<std::unique_ptr<platform::WebWindow>> open(const platform::WebViewSpec& spec) override {
    auto opened = views_.open(spec);
    if (!opened) return opened;
    auto* inner = static_cast<sim::WebWindow*>(opened->get());
    return std::unique_ptr<platform::WebWindow>(new Tracked(*this, std::move(*opened), inner));
  }
  sim::WebWindow* find(ui::WindowKind kind) {
    const auto marker = "data-t=\"" + std::string(ui::stub_page(kind).keys.front()) + "\"";
    for (auto it = live_.rbegin(); it != live_.rend(); ++it)
      if ((*it)->spec().html.find(marker) != std::string::npos) return *it;
    return nullptr;
  }

 private:
  struct Tracked final : platform::WebWindowWrapper {
    Tracked(LiveViews& owner, std::unique_ptr<platform::WebWindow> w, sim::WebWindow* inner)
        : WebWindowWrapper(*w), owner(owner), window(std::move(w)), inner(inner) {
      owner.live_.push_back(inner);
    }
    ~Tracked() override { std::erase(owner.live_, inner); }
    LiveViews& owner;
    std::unique_ptr<platform::WebWindow> window;
    sim::WebWindow* inner;
  };
  sim::WebViews views_;
  std::vector<sim::WebWindow*> live_;
};

// The user of the stand-ins, one line each: "menu <id>", "click", "page <Kind> <message>",
// "close <Kind>". Never joined: the process ends with _Exit.
void drive_from_stdin(platform::EventLoop& loop, LiveViews& views, sim::Tray& tray) {
  auto proxy = loop.proxy();
  veltrane::threads::spawn("sim-input", [proxy, &views, &tray] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto space = line.find(' ');
      const auto verb = line.substr(0, space);
      const auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
      proxy->post([&views, &tray, verb, rest] {
        if (verb == "menu") return tray.click_menu(rest);
        if (verb == "click") return tray.click({});
        const auto split = rest.find(' ');
        const auto kind = kind_of(rest.substr(0, split));
        auto* w = kind ? views.find(*kind) : nullptr;
        if (!w) return;
        if (verb == "close") w->user_close();
        if (verb == "page" && split != std::string::npos) w->page_post(rest.substr(split + 1));
      });
    }
  }).detach();
}

int run_program(std::string argument) {
  const auto& host = system::host();
  const bool simulated = host.environment.get("VELTRANE_UI").value_or("") == "sim";
  Engine engine;
  const auto& texts = ui::texts();

  auto run = [&](platform::EventLoop& loop, platform::WebViews& views, platform::Display& display,
                 std::function<std::unique_ptr<platform::Tray>()> make_tray, const system::Host& window_host) {
    app::Services services{loop, views, display, window_host, texts, std::move(make_tray)};
    // Lives as long as the process: the "instance" thread is never joined.
    static sim::InstanceChannel channel;
    services.instance = &channel;
    services.unregister_roots = [&engine] { sync::root::unregister_all(engine.host()); };
    services.start_sync = [&engine](const store_ffi::Session& s, sync::EngineSlot& slot) {
      engine.start(s, slot);
    };
    if (auto tick = tick_setting(host)) services.settings.tick = *tick;
    return app::run(std::move(argument), services);
  };

  std::expected<void, app::RunError> outcome;
  if (simulated) {
    sim::EventLoop loop;
    LiveViews views;
    sim::Display display;
    sim::Tray tray;
    drive_from_stdin(loop, views, tray);
    outcome = run(loop, views, display, [&tray] { return std::make_unique<platform::TrayWrapper>(tray); }, host);
  } else {
#ifdef VELTRANE_HAS_GTK
    if (auto ok = platform::gtk::init(); !ok) {
      outcome = std::unexpected(app::RunError{ok.error().display()});
    } else {
      // Sign In opens the browser and the folder opens in the file manager.
      static platform::gtk::Shell shell;
      system::use_shell(shell);
      platform::gtk::EventLoop loop;
      platform::gtk::WebViews views;
      platform::gtk::Display display;
      // The windows copy to the desktop's own clipboard.
      platform::gtk::Clipboard clipboard;
      const system::Host desktop{host.environment, host.identity, host.registry, host.shell, host.files, clipboard};
      outcome = run(loop, views, display, [] { return std::make_unique<platform::gtk::Tray>(); }, desktop);
    }
#else
    outcome = std::unexpected(app::RunError{"в этой сборке нет окон"});
#endif
  }
  if (outcome) return 0;
  if (!outcome.error().panic)
    store_core::log::error("Veltrane", "программа не запустилась: " + outcome.error().text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  store_core::memory::keep_freed_memory();
  const auto& host = system::host();
  veltrane::log::Settings settings;
  settings.folder = system::app_data_dir(host) / "logs";
  auto guard = veltrane::log::start(settings, host.environment.get(std::string(veltrane::log::kFilterVariable)));
  std::string argument = argc > 1 ? argv[1] : "";
  int code = 1;
  veltrane::threads::run("main", [&] { code = run_program(std::move(argument)); });
  // The workers, the pipe thread and the engine's threads are never joined: static objects must
  // not be destroyed under them.
  guard.flush();
  std::_Exit(code);
}

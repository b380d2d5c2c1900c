// The usage, invitation and link windows on the GTK back ends over a session on a loopback
// cluster in the same process, each run a fresh process with one window as a user opens it:
//   - window open to the page's "ready" under WebKitGTK, for each of the three windows (the first
//     window of the process, which starts the web processes);
//   - the usage menu item (gtk::Tray::activate) to the state with the figures delivered to the
//     page (app.receive answered): the first fetch after the start brings the session's network
//     up; the second, with the window open, is the same item again;
//   - the invitation menu item to the invitation delivered, and a share address handed to the
//     program to the link window's outcome delivered (a link no share answers: it fails).
//   xvfb-run -a -s "-screen 0 1280x1024x24" veltrane_windows_bench [runs]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "session_cluster.h"
#include "desktop_child.h"
#include "veltrane/app/app.h"
#include "veltrane/log.h"
#include "veltrane/platform/gtk.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/engine.h"
#include "veltrane/system.h"
#include "veltrane/ui/text.h"

extern char** environ;

namespace windows_bench {

using desktop_child::load_average;
using desktop_child::Reporter;
using desktop_child::spread;

namespace fs = std::filesystem;
namespace app = veltrane::app;
namespace platform = veltrane::platform;
namespace gtk = veltrane::platform::gtk;
namespace ui = veltrane::ui;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// What the child reports and when the measured step began.
struct Marks {
  Reporter report{-1};
  std::string marker;  // in the state that ends the measured step
  Clock::time_point asked{};
  int delivered = 0;
  std::function<void(int)> on_delivered;
};

class TimedWindow final : public platform::WebWindow {
 public:
  TimedWindow(std::unique_ptr<platform::WebWindow> inner, std::shared_ptr<Marks> marks)
      : inner_(std::move(inner)), marks_(std::move(marks)) {}
  void run_script(const std::string& script, std::function<void(platform::Result<std::string>)> done) override {
    if (script.starts_with("app.receive(") && script.find(marks_->marker) != std::string::npos) {
      done = [marks = marks_, next = std::move(done)](platform::Result<std::string> r) {
        if (r && marks->on_delivered) marks->on_delivered(++marks->delivered);
        if (next) next(std::move(r));
      };
    }
    inner_->run_script(script, std::move(done));
  }
  void set_size(double w, double h) override { inner_->set_size(w, h); }
  void focus() override { inner_->focus(); }
  void on_close_request(platform::Task h) override { inner_->on_close_request(std::move(h)); }

 private:
  std::unique_ptr<platform::WebWindow> inner_;
  std::shared_ptr<Marks> marks_;
};

class TimedViews final : public platform::WebViews {
 public:
  TimedViews(platform::WebViews& inner, std::shared_ptr<Marks> marks) : inner_(inner), marks_(std::move(marks)) {}
  platform::Result<std::unique_ptr<platform::WebWindow>> open(const platform::WebViewSpec& spec) override {
    auto timed = spec;
    const auto start = Clock::now();
    auto seen = std::make_shared<bool>(false);
    timed.on_message = [marks = marks_, start, seen, next = spec.on_message](const std::string& text) {
      if (!*seen && text.find("\"ready\"") != std::string::npos) {
        *seen = true;
        marks->report.line("ready " + std::to_string(ms_between(start, Clock::now())));
      }
      if (next) next(text);
    };
    auto opened = inner_.open(timed);
    if (!opened) return opened;
    return std::unique_ptr<platform::WebWindow>(new TimedWindow(std::move(*opened), marks_));
  }

 private:
  platform::WebViews& inner_;
  std::shared_ptr<Marks> marks_;
};

struct IdleLocal final : veltrane::sync::LocalHandle {};

struct Poller {
  std::function<bool()> step;
  static gboolean tick(gpointer p) { return static_cast<Poller*>(p)->step() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; }
};

// One window in one fresh process: "usage", "invite" or "link".
int child(const std::string& kind, int fd) {
  const Reporter report{fd};
  const auto& host = veltrane::system::host();
  veltrane::log::Settings settings;
  settings.folder = veltrane::system::app_data_dir(host) / "logs";
  auto guard = veltrane::log::start(settings, std::nullopt);
  if (auto ok = gtk::init(); !ok) {
    report.line("error " + ok.error().display());
    std::_Exit(1);
  }
  bench_session::SessionCluster sc("vwinbench-");
  if (!sc.other) {
    report.line("error no cluster");
    std::_Exit(1);
  }
  // Figures of an account with a limit, its files counted.
  for (std::size_t i = 0; i < sc.cluster->size(); ++i) {
    store_proto::UserUsage u;
    u.user = sc.other->user();
    u.data = 700'000'000;
    u.logical = 3'000'000'000;
    if (i == 0) u.quota = 10'000'000'000;
    store_proto::NodeUsage n;
    n.users = {u};
    sc.cluster->node(i).set_usage_answer(store_proto::CtlResponse::Usage{std::move(n)});
  }

  auto marks = std::make_shared<Marks>();
  marks->report = report;
  marks->marker = kind == "usage" ? "\"usedOf\"" : kind == "invite" ? "\"payload\":\"store-invite" : "\"state\":\"failed\"";
  gtk::EventLoop loop;
  gtk::WebViews gtk_views;
  TimedViews views(gtk_views, marks);
  gtk::Display display;
  gtk::Tray* tray = nullptr;
  const auto& texts = ui::texts();
  app::Services services{loop, views, display, host, texts, [&tray] {
                           auto t = std::make_unique<gtk::Tray>();
                           tray = t.get();
                           return t;
                         }};
  static veltrane::store::Opened opened;
  opened = sc.s;
  services.open_store = []() -> const veltrane::store::Opened& { return opened; };
  services.has_account = [](const store_ffi::Session&) { return true; };
  namespace sim = veltrane::platform::sim;
  static sim::SyncRoots roots{sim::default_state_dir()};
  static sim::CloudFiles cf{roots};
  services.start_sync = [&host](const store_ffi::Session& session, veltrane::sync::EngineSlot& slot) {
    const auto root = veltrane::system::sync_root_dir(host);
    fs::create_directories(root);
    auto context = std::make_shared<veltrane::sync::SyncContext>(root, session, cf, veltrane::sync::SyncState{}, 1);
    slot.engine = std::make_unique<veltrane::sync::SyncEngine>(context, nullptr, veltrane::sync::cf::Connection(),
                                                               std::make_unique<IdleLocal>());
    slot.failed = false;
  };
  services.shutdown_session = [](const store_ffi::Session&) {};

  const std::string item = kind == "usage" ? std::string(app::item::kUsage) : std::string(app::item::kInvite);
  bool done = false;
  auto result = [&] { report.line("result " + std::to_string(ms_between(marks->asked, Clock::now()))); };
  marks->on_delivered = [&](int n) {
    // The usage window asks again once its first figures are in; the new fetch first renders the
    // figures it has (delivery 2), then the new ones (delivery 3).
    if (kind == "usage" && n == 1) {
      result();
      marks->asked = Clock::now();
      tray->activate(item);
    } else if (kind != "usage" || n == 3) {
      result();
      done = true;
    }
  };
  app::App a(services, "--background");
  bool asked = false;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  Poller poller{[&]() -> bool {
    if (done || Clock::now() > deadline) {
      report.line(done ? "done" : "error deadline");
      fs::remove_all(sc.dir);
      std::_Exit(done ? 0 : 1);
    }
    if (!asked && tray) {
      asked = true;
      marks->asked = Clock::now();
      if (kind == "link")
        a.post(app::InstanceEvent{"veltrane://s#store-share%3Av1%3AAAAA"});
      else if (!tray->activate(item))
        report.line("error no menu item");
    }
    return false;
  }};
  loop.run(
      [&] {
        a.on_start();
        g_timeout_add(5, &Poller::tick, &poller);
      },
      [&] { a.on_wake(); });
  report.line("error ended");
  std::_Exit(1);
}

struct Run {
  std::vector<double> ready_ms, result_ms;
  std::string error;
};

Run spawn_child(const std::string& self, const std::string& kind, const fs::path& home) {
  Run run;
  fs::remove_all(home);
  fs::create_directories(home);
  int fds[2];
  if (::pipe(fds) != 0) return {{}, {}, "pipe"};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_CACHE") || v.starts_with("XDG_DATA") ||
        v.starts_with("XDG_CONFIG") || v.starts_with("VELTRANE_"))
      continue;
    env_text.emplace_back(v);
  }
  const auto h = home.string();
  for (auto v : {"HOME=" + h, "LOCALAPPDATA=" + h + "/Local", "USERPROFILE=" + h + "/profile",
                 "VELTRANE_SIM_STATE=" + h + "/state", "XDG_CACHE_HOME=" + h + "/cache", "XDG_DATA_HOME=" + h + "/data",
                 "XDG_CONFIG_HOME=" + h + "/config", std::string("NO_AT_BRIDGE=1")})
    env_text.push_back(v);
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text{self, "--child", kind, std::to_string(fds[1])};
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), env.data()) != 0) return {{}, {}, "spawn"};
  ::close(fds[1]);
  std::string buffer;
  char chunk[256];
  for (bool end = false; !end;) {
    const auto n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const auto line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::istringstream in(line);
      std::string what;
      in >> what;
      if (what == "ready") {
        double ms = 0;
        in >> ms;
        run.ready_ms.push_back(ms);
      } else if (what == "result") {
        double ms = 0;
        in >> ms;
        run.result_ms.push_back(ms);
      } else {
        if (what != "done") run.error = line;
        end = true;
      }
    }
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (run.error.empty() && run.ready_ms.empty()) run.error = "no ready";
  return run;
}

int parent(const std::string& self, int runs) {
  if (!std::getenv("DISPLAY")) {
    std::cerr << "no display: run inside xvfb-run\n";
    return 77;
  }
  const auto home = fs::temp_directory_path() / ("veltrane-windows-bench-" + std::to_string(::getpid()));
  std::map<std::string, std::vector<double>> ready, first, second;
  const double load_before = load_average();
  for (int i = 0; i < runs; ++i) {
    for (const std::string kind : {"usage", "invite", "link"}) {
      auto r = spawn_child(self, kind, home / kind);
      if (!r.error.empty()) {
        std::cerr << kind << ": " << r.error << "\n";
        return 1;
      }
      ready[kind].push_back(r.ready_ms.front());
      if (r.result_ms.size() > 0) first[kind].push_back(r.result_ms[0]);
      if (r.result_ms.size() > 1) second[kind].push_back(r.result_ms[1]);
    }
  }
  fs::remove_all(home);
  std::printf("runs %d, load average %.1f before, %.1f after (min / median / max)\n", runs, load_before, load_average());
  for (const std::string kind : {"usage", "invite", "link"})
    std::printf("%-6s window open to \"ready\" (ms)                     %s\n", kind.c_str(), spread(ready[kind]).c_str());
  std::printf("usage menu to figures delivered, first fetch (ms)     %s\n", spread(first["usage"]).c_str());
  std::printf("usage menu to figures delivered, window open (ms)     %s\n", spread(second["usage"]).c_str());
  std::printf("invitation menu to invitation delivered (ms)          %s\n", spread(first["invite"]).c_str());
  std::printf("share address to the link's outcome delivered (ms)    %s\n", spread(first["link"]).c_str());
  return 0;
}

}  // namespace windows_bench

int main(int argc, char** argv) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string(argv[1]) == "--child") return windows_bench::child(argv[2], std::atoi(argv[3]));
  return windows_bench::parent(self, argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}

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
#include "veltrane/system.h"
#include "veltrane/ui/text.h"

namespace windows_bench {

using namespace desktop_child;
namespace ui = veltrane::ui;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// What the child reports and when the measured step began.
struct Marks {
  Reporter report{-1};
  std::string marker;  // in the state that ends the measured step
  Clock::time_point asked{};
  int delivered = 0;
  std::function<void(int)> on_delivered;
};

class TimedWindow final : public platform::WebWindowWrapper {
 public:
  TimedWindow(std::unique_ptr<platform::WebWindow> inner, std::shared_ptr<Marks> marks)
      : WebWindowWrapper(*inner), inner_(std::move(inner)), marks_(std::move(marks)) {}
  void run_script(const std::string& script, std::function<void(platform::Result<std::string>)> done) override {
    if (script.starts_with("app.receive(") && script.find(marks_->marker) != std::string::npos) {
      done = [marks = marks_, next = std::move(done)](platform::Result<std::string> r) {
        if (r && marks->on_delivered) marks->on_delivered(++marks->delivered);
        if (next) next(std::move(r));
      };
    }
    WebWindowWrapper::run_script(script, std::move(done));
  }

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

struct Poller {
  std::function<bool()> step;
  static gboolean tick(gpointer p) { return static_cast<Poller*>(p)->step() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; }
};

// One window in one fresh process: "usage", "invite" or "link".
int child(const std::string& kind, int fd) {
  const Reporter report{fd};
  const auto& host = veltrane::system::host();
  auto guard = start_child(report);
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
  idle_sync(services);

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
  const auto child =
      launch(self, kind, home, {"HOME=", "XDG_CACHE", "XDG_DATA", "XDG_CONFIG", "VELTRANE_"});
  if (!child.error.empty()) return {{}, {}, child.error};
  Run run;
  read_until(child, [&run](const std::string& line) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    double ms = 0;
    if (what == "ready") {
      in >> ms;
      run.ready_ms.push_back(ms);
    } else if (what == "result") {
      in >> ms;
      run.result_ms.push_back(ms);
    } else {
      if (what != "done") run.error = line;
      return false;
    }
    return true;
  });
  if (run.error.empty() && run.ready_ms.empty()) run.error = "no ready";
  return run;
}

int parent(const std::string& self, int runs) {
  const auto found = parent_home("veltrane-windows-bench");
  if (!found) return 77;
  const auto& home = *found;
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
  return desktop_child::main_of(argc, argv, windows_bench::child, windows_bench::parent, 5);
}

// The program's shell on the GTK back ends, each run a fresh process as a user starts it: the
// time from starting the process to its tray icon, the resident memory once it idles in the tray,
// and the time from opening a web window to the page's "ready" under WebKitGTK (the first window,
// which starts the web processes, and a second one on the shared web context).
//   xvfb-run -a -s "-screen 0 1280x1024x24" veltrane_shell_bench [runs]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_child.h"
#include "veltrane/app/app.h"
#include "veltrane/log.h"
#include "veltrane/platform/gtk.h"
#include "veltrane/system.h"
#include "veltrane/ui/text.h"

namespace shell_bench {

using namespace desktop_child;

// Idle means the start's work is over: the engine's first tick and the window's first paints.
constexpr auto kSettle = std::chrono::seconds(3);

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::int64_t kib_field(const fs::path& status, std::string_view field) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  return 0;
}

// The resident memory of this process and of the web processes it started.
struct Memory {
  std::int64_t own_kib = 0;
  std::int64_t anon_kib = 0;  // of own_kib: the heap and the stacks, the rest is mapped files
  std::int64_t children_kib = 0;
  int children = 0;
};

Memory memory() {
  Memory m;
  m.own_kib = kib_field("/proc/self/status", "VmRSS:");
  m.anon_kib = kib_field("/proc/self/status", "RssAnon:");
  const auto self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    m.children_kib += kib_field(e.path() / "status", "VmRSS:");
    ++m.children;
  }
  return m;
}

// Reports one line to the parent and, for the last one, ends the process at once as the
// program does (its threads are never joined).
class TimedTray final : public platform::TrayWrapper {
 public:
  TimedTray(std::unique_ptr<platform::Tray> inner, Reporter r) : TrayWrapper(*inner), inner_(std::move(inner)), r_(r) {}
  platform::Result<void> create(int icon, const std::string& tip, const std::vector<platform::MenuItem>& m) override {
    auto made = TrayWrapper::create(icon, tip, m);
    r_.line(made ? "tray" : "tray-failed " + made.error().display());
    return made;
  }

 private:
  std::unique_ptr<platform::Tray> inner_;
  Reporter r_;
};

// Times each window from open to its page's first "ready".
class TimedViews final : public platform::WebViews {
 public:
  TimedViews(platform::WebViews& inner, Reporter r) : inner_(inner), r_(r) {}

  platform::Result<std::unique_ptr<platform::WebWindow>> open(const platform::WebViewSpec& spec) override {
    auto timed = spec;
    const auto start = Clock::now();
    auto seen = std::make_shared<bool>(false);
    const int n = ++opened_;
    timed.on_message = [this, start, seen, n, next = spec.on_message](const std::string& text) {
      if (!*seen && text.find("\"ready\"") != std::string::npos) {
        *seen = true;
        r_.line("ready " + std::to_string(n) + " " + std::to_string(ms_since(start)));
        if (n == 1) after_first();
      }
      if (next) next(text);
    };
    if (n == 1) first_ = spec;
    return inner_.open(timed);
  }

  std::function<void()> after_first;
  platform::WebViewSpec first_;

 private:
  platform::WebViews& inner_;
  Reporter r_;
  int opened_ = 0;
};

// One start of the program: "tray" keeps it in the tray (signed in, in the background, an idle
// engine), "window" has it open the setup window (not signed in).
int child(const std::string& mode, int fd) {
  const Reporter report{fd};
  const auto& host = veltrane::system::host();
  auto guard = start_child(report);
  gtk::EventLoop loop;
  gtk::WebViews gtk_views;
  TimedViews views(gtk_views, report);
  gtk::Display display;
  const auto& texts = veltrane::ui::texts();
  app::Services services{loop, views, display, host, texts,
                         [report] { return std::make_unique<TimedTray>(std::make_unique<gtk::Tray>(), report); }};
  static const veltrane::store::Opened opened = store_ffi::Session();
  services.open_store = []() -> const veltrane::store::Opened& { return opened; };
  services.has_account = [mode](const store_ffi::Session&) { return mode == "tray"; };
  idle_sync(services);

  auto proxy = loop.proxy();
  auto measure_later = [proxy, report] {
    std::thread([proxy, report] {
      std::this_thread::sleep_for(kSettle);
      proxy->post([report] {
        const auto m = memory();
        report.line("memory " + std::to_string(m.own_kib) + " " + std::to_string(m.children_kib) + " " +
                    std::to_string(m.children) + " " + std::to_string(m.anon_kib));
        std::_Exit(0);
      });
    }).detach();
  };
  if (mode == "tray") {
    measure_later();
  } else {
    // A second window on the same data folder once the first is ready, then the memory.
    views.after_first = [&views, &loop, measure_later] {
      auto spec = views.first_;
      spec.on_message = {};
      auto proxy = loop.proxy();
      proxy->post([&views, spec, measure_later] {
        static std::unique_ptr<platform::WebWindow> second;
        if (auto w = views.open(spec)) second = std::move(*w);
        measure_later();
      });
    };
  }
  auto outcome = app::run(mode == "tray" ? "--background" : "", services);
  report.line(outcome ? "ended" : "error " + outcome.error().text);
  std::_Exit(1);
}

struct Run {
  double tray_ms = -1;
  std::vector<double> ready_ms;
  Memory mem;
  std::string error;
};

Run failure(std::string what) {
  Run r;
  r.error = std::move(what);
  return r;
}

Run spawn_child(const std::string& self, const std::string& mode, const fs::path& home) {
  const auto child = launch(self, mode, home, {"HOME=", "XDG_", "VELTRANE_"});
  if (!child.error.empty()) return failure(child.error);
  Run run;
  read_until(child, [&run, &child](const std::string& line) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "tray") {
      run.tray_ms = ms_since(child.started);
    } else if (what == "ready") {
      int n = 0;
      double ms = 0;
      in >> n >> ms;
      run.ready_ms.push_back(ms);
    } else if (what == "memory") {
      in >> run.mem.own_kib >> run.mem.children_kib >> run.mem.children >> run.mem.anon_kib;
      return false;
    } else {
      run.error = line;
      return false;
    }
    return true;
  });
  if (run.tray_ms < 0 && run.error.empty()) run.error = "no tray";
  return run;
}

int parent(const std::string& self, int runs) {
  const auto found = parent_home("veltrane-shell-bench");
  if (!found) return 77;
  const auto& home = *found;
  std::vector<double> tray_ms, window_tray_ms, first_ms, second_ms, idle_mib, idle_anon_mib, window_mib, web_mib;
  const double load_before = load_average();
  for (int i = 0; i < runs; ++i) {
    for (const std::string mode : {"tray", "window"}) {
      auto r = spawn_child(self, mode, home / mode);
      if (!r.error.empty()) {
        std::cerr << mode << ": " << r.error << "\n";
        return 1;
      }
      if (mode == "tray") {
        tray_ms.push_back(r.tray_ms);
        idle_mib.push_back(static_cast<double>(r.mem.own_kib) / 1024);
        idle_anon_mib.push_back(static_cast<double>(r.mem.anon_kib) / 1024);
      } else {
        window_tray_ms.push_back(r.tray_ms);
        if (r.ready_ms.size() > 0) first_ms.push_back(r.ready_ms[0]);
        if (r.ready_ms.size() > 1) second_ms.push_back(r.ready_ms[1]);
        window_mib.push_back(static_cast<double>(r.mem.own_kib) / 1024);
        web_mib.push_back(static_cast<double>(r.mem.children_kib) / 1024);
      }
    }
  }
  fs::remove_all(home);
  std::printf("runs %d, load average %.1f before, %.1f after (min / median / max)\n", runs, load_before, load_average());
  std::printf("start to tray ready, in the tray (ms)          %s\n", spread(tray_ms).c_str());
  std::printf("start to tray ready, setup window (ms)        %s\n", spread(window_tray_ms).c_str());
  std::printf("idle in the tray, resident (MiB)              %s\n", spread(idle_mib, 1).c_str());
  std::printf("  of which heap and stacks (MiB)               %s\n", spread(idle_anon_mib, 1).c_str());
  std::printf("first window open to \"ready\" (ms)             %s\n", spread(first_ms).c_str());
  std::printf("second window open to \"ready\" (ms)            %s\n", spread(second_ms).c_str());
  std::printf("setup window open, program resident (MiB)     %s\n", spread(window_mib, 1).c_str());
  std::printf("setup window open, web processes (MiB)        %s\n", spread(web_mib, 1).c_str());
  return 0;
}

}  // namespace shell_bench

int main(int argc, char** argv) {
  return desktop_child::main_of(argc, argv, shell_bench::child, shell_bench::parent, 10);
}

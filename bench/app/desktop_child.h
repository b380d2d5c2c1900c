#pragma once

// Shared by the desktop benchmarks that time fresh child processes of themselves: the child's
// launch with a home of its own and its report lines on a pipe, the program's services as a
// child wires them, and the parent's summary figures.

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
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/app/app.h"
#include "veltrane/log.h"
#include "veltrane/platform/gtk.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/engine.h"
#include "veltrane/system.h"

extern char** environ;

namespace desktop_child {

namespace fs = std::filesystem;
namespace app = veltrane::app;
namespace platform = veltrane::platform;
namespace gtk = veltrane::platform::gtk;

// One line per event to the parent, on the pipe it passed down.
struct Reporter {
  int fd;
  void line(const std::string& text) const {
    const auto out = text + "\n";
    (void)!::write(fd, out.data(), out.size());
  }
};

// The child's start as the program's own: its log in the data folder, then the GTK back ends.
// When GTK does not start the child reports it and ends.
inline veltrane::log::Guard start_child(const Reporter& report) {
  veltrane::log::Settings settings;
  settings.folder = veltrane::system::app_data_dir() / "logs";
  auto guard = veltrane::log::start(settings, std::nullopt);
  if (auto ok = gtk::init(); !ok) {
    report.line("error " + ok.error().display());
    std::_Exit(1);
  }
  return guard;
}

// The engine's objects without its threads: the shell's figures, not the engine's (which needs a
// server and is measured with it).
struct IdleLocal final : veltrane::sync::LocalHandle {};

// A sync engine that starts on the stand-ins and stays idle, and a session let go at once.
inline void idle_sync(app::Services& services) {
  namespace sim = platform::sim;
  static sim::SyncRoots roots{sim::default_state_dir()};
  static sim::CloudFiles cf{roots};
  services.start_sync = [](const store_ffi::Session& session, veltrane::sync::EngineSlot& slot) {
    const auto root = veltrane::system::sync_root_dir();
    fs::create_directories(root);
    auto context = std::make_shared<veltrane::sync::SyncContext>(root, session, cf, veltrane::sync::SyncState{}, 1);
    slot.engine = std::make_unique<veltrane::sync::SyncEngine>(context, nullptr, veltrane::sync::cf::Connection(),
                                                               std::make_unique<IdleLocal>());
    slot.failed = false;
  };
  services.shutdown_session = [](const store_ffi::Session&) {};
}

using Clock = std::chrono::steady_clock;

// A child started as "self --child MODE FD".
struct Child {
  pid_t pid = 0;
  int fd = -1;                  // the read end of its report pipe
  Clock::time_point started{};  // just before the spawn
  std::string error;            // "pipe" or "spawn" when it did not start
};

// Starts a child in the home `home`, emptied first: it gets the parent's variables but those that
// start with one of `dropped`, then HOME, the Windows folders and the XDG folders below it.
inline Child launch(const std::string& self, const std::string& mode, const fs::path& home,
                    std::initializer_list<std::string_view> dropped) {
  Child child;
  fs::remove_all(home);
  fs::create_directories(home);
  int fds[2];
  if (::pipe(fds) != 0) {
    child.error = "pipe";
    return child;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (std::none_of(dropped.begin(), dropped.end(), [v](std::string_view d) { return v.starts_with(d); }))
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
  std::vector<std::string> args_text{self, "--child", mode, std::to_string(fds[1])};
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  child.started = Clock::now();
  if (posix_spawn(&child.pid, self.c_str(), nullptr, nullptr, args.data(), env.data()) != 0) {
    child.error = "spawn";
    return child;
  }
  ::close(fds[1]);
  child.fd = fds[0];
  return child;
}

// Hands each line the child reports to `on_line` until it answers false or the child ends, then
// ends the child (its web processes end with it) and waits for it.
inline void read_until(const Child& child, const std::function<bool(const std::string&)>& on_line) {
  std::string buffer;
  char chunk[256];
  for (bool more = true; more;) {
    const auto n = ::read(child.fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); more && nl != std::string::npos; nl = buffer.find('\n')) {
      const auto line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      more = on_line(line);
    }
  }
  ::close(child.fd);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// The folder below which the parent lays its children's homes; none, said on stderr, without a
// display.
inline std::optional<fs::path> parent_home(const std::string& name) {
  if (!std::getenv("DISPLAY")) {
    std::cerr << "no display: run inside xvfb-run\n";
    return std::nullopt;
  }
  return fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

// A benchmark's main: "--child MODE FD" is one child, else the parent does [runs] runs.
inline int main_of(int argc, char** argv, int (*child)(const std::string& mode, int fd),
                   int (*parent)(const std::string& self, int runs), int default_runs) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], std::atoi(argv[3]));
  return parent(self, argc > 1 ? std::max(1, std::atoi(argv[1])) : default_runs);
}

// "min / median / max" of the runs.
inline std::string spread(std::vector<double> v, int digits = 0) {
  if (v.empty()) return "–";
  std::sort(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "%.*f / %.*f / %.*f", digits, v.front(), digits, v[v.size() / 2], digits, v.back());
  return out;
}

inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

}  // namespace desktop_child

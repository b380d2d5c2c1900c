// A newcomer's first run of the client: starts a loopback cluster (veltrane-cluster) in a
// process of its own and drives one session through the client's main job as a user would,
// then the sync engine on two devices' folders of the account (the second device's in a process
// of its own: this program again, with --device), printing one line per step with its time and
// throughput.
// Usage: veltrane-tour [--size-mib N] [--cluster <veltrane-cluster>]

#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster/link_share.h"
#include "store_client/state/account.h"
#include "store_client/client.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/data/transfer.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/log.h"
#include "store_core/record.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "veltrane/platform/sim_machine.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/remote.h"
#include "veltrane/sync/stand_ins.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using store_core::Bytes;

// Prints one line to stderr and ends the whole process with status 1. It never returns, which is
// why line_starting needs no return statement after calling it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "veltrane-tour: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result, or ends the program with the step's name and the error's text, so that main
// can read as a straight list of steps. The value is moved out of r, which this function owns.
template <class T>
T must(store_ffi::Result<T> r, const char* step) {
  if (!r) fail(fmt::format("{}: {}", step, r.error().display()));
  return std::move(*r);
}
// The overload for calls that give no value: there is nothing to dereference, only the error to
// check.
void must(store_ffi::Result<void> r, const char* step) {
  if (!r) fail(fmt::format("{}: {}", step, r.error().display()));
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One line per step: its name, its time, and what it moved.
class Steps {
 public:
  // Restarts the one stopwatch. Steps cannot nest, since done measures from the latest begin.
  void begin() { start_ = Clock::now(); }
  void done(const std::string& name, const std::string& detail, std::uint64_t bytes = 0) {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string rate;
    // A rate is added only when a byte count was passed, and the test of s keeps a zero time out
    // of the division. For example, 1 GiB in 4 s prints 256.0 MiB/s.
    if (bytes > 0 && s > 0) rate = fmt::format(", {:.1f} MiB/s", mib(bytes) / s);
    std::printf("%-36s %7.2f s   %s%s\n", name.c_str(), s, detail.c_str(), rate.c_str());
    // Flushed so that the line shows as its step ends even when stdout is a pipe or a file, where
    // it would wait in a buffer.
    std::fflush(stdout);
  }

 private:
  Clock::time_point start_;
};

// A progress bar on the terminal, redrawn when the percentage moves; nothing when stderr is no
// terminal.
class Bar {
 public:
  explicit Bar(std::string label) : label_(std::move(label)), tty_(::isatty(2) == 1) {}
  void update(std::uint64_t done, std::uint64_t total) {
    // The total is a divisor below, so a zero total draws nothing.
    if (!tty_ || total == 0) return;
    // Covers last_ and the drawing together, so that calls from several threads cannot mix their
    // output.
    std::lock_guard l(mu_);
    const int pct = static_cast<int>(done * 100 / total);
    if (pct == last_) return;
    last_ = pct;
    // The bar has 30 cells, and integer division rounds down: 50% fills 50 * 30 / 100 = 15, 99%
    // fills 29, and only 100% fills them all. The count of dots, 30 - fill, relies on done not
    // exceeding total.
    const int fill = pct * 30 / 100;
    std::fprintf(stderr, "\r  %s [%s%s] %3d%%  %.0f/%.0f MiB", label_.c_str(), std::string(fill, '#').c_str(),
                 std::string(30 - fill, '.').c_str(), pct, mib(done), mib(total));
    std::fflush(stderr);
  }
  void finish() {
    // Returns to the start of the row and erases it, so that the step's own line begins on an
    // empty one. last_ is still -1 when no bar was drawn.
    if (tty_ && last_ >= 0) std::fprintf(stderr, "\r\033[K");
  }

 private:
  std::string label_;
  bool tty_;
  std::mutex mu_;
  // -1 is no possible percentage, so the first update draws even at 0%.
  int last_ = -1;
};

// The cluster process and its output.
struct ClusterProcess {
  // Stays -1 until fork succeeds. The destructor signals only a positive pid, because kill with -1
  // would reach every process the user may signal.
  pid_t pid = -1;
  FILE* out = nullptr;
  FILE* in = nullptr;
  std::string join;
  std::vector<std::pair<std::string, std::string>> accounts;  // user, master (hex)
  // Counts the "node " lines read before the last expected account line.
  std::size_t nodes = 0;
  // The next line the cluster prints that starts with `prefix`.
  std::string line_starting(std::string_view prefix) {
    char buf[8192];
    // Lines that do not match are dropped, so callers must ask for lines in the order in which the
    // cluster prints them. fgets blocks until a line comes or the pipe ends.
    while (std::fgets(buf, sizeof buf, out)) {
      std::string l(buf);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.starts_with(prefix)) return l;
    }
    fail("the cluster stopped answering");
  }
  // A grant for the account key the web site would issue one for.
  std::string grant_for(const std::string& key_hex) {
    // One request and one reply over the two pipes. Without the flush the request could stay in
    // the stream's buffer while line_starting waits for its answer.
    std::fprintf(in, "grant %s\n", key_hex.c_str());
    std::fflush(in);
    // "grant " is 6 characters, so what is returned is the grant alone.
    return line_starting("grant ").substr(6);
  }
  ~ClusterProcess() {
    // Closing the stream ends the cluster's input, SIGTERM then asks it to exit, and waitpid reaps
    // it so that no zombie is left.
    if (in) std::fclose(in);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Runs exe with one --account argument per device key, then reads its output until an account line
// has come for each key. fds carries the child's stdout to the parent, ins the parent's requests
// to the child's stdin. The streams stay open in c for grant_for.
void start_cluster(ClusterProcess& c, const std::string& exe, const std::vector<std::string>& devices) {
  int fds[2];
  int ins[2];
  if (::pipe(fds) != 0 || ::pipe(ins) != 0) fail("pipe");
  std::vector<std::string> args = {exe, "14"};
  for (const auto& d : devices) {
    args.push_back("--account");
    args.push_back(d);
  }
  c.pid = ::fork();
  if (c.pid < 0) fail("fork");
  if (c.pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(ins[0], 0);
    // dup2 has put copies on 0 and 1, so the four originals are closed. If the child kept ins[1],
    // it would hold its own stdin open and never see its end.
    for (int fd : {fds[0], fds[1], ins[0], ins[1]}) ::close(fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // Reached only if execv fails. _Exit skips the exit handlers and stdio buffers copied from the
    // parent, which then sees the pipe end and reports that the cluster did not start.
    std::_Exit(127);
  }
  ::close(fds[1]);
  ::close(ins[0]);
  FILE* out = ::fdopen(fds[0], "r");
  c.out = out;
  c.in = ::fdopen(ins[1], "w");
  char line[8192];
  // The count is tested before the read, so once the last account line is in there is no further
  // fgets that could block. The join line must therefore come before that last account line, or
  // the check after the loop fails.
  while (c.accounts.size() < devices.size() && std::fgets(line, sizeof line, out)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.starts_with("node ")) ++c.nodes;
    else if (l.starts_with(store_proto::kJoinPrefix)) c.join = l;
    else if (l.starts_with("account ")) {
      // "account " is 8 characters, so the user runs from 8 to the next space and the master is
      // the rest: "account ab cd" has sp = 10 and gives "ab" and "cd".
      const auto sp = l.find(' ', 8);
      c.accounts.emplace_back(l.substr(8, sp - 8), l.substr(sp + 1));
    }
  }
  if (c.join.empty() || c.accounts.size() != devices.size()) fail("the cluster did not start: " + exe);
}

// Accepts exactly 64 hex digits, that is 32 bytes, and ends the program on anything else.
std::array<std::uint8_t, 32> key32(const std::string& hex) {
  auto b = store_core::from_hex(hex);
  if (!b || b->size() != 32) fail("bad key from the cluster");
  std::array<std::uint8_t, 32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Fills a file with the output of a xorshift generator, so a seed gives the same content on each
// run and different seeds give different files. The seed must not be zero, since shifts and xors
// of zero stay zero.
void write_source(const fsys::path& path, std::uint64_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::ofstream out(path, std::ios::binary);
  // At most 2^20 words (8 MiB) per block, and fewer for a small file: 10 bytes need (10 + 7) / 8 +
  // 1 = 3 words.
  std::vector<std::uint64_t> buf(std::min<std::uint64_t>(1 << 20, (size + 7) / 8 + 1));
  std::uint64_t x = seed;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last block is cut to what is left, so the file's size is exact even when it is no
    // multiple of 8.
    const std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  // The writes are not checked one by one: an open or write failure sets the stream's error state,
  // which lasts until this test.
  if (!out.flush()) fail("cannot write " + path.string());
}

bool same_bytes(const fsys::path& a, const fsys::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // Both files are read in step in 8 MiB blocks, so a large one is never held whole in memory.
  std::vector<char> ba(8 << 20), bb(8 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
    // A short or empty read ends the loop. The result is true only if both streams stopped at end
    // of file, so a read error or a file that did not open counts as different. A file of exactly
    // 8 MiB takes a second, empty read to get here.
    if (fa.gcount() == 0 || !fa) return fa.eof() && fb.eof();
  }
}

namespace sim = veltrane::platform::sim;
namespace vsync = veltrane::sync;

// The user's hand on a sync folder: another process than the engine's.
constexpr std::uint32_t kUserPid = 4242;

// One device's sync engine with its local and remote threads over the platform stand-ins below
// `base`; its folder is base/home/Veltrane.
struct Engine : sim::Machine {
  explicit Engine(const fsys::path& b) : Machine(b), base(b) { env.set("COMPUTERNAME", "PC"); }
  fsys::path folder() const { return base / "home" / "Veltrane"; }
  // Gives the local and remote sides their dependencies and starts them through stand_ins, which
  // fills slot; an empty slot counts as a failed start. local.system points into this object, so
  // the Engine must outlive the threads, and stop is there to wait for them.
  void start(const store_ffi::Session& s) {
    // Root changes are seen within a fifth of a second.
    store_ffi::testing::set_root_poll(s, std::chrono::milliseconds(200));
    vsync::local::LocalDeps local;
    local.system = &system;
    vsync::remote::RemoteDeps remote;
    remote.probe = probe;
    stand_ins.start(s, slot, local, remote);
    if (!slot.engine) fail("the sync engine did not start");
  }
  // Whether programs reach the folder through the intercepting layer.
  bool intercepted() { return stand_ins.layer() && stand_ins.layer()->mounted(folder()); }
  // Defined further down, after wait_for, which it uses.
  void wait_first_pass() const;
  // Drops the engine and waits for its threads.
  void stop() {
    // The reset only begins the end, so the running counts are polled every 10 ms until they reach
    // zero or 60 seconds have passed. It returns in either case. The counts take no engine as
    // argument, so they are not those of this one alone.
    slot.engine.reset();
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (vsync::local::running() + vsync::remote::running() > 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  fsys::path base;
  // Built from members of the Machine base, which is constructed first. stand_ins takes system in
  // turn, so the order of these two declarations matters.
  veltrane::system::Host system{env, identity, registry, shell, files, clipboard};
  vsync::LinuxEngine stand_ins{system, roots, cloud, watcher};
  vsync::EngineSlot slot;
  // Shared with the remote side; wait_first_pass polls its passes count.
  std::shared_ptr<vsync::remote::RemoteProbe> probe = std::make_shared<vsync::remote::RemoteProbe>();
};

// A real program through the intercepting layer's mount: "done", or "refused" and what it said.
std::string run_user_program(const std::vector<std::string>& argv) {
  // Only the program's stderr goes into this pipe, to become the text of a refusal.
  int out[2];
  if (::pipe(out) != 0) return "refused no pipe";
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  ::posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const characters but does not change the strings. They
  // belong to argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The name is looked up in PATH, so plain "cp" and "rm" will do. The call returns its error
  // number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string said;
  char buf[512];
  // Read to the end before waitpid: a program that filled the pipe with nobody reading would block
  // and never exit. The end can come because the parent's own write end is already closed.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return "refused " + std::string(std::strerror(rc));
  int st = 0;
  // A signal can interrupt the wait, so EINTR tries again.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "done";
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return "refused " + said;
}

// Splits at each tab and keeps empty fields: "a\t" gives "a" and "". Even an empty line gives one
// field, which is what lets device_main read f[0] without a check.
std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// --device DATA BASE: the second device's engine on its signed-in data folder, the join text on
// stdin's first line. It prints "started", then answers each command line (open PATH OUT,
// write PATH SOURCE, remove PATH, facts PATH: "placeholder N" with N bytes on disk, or "none";
// mounted: "yes" when programs reach the folder through the intercepting layer;
// fields apart by tabs) with "done" or "refused <text>", done as
// its user would. The end of stdin stops it.
int device_main(const fsys::path& data, const fsys::path& base) {
  store_core::log::set_filter("error");
  std::string join;
  if (!std::getline(std::cin, join)) fail("device: no join text");
  auto session = must(store_ffi::Session::open(data, join), "device session");
  Engine engine(base);
  engine.start(session);
  engine.wait_first_pass();
  // Printed only after the first pass. The DeviceProcess constructor waits for this line, so the
  // parent sends no command to an engine that is still starting.
  std::printf("started\n");
  std::fflush(stdout);
  auto answer = [](const veltrane::platform::Result<void>& r) {
    return r ? std::string("done") : "refused " + r.error().display();
  };
  for (std::string line; std::getline(std::cin, line);) {
    const auto f = tab_fields(line);
    // Stands unless a branch below replaces it, so an unknown command or a wrong number of fields
    // is answered too. Without an answer the parent's ask would wait on.
    std::string reply = "refused bad command";
    // mounted and facts come before the test for the mount because they are answered the same way
    // with or without it.
    if (f[0] == "mounted" && f.size() == 1) {
      reply = engine.intercepted() ? "yes" : "no";
    } else if (f[0] == "facts" && f.size() == 2) {
      const auto facts = vsync::cf::read_placeholder(engine.cloud, f[1]);
      reply = facts ? "placeholder " + std::to_string(facts->on_disk_size) : "none";
    } else if (engine.intercepted()) {
      // Through the mount the user is a real program: cp opens the placeholder, rm deletes it.
      if (f[0] == "open" && f.size() == 3) reply = run_user_program({"cp", f[1], f[2]});
      // The command names the target first and cp the source first, hence f[2] before f[1].
      if (f[0] == "write" && f.size() == 3) reply = run_user_program({"cp", f[2], f[1]});
      if (f[0] == "remove" && f.size() == 2) reply = run_user_program({"rm", f[1]});
    } else if (f[0] == "open" && f.size() == 3) {
      // Without the mount, the same three commands go through engine.user under kUserPid, so that
      // they count as another process's access and not the engine's.
      auto got = engine.user.open_read(f[1], kUserPid);
      if (got) {
        std::ofstream(f[2], std::ios::binary)
            .write(reinterpret_cast<const char*>(got->data()), static_cast<std::streamsize>(got->size()));
        reply = "done";
      } else {
        reply = "refused " + got.error().display();
      }
    } else if (f[0] == "write" && f.size() == 3) {
      std::ifstream in(f[2], std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      reply = answer(engine.user.write(f[1], 0, bytes, kUserPid));
    } else if (f[0] == "remove" && f.size() == 2) {
      reply = answer(engine.user.remove(f[1], kUserPid));
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  // The end of stdin is the request to stop. The engine goes first, since its threads were started
  // on the session that is shut down next.
  engine.stop();
  session.shutdown();
  // Leaves without running destructors or exit handlers. Each reply was flushed as it was made, so
  // no output is lost.
  std::_Exit(0);
}

// The second device's process, spoken to line by line.
class DeviceProcess {
 public:
  DeviceProcess(const fsys::path& data, const fsys::path& base, const std::string& join) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) fail("pipe");
    std::error_code ec;
    // On Linux this link names the running executable, whatever name or directory it was started
    // by.
    const auto self = fsys::read_symlink("/proc/self/exe", ec);
    if (ec) fail("no path of this program");
    std::vector<std::string> args = {self.string(), "--device", data.string(), base.string()};
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      // The child must not keep in[1]: device_main stops at the end of its stdin, which comes only
      // when every copy of the write end is closed.
      for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(self.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = ::fdopen(in[1], "w");
    // device_main takes its first line as the join text, so this must go out before any ask.
    std::fprintf(in_, "%s\n", join.c_str());
    std::fflush(in_);
    if (read_line() != "started") fail("the second device's engine did not start");
  }
  ~DeviceProcess() {
    // The order matters: closing in_ ends the child's command loop, and only then can waitpid
    // return. out_ stays open until the child is gone, so that its last output still has a reader.
    if (in_) std::fclose(in_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    if (out_) std::fclose(out_);
  }
  // Sends one command and blocks for its one-line reply, so requests and replies stay paired only
  // while a single thread calls this.
  std::string ask(const std::vector<std::string>& fields) {
    std::string line;
    // Puts a tab before each field but the first: {"facts", "p"} becomes "facts\tp". Fields must
    // hold no tab or newline, and the first must not be empty.
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    return read_line();
  }
  pid_t pid() const { return pid_; }

 private:
  std::string read_line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, out_)) fail("the second device's process ended");
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
};

// Waits for `done` (two minutes at most: the loaded machines of CI are slow).
template <class F>
void wait_for(F done, const char* what) {
  const auto end = Clock::now() + std::chrono::minutes(2);
  // The condition is tried at least once, then again after pauses of 20 ms. The deadline is looked
  // at only between tries, so a condition that blocks can overrun it.
  while (!done()) {
    if (Clock::now() > end) fail(std::string("timed out: ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Engine::wait_first_pass() const {
  wait_for([&] { return probe->passes.load() > 0; }, "the engine's first pass");
}

// A file that cannot be opened reads as empty.
Bytes read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Another user on the same cluster, who shares a file by link.
class Friend {
 public:
  // io_ runs on a thread of its own, and the work guard keeps its run() from returning while
  // nothing is queued.
  Friend() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Friend() {
    // The client is closed while the thread still runs, since closing is itself a coroutine on
    // io_. Dropping the guard then lets io_.run() return once its work is done, and join waits for
    // that.
    if (client_) run(store_client::Client::close(std::move(client_)));
    work_.reset();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the caller until the coroutine has finished on io_'s thread and rethrows what it
    // threw. Calling this from that thread would make it wait for itself.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  std::string share_link(const store_client::ClientConfig& config, const store_proto::PublicKey& user,
                         const store_core::crypto::Key& master, std::uint64_t size) {
    // Each step below feeds the next: the upload gives the manifest, the manifest and current keys
    // give the record, the stored record gives a hash, and the share names that hash.
    store_client::AccountFile f;
    f.user = user;
    f.master = master;
    auto connected = run(store_client::Client::connect(io_.get_executor(), config, f, device_));
    if (!connected) fail("friend: " + connected.error().display());
    client_ = *connected;
    Bytes data(size);
    // A linear congruential generator with a fixed start, so the content is the same on each run.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    std::uint64_t x = 12345;
    for (auto& b : data) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(x >> 56);
    }
    auto up = run(client_->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(std::move(data)), {}));
    if (!up) fail("friend upload: " + up.error().display());
    auto keys = run(client_->epochs().current_keys());
    if (!keys) fail("friend keys: " + keys.error().display());
    auto record = store_core::FileRecord::create(std::move(up->manifest), keys->epoch, keys->meta, "holiday.jpg", 0,
                                                 std::nullopt, std::nullopt);
    store_core::FileId file_id;
    // The file id is the leading part of the record's manifest, so the record has to exist first.
    // It goes into file_key below.
    std::copy_n(record.manifest.begin(), file_id.size(), file_id.begin());
    auto blob = run(client_->nodes().encode_meta(record));
    if (!blob) fail("friend record: " + blob.error().display());
    auto hash = run(client_->meta().put_meta(std::move(*blob)));
    if (!hash) fail("friend record: " + hash.error().display());
    std::vector<store_proto::ControlNode> nodes;
    for (const auto& n : config.control_plane) nodes.push_back({n.node_id, n.addrs});
    // The entry carries a key made from keys->meta and the file id, not keys->meta itself.
    auto share = cluster::make_link_share(user, {hash->bytes},
                                          {{"holiday.jpg", 0, store_core::file::file_key(keys->meta, file_id)}}, nodes,
                                          config.cluster_key, "Отпуск");
    // The operation is signed with a key made from the account's master, unlike the connection
    // above, which used the device key.
    auto created = run(store_client::account::submit(client_, store_core::crypto::account_signing_key(master),
                                                     store_proto::UserOp(cluster::create_share_op(share.row))));
    if (!created) fail("friend share: " + created.error().display());
    return share.text;
  }
  const store_core::crypto::SigningKey& device() const { return device_; }

 private:
  // Declared before work_ and thread_, which use it as soon as they are constructed.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  store_core::crypto::SigningKey device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<store_client::Client> client_;
};

}  // namespace

int main(int argc, char** argv) {
  // How DeviceProcess starts this program again. It is tested before the option loop, which would
  // answer --device with the usage text.
  if (argc == 4 && std::strcmp(argv[1], "--device") == 0) return device_main(argv[2], argv[3]);
  std::uint64_t size = std::uint64_t{1} << 30;
  std::string exe = VELTRANE_CLUSTER_EXE;
  for (int i = 1; i < argc; ++i) {
    // The shift turns MiB into bytes: 64 becomes 67108864. An option given last without its value
    // falls through to the usage message.
    if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) size = std::strtoull(argv[++i], nullptr, 10) << 20;
    else if (std::strcmp(argv[i], "--cluster") == 0 && i + 1 < argc) exe = argv[++i];
    else fail("usage: veltrane-tour [--size-mib N] [--cluster <veltrane-cluster>]");
  }
  char tmpl[] = "/tmp/veltrane-tour-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp");
  const fsys::path dir = tmpl;
  // Removes the temporary directory when main returns. It is declared before the sessions, engines
  // and processes that keep files there, so it is destroyed after them. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    fsys::path dir;
    ~Cleanup() {
      std::error_code ec;
      fsys::remove_all(dir, ec);
    }
  } cleanup{dir};
  const fsys::path data = dir / "data";
  // The steps speak for themselves; only errors of the layers below are shown.
  store_core::log::set_filter("error");
  const auto total_start = Clock::now();
  Steps steps;

  // Made before the cluster, which needs this friend's public device key as its --account
  // argument.
  Friend pal;

  steps.begin();
  ClusterProcess cluster;
  start_cluster(cluster, exe, {store_core::to_hex(pal.device().public_key())});
  steps.done("cluster up (separate process)", fmt::format("{} storage nodes, control plane", cluster.nodes));

  steps.begin();
  auto opened = must(store_ffi::Session::open(data, cluster.join), "session");
  const store_ffi::Session& s = opened;
  // The next three calls depend on each other: the key prepared here goes to the cluster, which
  // prints a grant for it, and create_account takes that grant.
  const std::string key = must(s.prepare_account(), "prepare account");
  const std::string grant = cluster.grant_for(key);
  const std::string id = must(s.create_account(grant, "тур-пароль"), "account from a grant");
  steps.done("account from a grant", fmt::format("id {}…", id.substr(0, 16)));

  steps.begin();
  auto second_opened = must(store_ffi::Session::open(dir / "device2", cluster.join), "second session");
  const store_ffi::Session& second = second_opened;
  auto invite = must(s.create_invite(0), "invitation");
  const std::string joined = must(second.sign_in(store_ffi::InviteSignIn{invite.text}), "join");
  if (joined != id) fail("the second device joined another account");
  steps.done("second device by invitation", fmt::format("QR {}x{}, same account", invite.width, invite.width));

  steps.begin();
  const fsys::path source = dir / "big.bin";
  write_source(source, size);
  steps.done("generate the file", fmt::format("{:.0f} MiB", mib(size)), size);

  // Taken before the upload, so that s.changes(before) further down has the upload to report.
  auto before = must(s.root_anchor(), "root anchor");
  steps.begin();
  auto bar = std::make_shared<Bar>("upload  ");
  // The callback holds the bar through a shared_ptr, so the bar lives as long as any copy of the
  // callback does.
  store_ffi::Progress progress = [bar](std::uint64_t done, std::uint64_t total) { bar->update(done, total); };
  auto item = must(s.create_item("root", "big.bin", source, 0, progress), "upload");
  bar->finish();
  steps.done("upload", fmt::format("{:.0f} MiB as {}", mib(item.size), item.name), item.size);

  steps.begin();
  auto page = must(second.list_dir("root"), "listing");
  std::string listed;
  for (const auto& i : page.items) listed += fmt::format("{}{} ({:.0f} MiB)", listed.empty() ? "" : ", ", i.name, mib(i.size));
  auto changed = must(s.changes(before), "changes");
  steps.done("listing on the second device", fmt::format("{}; {} change(s) on the first", listed, changed.items.size()));

  steps.begin();
  const fsys::path copy = dir / "copy.bin";
  auto down_bar = std::make_shared<Bar>("download");
  auto got = must(s.download(item.id, item.content_version, copy,
                                      [down_bar](std::uint64_t d, std::uint64_t t) { down_bar->update(d, t); }),
                  "download");
  down_bar->finish();
  steps.done("download", fmt::format("{:.0f} MiB", mib(got.size)), got.size);

  steps.begin();
  const bool same = same_bytes(source, copy);
  steps.done("byte compare", same ? "identical" : "DIFFERENT", size);
  if (!same) fail("the downloaded copy differs from the source");
  fsys::remove(copy);

  steps.begin();
  auto moved = must(s.move_item(item.id, item.content_version, item.metadata_version, std::nullopt,
                                         std::string("big renamed.bin")),
                    "rename");
  steps.done("rename", fmt::format("{} -> {}", item.name, moved.name));

  steps.begin();
  // Takes the id and versions from the rename's result, not from the upload's, which the rename
  // has superseded.
  must(s.delete_item(moved.id, moved.content_version, moved.metadata_version, false), "trash");
  steps.done("move to the trash", moved.name);

  steps.begin();
  auto purged = must(s.purge_trash(0), "purge");
  steps.done("purge the trash", fmt::format("{} entr{} removed", purged, purged == 1 ? "y" : "ies"));

  steps.begin();
  // Friend works with store_client directly instead of through a Session, so it needs the join
  // text as a client configuration.
  auto config = must(store_ffi::testing::client_config(cluster.join), "bundle");
  const std::uint64_t shared = std::uint64_t{24} << 20;
  const std::string link =
      pal.share_link(config, key32(cluster.accounts[0].first), key32(cluster.accounts[0].second), shared);
  steps.done("another user shares a link", fmt::format("{:.0f} MiB, {}…", mib(shared), link.substr(0, 24)), shared);

  steps.begin();
  auto saved = must(s.save_link(link, "root"), "save link");
  steps.done("link saved by a guest", fmt::format("{} file{} by reference", saved.size(), saved.size() == 1 ? "" : "s"), shared);

  steps.begin();
  auto used = must(s.usage(), "usage");
  steps.done("usage figures", fmt::format("{:.1f} MiB used, {} of {} nodes answered{}", mib(used.figures.used),
                                          used.figures.nodes_answered, used.figures.nodes_asked,
                                          used.figures.quota ? fmt::format(", quota {:.0f} MiB", mib(*used.figures.quota))
                                                             : std::string()));

  // The sync engine at work: two devices' folders of the account, the second device's engine in
  // a process of its own, which takes over that device's data folder.
  second_opened.shutdown();
  steps.begin();
  Engine pc1(dir / "pc1");
  pc1.start(opened);
  // Opens the same device2 folder that the second session used, which is why that session was shut
  // down above.
  auto pc2 = std::make_unique<DeviceProcess>(dir / "device2", dir / "pc2", cluster.join);
  const fsys::path folder2 = dir / "pc2" / "home" / "Veltrane";
  // Device 2's placeholders as its engine reads them: through its mount their marks are hidden.
  auto placeholder2 = [&](const fsys::path& rel) -> std::optional<std::int64_t> {
    const auto r = pc2->ask({"facts", (folder2 / rel).string()});
    if (!r.starts_with("placeholder ")) return std::nullopt;
    // "placeholder " is 12 characters, so "placeholder 0" gives 0. Any other answer gives nullopt.
    return std::stoll(r.substr(12));
  };
  // Only device 1 is left to wait for: the DeviceProcess constructor returned after device 2's
  // first pass.
  pc1.wait_first_pass();
  const bool both_mounted = pc1.intercepted() && pc2->ask({"mounted"}) == "yes";
  steps.done("sync: two engines, one account",
             fmt::format("first passes done; device 2's engine is process {}; {}", pc2->pid(),
                         both_mounted ? "both folders intercept every program" : "a folder without the mount"));

  steps.begin();
  const std::uint64_t note_size = 4 << 20;
  // The seeds 7, 8 and 9 give the three sync files different content, so a mix-up would show in
  // the comparisons.
  write_source(pc1.folder() / "notes.bin", note_size, 7);
  fsys::create_directories(pc1.folder() / "Photos");
  write_source(pc1.folder() / "Photos" / "beach.bin", 1 << 20, 8);
  wait_for(
      [&] {
        auto a = placeholder2("notes.bin");
        // notes.bin must have 0 bytes on disk, which shows that no content has come yet. The other
        // two are tested only for being placeholders: an optional that holds 0 is still true.
        return a && *a == 0 && placeholder2("Photos") && placeholder2(fsys::path("Photos") / "beach.bin");
      },
      "placeholders on device 2");
  steps.done("sync: file and folder on device 1", "placeholders on device 2, no content yet");

  steps.begin();
  const auto opened2 = dir / "opened2.bin";
  // The reply comes only after the copy is written, so opened2.bin can be compared at once.
  if (auto r = pc2->ask({"open", (folder2 / "notes.bin").string(), opened2.string()}); r != "done") fail("open: " + r);
  const bool hydrated_same = same_bytes(pc1.folder() / "notes.bin", opened2);
  steps.done("sync: opened on device 2", hydrated_same ? "hydrated, identical" : "DIFFERENT", note_size);
  if (!hydrated_same) fail("the hydrated file differs from device 1's");

  steps.begin();
  const auto edit = dir / "edit.bin";
  write_source(edit, note_size, 9);
  // Read before the edit, because the wait below needs the old content version to compare with.
  const auto unedited = vsync::cf::read_placeholder(pc1.cloud, pc1.folder() / "notes.bin");
  if (auto r = pc2->ask({"write", (folder2 / "notes.bin").string(), edit.string()}); r != "done") fail("edit: " + r);
  wait_for(
      [&] {
        auto now = vsync::cf::read_placeholder(pc1.cloud, pc1.folder() / "notes.bin");
        // A new version alone is not enough: in_sync must hold as well before the content is read
        // and compared.
        return unedited && now && now->in_sync && now->identity.content_version != unedited->identity.content_version;
      },
      "the edit on device 1");
  auto back = pc1.user.open_read(pc1.folder() / "notes.bin", kUserPid);
  // The edit has the same size as the old content, so only a comparison of the bytes can tell them
  // apart.
  const bool edit_same = back && *back == read_all(edit);
  steps.done("sync: edit on device 2", edit_same ? "on device 1, identical" : "DIFFERENT");
  if (!edit_same) fail("the edit differs on device 1");

  steps.begin();
  if (auto r = pc2->ask({"remove", (folder2 / "Photos" / "beach.bin").string()}); r != "done") fail("delete: " + r);
  wait_for([&] { return !fsys::exists(pc1.folder() / "Photos" / "beach.bin"); }, "the delete on device 1");
  steps.done("sync: delete on device 2", "gone on device 1, in the trash");

  // Device 2 goes first: the reset closes its stdin and waits for its exit. Device 1's engine
  // stops before its session, and the cluster, which both used, ends only when main returns.
  pc2.reset();
  pc1.stop();
  opened.shutdown();
  const double total = std::chrono::duration<double>(Clock::now() - total_start).count();
  std::printf("%-36s %7.2f s\n", "total", total);
  return 0;
}

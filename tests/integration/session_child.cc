// A session in a process of its own, for the tests that SIGKILL it mid-operation.
//
//   session_child <mode> <data folder> [key=value ...]
//
// stdin: the connection-set text ("store-join:v1:…") on the first line; a mode may read more
// lines after it. The data folder must hold "device.key" and "account.key" already (the test
// makes them). stdout: one line per event, each in one write (driver.h): "ready" once the
// network is up, then what the mode prints; any failure prints "error <text>" and ends with
// status 2.
//
// Keys every mode knows:
//   small=1   segments of 256 KiB..1 MiB instead of the defaults, so that a few MiB make several
//   hold=N    after the N-th journal record on disk print "held N" and stop there until killed
//
// Modes:
//   create parent=ID name=NAME source=PATH
//                        creates a file (ID as text: "root" or 32 hex digits); prints "record N"
//                        after each journal record of its upload, then "created <id>"
//   download id=ID target=PATH
//                        downloads a file; prints "progress D T" for each progress call, and
//                        with hold=N "held D" after the N-th piece on disk, then "downloaded".
//                        copy=1 copies onto the target as across volumes even on one volume;
//                        with copyhold=N it prints "copied B" (bytes so far) after each block
//                        copied onto the target's volume and stops after the N-th until killed;
//                        quota=BYTES fails a copy's block with ENOSPC once the target's folder
//                        holds more (a small volume, with copy=1)
//   hold                 keeps the network up, "net.lock" held, until killed
//   sign-in account=HEX password=TEXT
//                        on a folder without "account.key" (no "ready": the network is not
//                        brought up first); with addressmib=N the process's address space is
//                        limited to what it has mapped plus N MiB first; prints "signed in"
//   engine base=PATH open=PATH
//                        starts the sync engine over the platform stand-ins below base= (as the
//                        sync engine tests lay them out), prints "started", then opens the
//                        placeholder open=; once the first block is handed to the system it prints
//                        "held N" (the block's length) and stops there until killed
//   local base=PATH      starts the sync engine with its local thread over the platform stand-ins
//                        below base=, prints "started", sends the local thread its Resume and
//                        runs until killed; each log line of the local thread is printed as
//                        "local <message>". debounce=MS and deferral=MS set the local thread's
//                        waits. remote=1 runs the remote thread too, in place of the Resume: the
//                        device of a second engine (root changes polled every 50 ms, its lines
//                        printed as "remote <message>"); with holdremove=N its N-th removal of a
//                        local entry prints "held N" and stops there until killed.
//                        killat=OFFSET holds the stand-in's transfer at OFFSET once its bytes are
//                        in the file and before the stand-in has finished with them, killafter=
//                        OFFSET holds once that transfer is done (both print "held OFFSET"), and
//                        diskfull=OFFSET fails every transfer from OFFSET on as a full disk does.
//                        holdsync=PATH: the first time the placeholder PATH is to be marked in
//                        sync with a new identity and no new metadata (an uploaded edit's last
//                        step, its commit on the server done) it prints "held sync" and stops
//                        there until killed, the mark not made.
//                        After "started" it reads commands on stdin, one a line, fields apart by
//                        tabs, each done as the user (another process) would and answered with
//                        one line, "<command> done" or "<command> refused <text>":
//                          open PATH OUT      reads the whole file (fetched first) into OUT; a
//                                             refusal gives its status: "refused 0x… <text>"
//                          write PATH SOURCE  writes SOURCE's bytes into PATH at offset 0
//                          remove PATH, rename FROM TO, pin PATH
//                        At the end of stdin it runs on until killed.
//
// To add a mode: write `int name(Child&)` and put it into `kModes`.

#include "driver.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "runtime/call.h"
#include "session_account.h"
#include "session_items.h"
#include "session_ops.h"
#include "runtime/session_state.h"
#include "store_client/fs/file.h"
#include "store_core/log.h"
#include "store_ffi/session.h"
#include "veltrane/platform/sim_machine.h"
#include "veltrane/platform/sim_seam.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/remote.h"

namespace {

namespace session = store_ffi::session;
using store_ffi::StatePtr;

struct Child {
  std::filesystem::path data;
  std::map<std::string, std::string> args;
  store_ffi::Session session;

  std::string arg(const std::string& key) const {
    auto it = args.find(key);
    if (it == args.end()) driver::fail("missing " + key + "=");
    return it->second;
  }
  std::optional<std::size_t> number(const std::string& key) const {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(it->second));
  }
};

// Never returns: the test kills the process.
[[noreturn]] void hold_forever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  for (;;) cv.wait(l);
}

// Prints each record and holds at `hold=`.
store_ffi::UploadOptions record_reporter(const Child& c) {
  store_ffi::UploadOptions o;
  const auto hold = c.number("hold");
  o.after_record = [hold](std::size_t n) -> std::expected<void, store_core::IoError> {
    driver::say(fmt::format("record {}", n));
    if (hold && n >= *hold) {
      driver::say(fmt::format("held {}", n));
      hold_forever();
    }
    return {};
  };
  return o;
}

int create(Child& c) {
  store_ffi::CreateRequest request;
  auto parent = session::item_result(c.arg("parent"));
  if (!parent) driver::fail(parent.error().display());
  request.parent = *parent;
  request.name = c.arg("name");
  request.source = std::filesystem::path(c.arg("source"));
  request.upload = record_reporter(c);
  auto r = store_ffi::detail::run_on_workers(c.session, nullptr, [request](StatePtr st) {
    return session::create_item(st, request);
  });
  if (!r) driver::fail(r.error().display());
  driver::say("created " + r->id);
  return 0;
}

// The bytes of the regular files directly in `folder`.
std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

int download(Child& c) {
  const auto hold = c.number("hold");
  store_client::fs::MoveSeam seam;
  seam.always_copy = c.args.count("copy") > 0;
  // Holds after the copy's n-th block; with `quota=` (bytes) the target's folder acts as a
  // volume of that size.
  const auto copy_hold = c.number("copyhold");
  const auto quota = c.number("quota");
  if (copy_hold || quota) {
    const std::filesystem::path folder = std::filesystem::path(c.arg("target")).parent_path();
    auto blocks = std::make_shared<std::size_t>(0);
    seam.after_block = [copy_hold, quota, folder, blocks](std::uint64_t copied) -> std::expected<void, store_core::IoError> {
      if (quota && folder_bytes(folder) > *quota) return std::unexpected(store_core::IoError::from_errno(ENOSPC));
      driver::say(fmt::format("copied {}", copied));
      if (copy_hold && ++*blocks >= *copy_hold) hold_forever();
      return {};
    };
  }
  store_client::fs::set_move_seam(std::move(seam));
  auto calls = std::make_shared<std::size_t>(0);
  // The first call comes before any read; the later ones from the writer, one piece each.
  store_ffi::Progress progress = [hold, calls](std::uint64_t done, std::uint64_t total) {
    driver::say(fmt::format("progress {} {}", done, total));
    if (hold && (*calls)++ == *hold) {
      driver::say(fmt::format("held {}", done));
      hold_forever();
    }
  };
  auto r = c.session.download(c.arg("id"), std::nullopt, c.arg("target"), progress);
  if (!r) driver::fail(r.error().display());
  driver::say("downloaded");
  return 0;
}

int hold(Child&) { hold_forever(); }

int sign_in(Child& c) {
  if (const auto extra = c.number("addressmib")) {
    std::uint64_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    const std::uint64_t limit = mapped + (static_cast<std::uint64_t>(*extra) << 20);
    const rlimit rl{limit, limit};
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) driver::fail("no address-space limit");
  }
  auto r = c.session.sign_in(store_ffi::PasswordSignIn{c.arg("password"), c.arg("account")});
  if (!r) driver::fail(r.error().display());
  driver::say("signed in");
  return 0;
}

namespace sim = veltrane::platform::sim;

// Holds the fetch that handed over a block, with the temporary file still on disk.
struct HoldingCloud : veltrane::platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  veltrane::platform::Result<void> execute(const veltrane::platform::Operation& op) override {
    auto r = CloudFilesWrapper::execute(op);
    if (r && op.type == veltrane::platform::cf::OperationType::TransferData) {
      driver::say(fmt::format("held {}", op.buffer.size()));
      hold_forever();
    }
    return r;
  }
};

int engine(Child& c) {
  sim::Machine m{c.arg("base")};
  veltrane::system::Host system{m.env, m.identity, m.registry, m.shell, m.files, m.clipboard};
  HoldingCloud holding{m.cloud};
  veltrane::sync::Host host{system, m.roots, veltrane::sync::local_disk()};
  veltrane::sync::Services services{host, holding, {}, {}};
  veltrane::sync::EngineSlot slot;
  veltrane::sync::start(&c.session, services, slot);
  if (!slot.engine) driver::fail("engine not started");
  driver::say("started");
  auto opened = m.user.open_read(c.arg("open"), 7);
  if (!opened) driver::fail(opened.error().display());
  driver::say("opened");
  return 0;
}

// The local thread's lines on stdout, and the remote thread's.
struct EngineLines : store_core::log::Sink {
  void write(store_core::log::Level, std::string_view target, std::string_view message,
             std::span<const store_core::log::Field>) override {
    if (target == veltrane::sync::local::kLocalTarget) driver::say("local " + std::string(message));
    if (target == veltrane::sync::remote::kRemoteTarget) driver::say("remote " + std::string(message));
  }
};

// Holds the remote thread at its N-th removal of a local entry (0: never).
struct HoldingFiles : veltrane::platform::FilesWrapper {
  HoldingFiles(veltrane::platform::Files& target, std::size_t hold) : FilesWrapper(target), hold_(hold) {}
  veltrane::platform::Result<void> remove(const std::filesystem::path& p) override {
    auto r = FilesWrapper::remove(p);
    if (hold_ != 0 && ++removed_ == hold_) {
      driver::say(fmt::format("held {}", hold_));
      hold_forever();
    }
    return r;
  }

 private:
  std::size_t hold_;
  std::atomic<std::size_t> removed_{0};
};

// Holds the engine's transfer at one offset once it is done, or fails transfers from an offset on
// as a full disk does.
struct TransferFaults : veltrane::platform::CloudFilesWrapper {
  TransferFaults(veltrane::platform::CloudFiles& target, std::optional<std::size_t> hold_after,
                 std::optional<std::size_t> full_from)
      : CloudFilesWrapper(target), hold_after_(hold_after), full_from_(full_from) {}
  veltrane::platform::Result<void> execute(const veltrane::platform::Operation& op) override {
    const bool transfer = op.type == veltrane::platform::cf::OperationType::TransferData && !op.buffer.empty();
    const auto at = static_cast<std::size_t>(op.offset);
    if (transfer && full_from_ && at >= *full_from_)
      return std::unexpected(veltrane::platform::Error::hresult(0x80070070,  // HRESULT of ERROR_DISK_FULL
                                                                "данные не записаны: на диске нет места"));
    auto r = CloudFilesWrapper::execute(op);
    if (transfer && hold_after_ && at == *hold_after_) {
      driver::say(fmt::format("held {}", at));
      hold_forever();
    }
    return r;
  }

 private:
  std::optional<std::size_t> hold_after_, full_from_;
};

// Holds the mark that would put the placeholder `path` in sync after an upload (empty: never).
struct HoldingMark : veltrane::platform::CloudFilesWrapper {
  HoldingMark(veltrane::platform::CloudFiles& target, std::filesystem::path path)
      : CloudFilesWrapper(target), path_(std::move(path)) {}
  veltrane::platform::Result<void> update(const std::filesystem::path& path,
                                          const std::optional<veltrane::platform::FsMetadata>& metadata,
                                          std::span<const std::uint8_t> identity, std::uint32_t flags) override {
    if (!path_.empty() && path == path_ && !metadata && (flags & veltrane::platform::cf::UPDATE_FLAG_MARK_IN_SYNC)) {
      driver::say("held sync");
      hold_forever();
    }
    return CloudFilesWrapper::update(path, metadata, identity, flags);
  }

 private:
  std::filesystem::path path_;
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// The user's hand on the folder: another process than the engine's.
constexpr std::uint32_t kUserPid = 4242;

std::string user_command(sim::User& user, const std::vector<std::string>& f) {
  auto answer = [&](const veltrane::platform::Result<void>& r) {
    return f[0] + (r ? std::string(" done") : " refused " + r.error().display());
  };
  if (f[0] == "open" && f.size() == 3) {
    auto got = user.open_read(f[1], kUserPid);
    if (!got) return fmt::format("open refused {:#x} {}", got.error().code(), got.error().display());
    std::ofstream(f[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(got->data()), static_cast<std::streamsize>(got->size()));
    return "open done";
  }
  if (f[0] == "write" && f.size() == 3) {
    std::ifstream in(f[2], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return answer(user.write(f[1], 0, bytes, kUserPid));
  }
  if (f[0] == "remove" && f.size() == 2) return answer(user.remove(f[1], kUserPid));
  if (f[0] == "rename" && f.size() == 3) return answer(user.rename(f[1], f[2], kUserPid));
  if (f[0] == "pin" && f.size() == 2) return answer(user.set_pin(f[1], sim::Pin::Pinned));
  driver::fail("bad command " + f[0]);
}

int local_engine(Child& c) {
  const bool with_remote = c.args.count("remote") > 0;
  store_core::log::set_filter("debug");
  store_core::log::set_sink(std::make_shared<EngineLines>());
  sim::Machine m{c.arg("base")};
  m.env.set("COMPUTERNAME", "PC");
  veltrane::system::Host system{m.env, m.identity, m.registry, m.shell, m.files, m.clipboard};
  if (auto at = c.number("killat"))
    sim::set_transfer_seam([at = static_cast<std::int64_t>(*at)](const std::filesystem::path&, std::int64_t offset) {
      if (offset != at) return;
      driver::say(fmt::format("held {}", offset));
      hold_forever();
    });
  TransferFaults faults{m.cloud, c.number("killafter"), c.number("diskfull")};
  HoldingFiles remote_files{m.files, c.number("holdremove").value_or(0)};
  veltrane::sync::Host host{system, m.roots, veltrane::sync::local_disk()};
  HoldingMark marks{faults, c.args.count("holdsync") ? c.arg("holdsync") : std::string()};
  veltrane::sync::Services services{host, marks, {}, {}};
  if (auto ms = c.number("debounce")) services.timings.debounce = std::chrono::milliseconds(*ms);
  if (auto ms = c.number("deferral")) services.timings.deferral = std::chrono::milliseconds(*ms);
  veltrane::sync::local::LocalDeps deps;
  deps.watcher = &m.watcher;
  deps.files = &m.files;
  deps.system = &system;
  services.local = veltrane::sync::local::starter(deps);
  if (with_remote) {
    {
      auto st = c.session.state();
      std::lock_guard lock(st->poll_mu);
      st->root_poll = std::chrono::milliseconds(50);
    }
    using ms = std::chrono::milliseconds;
    services.timings.first_pass_retry = ms(500);
    services.timings.long_poll = ms(2'000);
    services.timings.poll_error = ms(500);
    services.timings.unreached = ms(500);
    services.timings.delta_retry = ms(500);
    veltrane::sync::remote::RemoteDeps remote;
    remote.files = &remote_files;
    services.remote = veltrane::sync::remote::spawner(remote);
  }
  veltrane::sync::EngineSlot slot;
  veltrane::sync::start(&c.session, services, slot);
  if (!slot.engine || !slot.engine->local()) driver::fail("engine not started");
  driver::say("started");
  if (!with_remote && !slot.engine->local()->sender().send(veltrane::sync::local::msg::Resume{}))
    driver::fail("local thread gone");
  for (std::string line; std::getline(std::cin, line);) driver::say(user_command(m.user, fields(line)));
  hold_forever();
}

asio::awaitable<store_ffi::Result<bool>> bring_up(StatePtr st) {
  auto client = co_await session::network_up(std::move(st));
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return true;
}

const std::map<std::string, int (*)(Child&)> kModes = {
    {"create", create},
    {"download", download},
    {"engine", engine},
    {"hold", hold},
    {"local", local_engine},
    {"sign-in", sign_in},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) driver::fail("usage: session_child <mode> <data folder> [key=value ...]");
  auto mode = kModes.find(argv[1]);
  if (mode == kModes.end()) driver::fail(fmt::format("unknown mode {}", argv[1]));
  Child c;
  c.data = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) driver::fail("bad argument " + a);
    c.args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  std::string join;
  if (!std::getline(std::cin, join)) driver::fail("short input");
  auto s = store_ffi::Session::open(c.data, join);
  if (!s) driver::fail(s.error().display());
  c.session = std::move(*s);
  if (c.args.count("small")) {
    // Nothing runs on the session yet: its settings are read first at the network's bring-up.
    auto& settings = c.session.state()->settings;
    settings.min_chunk_size = 256 << 10;
    settings.avg_chunk_size = 512 << 10;
    settings.max_chunk_size = 1 << 20;
  }
  if (mode->first != "sign-in") {
    auto up = c.session.run_task(nullptr, [](StatePtr st) { return bring_up(std::move(st)); });
    if (!up) driver::fail(up.error().display());
    driver::say("ready");
  }
  const int rc = mode->second(c);
  // Ends without a take-down: what a kill leaves is what the tests look at, and a clean end
  // need not wait for the client's grace period.
  std::_Exit(rc);
}

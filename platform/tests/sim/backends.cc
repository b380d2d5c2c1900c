// The stand-ins as back ends of the contract suites.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "contract/contract.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/sim_fuse.h"
#include "veltrane/platform/sim_seam.h"

namespace veltrane::platform::contract {

namespace fs = std::filesystem;

namespace {

// The errno value travels as the error's code under Kind::System, which is what refused_as()
// compares with the errno expected for a status.
Error program_error(int e, std::string_view what) {
  return Error(Error::Kind::System, static_cast<std::uint32_t>(e), std::string(what) + ": " + std::strerror(e));
}

// With `intercept` the root is the intercepting layer's mount and programs are this process's
// own system calls through it; without, or while nothing is mounted, sim::User plays them.
class SimHarness final : public CloudHarness {
 public:
  // The delegated constructor opens the objects first and the root folder is made after it. The
  // other constructor makes no root, as it is meant for a base that already has one.
  SimHarness(std::chrono::milliseconds timeout, bool intercept)
      : SimHarness(fresh_dir(intercept ? "fuse-cloud" : "cloud"), timeout, intercept) {
    fs::create_directories(root_);
  }
  // A view of the system over the state below `base`, as another process has it.
  SimHarness(const fs::path& base, std::chrono::milliseconds timeout, bool intercept = false)
      : timeout_(timeout), intercept_(intercept) {
    state_ = base / "state";
    root_ = base / "Veltrane";
    open();
  }
  // Objects go before what they were built on: files, user and layer refer to the cloud. The small
  // volumes are detached last, and lazily, so a file still open on one does not stop the unmount.
  ~SimHarness() override {
    files_.reset();
    user_.reset();
    layer_.reset();
    cloud_.reset();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  fs::path root() override { return root_; }
  SyncRoots& roots() override { return *roots_; }
  CloudFiles& cloud() override { return layer_ ? static_cast<CloudFiles&>(*layer_) : *cloud_; }
  Files& files() override { return *files_; }
  std::uint32_t engine_pid() override { return static_cast<std::uint32_t>(::getpid()); }
  Result<std::vector<std::uint8_t>> open_read(const fs::path& p, std::uint32_t pid) override {
    // Asked anew on each call, because a root is mounted only while it is connected. Before
    // connect and after disconnect sim::User plays the program.
    if (!through_mount()) return user_->open_read(p, pid);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(program_error(errno, "open"));
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // close() may overwrite errno, so it is saved first.
        int e = errno;
        ::close(fd);
        return std::unexpected(program_error(e, "read"));
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }
  Result<void> write(const fs::path& p, std::int64_t off, std::span<const std::uint8_t> d, std::uint32_t pid) override {
    if (!through_mount()) return user_->write(p, off, d, pid);
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(program_error(errno, "open"));
    ssize_t n = ::pwrite(fd, d.data(), d.size(), off);
    int e = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO: 3 bytes written of 5 is an error
    // here, not a success.
    if (n != static_cast<ssize_t>(d.size())) return std::unexpected(program_error(n < 0 ? e : EIO, "write"));
    return {};
  }
  Result<void> remove(const fs::path& p, std::uint32_t pid) override {
    if (!through_mount()) return user_->remove(p, pid);
    struct stat st;
    // lstat does not follow links, so a symlink to a folder is unlinked like a file and never
    // handed to rmdir.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(program_error(errno, "lstat"));
    if ((S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str())) != 0)
      return std::unexpected(program_error(errno, "remove"));
    return {};
  }
  Result<void> rename(const fs::path& a, const fs::path& b, std::uint32_t pid) override {
    if (!through_mount()) return user_->rename(a, b, pid);
    if (::rename(a.c_str(), b.c_str()) != 0) return std::unexpected(program_error(errno, "rename"));
    return {};
  }
  std::optional<std::string> unavailable() override {
    if (!intercept_) return std::nullopt;
    if (::geteuid() != 0) return "the mount's tests run as root";
    if (auto ok = sim::fuse_available(); !ok) return ok.error().text();
    return std::nullopt;
  }
  std::uint32_t opener_pid(std::uint32_t asked) override {
    // A real system call carries the pid of this process, so the pid asked for can be honoured
    // only when sim::User plays the program.
    return through_mount() ? static_cast<std::uint32_t>(::getpid()) : asked;
  }
  bool refused_as(const Error& e, std::uint32_t nt) override {
    if (e.kind() == Error::Kind::Status) return e.code() == nt;
    return intercept_ && e.kind() == Error::Kind::System && static_cast<int>(e.code()) == sim::errno_for_status(nt);
  }
  bool moves_out_in_place() override { return !intercept_; }
  std::uint32_t dispatch(std::int64_t key, CallbackInfo info) override { return user_->dispatch(key, std::move(info)); }
  std::uint64_t allocated(const fs::path& p) override {
    struct stat st;
    // st_blocks counts units of 512 bytes whatever the block size of the file system. Failure
    // gives the largest value, since 0 is a real answer for a file without content.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
  }
  // Everything is torn down, the roots last, and opened again over the same state folder, so what
  // is known afterwards comes from the disk and not from memory. The small volumes stay mounted.
  void restart() override {
    files_.reset();
    user_.reset();
    layer_.reset();
    cloud_.reset();
    roots_.reset();
    open();
  }
  std::optional<bool> killed_in_transfer(std::int64_t offset, const std::function<void(CloudHarness&)>& body) override {
    // A second process cannot serve a root this one has mounted.
    if (intercept_) return std::nullopt;
    // The child runs `body` on its own harness over the same base and kills itself when a transfer
    // reaches `offset`. True means that this happened, false that the body ended some other way,
    // and nullopt that the case cannot be run here.
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // The seam is set after the fork, so it exists in the child's memory alone and the parent's
      // transfers are not touched.
      sim::set_transfer_seam([offset](const fs::path&, std::int64_t at) {
        if (at == offset) ::raise(SIGKILL);
      });
      {
        SimHarness child(root_.parent_path(), timeout_);
        body(child);
      }
      // _Exit skips the exit handlers and static destructors copied from the parent by the fork.
      // The block above has already destroyed the child's harness.
      std::_Exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  std::optional<fs::path> small_volume(std::uint64_t bytes) override {
    // A volume mounted inside the root would hide from the folder beneath.
    if (intercept_) return std::nullopt;
    // The number of volumes mounted so far makes the name unique: small-0, then small-1.
    auto dir = root_ / ("small-" + std::to_string(mounts_.size()));
    fs::create_directories(dir);
    const auto options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      // Mounting needs privileges. When it is refused the empty folder is taken away again, so the
      // root looks as it did before.
      fs::remove(dir);
      return std::nullopt;
    }
    mounts_.push_back(dir);
    return dir;
  }

 private:
  void open() {
    roots_ = std::make_unique<sim::SyncRoots>(state_);
    cloud_ = std::make_unique<sim::CloudFiles>(*roots_, sim::CloudSettings{timeout_, 4});
    if (intercept_) {
      sim::InterceptSettings settings;
      // Run on the plain stand-in, these rows would pass without testing the mount.
      settings.on_fallback = [](const Error& e) { ADD_FAILURE() << "the root was not mounted: " << e.debug(); };
      layer_ = std::make_unique<sim::Intercepting>(*cloud_, settings);
    }
    // The user and files objects take the cloud itself and not the layer, so their calls run
    // beneath the mount.
    user_ = std::make_unique<sim::User>(*cloud_);
    files_ = std::make_unique<sim::Files>(cloud_.get());
  }
  bool through_mount() const { return layer_ && layer_->mounted(root_); }

  std::chrono::milliseconds timeout_;
  bool intercept_ = false;
  fs::path state_, root_;
  std::vector<fs::path> mounts_;
  // The order matters: members are destroyed in reverse, so each object here outlives the ones
  // built from it.
  std::unique_ptr<sim::SyncRoots> roots_;
  std::unique_ptr<sim::CloudFiles> cloud_;
  std::unique_ptr<sim::Intercepting> layer_;
  std::unique_ptr<sim::User> user_;
  std::unique_ptr<sim::Files> files_;
};

}  // namespace

std::vector<CloudBackend> cloud_backends() {
  return {{"Sim", [](std::chrono::milliseconds t) { return std::make_unique<SimHarness>(t, false); }},
          {"Fuse", [](std::chrono::milliseconds t) { return std::make_unique<SimHarness>(t, true); }}};
}

std::vector<RegistryBackend> registry_backends() {
  // One store folder for the whole run; each test writes below its own base key.
  static const fs::path state = fs::absolute(VELTRANE_TEST_TMP) / ("registry-" + std::to_string(::getpid()));
  return {{"Sim", [] { return std::make_unique<sim::Registry>(state); }, "Software\\VeltraneTests"}};
}

std::vector<SyncRootsBackend> sync_roots_backends() {
  // The process id in the name keeps test programs running at the same time out of each other's
  // state. Being static, the path is the same for all tests of one run.
  static const fs::path state = fs::absolute(VELTRANE_TEST_TMP) / ("roots-" + std::to_string(::getpid()));
  return {{"Sim", [] { return std::make_unique<sim::SyncRoots>(state); }}};
}

std::vector<FilesBackend> files_backends() {
  return {{"Sim", [] { return std::make_unique<sim::Files>(); }, true, true, true}};
}

std::vector<IdentityBackend> identity_backends() {
  return {{"Sim", [] { return std::make_unique<sim::Identity>(); }, static_cast<std::uint32_t>(::getpid())}};
}

std::vector<InstanceBackend> instance_backends() {
  static const fs::path dir = fs::absolute(VELTRANE_TEST_TMP) / ("instance-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return {{"Sim", [] { return std::make_unique<sim::InstanceChannel>(dir); }}};
}

std::vector<EnvironmentBackend> environment_backends() {
  return {{"Sim", [] { return std::make_unique<sim::ProcessEnvironment>(); },
           [](const std::string& name, const std::optional<std::string>& value) {
             // No value and an empty value differ: nullopt removes the variable, "" leaves it set
             // but empty. The third function sets a value whose last byte, FF, never occurs in
             // UTF-8.
             if (value) ::setenv(name.c_str(), value->c_str(), 1);
             else ::unsetenv(name.c_str());
           },
           [](const std::string& name) { ::setenv(name.c_str(), "PC\xFF", 1); }}};
}

std::vector<ClipboardBackend> clipboard_backends() {
  return {{"Sim", [] { return std::make_unique<sim::Clipboard>(); }}};
}

std::vector<EventLoopBackend> event_loop_backends() {
  return {{"Sim", [] { return std::make_unique<sim::EventLoop>(); }}};
}

}  // namespace veltrane::platform::contract

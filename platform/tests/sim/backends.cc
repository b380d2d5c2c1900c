// The stand-ins as back ends of the contract suites.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "contract/contract.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/sim_seam.h"

namespace veltrane::platform::contract {

namespace fs = std::filesystem;

namespace {

class SimHarness final : public CloudHarness {
 public:
  explicit SimHarness(std::chrono::milliseconds timeout) : SimHarness(fresh_dir("cloud"), timeout) {
    fs::create_directories(root_);
  }
  // A view of the system over the state below `base`, as another process has it.
  SimHarness(const fs::path& base, std::chrono::milliseconds timeout) : timeout_(timeout) {
    state_ = base / "state";
    root_ = base / "Veltrane";
    open();
  }
  ~SimHarness() override {
    files_.reset();
    user_.reset();
    cloud_.reset();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  fs::path root() override { return root_; }
  SyncRoots& roots() override { return *roots_; }
  CloudFiles& cloud() override { return *cloud_; }
  Files& files() override { return *files_; }
  std::uint32_t engine_pid() override { return static_cast<std::uint32_t>(::getpid()); }
  Result<std::vector<std::uint8_t>> open_read(const fs::path& p, std::uint32_t pid) override {
    return user_->open_read(p, pid);
  }
  Result<void> write(const fs::path& p, std::int64_t off, std::span<const std::uint8_t> d, std::uint32_t pid) override {
    return user_->write(p, off, d, pid);
  }
  Result<void> remove(const fs::path& p, std::uint32_t pid) override { return user_->remove(p, pid); }
  Result<void> rename(const fs::path& a, const fs::path& b, std::uint32_t pid) override { return user_->rename(a, b, pid); }
  std::uint32_t dispatch(std::int64_t key, CallbackInfo info) override { return user_->dispatch(key, std::move(info)); }
  std::uint64_t allocated(const fs::path& p) override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
  }
  void restart() override {
    files_.reset();
    user_.reset();
    cloud_.reset();
    roots_.reset();
    open();
  }
  std::optional<bool> killed_in_transfer(std::int64_t offset, const std::function<void(CloudHarness&)>& body) override {
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      sim::set_transfer_seam([offset](const fs::path&, std::int64_t at) {
        if (at == offset) ::raise(SIGKILL);
      });
      {
        SimHarness child(root_.parent_path(), timeout_);
        body(child);
      }
      std::_Exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  std::optional<fs::path> small_volume(std::uint64_t bytes) override {
    auto dir = root_ / ("small-" + std::to_string(mounts_.size()));
    fs::create_directories(dir);
    const auto options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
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
    user_ = std::make_unique<sim::User>(*cloud_);
    files_ = std::make_unique<sim::Files>(cloud_.get());
  }

  std::chrono::milliseconds timeout_;
  fs::path state_, root_;
  std::vector<fs::path> mounts_;
  std::unique_ptr<sim::SyncRoots> roots_;
  std::unique_ptr<sim::CloudFiles> cloud_;
  std::unique_ptr<sim::User> user_;
  std::unique_ptr<sim::Files> files_;
};

}  // namespace

std::vector<CloudBackend> cloud_backends() {
  return {{"Sim", [](std::chrono::milliseconds t) { return std::make_unique<SimHarness>(t); }}};
}

std::vector<RegistryBackend> registry_backends() {
  // One store folder for the whole run; each test writes below its own base key.
  static const fs::path state = fs::absolute(VELTRANE_TEST_TMP) / ("registry-" + std::to_string(::getpid()));
  return {{"Sim", [] { return std::make_unique<sim::Registry>(state); }, "Software\\VeltraneTests"}};
}

std::vector<SyncRootsBackend> sync_roots_backends() {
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

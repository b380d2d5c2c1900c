#include <atomic>

#include "veltrane/platform/sim.h"
#include "veltrane/system.h"

namespace veltrane::system {

namespace {

// The stand-ins' journal until the program puts the desktop's shell in.
struct ShellSlot final : platform::Shell {
  platform::sim::Shell journal;
  std::atomic<platform::Shell*> target{&journal};
  platform::Result<void> launch(const std::string& f, const std::optional<std::string>& p) override {
    return target.load()->launch(f, p);
  }
  void notify_change(std::int32_t e, std::uint32_t f, const std::string& p) override {
    target.load()->notify_change(e, f, p);
  }
};

ShellSlot& slot() {
  static ShellSlot s;
  return s;
}

}  // namespace

void use_shell(platform::Shell& shell) { slot().target = &shell; }

// The Linux build runs on the stand-ins; the Windows build's host comes with the shell.
const Host& host() {
  static platform::sim::ProcessEnvironment environment;
  static platform::sim::Identity identity;
  static platform::sim::Registry registry(platform::sim::default_state_dir());
  auto& shell = slot();
  static platform::sim::Files files;
  static platform::sim::Clipboard clipboard;
  static const Host h{environment, identity, registry, shell, files, clipboard};
  return h;
}

}  // namespace veltrane::system

#include "veltrane/platform/sim.h"
#include "veltrane/system.h"

namespace veltrane::system {

// The Linux build runs on the stand-ins; the Windows build's host comes with the shell.
const Host& host() {
  static platform::sim::ProcessEnvironment environment;
  static platform::sim::Identity identity;
  static platform::sim::Registry registry(platform::sim::default_state_dir());
  static platform::sim::Shell shell;
  static platform::sim::Files files;
  static platform::sim::Clipboard clipboard;
  static const Host h{environment, identity, registry, shell, files, clipboard};
  return h;
}

}  // namespace veltrane::system

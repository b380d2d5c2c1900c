#pragma once

// The contract every back end of a platform interface meets. A back end's test file
// instantiates these suites with a factory of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrane/platform/cloud_files.h"
#include "veltrane/platform/desktop.h"
#include "veltrane/platform/environment.h"
#include "veltrane/platform/files.h"
#include "veltrane/platform/identity.h"
#include "veltrane/platform/instance_channel.h"
#include "veltrane/platform/registry.h"
#include "veltrane/platform/shell.h"
#include "veltrane/platform/sync_roots.h"

namespace veltrane::platform::contract {

// A fresh, empty folder for one test; removed by the harness.
std::filesystem::path fresh_dir(const std::string& name);

// What programs and Explorer do with the files of a sync root, and a restart of the process's
// view of the system (state on disk survives, objects in memory do not).
class CloudHarness {
 public:
  virtual ~CloudHarness() = default;
  virtual std::filesystem::path root() = 0;
  virtual SyncRoots& roots() = 0;
  virtual CloudFiles& cloud() = 0;
  virtual Files& files() = 0;  // the engine's own calls, with engine_pid()
  virtual std::uint32_t engine_pid() = 0;
  virtual Result<std::vector<std::uint8_t>> open_read(const std::filesystem::path& p, std::uint32_t pid) = 0;
  virtual Result<void> write(const std::filesystem::path& p, std::int64_t offset, std::span<const std::uint8_t> data,
                             std::uint32_t pid) = 0;
  virtual Result<void> remove(const std::filesystem::path& p, std::uint32_t pid) = 0;
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t pid) = 0;
  // Raises a raw callback of the connection's table with these keys and context; the status answered.
  virtual std::uint32_t dispatch(std::int64_t connection_key, CallbackInfo info) = 0;
  // Bytes the file occupies on disk.
  virtual std::uint64_t allocated(const std::filesystem::path& p) = 0;
  virtual void restart() = 0;
  // Runs `body` in a process of its own, with its own view of the system over the same state,
  // and kills that process (SIGKILL) inside the transfer at `offset`: its bytes are in the file,
  // the system has not finished with them. True when it died there; none when the back end
  // cannot do this.
  virtual std::optional<bool> killed_in_transfer(std::int64_t offset, const std::function<void(CloudHarness&)>& body) = 0;
  // A folder below root() on a volume with about `bytes` free; none when the back end cannot
  // make one.
  virtual std::optional<std::filesystem::path> small_volume(std::uint64_t bytes) = 0;
  // Why this back end cannot run here (no device, no rights); none when it can.
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
  // The process the provider hears of for a program's call made as `asked`.
  virtual std::uint32_t opener_pid(std::uint32_t asked) { return asked; }
  // Whether a program's call failed as the provider's refusal `nt` reaches it.
  virtual bool refused_as(const Error& e, std::uint32_t nt) { return e.kind() == Error::Kind::Status && e.code() == nt; }
  // A program's move out of the root is one rename the provider hears of (through a mount it is
  // another volume: programs copy and delete).
  virtual bool moves_out_in_place() { return true; }
};

struct CloudBackend {
  std::string name;
  // The fetch time limit is a setting; tests use a short one.
  std::function<std::unique_ptr<CloudHarness>(std::chrono::milliseconds fetch_timeout)> make;
};


struct RegistryBackend {
  std::string name;
  std::function<std::unique_ptr<Registry>()> make;  // a fresh instance on the same store
  std::string base;  // key under which the tests write; removed afterwards
};

struct SyncRootsBackend {
  std::string name;
  std::function<std::unique_ptr<SyncRoots>()> make;
};

struct FilesBackend {
  std::string name;
  std::function<std::unique_ptr<Files>()> make;
  bool keeps_pins = true;             // wine drops PINNED/UNPINNED
  bool keeps_folder_readonly = true;  // and READONLY on folders
  bool links = true;       // symbolic links can be made by the test
};

struct IdentityBackend {
  std::string name;
  std::function<std::unique_ptr<Identity>()> make;
  std::uint32_t own_pid;
};

struct InstanceBackend {
  std::string name;
  std::function<std::unique_ptr<InstanceChannel>()> make;  // all made by one call talk to each other
};

struct ClipboardBackend {
  std::string name;
  std::function<std::unique_ptr<Clipboard>()> make;
};

struct EnvironmentBackend {
  std::string name;
  std::function<std::unique_ptr<Environment>()> make;  // reads this process's variables
  // Changes this process's variables behind the back end: a UTF-8 value, none (unset), and a
  // value that is not valid Unicode on this system.
  std::function<void(const std::string& name, const std::optional<std::string>& value)> set;
  std::function<void(const std::string& name)> set_invalid;
};

struct EventLoopBackend {
  std::string name;
  std::function<std::unique_ptr<EventLoop>()> make;
};

template <class T>
std::string param_name(const testing::TestParamInfo<T>& i) {
  return i.param.name;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed);

// Each test program defines the back ends it has for the contracts it links.
std::vector<CloudBackend> cloud_backends();
std::vector<RegistryBackend> registry_backends();
std::vector<SyncRootsBackend> sync_roots_backends();
std::vector<FilesBackend> files_backends();
std::vector<IdentityBackend> identity_backends();
std::vector<InstanceBackend> instance_backends();
std::vector<ClipboardBackend> clipboard_backends();
std::vector<EventLoopBackend> event_loop_backends();
std::vector<EnvironmentBackend> environment_backends();

}  // namespace veltrane::platform::contract

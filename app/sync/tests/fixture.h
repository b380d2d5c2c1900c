/*
 * Wraps the simulated platform objects in thin doubles that count calls or return a chosen error,
 * and passes what they let through to the simulation underneath. A test sets a fault on a double,
 * runs engine code over it, then checks the counters and the state left in the simulation.
 * Counters go up before a fault is looked at, so a refused call is counted too. HostFixture builds
 * the whole chain for the engine's host, while RootFixture needs just a registered root and the
 * cloud simulation; both depend on their members being declared in order of use.
 */
#pragma once

// The stand-ins behind the engine's registration and folder calls, with counters on the calls
// the tests assert were or were not made.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "capture.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/host.h"

namespace veltrane::sync::testing {

namespace fs = std::filesystem;
namespace sim = platform::sim;

struct CountingRegistry : platform::RegistryWrapper {
  using RegistryWrapper::RegistryWrapper;
  // Shared by both overrides below, so a test that nothing was written has one number to compare.
  int writes = 0;
  platform::Result<void> create_key(const std::string& key) override {
    ++writes;
    return RegistryWrapper::create_key(key);
  }
  platform::Result<void> set_value(const std::string& k, const std::string& n, const platform::RegistryValue& v) override {
    ++writes;
    return RegistryWrapper::set_value(k, n, v);
  }
};

struct FaultyRoots : platform::SyncRootsWrapper {
  using SyncRootsWrapper::SyncRootsWrapper;
  int registers = 0;
  bool fail_register = false, fail_list = false;
  bool refuse_path = false;    // the folder's path is not taken
  std::string fail_unregister;  // this id
  platform::Result<void> register_root(const platform::SyncRootInfo& i) override {
    ++registers;
    // Returns before the simulation sees the call, so a refused root is not registered there. With
    // both flags set, this error wins over the path one.
    if (fail_register) return std::unexpected(platform::Error::hresult(platform::hresult::POINTER, "отказ"));
    if (refuse_path) return std::unexpected(platform::Error::hresult(platform::hresult::PATH_NOT_FOUND, "путь"));
    return SyncRootsWrapper::register_root(i);
  }
  platform::Result<std::vector<platform::SyncRootInfo>> list() override {
    if (fail_list) return std::unexpected(platform::Error::hresult(platform::hresult::POINTER, "список"));
    return SyncRootsWrapper::list();
  }
  platform::Result<void> unregister(const std::string& id) override {
    if (id == fail_unregister) return std::unexpected(platform::Error::hresult(platform::hresult::ACCESS_DENIED, "снятие"));
    return SyncRootsWrapper::unregister(id);
  }
};

struct FaultyDisk : DiskWrapper {
  using DiskWrapper::DiskWrapper;
  // Keyed by the bare name, so files of the same name in different folders share a count.
  std::map<std::string, int> writes;  // by file name
  bool fail_folders = false;
  std::string fail_write;  // this file name
  platform::Result<void> write(const fs::path& p, std::span<const std::uint8_t> d) override {
    ++writes[p.filename().string()];
    if (p.filename() == fail_write) return std::unexpected(platform::Error::system(28, "файл не записан"));
    return DiskWrapper::write(p, d);
  }
  platform::Result<void> create_folders(const fs::path& p) override {
    if (fail_folders) return std::unexpected(platform::Error::system(13, "папка не создана"));
    return DiskWrapper::create_folders(p);
  }
};

struct FaultyIdentity : platform::IdentityWrapper {
  using IdentityWrapper::IdentityWrapper;
  bool fail = false;
  platform::Result<std::string> user_sid() override {
    if (fail) return std::unexpected(platform::Error::system(1008, "токен не прочитан"));
    return IdentityWrapper::user_sid();
  }
};

class HostFixture : public ::testing::Test {
 public:
  // Comes first because the environment, the registry and the roots build their paths from it
  // while they are being constructed.
  fs::path base_ = veltrane::testing::fresh_dir("host");
  sim::Environment env_{{{"LOCALAPPDATA", (base_ / "Local").string()}, {"USERPROFILE", (base_ / "home").string()}}};
  sim::Identity sim_identity_;
  FaultyIdentity identity_{sim_identity_};
  sim::Registry sim_registry_{base_ / "registry"};
  CountingRegistry registry_{sim_registry_};
  sim::Shell shell_;
  sim::Files files_;
  sim::Clipboard clipboard_;
  // Takes the wrapped identity and registry rather than the simulations, so that engine calls meet
  // the faults and counters.
  system::Host system_{env_, identity_, registry_, shell_, files_, clipboard_};
  sim::SyncRoots sim_roots_{base_ / "roots"};
  FaultyRoots roots_{sim_roots_};
  FaultyDisk disk_{local_disk()};
  Host host_{system_, roots_, disk_};

  fs::path app_data() const { return base_ / "Local" / "Veltrane"; }
};

// A temporary sync root registered with the sync-roots stand-in, and the Cloud Files stand-in over
// them, for the tests of the context, the handlers and the pinned-file workers.
class RootFixture : public ::testing::Test {
 public:
  explicit RootFixture(const char* name) : base_(veltrane::testing::fresh_dir(name)) {}
  // Registration happens here and not in the constructor because ASSERT_TRUE returns from the
  // function, which a constructor does not allow.
  void SetUp() override {
    fs::create_directories(root_);
    platform::SyncRootInfo info;
    info.id = "Veltrane!S-1!a";
    info.path = root_;
    ASSERT_TRUE(roots_.register_root(info));
  }

  fs::path base_;
  fs::path root_ = base_ / "Veltrane";
  sim::SyncRoots roots_{base_ / "roots"};
  sim::CloudFiles cloud_{roots_, sim::CloudSettings{std::chrono::milliseconds(5'000), 4}};
};

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The default-made second iterator marks the end of the stream. A file that cannot be opened
  // gives an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& p, std::string_view text) {
  // Opening this way truncates, so an existing file ends up holding just the new text.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace veltrane::sync::testing

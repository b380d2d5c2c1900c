#pragma once

// Storage-provider sync-root registrations of the current user.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

struct SyncRootInfo {
  std::string id;
  std::filesystem::path path;
  std::string display_name;
  std::string icon_resource;
  std::string version;
  std::uint32_t hydration_policy = 2;           // Full
  std::uint32_t hydration_policy_modifier = 0;  // None
  std::uint32_t population_policy = 2;          // AlwaysFull
  std::uint32_t in_sync_policy = 0x11;          // file and directory creation time
  std::uint32_t hardlink_policy = 0;
  std::uint32_t protection_mode = 1;            // Personal
  bool allow_pinning = true;
  bool show_siblings_as_group = false;
  std::vector<std::uint8_t> context;
  friend bool operator==(const SyncRootInfo&, const SyncRootInfo&) = default;
};

// Any thread. Failures are HRESULTs; an unknown id gives hresult::NOT_FOUND.
class SyncRoots {
 public:
  virtual ~SyncRoots() = default;
  virtual Result<SyncRootInfo> info(const std::string& id) = 0;
  // The folder must exist. Registering an id again replaces its registration.
  virtual Result<void> register_root(const SyncRootInfo& info) = 0;
  virtual Result<std::vector<SyncRootInfo>> list() = 0;
  virtual Result<void> unregister(const std::string& id) = 0;
};

class SyncRootsWrapper : public SyncRoots {
 public:
  explicit SyncRootsWrapper(SyncRoots& target) : target_(target) {}
  Result<SyncRootInfo> info(const std::string& id) override { return target_.info(id); }
  Result<void> register_root(const SyncRootInfo& info) override { return target_.register_root(info); }
  Result<std::vector<SyncRootInfo>> list() override { return target_.list(); }
  Result<void> unregister(const std::string& id) override { return target_.unregister(id); }

 private:
  SyncRoots& target_;
};

}  // namespace veltrane::platform

#pragma once

// The engine's answers to the sync root's callbacks: fetching a placeholder's content, and the
// delete, rename and rename-completion notifications. Each blocks its callback thread on its
// session call and gives the NTSTATUS the system is answered with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store_ffi/error.h"
#include "veltrane/platform/files.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/context.h"
#include "veltrane/sync/fetch_dir.h"
#include "veltrane/sync/local_msg.h"
#include "veltrane/sync/rename_done.h"
#include "veltrane/sync/renames.h"
#include "veltrane/system.h"

namespace veltrane::sync::filter {

inline constexpr std::size_t kBlock = 0x100000;

// The NTSTATUS a failed session call is answered with.
std::uint32_t error_status(store_ffi::SessionError::Kind kind);

class Filter : public cf::Handler {
 public:
  // `fetch_dir` is the data folder's "win-fetch", kept and used through `files`.
  Filter(ContextPtr context, std::filesystem::path fetch_dir, std::shared_ptr<RenameDone> rename_done,
         platform::Files& files = system::host().files);

  std::uint32_t fetch_data(const platform::CallbackInfo& info, std::int64_t connection_key,
                           std::int64_t transfer_key) override;
  std::uint32_t on_delete(const platform::CallbackInfo& info, bool is_directory, bool is_undelete) override;
  std::uint32_t on_rename(const platform::CallbackInfo& info, const std::filesystem::path& target,
                          bool target_in_scope, bool is_directory) override;
  void on_rename_done(const platform::CallbackInfo& info) override;

  const ContextPtr& context() const { return context_; }
  // The engine's local thread. With one, a rename into a folder of the root that is not on the
  // server yet places that folder (and its new ancestors) from the callback; without one nothing
  // local goes to the server and such a rename is refused.
  void set_local(local::Sender sender);

 private:
  bool own_process(const platform::CallbackInfo& info) const;
  // The id of a plain folder of the root that is not on the server yet, made there now (or the
  // folder of its name found there) for the rename of `moving`; none when it cannot be.
  std::optional<std::string> placed_now(const std::filesystem::path& folder, const std::string& moving);

  ContextPtr context_;
  std::filesystem::path fetch_dir_;
  std::shared_ptr<RenameDone> rename_done_;
  platform::Files& files_;
  std::mutex local_mu_;
  local::Sender local_;
};

}  // namespace veltrane::sync::filter

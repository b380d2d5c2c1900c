#pragma once

// The thread that finishes what the rename callbacks leave to it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "veltrane/platform/files.h"
#include "veltrane/sync/context.h"

namespace veltrane::sync::filter {

// The one "rename-done" thread: it applies a completed rename's record to the placeholder under
// the placeholder lock, away from the callback thread (the engine's own removes hold that lock
// while they wait for a callback thread). A record whose id is not the placeholder's is dropped.
// It turns a folder a rename callback placed on the server into its placeholder, the same way.
// It also settles the acknowledged renames no completion claims within the context's
// rename_settle: the system's own step failed, and the placeholder is brought to the server's
// record of the move (moved to its name with `files` when that is free, outside the lock).
class RenameDone {
 public:
  explicit RenameDone(ContextPtr context, platform::Files* files = nullptr);
  ~RenameDone();
  RenameDone(const RenameDone&) = delete;
  RenameDone& operator=(const RenameDone&) = delete;

  void post(std::filesystem::path path, Item record);
  // The plain folder at `folder` is the server's `record` now: it becomes its placeholder.
  void place(std::filesystem::path folder, Item record);
  // A rename was acknowledged: its time for a completion runs from now.
  void watch();
  // Completions looked at so far, applied or dropped; tests wait on it.
  std::uint64_t handled() const;
  // Unclaimed renames settled so far.
  std::uint64_t settled() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace veltrane::sync::filter

#pragma once

// A lock on a whole file, taken without waiting and held while the object lives. Used for the
// data folder's lock files: one exclusive holder (process or handle) at a time, or any number of
// shared ones, which keep the exclusive one out and are kept out by it.

#include <cstdint>
#include <filesystem>
#include <utility>

#include "veltrane/platform/error.h"

namespace veltrane::platform {

// How the lock keeps other handles out on Windows; elsewhere both are one advisory lock.
enum class LockForm : std::uint8_t {
  // Opened shared for reading, writing and deletion; exclusion comes only from a lock on the
  // whole byte range, so others may still open the file.
  Range,
  // Opened with no sharing at all: nobody else can even open the file while it is held.
  NoSharing,
};

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Opens the file (created when missing, never truncated, not inherited by child processes)
  // and tries the lock once. Held by another handle, in this process or another: Kind::Busy
  // carrying the system code. Any other failure: Kind::System.
  static Result<FileLock> try_lock(const std::filesystem::path& path, LockForm form);
  // Opens an existing file for reading only (never created, so it works on a read-only file
  // system) and tries a shared lock once. Held exclusively by another handle, in any form:
  // Kind::Busy. Missing, or any other failure: Kind::System.
  static Result<FileLock> try_share(const std::filesystem::path& path);

  bool held() const { return handle_ != kNone; }
  // Closes the handle, which releases the lock; the file stays.
  void release();

 private:
  static constexpr std::intptr_t kNone = -1;  // also INVALID_HANDLE_VALUE
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

}  // namespace veltrane::platform

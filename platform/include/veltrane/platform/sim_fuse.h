#pragma once

// The intercepting layer of the Linux stand-in: every program's open, delete and rename of a
// placeholder reaches the provider before it happens, as Cloud Files makes it on Windows.
//
// How it is built:
// - At connect the sync root becomes a FUSE mount served by this process, over the same path.
//   A descriptor on the folder is opened just before the mount; the mount serves the real files
//   and marks beneath through it, so they are still there, as plain files, when the program is
//   not running. The mount is made with entry, attribute and negative timeouts of 0 and no kept
//   page cache, and without direct I/O, so that shared mmap works (SQLite's -shm).
// - The stand-ins themselves (sim::CloudFiles, sim::Files, the watcher) never pass the mount:
//   every path of theirs below a mounted root is reached as "/proc/self/fd/N/<relative>". So
//   the engine's own placeholder work never waits on its own callbacks, and the watcher's
//   inotify watches sit on the folder beneath, where the daemon performs what programs ask:
//   it sees their changes as it did before.
// - Who asks is the caller's process (the thread id FUSE gives, mapped to its thread group).
//   Requests of the engine's own process are served like any other's; they are rare (reads of
//   real files by the session) since the stand-ins bypass the mount, and the engine's delete
//   and rename handlers answer its own process at once.
// - Through the mount: an open or truncate of a placeholder whose content is not on disk raises
//   FETCH_DATA and waits for it (reads and writes alike) until the provider answers or the fetch
//   timeout ends it; unlink, rmdir and rename of a placeholder raise NOTIFY_DELETE /
//   NOTIFY_RENAME and act only on success, a rename then posts RENAME_COMPLETION. A folder is
//   checked empty before its delete is told, a target folder before a rename over it, so the
//   provider is never told of a change the system then fails. A rename of another file over a
//   placeholder is performed as asked: it is an edit of that item, which the watcher reports.
// - A name Windows cannot hold (names::usable) is refused where it is made (create, mkdir,
//   mknod, symlink, link, rename target) with EINVAL. A hard link of a placeholder is refused
//   with EPERM: its marks would then name one item at two paths. RENAME_EXCHANGE and
//   RENAME_WHITEOUT are refused with EINVAL; RENAME_NOREPLACE is honoured.
// - The marks' extended attributes ("user.veltrane.*") are hidden: not listed, read as absent,
//   and not settable (EPERM). Everything else passes through: times, modes, owners, sizes, links,
//   sparse files and SEEK_DATA/SEEK_HOLE, fsync, fallocate, O_APPEND, mmap. POSIX and flock
//   locks are kept by the kernel for the mount.
// - The provider's refusals as errno: INSUFFICIENT_RESOURCES is ENOSPC; NOT_IN_SYNC,
//   INVALID_REQUEST and AUTHENTICATION_FAILED are EACCES (a refusal a program reports and does
//   not retry); NETWORK_UNAVAILABLE, a timeout, a cancel, UNSUCCESSFUL and every other status
//   are EIO (the content or the change cannot be had now).
// - Threads: libfuse's multithreaded loop (up to `max_threads`), so one open waiting for its
//   content holds no other program up.
// - Disconnect unmounts lazily, so it never hangs on a program holding a file open; such a
//   program keeps its open file, and the mount ends with its last close. Anything that needs
//   the provider then fails with EIO. A killed program's mount goes with it (mounted with
//   auto_unmount: fusermount3 stays beside the program to take it away); one left anyway, its
//   helper killed too ("Transport endpoint is not connected"), is lazily unmounted at the next
//   start and connect.
// - Where FUSE cannot be had (no /dev/fuse, the mount refused), the root runs on the plain
//   stand-in and `on_fallback` hears why, once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrane/platform/sim.h"

namespace veltrane::platform::sim {

struct InterceptSettings {
  // Called at most once per layer, with why a root runs without the mount.
  std::function<void(const Error&)> on_fallback;
  unsigned max_threads = 64;
  std::string device = "/dev/fuse";  // checked before each mount
};

// The errno a program meets for a provider's NTSTATUS (0 for success).
int errno_for_status(std::uint32_t nt);

// Whether this system lets this process mount: the device opens. Kind::Unsupported when not.
Result<void> fuse_available(const std::string& device = "/dev/fuse");

// Lazily unmounts a dead mount over `path` ("Transport endpoint is not connected"); true when
// there was one. A live mount, or none, is left alone.
bool clear_dead_mount(const std::filesystem::path& path);

// The stand-in with the intercepting layer: a CloudFiles that mounts each root it connects.
// Any thread, like the stand-in it wraps.
class Intercepting final : public CloudFilesWrapper {
 public:
  explicit Intercepting(sim::CloudFiles& cloud, InterceptSettings settings = {});
  // Unmounts what is still mounted, as disconnect does.
  ~Intercepting() override;

  // Clears a dead mount over the root, connects the stand-in, then mounts; a mount that cannot
  // be made leaves the root connected on the plain stand-in.
  Result<std::int64_t> connect(const std::filesystem::path& root, std::span<const CallbackEntry> table,
                               std::uint64_t context, std::uint32_t flags) override;
  // Disconnects the stand-in (a fetch in flight ends at once), then unmounts lazily.
  Result<void> disconnect(std::int64_t connection_key) override;

  // Whether `root` is served through the mount now.
  bool mounted(const std::filesystem::path& root) const;

  struct Mount;

 private:
  void unmount(const std::shared_ptr<Mount>& m);

  sim::CloudFiles& cloud_;
  InterceptSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<Mount>> mounts_;
  // Ended mounts keep their descriptor open until the layer goes: a path made from it a moment
  // before must not reach another file that took its number.
  std::vector<std::shared_ptr<Mount>> ended_;
  bool fallback_told_ = false;
};

}  // namespace veltrane::platform::sim

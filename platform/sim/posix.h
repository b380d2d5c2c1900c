#pragma once

// Shared by the stand-ins: errno as Win32 codes, and the placeholder state kept in xattrs.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::platform::sim {

inline constexpr const char* CF_XATTR = "user.veltrane.cf";
inline constexpr const char* ATTRS_XATTR = "user.veltrane.attrs";
// The in-sync state of a connected sync root, which is no placeholder itself.
inline constexpr const char* ROOT_SYNC_XATTR = "user.veltrane.root-in-sync";

std::uint32_t win32_from_errno(int e);
// A System error with the Win32 code of errno `e` and the system's text.
Error errno_error(int e, std::string_view what);
// The same failure as an HRESULT (HRESULT_FROM_WIN32).
Error errno_hresult(int e, std::string_view what);

// A placeholder's cloud state.
struct Mark {
  bool in_sync = false;
  std::vector<std::uint8_t> identity;
  std::uint64_t size = 0;      // logical size when last marked in sync
  std::int64_t mtime_ns = 0;   // modification time when last marked in sync
  std::uint64_t hydrated = 0;  // bytes of content present from offset 0
  bool complete = false;       // the whole content is present (or was fetched, when empty)
  // Set before a transfer writes into content that is not complete: the file's time the
  // system shows until the content is complete, whatever time the writes left on the file.
  std::optional<std::int64_t> held_mtime_ns;
};

// Absent when the file carries no mark (or it does not decode).
std::optional<Mark> read_mark(const std::filesystem::path& path);
Result<void> write_mark(const std::filesystem::path& path, const Mark& mark);
void clear_mark(const std::filesystem::path& path);

std::uint32_t read_attr_bits(const std::filesystem::path& path);
Result<void> write_attr_bits(const std::filesystem::path& path, std::uint32_t bits);

std::int64_t mtime_ns_of(const struct stat& st);
// The modification time the system shows for a file with this mark (or none): the held time
// only while a transfer of this file writes in this process, else the file's own.
std::int64_t shown_mtime_ns(const std::optional<Mark>& mark, const struct stat& st);

// A transfer's write into the file `st` describes, from its start to the time put back after
// it. Outside it nothing vouches that the file's time is the transfer's: a program's write into
// a placeholder that is not all on disk shows, and so does one after a transfer that was cut off.
class TransferWrite {
 public:
  explicit TransferWrite(const struct stat& st);
  ~TransferWrite();
  TransferWrite(const TransferWrite&) = delete;
  TransferWrite& operator=(const TransferWrite&) = delete;

 private:
  dev_t dev_;
  ino_t ino_;
};
Result<void> set_mtime_ns(const std::filesystem::path& path, std::int64_t ns);

// Component-wise: `path` is `root` or below it.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);
std::filesystem::path normal(const std::filesystem::path& p);

// Where the stand-ins reach a path of a sync root that a mount covers: the folder beneath,
// through the descriptor opened before the mount ("/proc/self/fd/N/<relative>"); any other
// path as it is. Every file call of the stand-ins goes through it, so the engine's own work
// never passes the mount and never waits on its own callbacks.
std::filesystem::path beneath(const std::filesystem::path& path);
// `fd` stays open while the entry is there; the entry names it as "/proc/self/fd/{fd}".
void set_beneath(const std::filesystem::path& root, int fd);
void clear_beneath(const std::filesystem::path& root);

// Writes `bytes` to a temporary file beside `target` and renames it over `target`.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace veltrane::platform::sim

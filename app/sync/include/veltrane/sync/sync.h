#pragma once

// The engine's two small persistent formats: the identity blob stored in every placeholder,
// tying it to a server item and the versions it was made from, and sync.json, which keeps the
// change-feed anchor and the time of the last trash purge across runs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store_ffi/session.h"
#include "veltrane/platform/error.h"

namespace veltrane::sync {

inline constexpr std::string_view kTarget = "Veltrane::sync";

// The server's item record as the session API gives it.
using Item = store_ffi::SessionItem;
using Version = std::array<std::uint8_t, 32>;

struct PlaceholderIdentity {
  std::string id;  // "root", "trash" or 32 lower-case hex digits
  Version content_version{};
  Version metadata_version{};

  // Versions longer than 32 bytes are cut, shorter ones padded with zeros.
  static PlaceholderIdentity from_item(const Item& item);
  // "VT1", 0, the id's length, the id, both versions: length + 69 bytes.
  std::vector<std::uint8_t> encode() const;
  // None for anything that is not a well-formed blob of ours, a foreign one included.
  static std::optional<PlaceholderIdentity> parse(std::span<const std::uint8_t> blob);

  friend bool operator==(const PlaceholderIdentity&, const PlaceholderIdentity&) = default;
};

// "root", "trash" or 32 lower-case hex digits: the id becomes part of file names.
bool is_item_id_text(std::string_view id);

// The largest file `Disk::read` takes.
inline constexpr std::uint64_t kDiskReadMax = 64u << 20;

// Whole-file reads and writes, and the replacing rename, for the engine's own small files.
// Nothing put in their place, a link, a pipe or a device, is followed, waited for or written
// through. A test overrides one call to make it fail.
class Disk {
 public:
  virtual ~Disk() = default;
  // A regular file of at most kDiskReadMax bytes, not through a link; a larger one fails with
  // win32_error::FILE_TOO_LARGE.
  virtual platform::Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path) = 0;
  // A new file in place of whatever was at `path`, which is removed first (a link itself, never
  // its target).
  virtual platform::Result<void> write(const std::filesystem::path& path, std::span<const std::uint8_t> data) = 0;
  // Renames `from` over `to`, replacing it.
  virtual platform::Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The folder and its missing parents.
  virtual platform::Result<void> create_folders(const std::filesystem::path& path) = 0;
};

// The process's own file system.
Disk& local_disk();

class DiskWrapper : public Disk {
 public:
  explicit DiskWrapper(Disk& target) : target_(target) {}
  platform::Result<std::vector<std::uint8_t>> read(const std::filesystem::path& p) override { return target_.read(p); }
  platform::Result<void> write(const std::filesystem::path& p, std::span<const std::uint8_t> d) override {
    return target_.write(p, d);
  }
  platform::Result<void> replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return target_.replace(a, b);
  }
  platform::Result<void> create_folders(const std::filesystem::path& p) override { return target_.create_folders(p); }

 private:
  Disk& target_;
};

// Kept by the engine context under its state lock; save runs with that lock held.
struct SyncState {
  std::optional<std::string> anchor;  // lower-case hex of the anchor bytes
  std::uint64_t trash_purged_at = 0;  // seconds since 1970; 0 never

  void set_anchor(std::span<const std::uint8_t> bytes);
  // None when absent or not hexadecimal (either case); the caller then lists the whole tree.
  std::optional<std::vector<std::uint8_t>> anchor_bytes() const;

  // The file's exact bytes: two members, two-space indent, no final line feed.
  std::string serialize() const;
  // Writes a new "sync.json.tmp" beside `file` and renames it over `file`. A failure is logged and
  // swallowed: the state in memory stays authoritative.
  void save(const std::filesystem::path& file, Disk& disk = local_disk()) const;
  // A missing or unusable file gives the default state; only one too large to read is logged.
  static SyncState load(const std::filesystem::path& file, Disk& disk = local_disk());
  static std::optional<SyncState> parse(std::string_view text);

  friend bool operator==(const SyncState&, const SyncState&) = default;
};

}  // namespace veltrane::sync

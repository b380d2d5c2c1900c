/*
 * Implements Disk over the platform's file interface and std::filesystem, turning failures of
 * either into platform errors. Reads are bounded by kDiskReadMax, and local_disk() hands out one
 * instance for the whole process, built on first use.
 */
#include <algorithm>

#include "veltrane/platform/constants.h"
#include "veltrane/sync/sync.h"
#include "veltrane/system.h"

namespace veltrane::sync {

namespace fs = std::filesystem;
namespace werr = platform::win32_error;

namespace {

// Lets write() treat removing a file that is not there as done.
bool missing(const platform::Error& e) {
  return e.kind() == platform::Error::Kind::System &&
         (e.code() == werr::FILE_NOT_FOUND || e.code() == werr::PATH_NOT_FOUND);
}

class LocalDisk final : public Disk {
 public:
  explicit LocalDisk(platform::Files& files) : files_(files) {}

  platform::Result<std::vector<std::uint8_t>> read(const fs::path& path) override {
    auto f = files_.open(path, platform::Access::ReadRegular);
    if (!f) return std::unexpected(f.error());
    auto size = (*f)->size();
    if (!size) return std::unexpected(size.error());
    if (*size > kDiskReadMax)
      return std::unexpected(platform::Error(platform::Error::Kind::System, werr::FILE_TOO_LARGE, "файл слишком велик"));
    // The size read first only sizes the buffer: the file may still grow or shrink meanwhile.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(*size));
    // A full buffer grows so that a further read can confirm the end: a 10-byte file fills its 10
    // bytes, and the next read returns 0. Growth stops at kDiskReadMax + 1, the extra byte telling
    // a file of exactly the limit from a larger one.
    std::size_t filled = 0;
    for (;;) {
      if (filled == out.size()) {
        if (out.size() >= kDiskReadMax + 1) break;
        out.resize(std::min<std::size_t>(out.size() + 65536, kDiskReadMax + 1));
      }
      auto n = (*f)->read(static_cast<std::int64_t>(filled), std::span(out).subspan(filled));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    if (filled > kDiskReadMax)
      return std::unexpected(platform::Error(platform::Error::Kind::System, werr::FILE_TOO_LARGE, "файл слишком велик"));
    out.resize(filled);
    return out;
  }

  // Removing first and then insisting on a new file means a link at path is replaced, not written
  // through. If a later step fails, the old content is already gone.
  platform::Result<void> write(const fs::path& path, std::span<const std::uint8_t> data) override {
    if (auto gone = files_.remove(path); !gone && !missing(gone.error())) return gone;
    auto f = files_.open(path, platform::Access::CreateNew);
    if (!f) return std::unexpected(f.error());
    return (*f)->write(0, data);
  }

  platform::Result<void> replace(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(platform::Error::system(ec.value(), "файл не переименован"));
    return {};
  }

  // Folders that already exist are not an error.
  platform::Result<void> create_folders(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(platform::Error::system(ec.value(), "папка не создана"));
    return {};
  }

 private:
  platform::Files& files_;
};

}  // namespace

Disk& local_disk() {
  static LocalDisk disk(system::host().files);
  return disk;
}

}  // namespace veltrane::sync

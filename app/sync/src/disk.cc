#include <cerrno>
#include <cstdio>
#include <memory>

#include "veltrane/sync/sync.h"

namespace veltrane::sync {

namespace fs = std::filesystem;

namespace {

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class LocalDisk final : public Disk {
 public:
  platform::Result<std::vector<std::uint8_t>> read(const fs::path& path) override {
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.string().c_str(), "rb"));
    if (!f) return std::unexpected(platform::Error::system(errno, "файл не открыт"));
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
      auto n = std::fread(buf, 1, sizeof buf, f.get());
      out.insert(out.end(), buf, buf + n);
      if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) return std::unexpected(platform::Error::system(EIO, "файл не прочитан"));
    return out;
  }

  platform::Result<void> write(const fs::path& path, std::span<const std::uint8_t> data) override {
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.string().c_str(), "wb"));
    if (!f) return std::unexpected(platform::Error::system(errno, "файл не открыт"));
    if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
      return std::unexpected(platform::Error::system(errno ? errno : EIO, "файл не записан"));
    if (std::fclose(f.release()) != 0) return std::unexpected(platform::Error::system(errno, "файл не записан"));
    return {};
  }

  platform::Result<void> replace(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(platform::Error::system(ec.value(), "файл не переименован"));
    return {};
  }

  platform::Result<void> create_folders(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(platform::Error::system(ec.value(), "папка не создана"));
    return {};
  }
};

}  // namespace

Disk& local_disk() {
  static LocalDisk disk;
  return disk;
}

}  // namespace veltrane::sync

#pragma once

// Files and folders as Windows sees them: attribute bits, reparse tags, listing, and removes
// and renames that a cloud-files provider is told about.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "veltrane/platform/constants.h"
#include "veltrane/platform/error.h"

namespace veltrane::platform {

struct FileAttributes {
  std::uint32_t attributes = 0;   // attr::* bits
  std::uint32_t reparse_tag = 0;  // set when attributes has REPARSE_POINT
  std::uint64_t size = 0;
  std::int64_t last_write_time = 0;  // FILETIME
  bool is_directory() const { return attributes & attr::DIRECTORY; }
  // A folder to descend into: not a link or junction.
  bool is_real_directory() const {
    return is_directory() && !((attributes & attr::REPARSE_POINT) && (reparse_tag & reparse::NAME_SURROGATE));
  }
};

struct DirEntry {
  std::string name;  // UTF-8
  FileAttributes attributes;
};

enum class Follow : std::uint8_t { Links, NoLinks };

// An open file. One thread at a time.
class File {
 public:
  virtual ~File() = default;
  // Reads up to out.size() bytes at `offset`; 0 at the end.
  virtual Result<std::size_t> read(std::int64_t offset, std::span<std::uint8_t> out) = 0;
  virtual Result<void> write(std::int64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual Result<std::uint64_t> size() = 0;
};

enum class Access : std::uint8_t {
  Read,
  ReadWrite,
  CreateTruncate,
  // A new file for writing: fails with ALREADY_EXISTS when anything is at the path, a link
  // included; a link is never followed.
  CreateNew,
  // A regular file for reading, not through a link; a folder, a pipe or a device fails at once
  // and is never waited for.
  ReadRegular,
};

// Any thread. Failures are Win32 error codes (Kind::System); a missing path gives
// FILE_NOT_FOUND or PATH_NOT_FOUND.
class Files {
 public:
  virtual ~Files() = default;
  virtual Result<FileAttributes> attributes(const std::filesystem::path& path, Follow follow) = 0;
  // Sets the settable bits (attr::SETTABLE) to exactly those given; others are ignored.
  virtual Result<void> set_attributes(const std::filesystem::path& path, std::uint32_t attributes) = 0;
  // The direct entries without "." and "..", in no promised order.
  virtual Result<std::vector<DirEntry>> list(const std::filesystem::path& folder) = 0;
  // A file or an empty folder. Inside a connected sync root the provider is asked first.
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // Fails when `to` exists. Inside a connected sync root the provider is asked first.
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Opening a placeholder without its content fetches it first (not for CreateNew or ReadRegular,
  // which are for the program's own files).
  virtual Result<std::unique_ptr<File>> open(const std::filesystem::path& path, Access access) = 0;
  // Whether the current user owns the entry itself; a link is not followed.
  virtual Result<bool> owned(const std::filesystem::path& path) = 0;
};

class FilesWrapper : public Files {
 public:
  explicit FilesWrapper(Files& target) : target_(target) {}
  Result<FileAttributes> attributes(const std::filesystem::path& p, Follow f) override { return target_.attributes(p, f); }
  Result<void> set_attributes(const std::filesystem::path& p, std::uint32_t a) override {
    return target_.set_attributes(p, a);
  }
  Result<std::vector<DirEntry>> list(const std::filesystem::path& p) override { return target_.list(p); }
  Result<void> remove(const std::filesystem::path& p) override { return target_.remove(p); }
  Result<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return target_.rename(a, b);
  }
  Result<std::unique_ptr<File>> open(const std::filesystem::path& p, Access a) override { return target_.open(p, a); }
  Result<bool> owned(const std::filesystem::path& p) override { return target_.owned(p); }

 private:
  Files& target_;
};

}  // namespace veltrane::platform

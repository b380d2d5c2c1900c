#pragma once

// Placeholders of a sync root: the engine's only contact with the cloud-files provider API.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "veltrane/platform/constants.h"
#include "veltrane/platform/error.h"

namespace veltrane::platform {

// What the system tells a callback: the keys to answer with, the placeholder and the request.
struct CallbackInfo {
  cf::CallbackType type = cf::CallbackType::None;
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::uint64_t context = 0;  // the value given to connect
  std::vector<std::uint8_t> identity;
  std::int64_t file_size = 0;
  std::optional<std::uint32_t> process_id;
  std::string volume;  // "C:" on Windows, empty on the stand-in
  std::string path;    // joined to `volume` gives the full path
  std::int64_t required_offset = 0;  // FETCH_DATA
  std::int64_t required_length = 0;
  std::uint32_t flags = 0;  // the DELETE_FLAG_* or RENAME_FLAG_* bits
  std::string target_path;  // NOTIFY_RENAME, full path
};

using CallbackFn = void (*)(const CallbackInfo&);

struct CallbackEntry {
  cf::CallbackType type;
  CallbackFn fn;
};

struct Operation {
  cf::OperationType type = cf::OperationType::TransferData;
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::uint32_t flags = 0;
  std::uint32_t completion_status = status::SUCCESS;
  std::span<const std::uint8_t> buffer;  // TRANSFER_DATA: the bytes at `offset`
  std::int64_t offset = 0;
};

// FILETIME values (100 ns since 1601) and attribute bits, as the system stores them.
struct FsMetadata {
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t attributes = attr::NORMAL;
  std::int64_t file_size = 0;
};

struct PlaceholderCreate {
  std::string name;
  FsMetadata metadata;
  std::vector<std::uint8_t> identity;
  std::uint32_t flags = 0;  // CREATE_FLAG_*
};

struct PlaceholderInfo {
  std::vector<std::uint8_t> identity;
  std::int64_t on_disk_size = 0;
  // Bytes a program wrote that are not the provider's (the system's modified-data size): where
  // this is 0, a placeholder not in sync changed only in its metadata.
  std::int64_t modified_size = 0;
  bool in_sync = false;
};

// Nanoseconds since 1970 as a FILETIME (division truncates toward zero).
constexpr std::int64_t filetime_from_unix_ns(std::int64_t ns) { return ns / 100 + 116'444'736'000'000'000LL; }
constexpr std::int64_t unix_ns_from_filetime(std::int64_t ft) { return (ft - 116'444'736'000'000'000LL) * 100; }

// Every method may be called from any thread. Failures are HRESULTs (Kind::HResult) unless
// stated; nothing here retries. Callers serialise disk work on one placeholder themselves.
class CloudFiles {
 public:
  virtual ~CloudFiles() = default;

  // Connects a registered sync root. `table` ends at the first CallbackType::None. Callbacks run
  // on system threads, several at once, until disconnect; `context` comes back in each.
  // A second connection of one root fails with ALREADY_CONNECTED.
  virtual Result<std::int64_t> connect(const std::filesystem::path& root, std::span<const CallbackEntry> table,
                                       std::uint64_t context, std::uint32_t flags) = 0;
  // Callbacks already running finish; no new one starts. An unknown key fails.
  virtual Result<void> disconnect(std::int64_t connection_key) = 0;

  // Answers a callback at its keys. A transfer starts at a 4 KiB multiple and is a multiple of
  // 4 KiB long unless it ends the file; a failure status refuses the open.
  virtual Result<void> execute(const Operation& op) = 0;
  virtual Result<void> report_progress(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t total,
                                       std::int64_t completed) = 0;
  virtual Result<void> update_provider_status(std::int64_t connection_key, std::uint32_t provider_status) = 0;

  // Creates one placeholder in `parent` (no content on disk for a file).
  virtual Result<void> create(const std::filesystem::path& parent, const PlaceholderCreate& entry) = 0;
  // Makes an existing file or folder a placeholder with this identity (CONVERT_FLAG_*).
  virtual Result<void> convert(const std::filesystem::path& path, std::span<const std::uint8_t> identity,
                               std::uint32_t flags) = 0;
  // Replaces the identity and, when given, the metadata (UPDATE_FLAG_*).
  virtual Result<void> update(const std::filesystem::path& path, const std::optional<FsMetadata>& metadata,
                              std::span<const std::uint8_t> identity, std::uint32_t flags) = 0;
  // A file that is not a placeholder fails with CLOUD_FILE_NOT_A_CLOUD_FILE.
  virtual Result<PlaceholderInfo> read(const std::filesystem::path& path) = 0;
  virtual Result<void> set_in_sync(const std::filesystem::path& path, bool in_sync) = 0;
  // Blocks until the provider has transferred the whole content through FETCH_DATA; must not be
  // called on a callback thread.
  virtual Result<void> hydrate(const std::filesystem::path& path) = 0;
  // Drops the content on disk; the identity and the logical size stay.
  virtual Result<void> dehydrate(const std::filesystem::path& path) = 0;
};

// Forwards every call; a test overrides one to inject a fault.
class CloudFilesWrapper : public CloudFiles {
 public:
  explicit CloudFilesWrapper(CloudFiles& target) : target_(target) {}
  CloudFiles& target() { return target_; }

  Result<std::int64_t> connect(const std::filesystem::path& root, std::span<const CallbackEntry> table,
                               std::uint64_t context, std::uint32_t flags) override {
    return target_.connect(root, table, context, flags);
  }
  Result<void> disconnect(std::int64_t key) override { return target_.disconnect(key); }
  Result<void> execute(const Operation& op) override { return target_.execute(op); }
  Result<void> report_progress(std::int64_t ck, std::int64_t tk, std::int64_t total, std::int64_t done) override {
    return target_.report_progress(ck, tk, total, done);
  }
  Result<void> update_provider_status(std::int64_t ck, std::uint32_t s) override {
    return target_.update_provider_status(ck, s);
  }
  Result<void> create(const std::filesystem::path& parent, const PlaceholderCreate& entry) override {
    return target_.create(parent, entry);
  }
  Result<void> convert(const std::filesystem::path& path, std::span<const std::uint8_t> identity,
                       std::uint32_t flags) override {
    return target_.convert(path, identity, flags);
  }
  Result<void> update(const std::filesystem::path& path, const std::optional<FsMetadata>& metadata,
                      std::span<const std::uint8_t> identity, std::uint32_t flags) override {
    return target_.update(path, metadata, identity, flags);
  }
  Result<PlaceholderInfo> read(const std::filesystem::path& path) override { return target_.read(path); }
  Result<void> set_in_sync(const std::filesystem::path& path, bool in_sync) override {
    return target_.set_in_sync(path, in_sync);
  }
  Result<void> hydrate(const std::filesystem::path& path) override { return target_.hydrate(path); }
  Result<void> dehydrate(const std::filesystem::path& path) override { return target_.dehydrate(path); }

 private:
  CloudFiles& target_;
};

}  // namespace veltrane::platform

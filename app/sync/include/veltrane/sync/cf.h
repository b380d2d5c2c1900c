#pragma once

// The engine's only contact with the Cloud Files API: the sync root's connection with its four
// callbacks, routed by the connection's callback key to the engine's handler and answered, and
// the placeholder operations (create, convert, update, mark in sync, read), with the two
// questions asked of a local path (its effective pin state, whether its file is short enough).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "veltrane/platform/cloud_files.h"
#include "veltrane/platform/files.h"
#include "veltrane/sync/error.h"
#include "veltrane/sync/sync.h"

namespace veltrane::sync::cf {

inline constexpr std::string_view kTarget = "Veltrane::sync::cf";
inline constexpr std::uint32_t kConnectFlags =
    platform::cf::CONNECT_FLAG_REQUIRE_PROCESS_INFO | platform::cf::CONNECT_FLAG_REQUIRE_FULL_FILE_PATH;

// What one connection's callbacks run, on the system's callback threads, several at once. Each
// gives status::SUCCESS or the NTSTATUS the system is answered with. A successful fetch has
// answered with its own data transfers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::uint32_t fetch_data(const platform::CallbackInfo& info, std::int64_t connection_key,
                                   std::int64_t transfer_key) = 0;
  virtual std::uint32_t on_delete(const platform::CallbackInfo& info, bool is_directory, bool is_undelete) = 0;
  virtual std::uint32_t on_rename(const platform::CallbackInfo& info, const std::filesystem::path& target,
                                  bool target_in_scope, bool is_directory) = 0;
  virtual void on_rename_done(const platform::CallbackInfo& info) = 0;
};

// A connected sync root. Releasing it disconnects.
class Connection {
 public:
  Connection() = default;
  Connection(platform::CloudFiles& api, std::int64_t connection_key, std::uint64_t callback_key)
      : api_(&api), connection_key_(connection_key), callback_key_(callback_key) {}
  Connection(Connection&& other) noexcept { *this = std::move(other); }
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  bool connected() const { return api_ != nullptr; }
  std::int64_t connection_key() const { return connection_key_; }
  std::uint64_t callback_key() const { return callback_key_; }
  // Callbacks already running finish with their handler; no new one finds it.
  void disconnect();

 private:
  platform::CloudFiles* api_ = nullptr;
  std::int64_t connection_key_ = 0;
  std::uint64_t callback_key_ = 0;
};

// Files the handler under a new key (never reused within a run) and connects with the four
// entry points and flags 6. A failed connect leaves no entry behind. The API given is also the
// one that answers callbacks whose key is no longer filed.
platform::Result<Connection> connect(platform::CloudFiles& api, const std::filesystem::path& root,
                                     std::shared_ptr<Handler> handler);

// The entry points, plain functions of the callback signature, and the table connect passes.
void on_fetch_data(const platform::CallbackInfo& info);
void on_notify_delete(const platform::CallbackInfo& info);
void on_notify_rename(const platform::CallbackInfo& info);
void on_notify_rename_completion(const platform::CallbackInfo& info);
extern const platform::CallbackEntry kCallbacks[5];

// The open step of a back end reports the file system's own errors, the rest are the API's: a
// failure to open a file or folder, not of the operation on it.
bool open_failure(const platform::Error& e);

// The volume name ("C:") followed directly by the path; no separator is added.
std::filesystem::path join_callback_path(const platform::CallbackInfo& info, std::string_view path);
// The item's own full path.
inline std::filesystem::path item_path(const platform::CallbackInfo& info) { return join_callback_path(info, info.path); }

// All four times the item's modification time, DIRECTORY and size 0 for a folder, NORMAL and
// the item's size for a file.
platform::FsMetadata metadata_of(const Item& item);
// A FILETIME as nanoseconds since 1970; an overflowing subtraction gives the smallest value, an
// overflowing multiplication saturates. (The platform's own conversion wraps far from 1970.)
std::int64_t unix_ns_from_filetime(std::int64_t filetime);

// One placeholder named as the item in `parent`, marked in sync; a folder's is never populated
// on demand. A name unusable on disk is refused. Gives the new placeholder's path.
Result<std::filesystem::path> create_placeholder(platform::CloudFiles& api, const std::filesystem::path& parent,
                                                 const Item& item);
Result<void> convert_to_placeholder(platform::CloudFiles& api, const std::filesystem::path& path, const Item& item,
                                    bool mark_in_sync);
Result<void> update_placeholder(platform::CloudFiles& api, const std::filesystem::path& path,
                                const std::optional<platform::FsMetadata>& metadata,
                                std::span<const std::uint8_t> identity, std::uint32_t flags);
// Rewrites the identity from the item, and marks or clears the in-sync state.
Result<void> set_in_sync(platform::CloudFiles& api, const std::filesystem::path& path, const Item& item, bool in_sync);
// Metadata and identity from the item, marked in sync; a file's content is dropped on request.
Result<void> update_from_item(platform::CloudFiles& api, const std::filesystem::path& path, const Item& item,
                              bool dehydrate);

struct PlaceholderFacts {
  PlaceholderIdentity identity;
  std::int64_t on_disk_size = 0;
  bool in_sync = false;
  std::int64_t modified_size = 0;  // bytes a program wrote that are not the server's
};
// Absent for anything that is not one of our placeholders; nothing is logged.
std::optional<PlaceholderFacts> read_placeholder(platform::CloudFiles& api, const std::filesystem::path& path);

enum class PinState : std::uint8_t { Unpinned = 0, Pinned = 1, Unspecified = 2 };
// The nearest pin at or above the path, up to and including the root; unspecified outside it.
PinState pin_state(platform::Files& files, const std::filesystem::path& root, const std::filesystem::path& path);
// A file whose length does not read counts as 0.
bool size_at_most(platform::Files& files, const std::filesystem::path& path, std::uint64_t n);

}  // namespace veltrane::sync::cf

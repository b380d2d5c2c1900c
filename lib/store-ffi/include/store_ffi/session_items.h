#pragma once

// Item operations of the session: the resumable upload of a file's content.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "store_client/client.h"
#include "store_client/transfer.h"
#include "store_core/file.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"

namespace store_ffi {

// (bytes done, total bytes); may be called from several threads, never with a lower count than
// an earlier call.
using ProgressFn = std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t)>>;

struct UploadedContent {
  // The journal used; none below the journal threshold. The caller removes it after its commit.
  std::optional<std::filesystem::path> journal;
  // The content's stripes, keys and lengths, in segment order.
  store_core::ManifestBuilder manifest;
  store_core::int128 mtime = 0;
  std::uint64_t size = 0;
};

struct UploadOptions {
  ProgressFn progress;
  // Called after each journal record is on disk with the number of records written by this
  // upload; an error ends the upload as a journal write failure would.
  std::function<std::expected<void, store_core::IoError>(std::size_t)> after_record;
};

namespace session {

inline constexpr std::uint64_t kJournalThreshold = 1'048'576;
inline constexpr std::string_view kTransferTarget = "store_client::transfer";

asio::awaitable<Result<UploadedContent>> upload_content(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                        std::filesystem::path source, std::int64_t mtime_ns,
                                                        UploadOptions options = {});

}  // namespace session
}  // namespace store_ffi

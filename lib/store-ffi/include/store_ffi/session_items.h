#pragma once

// Item operations of the session: resolving an item, the catalogue after a write, and the
// resumable upload of a file's content.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_client/client.h"
#include "store_client/transfer.h"
#include "store_core/file.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"

namespace store_ffi {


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

// An item found for an operation: its record, and its names from the top of the tree when the
// catalogue knew it (empty for the root and for an item found only remotely).
struct ResolvedItem {
  ItemRecord record;
  std::vector<std::string> path;
};

// A new folder or file; a folder ignores the source and the time.
struct CreateRequest {
  ItemId parent;
  std::string name;
  bool is_dir = false;
  std::optional<std::filesystem::path> source;
  std::int64_t mtime_ns = 0;
  UploadOptions upload;
};

// The public call, on the blocking pool. `parent` is an id text ("root", "trash" or 32 hex
// digits); a malformed one fails at once with NotFound, even on a closed session.
Result<SessionItem> create_item(const Session& s, std::string parent, std::string name,
                                std::optional<std::string> source, std::int64_t mtime_ns, bool is_dir,
                                ProgressFn progress = nullptr, CancelPtr cancel = nullptr);

// The public listing call, as a task on the workers: one page of a folder's children after the
// name `after`, or the whole trash ("trash"). A malformed id text fails at once with NotFound.
Result<DirPage> list_dir(const Session& s, std::string folder, std::optional<std::string> after = std::nullopt,
                         CancelPtr cancel = nullptr);

namespace session {

// Runs `op` on the session's workers and waits for it where it is awaited. The store client
// leaves work on the executor it is called from (stores past the write quorum, hedged reads, a
// raced wait it gave up on), so a blocking call's own short-lived io_context must not be it.
template <class T>
asio::awaitable<Result<T>> on_workers(StatePtr st, asio::awaitable<Result<T>> op) {
  auto strand = asio::make_strand(st->executor);
  auto guarded = detail::caught(std::move(op));
  auto waiting = asio::co_spawn(std::move(strand), std::move(guarded), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

// The item from the catalogue brought up to date, else from the remote tree without storing it.
asio::awaitable<Result<ResolvedItem>> resolve_item(StatePtr st, std::shared_ptr<store_client::Client> client, ItemId id);
// After a remote write: its records into the catalogue, then the catalogue up to the new root.
// Failures are only logged: the write itself has succeeded.
asio::awaitable<void> commit_local(StatePtr st, std::shared_ptr<store_client::Client> client,
                                   std::vector<ItemRecord> records);

inline constexpr std::uint64_t kJournalThreshold = 1'048'576;
inline constexpr std::string_view kTransferTarget = "store_client::transfer";

asio::awaitable<Result<UploadedContent>> upload_content(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                        std::filesystem::path source, std::int64_t mtime_ns,
                                                        UploadOptions options = {});

// One page of the folder's children from the catalogue, the folder fetched first when its
// children there are not current. The trash is fetched whole every time, without a cursor.
asio::awaitable<Result<DirPage>> list_dir(StatePtr st, ItemId folder, std::optional<std::string> after);

// Uploads a file's content once, then commits the entry, retrying on a changed root; the journal
// goes after the commit, the catalogue learns the record.
asio::awaitable<Result<SessionItem>> create_item(StatePtr st, CreateRequest request);

}  // namespace session
}  // namespace store_ffi

#pragma once

// Item operations of the session: resolving an item, the catalogue after a write, and the
// resumable upload of a file's content.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "feed.h"
#include "runtime/session_state.h"
#include "store_client/client.h"
#include "store_client/data/transfer.h"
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
  detail::SharedProgress progress;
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

namespace session {

// The catalogue file held open for a write operation's several catalogue steps, which then open
// and close it once; nothing when it cannot be opened (each step reports that itself).
asio::awaitable<std::shared_ptr<Database>> hold_catalogue(StatePtr st);
// Lets go of such a hold on the pool (Catalog::release_on): the close of the file, when this was
// the last hold, does not hold up the answer or a runtime thread.
void release_catalogue(const StatePtr& st, std::shared_ptr<Database> held);
// The item from the catalogue brought up to date, else from the remote tree without storing it.
// `fetched`: the current root already asked for, which the catalogue's sync takes.
asio::awaitable<Result<ResolvedItem>> resolve_item(StatePtr st, std::shared_ptr<store_client::Client> client, ItemId id,
                                                   EarlyRoot fetched = nullptr);
// After a remote write: its records into the catalogue, then the catalogue up to the new root.
// Failures are only logged: the write itself has succeeded.
asio::awaitable<void> commit_local(StatePtr st, std::shared_ptr<store_client::Client> client,
                                   std::vector<ItemRecord> records);

inline constexpr std::uint64_t kJournalThreshold = 1'048'576;
inline constexpr std::string_view kTransferTarget = "store_client::transfer";

asio::awaitable<Result<UploadedContent>> upload_content(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                        std::filesystem::path source, std::int64_t mtime_ns,
                                                        UploadOptions options = {});

// An upload started on the workers beside the steps before the commit, for content below the
// journal threshold: a small file's round trips to the nodes then overlap the parent's
// resolution. Nothing (the caller uploads in turn) for larger content or a source whose size
// cannot be read. Left untaken, the upload runs to its end and its result is dropped.
using EarlyUpload = detail::Early<UploadedContent>;
std::shared_ptr<EarlyUpload> start_small_upload(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                const std::filesystem::path& source, std::int64_t mtime_ns,
                                                UploadOptions options);
asio::awaitable<Result<UploadedContent>> take_upload(std::shared_ptr<EarlyUpload> early);

// One page of the folder's children from the catalogue, the folder fetched first when its
// children there are not current. The trash is fetched whole every time, without a cursor.
asio::awaitable<Result<DirPage>> list_dir(StatePtr st, ItemId folder, std::optional<std::string> after);
// The folder's child of this name, none when it has none: the catalogue brought up to date
// answers, the folder fetched as for list_dir only when its children there are not current.
asio::awaitable<Result<std::optional<SessionItem>>> lookup_child(StatePtr st, ItemId folder, std::string name);

// Uploads a file's content once, then commits the entry, retrying on a changed root; the journal
// goes after the commit, the catalogue learns the record.
asio::awaitable<Result<SessionItem>> create_item(StatePtr st, CreateRequest request);

}  // namespace session
}  // namespace store_ffi

#pragma once

// Item operations of the session on existing items: the resumable download, the lookup, content
// edits, moves and renames, deletion into the trash, and purging the trash. Their public calls
// are members of Session: reads run as tasks on the workers, changes on the blocking pool.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session_items.h"
#include "runtime/session_state.h"
#include "store_client/data/part_file.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"

namespace store_ffi {

struct ChangeRequest {
  ItemId id;
  Bytes content_version;
  Bytes metadata_version;
  std::optional<std::string> new_name;
  std::optional<std::string> new_parent;
  std::optional<std::filesystem::path> source;
  std::optional<std::int64_t> mtime_ns;
  detail::SharedProgress progress;
  // Without a source: other content on the server is VersionConflict.
  bool same_content = false;
};

struct DeleteRequest {
  ItemId id;
  Bytes content_version;
  Bytes metadata_version;
  bool is_dir = false;
};

namespace session {

// The part file's writer as the read path calls it; `hold` goes when the writer does. A `sink`
// gets each piece, the first at `from`, on a thread of `pool` beside the piece's write (on the
// writer's own thread, before the write, without a pool).
store_client::RangeWriter part_writer(std::shared_ptr<store_client::fs::ResumablePart> part, std::shared_ptr<void> hold,
                                      ContentSink sink = {}, std::uint64_t from = 0,
                                      store_client::BlockingPool* pool = nullptr);

asio::awaitable<Result<SessionItem>> download(StatePtr st, ItemId id, std::optional<Bytes> expected,
                                              std::filesystem::path target, detail::SharedProgress progress,
                                              PartWatch watch = {}, ContentSink sink = {});
asio::awaitable<Result<SessionItem>> download_task(StatePtr st, ItemId id, std::optional<Bytes> expected,
                                                   std::filesystem::path target, detail::SharedProgress progress,
                                                   PartWatch watch = {}, ContentSink sink = {});
asio::awaitable<Result<SessionItem>> lookup_item(StatePtr st, ItemId id);
asio::awaitable<Result<ChangeOutcome>> change_item(StatePtr st, ChangeRequest request);
asio::awaitable<Result<bool>> holds_content(StatePtr st, ItemId id, Bytes content_version,
                                            std::filesystem::path source);
asio::awaitable<Result<void>> delete_item(StatePtr st, DeleteRequest request);
asio::awaitable<Result<std::uint64_t>> purge_trash(StatePtr st, std::uint64_t max_age_seconds);

}  // namespace session
}  // namespace store_ffi

// Local content made the file at a tree path.

#include <cstddef>

#include "store_client/client.h"
#include "store_client/data/stripes.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/path.h"

namespace store_client {

asio::awaitable<std::expected<void, ClientError>> Client::put_file(std::string path,
                                                                  std::unique_ptr<store_core::ByteSource> reader,
                                                                  store_core::uint128 modified) {
  using Result = std::expected<void, ClientError>;
  // Checked before anything is uploaded, as are the path errors below, so a refused call sends no
  // content.
  if (nodes_->delete_only()) co_return Result(std::unexpect, ClientError::delete_only());
  auto names = path::check_no_parent(path);
  if (!names) co_return Result(std::unexpect, std::move(names).error());
  // Paths such as "", "/" and "." split into no components and so name no file.
  if (names->empty()) co_return Result(std::unexpect, ClientError::empty_path());
  // Holds the client alive in the coroutine frame while the upload and the commit are suspended.
  auto self = shared_from_this();
  // The content goes up first because the tree entry needs the manifest the upload returns; if the
  // upload fails, the tree is left alone.
  auto uploaded = co_await self->stripes().upload_chunks(std::move(reader), UploadState{});
  if (!uploaded) co_return Result(std::unexpect, std::move(uploaded).error());
  TreeWrite write;
  write.path = std::move(*names);
  write.content = std::move(uploaded->manifest);
  write.mtime = static_cast<store_core::int128>(modified);
  std::vector<TreeWrite> writes;
  writes.push_back(std::move(write));
  auto outcomes = co_await self->commits().update_tree(std::move(writes));
  if (!outcomes) co_return Result(std::unexpect, std::move(outcomes).error());
  // The batch holds a single write, so only the front outcome matters.
  if (outcomes->empty() || !outcomes->front().applied)
    co_return Result(std::unexpect, ClientError::other("безусловная запись отвергнута"));
  co_return Result{};
}

}  // namespace store_client

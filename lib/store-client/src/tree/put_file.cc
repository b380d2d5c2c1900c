// Local content made the file at a tree path.

#include <cstddef>

#include "store_client/client.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/path.h"
#include "store_client/data/stripes.h"

namespace store_client {

asio::awaitable<std::expected<void, ClientError>> Client::put_file(std::string path,
                                                                  std::unique_ptr<store_core::ByteSource> reader,
                                                                  store_core::uint128 modified) {
  using Result = std::expected<void, ClientError>;
  if (nodes_->delete_only()) co_return Result(std::unexpect, ClientError::delete_only());
  auto names = path::check_no_parent(path);
  if (!names) co_return Result(std::unexpect, std::move(names).error());
  if (names->empty()) co_return Result(std::unexpect, ClientError::empty_path());
  auto self = shared_from_this();
  auto uploaded = co_await self->stripes().upload_chunks(std::move(reader), UploadState{});
  if (!uploaded) co_return Result(std::unexpect, std::move(uploaded).error());
  TreeWrite write;
  write.path = std::move(*names);
  write.content = std::move(uploaded->manifest);
  write.mtime = static_cast<store_core::int128>(modified);
  std::vector<TreeWrite> writes;
  writes.push_back(std::move(write));
  auto outcomes = co_await self->update_tree(std::move(writes));
  if (!outcomes) co_return Result(std::unexpect, std::move(outcomes).error());
  if (outcomes->empty() || !outcomes->front().applied)
    co_return Result(std::unexpect, ClientError::other("безусловная запись отвергнута"));
  co_return Result{};
}

}  // namespace store_client

namespace store_client {

namespace {

asio::awaitable<std::expected<std::optional<Hash>, ClientError>> path_step(std::shared_ptr<Client> self,
                                                                           std::vector<std::string> names,
                                                                           Client::PathChangeFn change,
                                                                           std::optional<Hash> dir, EpochKeys keys,
                                                                           BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  auto current = co_await self->open_entry(dir, names, batch);
  if (!current) co_return Result(std::unexpect, std::move(current).error());
  auto decided = co_await change(std::move(*current), batch);
  if (!decided) co_return Result(std::unexpect, std::move(decided).error());
  TreeEdit edit = tree_edit::Remove{};
  if (*decided) edit = tree_edit::Put{store_core::EntryKind::File, **decided, std::nullopt, std::nullopt};
  auto top = co_await self->edit_path(dir, std::move(names), 0, std::move(edit), std::move(keys), std::move(batch));
  if (!top) co_return Result(std::unexpect, std::move(top).error());
  co_return std::optional<Hash>(*top);
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, ClientError>> Client::commit_path(std::vector<std::string> names,
                                                                              PathChangeFn change) {
  if (names.empty()) co_return std::unexpected(ClientError::empty_path());
  auto self = shared_from_this();
  // Not a coroutine itself: each attempt runs the named step with its own copies.
  ChangeStep step = [self, names, change](std::optional<Hash> dir, EpochKeys keys, BatchRef batch) {
    return path_step(self, names, change, dir, std::move(keys), std::move(batch));
  };
  const bool release = false;
  co_return co_await commit_root(std::move(step), &release);
}

}  // namespace store_client

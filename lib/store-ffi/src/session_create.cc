#include "runtime/call.h"
#include "session_items.h"
#include "store_client/account/keys.h"
#include "store_client/data/journal.h"
#include "store_client/tree/item_tree.h"
#include "store_client/state/nodes.h"

namespace store_ffi {

namespace session {

namespace items = store_client::items;
using store_client::ClientError;

asio::awaitable<Result<SessionItem>> create_item(StatePtr st, CreateRequest request) {
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = *up;
  // A small file's content goes to the nodes while the parent is resolved; the catalogue is
  // opened once for the resolution and the mirror after the commit.
  std::shared_ptr<EarlyUpload> early;
  if (!request.is_dir && request.source)
    early = start_small_upload(st, client, *request.source, request.mtime_ns, request.upload);
  // The root's round trip goes beside the catalogue's open.
  auto fetched = start_root_fetch(st, client);
  auto held = co_await hold_catalogue(st);
  auto resolving = resolve_item(st, client, request.parent, std::move(fetched));
  auto parent = co_await std::move(resolving);
  if (!parent) co_return std::unexpected(std::move(parent).error());

  std::optional<UploadedContent> content;
  if (!request.is_dir) {
    if (!request.source) co_return std::unexpected(SessionError::invalid_argument("у файла нет содержимого"));
    // Once, before the commit loop: a retry of the commit reuses it, and a name refused below
    // leaves its journal for the next try.
    auto uploading = early ? take_upload(std::move(early))
                           : upload_content(st, client, *request.source, request.mtime_ns, std::move(request.upload));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(std::move(uploaded).error());
    content = std::move(*uploaded);
  }

  if (client->nodes().delete_only()) co_return std::unexpected(SessionError::from_client(ClientError::delete_only()));
  std::optional<items::Upload> upload;
  store_core::int128 mtime = 0;
  if (content) {
    upload.emplace();
    upload->content = content->manifest;
    mtime = content->mtime;
  }
  const ItemId id = store_client::keys::random_id();
  auto creating = items::create(client, request.parent, parent->path, id, request.name, mtime, std::move(upload));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(SessionError::from_client(created.error()));

  if (content && content->journal) {
    // Committed; a journal that cannot go is only cut by the next upload of this content.
    [[maybe_unused]] auto removed = store_client::journal::remove(*content->journal);
  }
  SessionItem out = session_item(*created);
  std::vector<ItemRecord> records{std::move(*created)};
  co_await commit_local(st, std::move(client), std::move(records));
  release_catalogue(st, std::move(held));
  co_return out;
}

}  // namespace session

Result<SessionItem> Session::create_item(std::string parent, std::string name,
                                         std::optional<std::filesystem::path> source, std::int64_t mtime_ns,
                                         Progress progress, CancelPtr cancel) const {
  auto id = session::item_result(parent);
  if (!id) return std::unexpected(std::move(id).error());
  CreateRequest request;
  request.parent = *id;
  request.name = std::move(name);
  request.is_dir = !source;
  request.source = std::move(source);
  request.mtime_ns = mtime_ns;
  request.upload.progress = detail::share_progress(std::move(progress));
  return detail::run_on_workers(*this, std::move(cancel), [request = std::move(request)](StatePtr st) {
    return session::create_item(st, request);
  });
}

}  // namespace store_ffi

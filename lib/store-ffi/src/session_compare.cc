// Whether a local file holds an item's content, told without uploading it: its size against the
// record's, then its segments against the item's manifest from one read of the file. A touched
// file (a new time, the same bytes) then needs only its time sent.

#include <fmt/format.h>

#include "runtime/call.h"
#include "session_ops.h"
#include "store_client/tree/content_match.h"
#include "store_client/data/transfer.h"
#include "store_client/state/epochs.h"
#include "store_client/state/meta_store.h"
#include "store_core/format.h"

namespace store_ffi {

namespace session {

namespace {

std::uint64_t size_of_source(const std::filesystem::path& source, bool& readable) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(source, ec);
  readable = !ec;
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool could_hold(const ItemRecord& r, const Hash& expected, std::uint64_t size) {
  return !r.is_dir && r.content_version == expected && r.size == size;
}

}  // namespace

asio::awaitable<Result<bool>> holds_content(StatePtr st, ItemId id, Bytes content_version,
                                            std::filesystem::path source) {
  auto expected = version_bytes(content_version);
  if (!expected) co_return std::unexpected(std::move(expected).error());
  // A source that cannot be read is the upload's to report.
  bool readable = false;
  const std::uint64_t size = size_of_source(source, readable);
  if (!readable) co_return false;
  // A record of this content version has this content's size: a size that differs needs no
  // network. Any other record is asked for anew.
  auto known = co_await catalog_item(st, id);
  if (!known) co_return std::unexpected(std::move(known).error());
  std::optional<ItemRecord> record;
  if (*known && (*known)->record.content_version == *expected) {
    if (!could_hold((*known)->record, *expected, size)) co_return false;
    record = std::move((*known)->record);
  }
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  if (!record) {
    auto resolved = co_await resolve_item(st, client, id);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    if (!could_hold(resolved->record, *expected, size)) co_return false;
    record = std::move(resolved->record);
  }

  store_core::FileRecord file;
  {
    auto blob = co_await client->meta().fetch_meta(record->blob);
    if (!blob) co_return std::unexpected(SessionError::from_client(blob.error()));
    auto decoded = store_core::format::decode_file_record(*blob);
    if (!decoded) co_return std::unexpected(SessionError::from_client(store_client::ClientError(std::move(decoded).error())));
    file = std::move(*decoded);
  }
  // The segment keys were drawn under the segment subkey of the epoch that sealed the record; a
  // record sealed again under a later epoch (a rename after a rotation) does not match and is
  // uploaded as before.
  auto keys = co_await client->epochs().epoch_keys(file.epoch);
  if (!keys) co_return std::unexpected(SessionError::from_client(keys.error()));
  auto manifest = co_await client->epochs().file_key(std::move(file));
  if (!manifest) co_return std::unexpected(SessionError::from_client(manifest.error()));
  const auto& config = client->config();
  const store_core::chunk::Sizes sizes{static_cast<std::size_t>(config.min_chunk_size),
                                       static_cast<std::size_t>(config.avg_chunk_size),
                                       static_cast<std::size_t>(config.max_chunk_size)};
  auto shared = std::make_shared<store_core::Manifest>(std::move(*manifest));
  const store_core::crypto::Key subkey = keys->segment;
  std::function<bool()> compare = [shared, source, sizes, subkey]() {
    auto opened = store_client::transfer::FileSource::open(source);
    if (!opened) return false;
    auto same = store_client::items::source_matches(**opened, sizes, subkey, *shared);
    return same && *same;
  };
  bool same = false;
  try {
    same = co_await st->pool->run(std::move(compare));
  } catch (const std::exception& e) {
    co_return std::unexpected(SessionError::internal(e.what()));
  }
  for (auto& k : shared->keys) store_core::secure_zero(k);
  co_return same;
}

}  // namespace session

Result<bool> Session::holds_content(std::string_view id, Bytes content_version, std::filesystem::path source,
                                    CancelPtr cancel) const {
  auto parsed = session::item_result(id);
  if (!parsed) return std::unexpected(parsed.error());
  const ItemId item = *parsed;
  return run_task(std::move(cancel), [item, content_version = std::move(content_version),
                                      source = std::move(source)](StatePtr st) {
    return session::holds_content(std::move(st), item, content_version, source);
  });
}

}  // namespace store_ffi

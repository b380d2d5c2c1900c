// Fetching share records and reading the files of an opened share.

#include <cstddef>

#include <unistd.h>

#include <set>

#include "store_client/client.h"
#include "store_client/data/part_file.h"
#include "store_client/share/share.h"

#include <fmt/format.h>

#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"
#include "store_core/debug.h"
#include "store_core/record.h"
#include "store_proto/util.h"

namespace store_client::share {

using store_proto::ApiRequest;
using store_proto::ApiResponse;

// Fetches one share row with a request signed over owner, id and the current time. `api` is held
// by reference across the await, so it must outlive the call, while the other arguments live in
// the coroutine itself.
asio::awaitable<std::expected<store_proto::ShareRow, ClientError>> get_share(store_proto::ApiClient& api,
                                                                             store_core::crypto::SigningKey signer,
                                                                             store_proto::PublicKey owner,
                                                                             store_proto::Bytes32 id,
                                                                             Denial denial) {
  store_proto::ShareRef body{owner, id};
  const ApiRequest request = ApiRequest::GetShare{
      store_proto::api::sign_request(signer, store_proto::util::now_ms(), store_proto::labels::kShareGet, body)};
  auto answer = co_await api.call(request);
  if (!answer) co_return std::unexpected(ClientError::control_plane(std::move(answer).error()));
  if (auto* s = answer->get_if<ApiResponse::Share>()) co_return std::move(s->value);
  // `denial` changes only the kind of error a denial becomes, so a caller can tell a refused share
  // from other rejections. The control plane's text is kept in both cases.
  if (const auto* d = answer->get_if<ApiResponse::Denied>())
    co_return std::unexpected(denial == Denial::Refused ? ClientError::share_refused(d->value) : ClientError::rejected(d->value));
  co_return std::unexpected(ClientError::rejected(fmt::format("GetShare: {}", store_core::debug_text(*answer))));
}

// Returns the full list or an error, never a part of it: a failure on a later page drops the rows
// already read. sync_list relies on this, since it removes what the list lacks.
asio::awaitable<std::expected<std::vector<store_proto::ShareRow>, ClientError>> list_shares(
    std::shared_ptr<Client> client, std::uint8_t flag) {
  using Result = std::expected<std::vector<store_proto::ShareRow>, ClientError>;
  std::vector<store_proto::ShareRow> rows;
  std::optional<store_proto::ShareCursor> after;
  // Holds the cursors followed so far. If pages point to A, then B, then A again, the third insert
  // fails and the read ends with an error.
  std::set<store_proto::ShareCursor> sent;
  for (;;) {
    // Built and signed again for each page, because the cursor is part of the signed body.
    store_proto::ShareQuery body{flag, after, 1000};
    const ApiRequest request = ApiRequest::ListShares{store_proto::api::sign_request(
        client->device_key(), store_proto::util::now_ms(), store_proto::labels::kSharesQuery, body)};
    auto answer = co_await client->api().call(request);
    if (!answer) co_return Result(std::unexpect, ClientError::control_plane(std::move(answer).error()));
    if (const auto* d = answer->get_if<ApiResponse::Denied>()) co_return Result(std::unexpect, ClientError::rejected(d->value));
    auto* page = answer->get_if<ApiResponse::Shares>();
    if (!page)
      co_return Result(std::unexpect,
                       ClientError::rejected(fmt::format("ListShares: {}", store_core::debug_text(*answer))));
    for (auto& r : page->shares) rows.push_back(std::move(r));
    if (!page->next) co_return rows;
    // A control plane that hands back a cursor already followed would page forever.
    if (!sent.insert(*page->next).second)
      co_return Result(std::unexpect, ClientError::rejected("ListShares: курсор повторяется"));
    after = page->next;
  }
}

// Finds the entry by name, fetches the record its manifest index points to and opens the manifest
// with the file key from the bundle. `share` is a reference, so the caller must keep it alive
// until the coroutine ends.
asio::awaitable<std::expected<std::pair<store_core::FileRecord, store_core::Manifest>, ClientError>> open_manifest(
    const OpenedShare& share, std::string name) {
  auto entry = find_entry(share, name);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  const std::size_t index = (*entry)->manifest;
  // open_bundle already refuses such an index; this also covers an OpenedShare filled in another
  // way.
  if (index >= share.manifests.size()) co_return std::unexpected(ClientError::not_found(name));
  const store_core::FileKey key = (*entry)->file_key;
  auto blob = co_await share.client->meta().fetch_meta(store_core::Hash(share.manifests[index]));
  if (!blob) co_return std::unexpected(std::move(blob).error());
  // Shared records are read in the one version they were written in, not the cluster's target.
  if (blob->empty()) co_return std::unexpected(ClientError::format(store_core::CoreError::empty_blob()));
  if ((*blob)[0] != store_core::kStoreRecordVersion)
    co_return std::unexpected(ClientError::format(store_core::CoreError::unsupported_version((*blob)[0])));
  // The first byte is the version just checked, not part of the record, so a blob of 100 bytes
  // leaves 99 to parse.
  auto record = store_core::FileRecord::deserialize(store_core::ByteSpan(*blob).subspan(1));
  if (!record) co_return std::unexpected(ClientError::format(std::move(record).error()));
  // The key comes from the share, so the reader needs none of the owner's epoch keys.
  auto manifest = store_core::file::open_manifest_with_key(key, *record);
  if (!manifest) co_return std::unexpected(ClientError::format(std::move(manifest).error()));
  co_return std::pair{std::move(*record), std::move(*manifest)};
}

namespace {

// Streams the whole file into `writer` and returns the first error. It leaves the part file itself
// to the caller, which removes or renames it.
asio::awaitable<std::expected<void, ClientError>> fill_part(const OpenedShare& share, std::string name,
                                                            std::shared_ptr<fs::BufferedWriter> writer) {
  auto opened = co_await open_manifest(share, std::move(name));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::shared_ptr<Client> client = share.client;
  // The snapshot itself is not used here; the load makes a registry failure end the call before
  // file data is read.
  auto registry = co_await client->nodes().load_registry();
  if (!registry) co_return std::unexpected(std::move(registry).error());
  // Captures the shared pointer by value, so the writer lives as long as the sink does.
  RangeWriter sink = [writer](store_core::ByteSpan bytes) { return writer->write(bytes); };
  // Offset 0 with no length asks for everything from the start of the file to its end.
  auto read = co_await client->stripes().read_file_range(std::move(opened->first), std::move(opened->second), 0, std::nullopt,
                                               std::move(sink));
  if (!read) co_return std::unexpected(std::move(read).error());
  // Bytes may still sit in the buffer after the read succeeds. Flushing here turns a late write
  // error, such as a full disk, into this call's result, before the file is given its final name.
  if (auto f = writer->flush(); !f) co_return std::unexpected(ClientError::io(std::move(f).error()));
  co_return std::expected<void, ClientError>{};
}

}  // namespace

// Mode 0644 asks for read and write for the owner and read for others.
asio::awaitable<std::expected<void, ClientError>> download_file(const OpenedShare& share, std::string name,
                                                                std::filesystem::path target) {
  co_return co_await download_with_mode(share, std::move(name), std::move(target), 0644);
}

// Writes to a staged part file and moves it to `target` only at the end, so an unfinished download
// does not appear under the final name. The part is created before the name is looked up, so an
// unknown name also creates one and then discards it.
asio::awaitable<std::expected<void, ClientError>> download_with_mode(const OpenedShare& share, std::string name,
                                                                     std::filesystem::path target, unsigned mode) {
  auto part = fs::create_staged_part(target, mode);
  if (!part) co_return std::unexpected(std::move(part).error());
  // A call abandoned while it reads leaves no part file either.
  struct Abandoned {
    // An empty path means the guard is disarmed.
    std::filesystem::path path;
    ~Abandoned() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } abandoned{part->path};
  // Shared with the sink in fill_part. The handle closes when the last copy goes, so the reset
  // below closes it only if fill_part has left no copy behind.
  auto writer = std::make_shared<fs::BufferedWriter>(std::move(part->writer));
  auto filled = co_await fill_part(share, std::move(name), writer);
  // The handle closes before the rename or the unlink.
  writer.reset();
  // Disarms the guard, since rename_into now settles what becomes of the part. Left armed, the
  // guard would unlink that path again after the rename.
  const std::filesystem::path part_path = std::exchange(abandoned.path, {});
  // The fill's result goes in with the paths, so a failed fill reaches the caller as the error.
  co_return fs::rename_into(part_path, target, std::move(filled));
}

}  // namespace store_client::share

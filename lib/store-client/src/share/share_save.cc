// Saving a file of an opened share into this account's tree.

#include <cstddef>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_client/data/file.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/path.h"
#include "store_client/share/share.h"
#include "store_client/data/transfer.h"
#include "store_core/crypto.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace store_client::share {

namespace {

using store_core::FileRecord;
using store_core::Manifest;

// Removes the file when the call ends, however it ends (an abandoned coroutine included).
struct TempFile {
  std::filesystem::path path;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Created new, readable by this user only: it holds a shared file in plain text.
std::expected<std::filesystem::path, ClientError> create_temp(const ClientConfig& config) {
  std::error_code ec;
  const std::filesystem::path dir = config.parts_dir ? *config.parts_dir : std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ClientError::io(store_core::IoError::from_errno(ec.value(), "temp")));
  // The parts folder may not exist yet; an error here shows in the open below.
  if (config.parts_dir) (void)fs::create_private_dir(dir);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t tag;
    store_core::crypto::fill_random({reinterpret_cast<std::uint8_t*>(&tag), sizeof tag});
    const auto p = dir / fmt::format(".store-share-{:016x}", tag);
    auto file = File::create_new(p, 0600);
    if (file) return p;
    if (file.error().code != EEXIST) return std::unexpected(ClientError::io(std::move(file).error()));
  }
  return std::unexpected(ClientError::io(store_core::IoError::from_errno(EEXIST, dir.string())));
}

asio::awaitable<std::expected<void, ClientError>> save_by_copy(std::shared_ptr<Client> client,
                                                               const OpenedShare& share, std::string name,
                                                               std::string dest) {
  using Result = std::expected<void, ClientError>;
  TempFile temp;
  auto created = create_temp(client->config());
  if (!created) co_return Result(std::unexpect, std::move(created).error());
  temp.path = std::move(*created);
  auto got = co_await download_with_mode(share, std::move(name), temp.path, 0600);
  if (!got) co_return got;
  struct stat st{};
  if (::stat(temp.path.c_str(), &st) != 0)
    co_return Result(std::unexpect, ClientError::io(store_core::IoError::from_errno(errno, temp.path.string())));
  store_core::uint128 modified = 0;
  if (st.st_mtim.tv_sec >= 0)
    modified = static_cast<store_core::uint128>(st.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<store_core::uint128>(st.st_mtim.tv_nsec);
  auto reader = transfer::FileSource::open(temp.path);
  if (!reader) co_return Result(std::unexpect, ClientError::io(std::move(reader).error()));
  std::unique_ptr<store_core::ByteSource> source = std::move(*reader);
  co_return co_await client->put_file(std::move(dest), std::move(source), modified);
}

// One attempt's record over what the destination holds now. The keys stay those taken before
// the first attempt.
asio::awaitable<std::expected<Commits::PathChange, ClientError>> reference_record(
    std::shared_ptr<Client> client, std::shared_ptr<const std::pair<FileRecord, Manifest>> shared, EpochKeys keys,
    std::string dest, std::optional<OpenedEntry> current, BatchRef batch) {
  using Result = std::expected<Commits::PathChange, ClientError>;
  std::optional<store_core::AuxValue> aux;
  if (current) {
    if (current->kind != store_core::EntryKind::File)
      co_return Result(std::unexpect, ClientError::is_a_directory(dest));
    std::map<store_core::Hash, FileRecord> scratch;
    auto prev = co_await client->commits().trim_history(store_core::Hash(current->value), &scratch, batch);
    if (!prev) co_return Result(std::unexpect, std::move(prev).error());
    if (*prev) aux = (*prev)->bytes;
  }
  FileRecord record = store_core::file::seal_manifest(keys.meta, keys.epoch, shared->second, shared->first.stripes, aux);
  auto bytes = co_await client->nodes().encode_meta(std::move(record));
  if (!bytes) co_return Result(std::unexpect, std::move(bytes).error());
  auto hash = co_await client->meta().put_meta(std::move(*bytes), batch);
  if (!hash) co_return Result(std::unexpect, std::move(hash).error());
  co_return Commits::PathChange(hash->bytes);
}

}  // namespace

asio::awaitable<std::expected<void, ClientError>> save_file(std::shared_ptr<Client> client, const OpenedShare& share,
                                                            std::string name, std::string dest) {
  using Result = std::expected<void, ClientError>;
  auto opened = co_await open_manifest(share, name);
  if (!opened) co_return Result(std::unexpect, std::move(opened).error());
  if (opened->second.packed) co_return co_await save_by_copy(std::move(client), share, std::move(name), std::move(dest));
  auto names = path::check_no_parent(dest);
  if (!names) co_return Result(std::unexpect, ClientError::not_found(dest));
  if (names->empty()) co_return Result(std::unexpect, ClientError::empty_path());
  auto params = co_await client->nodes().code_params();
  if (!params) co_return Result(std::unexpect, std::move(params).error());
  auto stored = co_await client->stripes().write_stripe(*params, opened->first.stripes);
  if (!stored) co_return stored;
  auto keys = co_await client->epochs().current_keys();
  if (!keys) co_return Result(std::unexpect, std::move(keys).error());
  auto shared = std::make_shared<const std::pair<FileRecord, Manifest>>(std::move(*opened));
  Commits::PathChangeFn change = [client, shared, k = *keys, dest](std::optional<OpenedEntry> current,
                                                                   BatchRef batch) {
    return reference_record(client, shared, k, dest, std::move(current), std::move(batch));
  };
  auto committed = co_await client->commits().commit_path(std::move(*names), std::move(change));
  if (!committed) co_return Result(std::unexpect, std::move(committed).error());
  co_return Result{};
}

}  // namespace store_client::share

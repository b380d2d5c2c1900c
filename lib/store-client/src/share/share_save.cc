// Saving a file of an opened share into this account's tree.

#include <cstddef>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_client/fs/file.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/item_tree.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_client/tree/path.h"
#include "store_client/share/share.h"
#include "store_client/data/transfer.h"
#include "store_core/crypto.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace store_client::share {

namespace {

namespace items = store_client::items;
using store_core::FileRecord;
using store_core::Manifest;

// Removes the file when the call ends, however it ends (an abandoned coroutine included).
struct TempFile {
  // Empty until create_temp has succeeded, and an empty path makes the destructor do nothing.
  std::filesystem::path path;
  TempFile() = default;
  // Not copyable, since two owners of one path would each unlink it, the first while the other
  // still needs the file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Created new, readable by this user only: it holds a shared file in plain text.
std::expected<std::filesystem::path, ClientError> create_temp(const ClientConfig& config) {
  std::error_code ec;
  // The system's temp folder is asked for only when no parts folder is set, so ec stays clear in
  // the other case.
  const std::filesystem::path dir = config.parts_dir ? *config.parts_dir : std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ClientError::io(store_core::IoError::from_errno(ec.value(), "temp")));
  // The parts folder may not exist yet; an error here shows in the open below.
  if (config.parts_dir) (void)fs::create_private_dir(dir);
  // Goes round again only when the random name is taken. Other errors, such as a missing folder or
  // a full disk, return at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t tag;
    store_core::crypto::fill_random({reinterpret_cast<std::uint8_t*>(&tag), sizeof tag});
    // The tag is padded to 16 hex digits: 0x2a gives ".store-share-000000000000002a".
    const auto p = dir / fmt::format(".store-share-{:016x}", tag);
    // Creation fails when the name exists, so a file already there is neither opened nor
    // overwritten.
    auto file = File::create_new(p, 0600);
    if (file) return p;
    if (file.error().code != EEXIST) return std::unexpected(ClientError::io(std::move(file).error()));
  }
  return std::unexpected(ClientError::io(store_core::IoError::from_errno(EEXIST, dir.string())));
}

// The shared content as a local file: downloaded into `temp`, opened again for reading, with
// its modification time.
struct LocalCopy {
  std::unique_ptr<store_core::ByteSource> source;
  // Nanoseconds since 1970; stays 0 for a file dated earlier.
  store_core::uint128 modified = 0;
};

// The caller owns `temp` and must keep it until it has finished reading the returned source, since
// the file is unlinked when `temp` goes away.
asio::awaitable<std::expected<LocalCopy, ClientError>> local_copy(std::shared_ptr<Client> client,
                                                                  const OpenedShare& share, std::string name,
                                                                  TempFile& temp) {
  using Result = std::expected<LocalCopy, ClientError>;
  auto created = create_temp(client->config());
  if (!created) co_return Result(std::unexpect, std::move(created).error());
  // Handed to the guard before the download starts, so a download that fails halfway leaves no
  // plain text behind.
  temp.path = std::move(*created);
  auto got = co_await download_with_mode(share, std::move(name), temp.path, 0600);
  if (!got) co_return Result(std::unexpect, std::move(got).error());
  struct stat st{};
  if (::stat(temp.path.c_str(), &st) != 0)
    co_return Result(std::unexpect, ClientError::io(store_core::IoError::from_errno(errno, temp.path.string())));
  LocalCopy copy;
  // The target type is unsigned, so a negative time would turn into a huge one. Example: 2 s and 5
  // ns give 2000000005.
  if (st.st_mtim.tv_sec >= 0)
    copy.modified = static_cast<store_core::uint128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                    static_cast<store_core::uint128>(st.st_mtim.tv_nsec);
  auto reader = transfer::FileSource::open(temp.path);
  if (!reader) co_return Result(std::unexpect, ClientError::io(std::move(reader).error()));
  copy.source = std::move(*reader);
  co_return copy;
}

asio::awaitable<std::expected<void, ClientError>> save_by_copy(std::shared_ptr<Client> client,
                                                               const OpenedShare& share, std::string name,
                                                               std::string dest) {
  using Result = std::expected<void, ClientError>;
  // Lives in this coroutine's frame until put_file has been awaited, so the file is still there
  // during the whole upload.
  TempFile temp;
  auto copy = co_await local_copy(client, share, std::move(name), temp);
  if (!copy) co_return Result(std::unexpect, std::move(copy).error());
  co_return co_await client->put_file(std::move(dest), std::move(copy->source), copy->modified);
}

// One attempt's record over what the destination holds now. The keys stay those taken before
// the first attempt.
asio::awaitable<std::expected<Commits::PathChange, ClientError>> reference_record(
    std::shared_ptr<Client> client, std::shared_ptr<const std::pair<FileRecord, Manifest>> shared, EpochKeys keys,
    std::string dest, std::optional<OpenedEntry> current, BatchRef batch) {
  using Result = std::expected<Commits::PathChange, ClientError>;
  // Carries the history of the file being replaced into the new record. It stays empty when the
  // path holds nothing or when trimming leaves no earlier record.
  std::optional<store_core::AuxValue> aux;
  if (current) {
    // A file may replace a file but not a folder, which would drop everything below it.
    if (current->kind != store_core::EntryKind::File)
      co_return Result(std::unexpect, ClientError::is_a_directory(dest));
    // Fresh for each attempt, because the entry to trim may differ from the one seen last time.
    std::map<store_core::Hash, FileRecord> scratch;
    auto prev = co_await client->commits().trim_history(store_core::Hash(current->value), &scratch, batch);
    if (!prev) co_return Result(std::unexpect, std::move(prev).error());
    if (*prev) aux = (*prev)->bytes;
  }
  // Only the record is made anew: the shared manifest is sealed under this account's key and
  // points at the same stripes, so the content is neither downloaded nor encrypted again.
  FileRecord record = store_core::file::seal_manifest(keys.meta, keys.epoch, shared->second, shared->first.stripes, aux);
  auto bytes = co_await client->nodes().encode_meta(std::move(record));
  if (!bytes) co_return Result(std::unexpect, std::move(bytes).error());
  auto hash = co_await client->meta().put_meta(std::move(*bytes), batch);
  if (!hash) co_return Result(std::unexpect, std::move(hash).error());
  // The hash of the stored record becomes the value of the entry at the destination.
  co_return Commits::PathChange(hash->bytes);
}

// Used for error texts: {"a", "b"} gives "/a/b", and an empty list gives "/" for the root.
std::string joined_path(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "/" + n;
  return out.empty() ? "/" : out;
}

// What a new file of the folder is made of: the shared record sealed anew (by reference), or
// content uploaded from the local copy.
struct NewFile {
  // Names from the root down to the folder; empty means the root itself.
  std::vector<std::string> folder;
  // Gets the names the folder holds and returns the one to use. It may be called once per attempt,
  // so it must give a sensible answer for a changed list.
  share::NamePick pick;
  // By reference: the shared record and the keys taken before the first attempt.
  std::shared_ptr<const std::pair<FileRecord, Manifest>> shared;
  // Must be set whenever `shared` is, because new_file_step reads it without a check. Likewise
  // `upload` must be set when `shared` is null.
  std::optional<EpochKeys> record_keys;
  // By copy.
  std::optional<items::Upload> upload;
  // Used by copy only, and drawn once before the first attempt, so a retry describes the same
  // item.
  store_core::ItemId id;
  store_core::int128 mtime = 0;
  // The attempt's choice; the one that committed stays.
  std::string chosen;
};

// One attempt: the name picked for what the folder holds in this root, then the new entry.
asio::awaitable<std::expected<std::optional<Hash>, ClientError>> new_file_step(std::shared_ptr<Client> client,
                                                                               std::shared_ptr<NewFile> st,
                                                                               std::optional<Hash> root, EpochKeys keys,
                                                                               BatchRef batch) {
  using Result = std::expected<std::optional<Hash>, ClientError>;
  // Starts at the root's listing and the root's id; both are replaced below when the file goes
  // into a subfolder.
  std::optional<Hash> listing = root;
  store_core::ItemId parent = store_core::ItemId::root();
  if (!st->folder.empty()) {
    // Looked up again in this attempt's root, since another commit may have moved, removed or
    // replaced the folder in the meantime.
    auto entry = co_await client->listings().open_entry(root, st->folder, batch);
    if (!entry) co_return Result(std::unexpect, std::move(entry).error());
    if (!*entry) co_return Result(std::unexpect, ClientError::not_found(joined_path(st->folder)));
    if ((*entry)->kind != store_core::EntryKind::Dir)
      co_return Result(std::unexpect, ClientError::not_a_directory(joined_path(st->folder)));
    // The value of a folder's entry is the hash of its listing, which is read next.
    listing = Hash(store_core::FixedBytes<32>((*entry)->value));
    parent = (*entry)->id;
  }
  auto read = co_await client->listings().read_listing(listing, batch);
  if (!read) co_return Result(std::unexpect, std::move(read).error());
  // Entries that are not kept are left out, so their names count as free.
  std::vector<std::string> held;
  for (const auto& c : *(*read)->checked)
    if (c.kept()) held.push_back(c.name);
  // The pick works on the listing of this very root. If a rival commit takes "a.txt" and this
  // attempt is repeated, the pick sees "a.txt" as held and can answer with another name.
  std::string chosen = st->pick(held);
  // The name comes from the caller's function, so it is checked like any other. The flag tells the
  // check whether the file goes directly into the root.
  if (auto ok = names::check_name(chosen, st->folder.empty()); !ok) co_return Result(std::unexpect, std::move(ok).error());
  // A new file must not replace an existing one, so a pick that returns a held name fails here.
  if (std::find(held.begin(), held.end(), chosen) != held.end())
    co_return Result(std::unexpect, ClientError::name_taken(chosen));

  // Either branch ends with a hash of 32 bytes that becomes the entry's value.
  Value32 value{};
  if (st->shared) {
    // Sealed without history, unlike reference_record, because nothing is being replaced. The keys
    // are those saved in `st`, not the ones passed to this attempt.
    FileRecord record = store_core::file::seal_manifest(st->record_keys->meta, st->record_keys->epoch,
                                                        st->shared->second, st->shared->first.stripes, std::nullopt);
    auto bytes = co_await client->nodes().encode_meta(std::move(record));
    if (!bytes) co_return Result(std::unexpect, std::move(bytes).error());
    auto hash = co_await client->meta().put_meta(std::move(*bytes), batch);
    if (!hash) co_return Result(std::unexpect, std::move(hash).error());
    value = hash->bytes;
  } else {
    // By copy the entry is built with this attempt's keys, parent and name, while the uploaded
    // content is reused as it is.
    auto made = co_await items::make_file_entry(client, keys, st->id, parent, chosen, st->mtime, *st->upload,
                                                std::nullopt, batch);
    if (!made) co_return Result(std::unexpect, std::move(made).error());
    value = made->blob.bytes;
  }
  std::vector<std::string> target = st->folder;
  target.push_back(chosen);
  // An item id goes with the entry only when the file was copied; a record made by reference is
  // put without one.
  TreeEdit put = tree_edit::Put{store_core::EntryKind::File, value, std::nullopt,
                                st->shared ? std::nullopt : std::optional<store_core::ItemId>(st->id)};
  // Builds the new root on top of the one this attempt was given and returns its hash; commit_root
  // takes it from there.
  auto top = co_await client->commits().edit_path(root, std::move(target), 0, std::move(put), std::move(keys),
                                                  std::move(batch));
  if (!top) co_return Result(std::unexpect, std::move(top).error());
  // Written once the edit has succeeded. A later attempt overwrites it, so after the commit it
  // names the file that is in the tree.
  st->chosen = std::move(chosen);
  co_return std::optional<Hash>(*top);
}

asio::awaitable<std::expected<std::string, ClientError>> commit_new_file(std::shared_ptr<Client> client,
                                                                         std::shared_ptr<NewFile> st) {
  using Result = std::expected<std::string, ClientError>;
  // The client and `st` are shared with every attempt, which is how the chosen name gets back out.
  // The lambda only forwards to new_file_step, whose frame holds its own references.
  Commits::ChangeStep step = [client, st](std::optional<Hash> root, EpochKeys keys, BatchRef batch) {
    return new_file_step(client, st, root, std::move(keys), std::move(batch));
  };
  // Passed by address, so it has to stay in this frame until commit_root has finished.
  const bool release = false;
  auto committed = co_await client->commits().commit_root(std::move(step), &release);
  if (!committed) co_return Result(std::unexpect, std::move(committed).error());
  co_return std::move(st->chosen);
}

}  // namespace

// Adds a file under a name picked at commit time and returns that name; save_file instead writes
// to a given path and replaces a file found there. A packed share is downloaded and uploaded
// again, any other is taken over by its stripes and a new record.
asio::awaitable<std::expected<std::string, ClientError>> save_new_file(std::shared_ptr<Client> client,
                                                                      const OpenedShare& share, std::string name,
                                                                      std::vector<std::string> folder, NamePick pick) {
  using Result = std::expected<std::string, ClientError>;
  auto opened = co_await open_manifest(share, name);
  if (!opened) co_return Result(std::unexpect, std::move(opened).error());
  auto st = std::make_shared<NewFile>();
  st->folder = std::move(folder);
  st->pick = std::move(pick);
  if (opened->second.packed) {
    // Checked before the download, so no content is fetched that could not be uploaded.
    if (client->nodes().delete_only()) co_return Result(std::unexpect, ClientError::delete_only());
    TempFile temp;
    auto copy = co_await local_copy(client, share, std::move(name), temp);
    if (!copy) co_return Result(std::unexpect, std::move(copy).error());
    // The upload finishes before the first commit attempt. Retries rebuild the entry from the
    // saved manifest and do not send the content again.
    auto uploaded = co_await client->stripes().upload_chunks(std::move(copy->source), UploadState{});
    if (!uploaded) co_return Result(std::unexpect, std::move(uploaded).error());
    st->upload = items::Upload{std::move(uploaded->manifest), std::nullopt};
    st->id = store_client::keys::random_id();
    st->mtime = static_cast<store_core::int128>(copy->modified);
    co_return co_await commit_new_file(std::move(client), std::move(st));
  }
  auto params = co_await client->nodes().code_params();
  if (!params) co_return Result(std::unexpect, std::move(params).error());
  // The stripes are written before a record that refers to them is committed, so a failure here
  // leaves the tree as it was.
  auto stored = co_await client->stripes().write_stripe(*params, opened->first.stripes);
  if (!stored) co_return Result(std::unexpect, std::move(stored).error());
  auto keys = co_await client->epochs().current_keys();
  if (!keys) co_return Result(std::unexpect, std::move(keys).error());
  st->record_keys = *keys;
  // Moved last, because the stripes of `opened` are still needed by the write above.
  st->shared = std::make_shared<const std::pair<FileRecord, Manifest>>(std::move(*opened));
  co_return co_await commit_new_file(std::move(client), std::move(st));
}

// Saves to the full path `dest`. As in save_new_file, packed content goes by copy; otherwise the
// stripes are written first and then one path change commits the record.
asio::awaitable<std::expected<void, ClientError>> save_file(std::shared_ptr<Client> client, const OpenedShare& share,
                                                            std::string name, std::string dest) {
  using Result = std::expected<void, ClientError>;
  auto opened = co_await open_manifest(share, name);
  if (!opened) co_return Result(std::unexpect, std::move(opened).error());
  if (opened->second.packed) co_return co_await save_by_copy(std::move(client), share, std::move(name), std::move(dest));
  // Done before the stripes are written, so a bad path costs no transfer.
  auto names = path::check_no_parent(dest);
  if (!names) co_return Result(std::unexpect, ClientError::not_found(dest));
  // No names means the root, which cannot become a file.
  if (names->empty()) co_return Result(std::unexpect, ClientError::empty_path());
  auto params = co_await client->nodes().code_params();
  if (!params) co_return Result(std::unexpect, std::move(params).error());
  auto stored = co_await client->stripes().write_stripe(*params, opened->first.stripes);
  if (!stored) co_return stored;
  auto keys = co_await client->epochs().current_keys();
  if (!keys) co_return Result(std::unexpect, std::move(keys).error());
  auto shared = std::make_shared<const std::pair<FileRecord, Manifest>>(std::move(*opened));
  // The lambda holds copies of the keys and of `dest`, and shares the manifest. Each attempt can
  // thus seal a new record over whatever entry it finds, without opening the share again.
  Commits::PathChangeFn change = [client, shared, k = *keys, dest](std::optional<OpenedEntry> current,
                                                                   BatchRef batch) {
    return reference_record(client, shared, k, dest, std::move(current), std::move(batch));
  };
  auto committed = co_await client->commits().commit_path(std::move(*names), std::move(change));
  if (!committed) co_return Result(std::unexpect, std::move(committed).error());
  co_return Result{};
}

}  // namespace store_client::share

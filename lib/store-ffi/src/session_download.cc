// The resumable download into a part file named by the content's record, and the lookup of an
// item for the sync engine.

#include <cerrno>

#include <fmt/format.h>

#include "runtime/async_lock.h"
#include "runtime/call.h"
#include "feed.h"
#include "session_ops.h"
#include "store_client/data/part_file.h"
#include "store_client/tree/item_tree.h"
#include "store_core/file.h"
#include "store_client/state/epochs.h"
#include "store_client/state/meta_store.h"
#include "store_client/data/stripes.h"

namespace store_ffi {

namespace session {

namespace {

using store_client::ClientError;
using store_core::IoError;

// One async lock per part file in this process, held until the writer has closed it: a second
// download (or the retry of a failed one whose writer still drains) would cut the part file to
// a length the running writer has already passed, and the file would get a hole.
KeyedLocks& part_locks() {
  static KeyedLocks locks;
  return locks;
}

SessionError io(IoError e) { return SessionError::from_io(e); }

// The part and length files: in "parts", or, where the data folder cannot be written, hidden
// beside the target, whose folder the caller writes anyway; the finished part is then renamed
// within that folder. Named by the content either way, so a later attempt resumes.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, IoError> part_place(
    const SessionState& st, const std::filesystem::path& parts, const std::filesystem::path& target,
    const std::string& stem) {
  auto made = st.read_only.load() ? std::expected<void, IoError>(std::unexpected(IoError::from_errno(EROFS)))
                                  : store_client::fs::create_private_dir(parts);
  if (made) return std::pair{parts / fmt::format("{}.part", stem), parts / fmt::format("{}.len", stem)};
  if (made.error().code != EROFS) return std::unexpected(std::move(made).error());
  const std::filesystem::path beside = target.parent_path();
  return std::pair{beside / fmt::format(".{}.part", stem), beside / fmt::format(".{}.len", stem)};
}

}  // namespace

store_client::RangeWriter part_writer(std::shared_ptr<store_client::fs::ResumablePart> part, std::shared_ptr<void> hold,
                                      ContentSink sink, std::uint64_t from, store_client::BlockingPool* pool) {
  // Pieces come one at a time, so the next offset needs no lock.
  auto next = std::make_shared<std::uint64_t>(from);
  return [part, hold, sink = std::move(sink), next, pool](store_core::ByteSpan piece) -> std::expected<void, IoError> {
    std::expected<std::size_t, ClientError> w = 0;
    if (sink) {
      const std::uint64_t at = *next;
      *next += piece.size();
      // The piece is whole and checked: the sink takes it while it goes to disk, which it would
      // otherwise wait for (a flush per piece).
      if (pool) {
        pool->run_parts(2, 1, [&](std::size_t i) {
          if (i == 0)
            w = part->write(piece);
          else
            sink(at, piece);
        });
      } else {
        sink(at, piece);
        w = part->write(piece);
      }
    } else {
      w = part->write(piece);
    }
    if (!w) {
      const ClientError& e = w.error();
      if (const IoError* inner = e.io_error()) return std::unexpected(*inner);
      return std::unexpected(IoError(IoError::Kind::Other, e.display()));
    }
    return {};
  };
}

namespace {

// The content a resumed download already had, from its part file to `sink`, a MiB at a time.
std::expected<void, IoError> sink_part_prefix(const std::filesystem::path& part_path, std::uint64_t length,
                                              const ContentSink& sink) {
  auto file = store_client::File::open_read(part_path);
  if (!file) return std::unexpected(std::move(file).error());
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, std::uint64_t{1} << 20));
  for (std::uint64_t at = 0; at < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, buffer.size()));
    std::size_t filled = 0;
    while (filled < want) {
      auto got = file->read_some(std::span<std::uint8_t>(buffer.data() + filled, want - filled));
      if (!got) return std::unexpected(std::move(got).error());
      // Cut under this download's lock to its confirmed length: shorter is another program's doing.
      if (*got == 0) return std::unexpected(IoError(IoError::Kind::Other, "файл докачки короче подтверждённого"));
      filled += *got;
    }
    sink(at, std::span<const std::uint8_t>(buffer.data(), filled));
    at += filled;
  }
  return {};
}

}  // namespace

asio::awaitable<Result<SessionItem>> download(StatePtr st, ItemId id, std::optional<Bytes> expected,
                                              std::filesystem::path target, detail::SharedProgress progress,
                                              PartWatch watch, ContentSink sink) {
  auto up = co_await network_up(st, NetAccess::Read);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  auto resolved = co_await resolve_item(st, client, id);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  const ItemRecord record = std::move(resolved->record);
  if (auto d = reject_directory(record); !d) co_return std::unexpected(std::move(d).error());
  // Any length but 32 is a conflict too: the caller's version is not the current one.
  if (expected && (expected->size() != 32 ||
                   !std::equal(expected->begin(), expected->end(), record.content_version.bytes.begin())))
    co_return std::unexpected(SessionError::version_conflict());
  const std::filesystem::path parts = parts_dir(*st);

  store_core::FileRecord file;
  {
    auto blob = co_await client->meta().fetch_meta(record.blob);
    if (!blob) co_return std::unexpected(SessionError::from_client(blob.error()));
    auto decoded = store_core::format::decode_file_record(*blob);
    if (!decoded) co_return std::unexpected(SessionError::from_client(ClientError(std::move(decoded).error())));
    file = std::move(*decoded);
  }
  auto manifest = co_await client->epochs().file_key(file);
  if (!manifest) co_return std::unexpected(SessionError::from_client(manifest.error()));
  std::uint64_t size = 0;
  if (manifest->packed) {
    size = manifest->packed->length;
  } else {
    for (auto l : manifest->lengths) size += l;
  }

  const std::string stem = record.blob.hex();
  auto placing = part_place(*st, parts, target, stem);
  if (!placing) co_return std::unexpected(io(std::move(placing).error()));
  const std::filesystem::path part_path = std::move(placing->first);
  const std::filesystem::path len_path = std::move(placing->second);

  std::string part_key = part_path.string();
  auto locking = part_locks().lock(std::move(part_key));
  KeyedLocks::Hold held = co_await std::move(locking);
  auto hold = std::make_shared<KeyedLocks::Hold>(std::move(held));
  // A copy onto another volume that a killed attempt left beside the target goes before this
  // one takes room of its own.
  {
    std::error_code ignored;
    std::filesystem::remove(store_client::fs::copy_path(part_path, target), ignored);
  }

  auto opened = store_client::fs::open_part(part_path, store_client::fs::stored_length(len_path), size);
  if (!opened) co_return std::unexpected(io(std::move(opened).error()));
  const std::uint64_t resume = opened->resume;
  if (progress) (*progress)(resume, size);
  if (watch) watch(PartWritten{part_path, resume, size});
  if (sink && resume > 0) {
    std::function<std::expected<void, IoError>()> job = [part_path, resume, sink] {
      return sink_part_prefix(part_path, resume, sink);
    };
    auto sunk = co_await st->pool->run(std::move(job));
    if (!sunk) co_return std::unexpected(io(std::move(sunk).error()));
  }

  store_client::fs::ResumablePart::Progress report;
  if (progress || watch) {
    report = [progress, watch, part_path](std::uint64_t done, std::uint64_t total) {
      const std::uint64_t now = std::min(done, total);
      if (progress) (*progress)(now, total);
      if (watch) watch(PartWritten{part_path, now, total});
    };
  }
  auto part = std::make_shared<store_client::fs::ResumablePart>(std::move(opened->file), len_path, resume, size, std::move(report));
  auto writer = part_writer(std::move(part), hold, std::move(sink), resume, st->pool);
  auto read = co_await client->stripes().read_file_range(std::move(file), std::move(*manifest), resume, std::nullopt,
                                               std::move(writer));
  if (!read) co_return std::unexpected(SessionError::from_client(read.error()));

  if (auto moved = store_client::fs::move_file(part_path, target); !moved)
    co_return std::unexpected(SessionError::from_client(moved.error()));
  std::error_code ignored;
  std::filesystem::remove(len_path, ignored);
  co_return session_item(record);
}

asio::awaitable<Result<SessionItem>> download_task(StatePtr st, ItemId id, std::optional<Bytes> expected,
                                                   std::filesystem::path target, detail::SharedProgress progress,
                                                   PartWatch watch, ContentSink sink) {
  co_return co_await download(std::move(st), id, std::move(expected), std::move(target), std::move(progress),
                              std::move(watch), std::move(sink));
}

asio::awaitable<Result<SessionItem>> lookup_item(StatePtr st, ItemId id) {
  // The catalogue first: an item it knows needs neither the network nor "net.lock". A read-only
  // one found behind the server is not asked.
  if (!st->catalog_stale.load()) {
    auto known = co_await catalog_item(st, id);
    if (!known) co_return std::unexpected(std::move(known).error());
    if (*known) co_return session_item((*known)->record);
  }
  auto up = co_await network_up(st, NetAccess::Read);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  auto synced = co_await ensure_synced(st, client);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  if (!st->catalog_stale.load()) {
    auto again = co_await catalog_item(st, id);
    if (!again) co_return std::unexpected(std::move(again).error());
    if (*again) co_return session_item((*again)->record);
  }
  // Found only remotely: answered, not stored.
  store_client::items::Path no_path;
  auto found = co_await store_client::items::open_file(std::move(client), std::move(no_path), id);
  if (!found) co_return std::unexpected(SessionError::from_client(found.error()));
  co_return session_item(*found);
}

}  // namespace session

Result<SessionItem> Session::lookup_item(std::string_view id, CancelPtr cancel) const {
  auto parsed = session::item_result(id);
  if (!parsed) return std::unexpected(parsed.error());
  const ItemId item = *parsed;
  return run_task(std::move(cancel), [item](StatePtr st) { return session::lookup_item(std::move(st), item); });
}

Result<SessionItem> Session::download(std::string_view id, std::optional<Bytes> expected,
                                      std::filesystem::path target, Progress progress, CancelPtr cancel,
                                      PartWatch watch, ContentSink sink) const {
  auto parsed = session::item_result(id);
  if (!parsed) return std::unexpected(parsed.error());
  const ItemId item = *parsed;
  detail::SharedProgress wrapped = detail::share_progress(std::move(progress));
  return run_task(std::move(cancel), [item, expected = std::move(expected), target = std::move(target), wrapped,
                                      watch = std::move(watch), sink = std::move(sink)](StatePtr st) {
    return session::download_task(std::move(st), item, expected, target, wrapped, watch, sink);
  });
}

}  // namespace store_ffi

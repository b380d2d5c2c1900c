/*
 * Uploads a local file's content to the storage nodes and hands back its manifest, leaving the
 * catalogue entry to the caller. A file below kJournalThreshold goes straight to the stripe
 * uploader, and can be started early and awaited later. A larger one is hashed to find its
 * journal; the journal's records are checked against the file, then against the cluster, and the
 * leading run that passes both seeds the upload state, so sending goes on from there. Segments
 * stored after that are appended to the journal by a callback which owns both the journal and its
 * lock for as long as the upload holds the callback.
 */
#include "session_items.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/async_lock.h"
#include "runtime/call.h"
#include "store_client/fs/file.h"
#include "store_client/data/journal.h"
#include "store_client/state/epochs.h"
#include "store_core/codec.h"
#include "store_core/log.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace store_ffi::session {

namespace {

using store_client::ClientError;
using store_core::IoError;

// One async lock per journal file in this process: two uploads of one content would interleave
// their records in one file.
KeyedLocks& journal_locks() {
  // Built on first use and shared by all uploads in the process, whichever session they belong to;
  // a lock per session would not keep two sessions off one journal.
  static KeyedLocks locks;
  return locks;
}

// The open journal and its lock, owned by the stored-stripe callback.
struct JournalBox {
  // Declared before the journal on purpose: members are destroyed in reverse order, so the journal
  // goes first and the lock is released after it.
  KeyedLocks::Hold lock;
  store_client::Journal journal;
  // Records appended in this run only; those resumed from an earlier run are not counted.
  std::size_t written = 0;
};

// Adds reported bytes; reports never go down and never pass the total.
struct ProgressCounter {
  detail::SharedProgress fn;
  std::uint64_t total = 0;
  // Bytes added so far. It can run ahead of last, since threads add first and report afterwards.
  std::atomic<std::uint64_t> count{0};
  std::mutex mu;
  std::uint64_t last = 0;
  bool any = false;

  void report(std::uint64_t value) {
    value = std::min(value, total);
    // Held across the callback too, so calls come one at a time and in rising order. The callback
    // must therefore not report back into this counter.
    std::lock_guard l(mu);
    // Two threads may add 4 and 6 and arrive with 10 before 4; the late 4 is dropped.
    if (any && value < last) return;
    any = true;
    last = value;
    (*fn)(value, total);
  }
  // fetch_add gives the value before the addition, hence the second n.
  void add(std::uint64_t n) { report(count.fetch_add(n) + n); }
};

SessionError io_error(int err, const std::filesystem::path& path) {
  return SessionError::from_io(IoError::from_errno(err, path.string()));
}

// The leading records whose bytes in the file still give their segment key.
std::expected<std::size_t, IoError> matching_records(const std::filesystem::path& source, std::uint64_t size,
                                                     const std::vector<store_proto::JournalEntry>& entries,
                                                     const store_core::crypto::Key& subkey) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, source.string()));
  std::uint64_t offset = 0;
  std::size_t n = 0;
  store_core::Bytes buf;
  std::optional<IoError> failed;
  // Records lie back to back from the start of the file, so an offset is the sum of the lengths
  // before it and the first failure ends the run. With lengths 100, 50 and 70 and a size of 200,
  // the third would end at 220, so at most two match.
  for (const auto& e : entries) {
    if (offset + e.plain_len > size) break;
    buf.resize(e.plain_len);
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failed = IoError::from_errno(errno, source.string());
        break;
      }
      // The file ended sooner than its size said, having been cut meanwhile. The short buffer then
      // ends the run below as a mismatch, not as an error.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (failed || got < buf.size()) break;
    auto key = store_core::codec::segment_key(subkey, buf);
    const bool same = std::equal(key.begin(), key.end(), e.segment_key.begin(), e.segment_key.end());
    // Wiped before the break, so a mismatch does not leave the derived key on the stack either.
    store_core::secure_zero(key);
    if (!same) break;
    offset += e.plain_len;
    ++n;
  }
  ::close(fd);
  if (failed) return std::unexpected(std::move(*failed));
  if (n < entries.size())
    store_core::log::debug(kTransferTarget, "докачка: страйп не подтвердился: содержимое файла не совпадает с журналом");
  return n;
}

using Confirmation = std::expected<void, ClientError>;
using ConfirmChannel = asio::experimental::concurrent_channel<void(std::error_code, std::size_t, Confirmation)>;

// The leading records the cluster still confirms, checked in batches.
asio::awaitable<Result<std::size_t>> confirmed_records(std::shared_ptr<store_client::Client> client,
                                                       store_client::StoreParams params,
                                                       std::vector<store_proto::JournalEntry> entries) {
  auto ex = co_await asio::this_coro::executor;
  // At least 1: with a step of 0 the loop below would never advance.
  const std::size_t batch = std::max<std::uint64_t>(client->config().segments_in_flight, 1);
  std::size_t n = 0;
  for (std::size_t start = 0; start < entries.size(); start += batch) {
    const std::size_t end = std::min(entries.size(), start + batch);
    // Room for one result per task of the batch, so try_send, whose outcome is not looked at, does
    // not find the channel full.
    auto ch = std::make_shared<ConfirmChannel>(ex, end - start);
    for (std::size_t i = start; i < end; ++i) {
      std::vector<store_core::Stripe> one{entries[i].stripe};
      auto write = client->stripes().write_stripe(params, std::move(one));
      // Tasks finish in any order; the slot carries the record's place in the batch. An exception
      // becomes an ordinary failed result, so the receiver still gets one message per task.
      auto done = [ch, slot = i - start](std::exception_ptr e, Confirmation r) {
        if (e) r = std::unexpected(ClientError::other(detail::what_of(e)));
        ch->try_send(std::error_code{}, slot, std::move(r));
      };
      asio::co_spawn(ex, std::move(write), std::move(done));
    }
    std::vector<std::optional<Confirmation>> results(end - start);
    for (std::size_t got = 0; got < results.size(); ++got) {
      std::error_code ec;
      auto [slot, r] = co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(SessionError::internal(ec.message()));
      results[slot] = std::move(r);
    }
    // Only an unbroken run counts: results ok, ok, failed, ok add 2, and the fourth record is sent
    // again although it was confirmed.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (*results[i]) {
        ++n;
        continue;
      }
      // Sending the rest would need quota as well, so this goes to the caller. Other failures just
      // shorten the run, and the upload sends those segments anew.
      if (results[i]->error().kind() == ClientError::Kind::QuotaExceeded)
        co_return std::unexpected(SessionError::from_client(results[i]->error()));
      store_core::log::debug(kTransferTarget,
                             fmt::format("докачка: страйп не подтвердился: {}", results[i]->error().display()));
      co_return n;
    }
  }
  co_return n;
}

}  // namespace

asio::awaitable<Result<UploadedContent>> upload_content(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                        std::filesystem::path source, std::int64_t mtime_ns,
                                                        UploadOptions options) {
  const auto folder = uploads_dir(*st);
  if (client->nodes().delete_only()) co_return std::unexpected(SessionError::from_client(ClientError::delete_only()));
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(source, ec);
  if (ec) co_return std::unexpected(io_error(ec.value(), source));

  store_client::UploadState state;
  std::optional<std::filesystem::path> journal_path;
  std::shared_ptr<JournalBox> box;
  if (size >= kJournalThreshold) {
    if (auto made = store_client::fs::create_private_dir(folder); !made)
      co_return std::unexpected(SessionError::from_io(std::move(made).error()));
    // The journal is named by the content's hash, so a renamed or touched file finds it again.
    // Reading the whole file is blocking work and goes to the pool.
    auto hash_job = [source]() { return store_client::transfer::hash_file(source); };
    std::expected<store_core::Hash, IoError> hash = std::unexpected(IoError(IoError::Kind::Other, ""));
    try {
      hash = co_await st->pool->run(std::move(hash_job));
    } catch (const std::exception& e) {
      co_return std::unexpected(SessionError::internal(e.what()));
    }
    if (!hash) co_return std::unexpected(SessionError::from_io(hash.error()));
    journal_path = folder / (hash->hex() + ".up");

    auto keys = co_await client->epochs().current_keys();
    if (!keys) co_return std::unexpected(SessionError::from_client(keys.error()));
    box = std::make_shared<JournalBox>();
    std::string journal_key = journal_path->string();
    auto locking = journal_locks().lock(std::move(journal_key));
    // Taken before the journal is opened, so that its records are read only after another upload
    // of the same content has let go of it.
    box->lock = co_await std::move(locking);

    const std::uint64_t epoch = keys->epoch;
    auto open_job = [p = *journal_path, epoch, size]() { return store_client::journal::open(p, epoch, size); };
    auto opened = co_await st->pool->run(std::move(open_job));
    if (!opened) co_return std::unexpected(SessionError::from_client(opened.error()));
    box->journal = std::move(*opened);

    auto params = co_await client->nodes().code_params();
    if (!params) co_return std::unexpected(SessionError::from_client(params.error()));

    const store_core::crypto::Key subkey = keys->segment;
    // The job gets its own copy of the entries and touches nothing in the box.
    auto check_job = [source, size, entries = box->journal.entries, subkey]() {
      return matching_records(source, size, entries, subkey);
    };
    auto matching = co_await st->pool->run(std::move(check_job));
    if (!matching) co_return std::unexpected(SessionError::from_io(matching.error()));
    // The local check comes first, so records that no longer fit the file cost no network
    // requests.
    std::vector<store_proto::JournalEntry> kept(box->journal.entries.begin(),
                                                box->journal.entries.begin() + static_cast<std::ptrdiff_t>(*matching));
    auto confirmed = co_await confirmed_records(client, *params, std::move(kept));
    if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
    const std::size_t n = *confirmed;
    // The file and the list in memory are cut together, since new records are appended after the
    // last kept one. Of 10 records with 7 matching and 5 confirmed, 5 stay.
    if (n < box->journal.entries.size()) {
      auto cut = store_client::journal::truncate_after(box->journal, n);
      if (!cut) co_return std::unexpected(SessionError::from_client(cut.error()));
      box->journal.entries.resize(n);
    }
    // Stripes, keys and lengths are parallel lists: index i in each describes the same segment, so
    // they must grow together.
    for (const auto& e : box->journal.entries) {
      state.manifest.stripes.push_back(e.stripe);
      store_core::FileKey key{};
      std::copy(e.segment_key.begin(), e.segment_key.end(), key.begin());
      state.manifest.keys.push_back(key);
      state.manifest.lengths.push_back(e.plain_len);
      state.bytes_done += e.plain_len;
      ++state.segments_done;
    }
    store_core::log::debug(kTransferTarget, "докачка загрузки", {{"bytes", state.bytes_done}});
  }

  std::shared_ptr<ProgressCounter> counter;
  store_client::Progress progress;
  if (options.progress) {
    counter = std::make_shared<ProgressCounter>();
    counter->fn = options.progress;
    counter->total = size;
    // Set before the first report, so progress starts at the resumed bytes: with 40 of 100
    // resumed, the next 10 report 50.
    counter->count = state.bytes_done;
    counter->report(state.bytes_done);
    progress = std::make_shared<const std::function<void(std::uint64_t)>>([counter](std::uint64_t n) { counter->add(n); });
  }

  store_client::OnSegment on_segment;
  if (box) {
    auto after = options.after_record;
    on_segment = [box, after](const store_client::UploadedSegment& s) -> std::expected<void, IoError> {
      store_proto::JournalEntry e;
      e.stripe = s.stripe;
      std::copy(s.segment_key.begin(), s.segment_key.end(), e.segment_key.begin());
      e.plain_len = static_cast<std::uint32_t>(s.length);
      auto r = store_client::journal::append(box->journal, e);
      // A journal failure is returned as an I/O error, the only kind this callback can carry;
      // other kinds keep just their text.
      if (!r) {
        if (const auto* io = r.error().io_error()) return std::unexpected(*io);
        return std::unexpected(IoError(IoError::Kind::Other, r.error().display()));
      }
      ++box->written;
      if (after) return after(box->written);
      return {};
    };
    box.reset();  // the callback holds the journal and its lock until the upload drops it
  }

  // Opened at the end of the resumed bytes, and before the state is moved into the upload below.
  auto reader = store_client::transfer::FileSource::open(source, state.bytes_done);
  if (!reader) co_return std::unexpected(SessionError::from_io(reader.error()));
  std::unique_ptr<store_core::ByteSource> src = std::move(*reader);
  auto uploading = client->stripes().upload_chunks(std::move(src), std::move(state), std::move(on_segment), std::move(progress));
  auto done = co_await std::move(uploading);
  if (!done) co_return std::unexpected(SessionError::from_client(done.error()));
  // Ends at the full size even if the reported pieces added up to less; a repeat of the same value
  // is let through.
  if (counter) counter->report(size);

  UploadedContent out;
  // Empty for a small file. The journal itself is left on disk, so a caller whose later commit
  // fails can try again without resending.
  out.journal = std::move(journal_path);
  out.manifest = std::move(done->manifest);
  out.mtime = mtime_ns;
  out.size = size;
  co_return out;
}

// Null means nothing was started, and the caller runs upload_content itself. That covers a file
// whose size cannot be read, where upload_content reports the error.
std::shared_ptr<EarlyUpload> start_small_upload(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                const std::filesystem::path& source, std::int64_t mtime_ns,
                                                UploadOptions options) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(source, ec);
  if (ec || size >= kJournalThreshold) return nullptr;
  // Copied out first: st is moved in the next call, and the order in which arguments are evaluated
  // is not fixed.
  auto ex = st->executor;
  return detail::start_early(ex, upload_content(std::move(st), std::move(client), source, mtime_ns, std::move(options)));
}

asio::awaitable<Result<UploadedContent>> take_upload(std::shared_ptr<EarlyUpload> early) {
  co_return co_await detail::take_early(std::move(early));
}

}  // namespace store_ffi::session

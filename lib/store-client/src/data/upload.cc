// The upload pipeline: a chunker on the blocking pool feeding a channel of 2, up to
// segments_in_flight segment tasks, results taken oldest first so the lists stay in source order.

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "store_client/data/stripes.h"
#include "store_client/state/epochs.h"
#include "store_core/blake3.h"
#include "net/task.h"
#include "store_client/state/nodes.h"

namespace store_client {

namespace {

// A chunk, the chunker's failure as text, or the end of input. The end travels as an item:
// closing a channel drops what it still holds.
struct ChunkItem {
  // Holds a chunk only when error is unset and end is false; run_chunker sets exactly one of the
  // three per item, and upload_chunks tests end and error before it touches the bytes.
  store_core::ChunkBytes bytes;
  std::optional<std::string> error;
  bool end = false;
};
using ChunkChannel = asio::experimental::concurrent_channel<void(asio::error_code, ChunkItem)>;

// Ties a chunker to the source it reads from. It lives behind a shared_ptr so that the task and
// the job on the pool can both hold it.
struct ChunkerBox {
  ChunkerBox(std::unique_ptr<store_core::ByteSource> s, const store_core::chunk::Sizes& sizes,
             const store_core::chunk::Key& key)
      : source(std::move(s)), chunker(*source, sizes, key) {}
  // Must stay declared before chunker: members are built in declaration order and destroyed in
  // reverse, and the chunker is constructed from *source.
  std::unique_ptr<store_core::ByteSource> source;
  store_core::Chunker chunker;
};

using NextChunk = std::expected<std::optional<store_core::ChunkBytes>, store_core::CoreError>;

// Cuts on the blocking pool; the send waits while the channel holds 2, so at most one cut
// chunk waits beside them. Ends at the end of input, after an error, or when the pipeline has
// closed the channel. The source is closed when the box goes.
asio::awaitable<void> run_chunker(std::shared_ptr<Net> net, std::shared_ptr<ChunkChannel> channel,
                                  std::shared_ptr<ChunkerBox> box) {
  for (;;) {
    // The lambda takes its own reference to the box, so the chunker and its source stay alive
    // while a pool thread is cutting, even if this coroutine goes away meanwhile.
    std::function<NextChunk()> cut = [box]() { return box->chunker.next_chunk(); };
    NextChunk next = co_await net->pool().run(std::move(cut));
    ChunkItem item;
    // The result has two layers: the outer one fails on an error, and the inner one is empty at
    // the end of input. Testing them in this order keeps **next from being read on either.
    if (!next) {
      item.error = next.error().display();
    } else if (!*next) {
      item.end = true;
    } else {
      item.bytes = std::move(**next);
    }
    // Worked out before the send, because the item is moved into the channel there and can't be
    // asked afterwards.
    const bool last = item.error.has_value() || item.end;
    asio::error_code ec;
    // A send to a closed channel reports through ec instead of throwing, and the loop takes that
    // as the signal to stop.
    co_await channel->async_send(asio::error_code{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || last) break;
  }
  // A coroutine's parameters last as long as its frame, so this reference is dropped by hand as
  // soon as cutting is over.
  box.reset();
}

// Gives the void coroutine a result, since the handle in upload_chunks is a TaskHandle<bool>. The
// value is true however the chunker ended; cutting errors travel through the channel, and the join
// only tells whether the task finished.
asio::awaitable<bool> chunker_task(std::shared_ptr<Net> net, std::shared_ptr<ChunkChannel> channel,
                                   std::shared_ptr<ChunkerBox> box) {
  co_await run_chunker(std::move(net), std::move(channel), std::move(box));
  co_return true;
}

using SegmentTask = TaskHandle<std::expected<UploadedSegment, ClientError>>;

// The oldest segment: into the lists and the counters, then on_segment.
asio::awaitable<std::optional<ClientError>> take_oldest(std::deque<SegmentTask>& queue, UploadState& state,
                                                        const OnSegment& on_segment) {
  // The handle leaves the queue before the wait, so after a failure the queue holds only segments
  // that nobody has joined yet.
  auto task = std::move(queue.front());
  queue.pop_front();
  auto r = co_await task.join();
  // Two failures are told apart: the task gave no result at all, or it finished and returned its
  // own upload error.
  if (!r) co_return ClientError::other("задача сегмента прервана");
  if (!*r) co_return std::move(*r).error();
  UploadedSegment& seg = **r;
  // The three lists grow together, so one index describes the same segment in each. None of them
  // is touched when the segment failed.
  state.manifest.stripes.push_back(seg.stripe);
  state.manifest.keys.push_back(seg.segment_key);
  state.manifest.lengths.push_back(static_cast<std::uint32_t>(seg.length));
  state.bytes_done += seg.length;
  state.segments_done += 1;
  state.shards_acked += seg.shards_acked;
  // The callback is optional and runs after the segment has been counted. If it fails, the upload
  // stops with an I/O error.
  if (on_segment) {
    auto cb = on_segment(seg);
    if (!cb) co_return ClientError::io(std::move(cb).error());
  }
  co_return std::nullopt;
}

// Closes the channel on each way out of upload_chunks, early returns included, so that a chunker
// still cutting gets an error at its next send instead of filling a channel nobody reads.
struct CloseOnExit {
  std::shared_ptr<ChunkChannel> channel;
  ~CloseOnExit() { channel->close(); }
};

}  // namespace

// Turns a source into uploaded segments: receives chunks, starts a task for each, and folds the
// results into state. The caller's state is extended, so a manifest that already has segments gets
// the new ones appended. On failure only the error comes back, not the partly filled state.
asio::awaitable<std::expected<UploadState, ClientError>> Stripes::upload_chunks(
    std::unique_ptr<store_core::ByteSource> source, UploadState state, OnSegment on_segment, Progress progress) {
  auto params = co_await nodes_->code_params();
  if (!params) co_return std::unexpected(std::move(params).error());
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ChunkChannel>(ex, 2);
  CloseOnExit close_on_exit{channel};
  auto keys = co_await epochs_->current_keys();
  if (!keys) co_return std::unexpected(std::move(keys).error());
  // One key serves the whole call: it drives the chunker and goes to each upload_segment, so a
  // change of the current epoch midway doesn't split the upload between keys.
  const Key subkey = keys->segment;

  store_core::chunk::Sizes sizes{static_cast<std::size_t>(config_->min_chunk_size),
                                 static_cast<std::size_t>(config_->avg_chunk_size),
                                 static_cast<std::size_t>(config_->max_chunk_size)};
  auto box = std::make_shared<ChunkerBox>(std::move(source), sizes, subkey);
  auto chunker = TaskHandle<bool>::start(ex, chunker_task(net_, channel, std::move(box)));

  // Acknowledgements are counted for this call alone, while bytes_done, segments_done and the
  // lists carry on from what the caller passed in.
  state.shards_acked = 0;
  // A setting of 0 is raised to 1, which uploads one segment at a time.
  const std::size_t in_flight = std::max<std::uint64_t>(config_->segments_in_flight, 1);
  std::deque<SegmentTask> queue;
  // Needs this object to be owned by a shared_ptr already; the reference goes along with each
  // segment task.
  auto self = shared_from_this();

  for (;;) {
    asio::error_code ec;
    ChunkItem item = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || item.end) break;
    // An error ends the upload at once, without joining the segments still in the queue.
    if (item.error) co_return std::unexpected(ClientError::io(store_core::IoError(store_core::IoError::Kind::Other, *item.error)));
    auto segment = self->upload_segment(std::move(item.bytes), *params, subkey, progress);
    auto work = holding(self, std::move(segment));
    queue.push_back(SegmentTask::start(ex, std::move(work)));
    // With a limit of 4, the fourth push brings the size to 4 and the oldest is awaited, so three
    // tasks are left when the next chunk is received. The limit therefore also holds back reading
    // of the source.
    if (queue.size() >= in_flight) {
      auto failed = co_await take_oldest(queue, state, on_segment);
      if (failed) co_return std::unexpected(std::move(*failed));
    }
  }
  // The input is over but up to in_flight - 1 segments are still queued; they are taken in the
  // same order.
  while (!queue.empty()) {
    auto failed = co_await take_oldest(queue, state, on_segment);
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  auto chunker_end = co_await chunker.join();
  if (!chunker_end) co_return std::unexpected(ClientError::other("задача чанкера прервана"));
  co_return std::move(state);
}

namespace transfer {

// An offset of 0 skips lseek, so a file that can't seek still opens from its start. Seeking past
// the end is no error on POSIX; the first read then returns 0.
std::expected<std::unique_ptr<FileSource>, store_core::IoError> FileSource::open(const std::filesystem::path& path,
                                                                                std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(store_core::IoError::from_errno(errno, path.string()));
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(store_core::IoError::from_errno(err, path.string()));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked for, and 0 at the end of the file. An empty span also gives 0,
// which a caller can't tell from the end. A read interrupted by a signal is repeated.
std::expected<std::size_t, store_core::IoError> FileSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(store_core::IoError::from_errno(errno));
  }
}

// Hashes in pieces of at most 1 MiB, so memory use doesn't depend on the file size. A 2.5 MiB file
// takes reads of 1, 1 and 0.5 MiB when each read is full, then one of 0 that ends the loop. An
// empty file gives the hash of no input.
std::expected<store_core::Hash, store_core::IoError> hash_file(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return std::unexpected(std::move(source).error());
  store_core::blake3::Hasher hasher;
  store_core::Bytes buf(std::size_t{1} << 20, 0);
  for (;;) {
    auto n = (*source)->read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    // Only the first *n bytes belong to this read; the rest of the buffer is left over from
    // earlier ones.
    hasher.update(store_core::ByteSpan(buf).first(*n));
  }
  return hasher.finalize();
}

}  // namespace transfer

}  // namespace store_client

#pragma once

// Item operations of the session: resolving an item, the catalogue after a write, and the
// resumable upload of a file's content.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store_client/client.h"
#include "store_client/data/transfer.h"
#include "store_core/file.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"

namespace store_ffi {


struct UploadedContent {
  // The journal used; none below the journal threshold. The caller removes it after its commit.
  std::optional<std::filesystem::path> journal;
  // The content's stripes, keys and lengths, in segment order.
  store_core::ManifestBuilder manifest;
  store_core::int128 mtime = 0;
  std::uint64_t size = 0;
};

struct UploadOptions {
  detail::SharedProgress progress;
  // Called after each journal record is on disk with the number of records written by this
  // upload; an error ends the upload as a journal write failure would.
  std::function<std::expected<void, store_core::IoError>(std::size_t)> after_record;
};

// An item found for an operation: its record, and its names from the top of the tree when the
// catalogue knew it (empty for the root and for an item found only remotely).
struct ResolvedItem {
  ItemRecord record;
  std::vector<std::string> path;
};

// A new folder or file; a folder ignores the source and the time.
struct CreateRequest {
  ItemId parent;
  std::string name;
  bool is_dir = false;
  std::optional<std::filesystem::path> source;
  std::int64_t mtime_ns = 0;
  UploadOptions upload;
};

namespace detail {

// One blocking call's wait for its operation on the workers, answered once: by the operation,
// by its frame going unfinished, by the waiter giving up, or by the workers stopping. The
// answer goes to the waiter's executor only while the waiter is there, so the operation never
// touches the io_context of a pool job that has ended.
template <class T>
class WorkerRelay {
 public:
  using Deliver = std::function<void(Result<T>)>;
  void set(Result<T> r) {
    Deliver deliver;
    {
      std::lock_guard l(mu_);
      if (answered_) return;
      answered_ = true;
      if (!deliver_) {
        early_.emplace(std::move(r));
        return;
      }
      deliver = std::exchange(deliver_, nullptr);
    }
    deliver(std::move(r));
  }
  // `deliver` gets the answer: now if there is one, else when it comes.
  void on_answer(Deliver deliver) {
    std::optional<Result<T>> now;
    {
      std::lock_guard l(mu_);
      if (!early_) {
        deliver_ = std::move(deliver);
        return;
      }
      now = std::exchange(early_, std::nullopt);
    }
    deliver(std::move(*now));
  }

 private:
  std::mutex mu_;
  bool answered_ = false;
  std::optional<Result<T>> early_;
  Deliver deliver_;
};

// Waits for the relay's answer on the awaiting coroutine's executor, counted as its work.
// Cancelling the wait answers Cancelled and aborts the operation.
template <class T>
asio::awaitable<Result<T>> await_relay(std::shared_ptr<WorkerRelay<T>> relay, std::shared_ptr<TaskAbort> abort) {
  auto init = [relay, abort](auto handler) {
    using Handler = decltype(handler);
    using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked));
    struct Waiter {
      explicit Waiter(Handler h)
          : handler(std::move(h)),
            work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
      Handler handler;
      Work work;
    };
    auto waiter = std::make_shared<Waiter>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      slot.assign([relay, abort](asio::cancellation_type) {
        abort->abort(abort);
        relay->set(std::unexpected(SessionError::cancelled()));
      });
    }
    relay->on_answer([waiter](Result<T> r) {
      auto ex = asio::get_associated_executor(waiter->handler);
      std::optional<Result<T>> answer(std::move(r));
      asio::post(ex, [waiter, answer = std::move(answer)]() mutable {
        auto work = std::move(waiter->work);
        std::move(waiter->handler)(std::move(answer));
      });
    });
  };
  std::optional<Result<T>> r =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<Result<T>>)>(init,
                                                                                                asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace detail

namespace session {

// Runs `op` on the session's workers and waits for it where it is awaited. The store client
// leaves work on the executor it is called from (stores past the write quorum, hedged reads, a
// raced wait it gave up on), so a blocking call's own short-lived io_context must not be it.
// Once the workers stop, the wait is answered Internal: the operation can no longer resume.
template <class T>
asio::awaitable<Result<T>> on_workers(StatePtr st, asio::awaitable<Result<T>> op) {
  auto relay = std::make_shared<detail::WorkerRelay<T>>();
  auto abort = std::make_shared<detail::TaskAbort>();
  std::shared_ptr<WorkerWaits> waits = st->worker_waits;
  auto id = waits->add([relay] { relay->set(std::unexpected(detail::job_interrupted())); });
  if (!id) co_return std::unexpected(detail::job_interrupted());
  struct Leave {
    WorkerWaits* waits;
    std::uint64_t id;
    ~Leave() { waits->remove(id); }
  } leave{waits.get(), *id};
  auto frame = detail::task_frame<T>(relay, abort, std::move(op), detail::job_interrupted());
  // The signal lives as long as the frame whose slot it is.
  auto done = [relay, abort](std::exception_ptr e) {
    if (e) relay->set(std::unexpected(SessionError::internal(detail::what_of(e))));
  };
  asio::co_spawn(asio::make_strand(st->executor), std::move(frame),
                 asio::bind_cancellation_slot(abort->signal.slot(), std::move(done)));
  auto waiting = detail::await_relay(relay, abort);
  co_return co_await std::move(waiting);
}

// The catalogue file held open for a write operation's several catalogue steps, which then open
// and close it once; nothing when it cannot be opened (each step reports that itself).
asio::awaitable<std::shared_ptr<Database>> hold_catalogue(StatePtr st);
// The item from the catalogue brought up to date, else from the remote tree without storing it.
asio::awaitable<Result<ResolvedItem>> resolve_item(StatePtr st, std::shared_ptr<store_client::Client> client, ItemId id);
// After a remote write: its records into the catalogue, then the catalogue up to the new root.
// Failures are only logged: the write itself has succeeded.
asio::awaitable<void> commit_local(StatePtr st, std::shared_ptr<store_client::Client> client,
                                   std::vector<ItemRecord> records);

inline constexpr std::uint64_t kJournalThreshold = 1'048'576;
inline constexpr std::string_view kTransferTarget = "store_client::transfer";

asio::awaitable<Result<UploadedContent>> upload_content(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                        std::filesystem::path source, std::int64_t mtime_ns,
                                                        UploadOptions options = {});

// An upload started on the workers beside the steps before the commit, for content below the
// journal threshold: a small file's round trips to the nodes then overlap the parent's
// resolution. Nothing (the caller uploads in turn) for larger content or a source whose size
// cannot be read. Left untaken, the upload runs to its end and its result is dropped.
class EarlyUpload;
std::shared_ptr<EarlyUpload> start_small_upload(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                const std::filesystem::path& source, std::int64_t mtime_ns,
                                                UploadOptions options);
asio::awaitable<Result<UploadedContent>> take_upload(std::shared_ptr<EarlyUpload> early);

// One page of the folder's children from the catalogue, the folder fetched first when its
// children there are not current. The trash is fetched whole every time, without a cursor.
asio::awaitable<Result<DirPage>> list_dir(StatePtr st, ItemId folder, std::optional<std::string> after);
// The folder's child of this name, none when it has none: the catalogue brought up to date
// answers, the folder fetched as for list_dir only when its children there are not current.
asio::awaitable<Result<std::optional<SessionItem>>> lookup_child(StatePtr st, ItemId folder, std::string name);

// Uploads a file's content once, then commits the entry, retrying on a changed root; the journal
// goes after the commit, the catalogue learns the record.
asio::awaitable<Result<SessionItem>> create_item(StatePtr st, CreateRequest request);

}  // namespace session
}  // namespace store_ffi

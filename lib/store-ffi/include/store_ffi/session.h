#pragma once

// The session: the application's handle on one data folder, and the types its calls take and
// give. The handle owns a runtime (one io_context on two "store-ffi" workers and a blocking pool
// of "store-ffi" threads), the catalogue, and the store client once the network is up. Every
// public call blocks its caller: reads run as tasks on the workers, changes are posted to the
// workers by the caller, and both race an optional cancel signal, cancellation first. The runtime
// and the call machinery are the library's own (its src/ folder).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "store_client/account/escrow.h"
#include "store_ffi/catalog.h"
#include "store_ffi/error.h"

namespace store_ffi {

using Millis = std::chrono::milliseconds;

// The files of a data folder that the session's callers may look for.
namespace data_files {
inline constexpr const char* kAccountKey = "account.key";
inline constexpr const char* kAccountPending = "account.pending";
inline constexpr const char* kDeviceKey = "device.key";
inline constexpr const char* kNetLock = "net.lock";
}  // namespace data_files

// The session's limits; tests make them short.
struct SessionOptions {
  Millis anchor_limit{5'000};     // the fresh anchor of root_anchor
  Millis root_read_limit{10'000};  // one root read of the root wait
  Millis root_poll{30'000};        // between two root reads of the root wait
  Millis lock_limit{10'000};       // retrying "net.lock"
  Millis lock_step{100};
  Millis close_limit{5'000};  // the client's close at take-down
  // After the close, shutdown waits up to this for the client's files to be closed and the
  // workers to end (a call still holding the client lets go when the workers stop).
  Millis gone_limit{10'000};
  Millis remove_limit{10'000};  // taking the device out of the account at sign-out
  // The password escrow's Argon2id costs; tests use the smallest ones.
  store_client::escrow::Params escrow;
  std::size_t pool_threads = 16;
  // Operations of run_blocking running at once, each holding a pool thread; the other pool
  // threads stay for catalogue, encoding and Argon2 work those operations wait for.
  std::size_t blocking_calls = 12;
  CatalogSettings catalog;
};

// A cancel flag shared by a caller and its calls. Only the owner raises it; raising wakes every
// subscriber once. Any thread.
class CancelSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(); }
  // `wake` runs on the raising thread, without any lock of the signal held.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> subs_;
};
using CancelPtr = std::shared_ptr<CancelSignal>;

// One item as the session API shows it.
struct SessionItem {
  std::string id;
  std::string parent;
  std::string name;
  Bytes content_version;
  Bytes metadata_version;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir = false;
  friend bool operator==(const SessionItem&, const SessionItem&) = default;
};

struct DirPage {
  std::vector<SessionItem> items;
  std::optional<std::string> next;
};

struct Changes {
  std::vector<SessionItem> items;
  std::vector<std::string> removed;
  Bytes anchor;
};

enum class RootWait : std::uint8_t { Changed = 0, Unchanged = 1, Unreached = 2 };

// The progress of an upload or a download: bytes done and the total. It is called on the
// session's own threads (a worker or a blocking-pool thread), never on the caller's, one report
// at a time; the counts never go down and never pass the total.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How far a running download's content is on disk: the part file it is assembled in and how many
// of that file's first bytes hold the content (the resumed ones included), of `total`. Reported on
// the session's threads once those bytes are written, one report at a time, first with the
// resumed count; the count never goes down. The file is the session's own: a caller may read it,
// never write it, and it is moved onto the target when the download succeeds.
struct PartWritten {
  const std::filesystem::path& part;
  std::uint64_t written;
  std::uint64_t total;
};
using PartWatch = std::function<void(const PartWritten&)>;

// A running download's content handed on from memory, for a caller that passes it on as it comes
// (the fetch of a placeholder) instead of reading the part file back: `bytes` are the content at
// `offset`, checked against the content's hashes. Calls come in content order from the file's
// first byte (what a resumed download already had is read back from its part file first), one at
// a time, on the session's blocking pool, while the same bytes go to the part file; the bytes are
// valid only during the call, and a call holds the download back until it returns. It must not
// throw. After a failure a call may still come for a piece already on its way to the part file,
// also once download has returned.
using ContentSink = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

// The item after a change, and the copy that took the change instead of it.
struct ChangeOutcome {
  std::optional<SessionItem> item;
  std::optional<SessionItem> copy;
};

// `account`: the account's identity text as the web site shows it (64 hex digits).
struct PasswordSignIn {
  std::string password;
  std::string account;
};
struct InviteSignIn {
  std::string text;
};
using SignIn = std::variant<PasswordSignIn, InviteSignIn>;

// What the invitation window shows: the text and its QR code (width × width modules, row by
// row, 1 dark, 0 light).
struct Invitation {
  std::string text;
  std::vector<std::uint8_t> modules;
  std::uint32_t width = 0;
};

// The usage figures; `offline` when they are the last stored ones because no node could be
// reached.
struct Usage {
  UsageSnapshot figures;
  bool offline = false;
};

// The session's own machinery, known here by name only.
struct SessionState;
using StatePtr = std::shared_ptr<SessionState>;
class Runtime;

namespace detail {
template <class F>
using OpResult = typename std::invoke_result_t<F, StatePtr>::value_type;
}  // namespace detail

class Session {
 public:
  // Never opened: every call answers Closed and shutdown does nothing.
  Session() = default;

  // Parses the connection set, creates the data folder (owner-only) and starts the runtime; no
  // network, no account key read.
  static Result<Session> open(const std::filesystem::path& data_dir, std::string_view bundle,
                              SessionOptions options = {});

  // Empty on a handle that was never opened.
  const StatePtr& state() const;
  // The runtime while the session is open.
  std::shared_ptr<Runtime> runtime() const;

  // The runners of the calls below, defined in the library's call.h. Runs the operation as a
  // task on the workers. `op(state)` builds the operation; it must return a coroutine that owns
  // its arguments (not a coroutine lambda with captures).
  template <class F>
  detail::OpResult<F> run_task(CancelPtr cancel, F op) const;
  // Runs the operation on a pool thread, in an io_context of that thread, so its own code never
  // runs on a worker; the call's return stops it at its next suspension.
  template <class F>
  detail::OpResult<F> run_blocking(CancelPtr cancel, F op) const;

  // Takes the network down (5 s grace for pending writes) and stops the runtime; returns once the
  // client's blob store is closed and the workers have ended (at most gone_limit after the
  // close). Blocking-pool jobs that hold no client may run on. Later calls answer Closed. Never
  // from a thread of the session.
  void shutdown() const;

  // ---- identity: the local files only, on the caller's thread ----
  void set_device_name(std::string name) const;
  // True when "account.key" is there and readable.
  bool has_account() const;
  // The identity text of "account.key"; none without the file.
  Result<std::optional<std::string>> account_id() const;

  // ---- account; each blocks its caller ----
  // The key the web site is to issue a grant for: "account.pending", created on first use.
  Result<std::string> prepare_account() const;
  Result<std::string> create_account(std::string grant, std::string password) const;
  // An identity text that is no account key is InvalidArgument before any file or network work.
  Result<std::string> sign_in(SignIn form) const;
  // The validity in seconds, 0 for the default of 600; more than 24 hours is refused before
  // anything is sent.
  Result<Invitation> create_invite(std::uint32_t seconds) const;
  // True when the device was taken out of the account; the local state goes either way.
  Result<bool> sign_out() const;
  // The figures, or the last stored ones marked offline when no node answers.
  Result<Usage> usage() const;

  // ---- items, transfers, the change feed and links ----
  // Each converts its arguments on the caller's thread (a malformed id text is NotFound at once,
  // even on a closed session), then runs its operation on the workers, as a task (reads) or posted
  // there by the calling thread (changes), and returns the operation's result unchanged.
  Result<Bytes> root_anchor(CancelPtr cancel = nullptr) const;
  Result<RootWait> wait_root_change(std::uint64_t wait_ms, CancelPtr cancel = nullptr) const;
  Result<Changes> changes(Bytes anchor, CancelPtr cancel = nullptr) const;
  // One page of a folder's children after the name `after`, or the whole trash ("trash").
  Result<DirPage> list_dir(std::string folder, std::optional<std::string> after = std::nullopt,
                           CancelPtr cancel = nullptr) const;
  Result<SessionItem> lookup_item(std::string_view id, CancelPtr cancel = nullptr) const;
  // The folder's child of this name, none when the folder has no such child: answered from the
  // catalogue brought up to date, the folder fetched only when its children there are not
  // current. The trash is not looked into (InvalidArgument).
  Result<std::optional<SessionItem>> lookup_child(std::string folder, std::string name,
                                                  CancelPtr cancel = nullptr) const;
  // `expected`: the content version the caller holds; anything else than the current one refuses.
  // `watch` is for a caller that reads the content while it arrives, `sink` for one that takes it
  // from memory.
  Result<SessionItem> download(std::string_view id, std::optional<Bytes> expected, std::filesystem::path target,
                               Progress progress = {}, CancelPtr cancel = nullptr, PartWatch watch = {},
                               ContentSink sink = {}) const;
  // No source makes a folder.
  Result<SessionItem> create_item(std::string parent, std::string name, std::optional<std::filesystem::path> source,
                                  std::int64_t mtime_ns, Progress progress = {},
                                  CancelPtr cancel = nullptr) const;
  Result<ChangeOutcome> update_content(std::string_view id, Bytes content_version, Bytes metadata_version,
                                       std::filesystem::path source, std::int64_t mtime_ns, Progress progress = {},
                                       CancelPtr cancel = nullptr) const;
  // The new parent's text is checked by the operation, after the versions. Gives the moved record.
  Result<SessionItem> move_item(std::string_view id, Bytes content_version, Bytes metadata_version,
                                std::optional<std::string> new_parent, std::optional<std::string> new_name,
                                CancelPtr cancel = nullptr) const;
  // A new modification time alone, for a file whose bytes are the server's: refused with
  // VersionConflict when either version no longer matches. Gives the changed record.
  Result<SessionItem> set_mtime(std::string_view id, Bytes content_version, Bytes metadata_version,
                                std::int64_t mtime_ns, CancelPtr cancel = nullptr) const;
  // Whether the local file holds the item's content of this version: its size against the
  // record's (no network when the catalogue knows that version), then one read of it cut and
  // hashed as an upload would, against the item's manifest. False for a source that cannot be
  // read, another content version, a folder or content stored packed.
  Result<bool> holds_content(std::string_view id, Bytes content_version, std::filesystem::path source,
                             CancelPtr cancel = nullptr) const;
  Result<void> delete_item(std::string_view id, Bytes content_version, Bytes metadata_version, bool is_dir,
                           CancelPtr cancel = nullptr) const;
  // Day folders older than `days` (every one for 0); gives the entries removed.
  Result<std::uint64_t> purge_trash(std::uint32_t days, CancelPtr cancel = nullptr) const;
  // The link's files into the folder under free names; gives the names chosen, in saving order.
  Result<std::vector<std::string>> save_link(std::string link, std::string folder_id, CancelPtr cancel = nullptr) const;
  // Revokes every share link of the account; gives the number of shares listed.
  Result<std::uint64_t> revoke_links(CancelPtr cancel = nullptr) const;

 private:
  struct Handle {
    StatePtr state;
    mutable std::mutex mu;
    std::shared_ptr<Runtime> runtime;
    ~Handle();
  };
  std::shared_ptr<Handle> handle_;
};

}  // namespace store_ffi

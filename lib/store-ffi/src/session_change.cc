// Changing an item (new content, name or folder; into and out of the trash) and deleting one,
// each through the root commit loop and then into the catalogue.

#include <fmt/format.h>

#include "runtime/call.h"
#include "feed.h"
#include "session_ops.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/item_tree.h"
#include "store_core/log.h"

namespace store_ffi {

namespace session {

namespace items = store_client::items;
using store_client::ClientError;

namespace {

// Changes and deletions start in the Session members, which turn the id text into a request and
// run a coroutine on the workers. The coroutine parses the versions, connects, syncs the catalogue
// and looks up the item's path, then commits to the root through the items calls. The local
// catalogue is written after that commit, so a failure before it returns without recording the
// change locally. For a change, the upload and the root fetch are started early and collected
// later, which fixes the order of several steps.
void push_cloned_records(std::vector<ItemRecord>& out, const std::optional<ItemRecord>& first,
                         const std::optional<ItemRecord>& second) {
  if (first) out.push_back(*first);
  if (second) out.push_back(*second);
}

// An absent record stays absent, so the caller can tell a missing item or copy from a present one.
std::optional<SessionItem> item_of(const std::optional<ItemRecord>& r) {
  if (!r) return std::nullopt;
  return session_item(*r);
}

}  // namespace

// The request is taken by value so that it lives in the coroutine frame across every suspension.
// The result may hold the item, a copy, or both.
asio::awaitable<Result<ChangeOutcome>> change_item(StatePtr st, ChangeRequest request) {
  // Parsed before connecting, so malformed versions fail without a network round trip.
  auto versions = parse_versions(request.content_version, request.metadata_version);
  if (!versions) co_return std::unexpected(std::move(versions).error());
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  // As for a new file: small content uploads while the item is found, one open of the catalogue.
  std::shared_ptr<EarlyUpload> early;
  // `early` stays null without a source, and may be null with one; the upload step further down
  // handles that case by uploading then.
  if (request.source) {
    UploadOptions options;
    options.progress = request.progress;
    early = start_small_upload(st, client, *request.source, request.mtime_ns.value_or(0), std::move(options));
  }
  // The root's round trip goes beside the catalogue's open and the item's first lookup.
  auto fetched = start_root_fetch(st, client);
  // Held until after the local commit, so the lookups, the sync and the final write run under one
  // hold. An early return drops it with the frame.
  auto held = co_await hold_catalogue(st);

  // Looked up before the sync as well as after, because the sync may remove the item and its path
  // with it.
  auto before = co_await catalog_lookup(st, request.id);
  if (!before) co_return std::unexpected(std::move(before).error());
  auto synced = co_await ensure_synced(st, client, Durability::Synced, std::move(fetched));
  if (!synced) co_return std::unexpected(std::move(synced).error());
  // If the first lookup gave a path of two entries and the sync dropped the item, this one is
  // empty and the two old entries are used. If the sync moved the item, the new path wins.
  auto after = co_await catalog_lookup(st, request.id);
  if (!after) co_return std::unexpected(std::move(after).error());
  // An item the sync has just dropped is still addressed where it was last seen.
  std::vector<std::string> path = after->empty() ? std::move(*before) : std::move(*after);

  // Stays empty when no move is asked for. The target's path is read after the sync, so it
  // reflects the synced tree.
  std::optional<items::NewParent> new_parent;
  if (request.new_parent) {
    auto parent = item_result(*request.new_parent);
    if (!parent) co_return std::unexpected(std::move(parent).error());
    auto parent_path = co_await catalog_lookup(st, *parent);
    if (!parent_path) co_return std::unexpected(std::move(parent_path).error());
    new_parent = items::NewParent{*parent, std::move(*parent_path)};
  }

  std::optional<UploadedContent> uploaded;
  if (request.source) {
    UploadOptions options;
    options.progress = request.progress;
    // Takes over the upload already running, or uploads now if none was started. Both routes use
    // the same source and the same time, with 0 standing in for an absent one.
    auto uploading = early ? take_upload(std::move(early))
                           : upload_content(st, client, *request.source, request.mtime_ns.value_or(0), options);
    auto content = co_await std::move(uploading);
    if (!content) co_return std::unexpected(std::move(content).error());
    uploaded = std::move(*content);
  }

  std::string device;
  {
    // The inner block frees the mutex before the next co_await. A coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard l(st->name_mu);
    device = st->device_name;
  }

  // Refused before the root commit is tried, so nothing is changed there.
  if (client->nodes().delete_only()) co_return std::unexpected(SessionError::from_client(ClientError::delete_only()));
  items::ChangeRequest change;
  change.id = request.id;
  change.known_path = std::move(path);
  change.expected = items::Versions{versions->first, versions->second};
  change.device = std::move(device);
  // Left unset for a plain move or a new time, so the request carries no upload.
  if (uploaded) change.content = items::Upload{uploaded->manifest, std::nullopt};
  if (request.mtime_ns) change.new_mtime_ns = store_core::int128(*request.mtime_ns);
  change.new_name = request.new_name;
  change.new_parent = std::move(new_parent);
  change.same_content = request.same_content;
  // On an error here the function returns before the journal is removed and before the catalogue
  // is written.
  auto result = co_await items::change(client, std::move(change));
  if (!result) co_return std::unexpected(SessionError::from_client(result.error()));

  // Kept on a failure above, so that the next edit of this content resumes.
  if (uploaded && uploaded->journal) {
    // The change is already committed, so failing to remove the journal file must not turn it into
    // an error.
    std::error_code ignored;
    std::filesystem::remove(*uploaded->journal, ignored);
  }
  std::vector<ItemRecord> records;
  // Each has_value() counts as 0 or 1: an item with a copy reserves 2, an item alone 1.
  records.reserve(std::size_t(result->item.has_value()) + std::size_t(result->copy.has_value()));
  push_cloned_records(records, result->item, result->copy);
  co_await commit_local(st, client, std::move(records));
  release_catalogue(st, std::move(held));
  co_return ChangeOutcome{item_of(result->item), item_of(result->copy)};
}

// Needs one lookup, after the sync, where a change needs two. The root deletion comes before the
// local one, so a failed deletion leaves the catalogue record in place.
asio::awaitable<Result<void>> delete_item(StatePtr st, DeleteRequest request) {
  auto versions = parse_versions(request.content_version, request.metadata_version);
  if (!versions) co_return std::unexpected(std::move(versions).error());
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  auto synced = co_await ensure_synced(st, client);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  auto path = co_await catalog_lookup(st, request.id);
  if (!path) co_return std::unexpected(std::move(path).error());

  items::DeleteRequest del;
  del.id = request.id;
  del.known_path = std::move(*path);
  del.expected = items::Versions{versions->first, versions->second};
  // A folder is deleted with its contents, as the caller's is_dir flag decides; the flag is not
  // checked against the item here.
  del.recursive = request.is_dir;
  // Read once: in delete-only mode the trash would free nothing, so the item goes for good.
  del.to_trash = !client->nodes().delete_only();
  auto deleted = co_await items::delete_item(client, std::move(del));
  // Gone already: nothing to write, only the record to drop.
  if (!deleted && deleted.error().kind() != ClientError::Kind::NotFound)
    co_return std::unexpected(SessionError::from_client(deleted.error()));

  // The item is already gone from the root, so a failure here is logged and the call still
  // succeeds.
  auto removed = co_await catalog_remove(st, request.id);
  if (!removed) store_core::log::debug(kTarget, fmt::format("база после удаления: {}", removed.error().display()));
  // The empty list adds no records; the local commit runs all the same, as it does after a change.
  std::vector<ItemRecord> none;
  co_await commit_local(st, client, std::move(none));
  co_return Result<void>{};
}

}  // namespace session

namespace {

// Every change of one item names it and the versions it is based on.
Result<ChangeRequest> change_request_for(std::string_view id, Bytes content_version, Bytes metadata_version) {
  // Checked on the calling thread, so a bad id returns before any work reaches the workers. The
  // versions are parsed later, in the coroutine.
  auto parsed = session::item_result(id);
  if (!parsed) return std::unexpected(parsed.error());
  // Fields not set here keep their defaults; callers fill in just what they want changed.
  ChangeRequest rq;
  rq.id = *parsed;
  rq.content_version = std::move(content_version);
  rq.metadata_version = std::move(metadata_version);
  return rq;
}

Result<ChangeOutcome> run_change(const Session& session, CancelPtr cancel, ChangeRequest rq) {
  // The lambda's captured request is const, so change_item receives a copy of its own and does not
  // depend on the lambda's lifetime.
  return detail::run_on_workers(session, std::move(cancel), [rq = std::move(rq)](StatePtr st) {
    return session::change_item(st, rq);
  });
}

}  // namespace

// Sets a source and a time but no new name or parent. The whole outcome is returned because new
// content may yield a copy besides the item.
Result<ChangeOutcome> Session::update_content(std::string_view id, Bytes content_version,
                                              Bytes metadata_version, std::filesystem::path source, std::int64_t mtime_ns,
                                              Progress progress, CancelPtr cancel) const {
  auto rq = change_request_for(id, std::move(content_version), std::move(metadata_version));
  if (!rq) return std::unexpected(std::move(rq).error());
  rq->source = std::move(source);
  rq->mtime_ns = mtime_ns;
  rq->progress = detail::share_progress(std::move(progress));
  return run_change(*this, std::move(cancel), std::move(*rq));
}

Result<SessionItem> Session::move_item(std::string_view id, Bytes content_version, Bytes metadata_version,
                                       std::optional<std::string> new_parent, std::optional<std::string> new_name,
                                       CancelPtr cancel) const {
  auto rq = change_request_for(id, std::move(content_version), std::move(metadata_version));
  if (!rq) return std::unexpected(std::move(rq).error());
  rq->new_parent = std::move(new_parent);
  rq->new_name = std::move(new_name);
  auto moved = run_change(*this, std::move(cancel), std::move(*rq));
  if (!moved) return std::unexpected(std::move(moved).error());
  // A move without content gives no copy; the item is there or the change failed.
  if (!moved->item) return std::unexpected(SessionError::internal("перемещение без записи"));
  return std::move(*moved->item);
}

// With same_content set and no source, change_item skips both upload steps and sends just the new
// time with the expected versions.
Result<SessionItem> Session::set_mtime(std::string_view id, Bytes content_version, Bytes metadata_version,
                                      std::int64_t mtime_ns, CancelPtr cancel) const {
  auto rq = change_request_for(id, std::move(content_version), std::move(metadata_version));
  if (!rq) return std::unexpected(std::move(rq).error());
  rq->mtime_ns = mtime_ns;
  rq->same_content = true;
  auto changed = run_change(*this, std::move(cancel), std::move(*rq));
  if (!changed) return std::unexpected(std::move(changed).error());
  if (!changed->item) return std::unexpected(SessionError::internal("новое время без записи"));
  return std::move(*changed->item);
}

Result<void> Session::delete_item(std::string_view id, Bytes content_version, Bytes metadata_version,
                                  bool is_dir, CancelPtr cancel) const {
  // As for changes, a bad id fails here, before the request is built and handed to the workers.
  auto parsed = session::item_result(id);
  if (!parsed) return std::unexpected(parsed.error());
  DeleteRequest rq{*parsed, std::move(content_version), std::move(metadata_version), is_dir};
  return detail::run_on_workers(*this, std::move(cancel), [rq = std::move(rq)](StatePtr st) {
    return session::delete_item(st, rq);
  });
}

}  // namespace store_ffi

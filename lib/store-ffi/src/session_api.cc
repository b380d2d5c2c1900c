// The session API as members of the handle; each forwards to the call that converts its
// arguments and runs its operation.

#include "store_ffi/feed.h"
#include "store_ffi/session.h"
#include "store_ffi/session_account.h"
#include "store_ffi/session_items.h"
#include "store_ffi/session_links.h"
#include "store_ffi/session_ops.h"

namespace store_ffi {

// Every member passes *this and its arguments to the namespace function of the same name and
// returns that function's Result unchanged, so errors pass through as they are. The store_ffi::
// prefix is needed: inside a member, the bare name would find the member itself and hide the
// namespace function. Arguments taken by value are moved on, while ids taken as string_view go on
// as views, so the caller's text must stay alive for the call. No state is kept between calls.
Result<Bytes> Session::root_anchor(CancelPtr cancel) const { return store_ffi::root_anchor(*this, std::move(cancel)); }

// wait_ms goes through without a clamp here, so zero and very large values reach the callee as
// given.
Result<RootWait> Session::wait_root_change(std::uint64_t wait_ms, CancelPtr cancel) const {
  return store_ffi::wait_root_change(*this, wait_ms, std::move(cancel));
}

// The anchor is consumed by the move; a caller that wants to ask again from the same point must
// keep its own copy.
Result<Changes> Session::changes(Bytes anchor, CancelPtr cancel) const {
  return store_ffi::changes(*this, std::move(anchor), std::move(cancel));
}

// An absent `after` stays distinct from an empty string all the way to the callee.
Result<DirPage> Session::list_dir(std::string folder, std::optional<std::string> after, CancelPtr cancel) const {
  return store_ffi::list_dir(*this, std::move(folder), std::move(after), std::move(cancel));
}

Result<SessionItem> Session::lookup_item(std::string_view id, CancelPtr cancel) const {
  return store_ffi::lookup_item(*this, id, std::move(cancel));
}

// As `expected` is optional, having no expected version differs from passing empty bytes.
Result<SessionItem> Session::download(std::string_view id, std::optional<Bytes> expected, std::filesystem::path target,
                                      Progress progress, CancelPtr cancel) const {
  return store_ffi::download(*this, id, std::move(expected), std::move(target), std::move(progress),
                             std::move(cancel));
}

Result<SessionItem> Session::create_item(std::string parent, std::string name, std::optional<std::string> source,
                                         std::int64_t mtime_ns, Progress progress,
                                         CancelPtr cancel) const {
  return store_ffi::create_item(*this, std::move(parent), std::move(name), std::move(source), mtime_ns,
                                std::move(progress), std::move(cancel));
}

// Both versions have the type Bytes, so swapping them would still compile; keep content before
// metadata here and in the callee.
Result<ChangeOutcome> Session::update_content(std::string_view id, Bytes content_version, Bytes metadata_version,
                                              std::filesystem::path source, std::int64_t mtime_ns,
                                              Progress progress, CancelPtr cancel) const {
  return store_ffi::update_content(*this, id, std::move(content_version), std::move(metadata_version),
                                   std::move(source), mtime_ns, std::move(progress), std::move(cancel));
}

// The new parent and the new name are independent and share a type, so their order matters too;
// either may be absent.
Result<SessionItem> Session::move_item(std::string_view id, Bytes content_version, Bytes metadata_version,
                                         std::optional<std::string> new_parent, std::optional<std::string> new_name,
                                         CancelPtr cancel) const {
  return store_ffi::move_item(*this, id, std::move(content_version), std::move(metadata_version),
                              std::move(new_parent), std::move(new_name), std::move(cancel));
}

Result<void> Session::delete_item(std::string_view id, Bytes content_version, Bytes metadata_version, bool is_dir,
                                  CancelPtr cancel) const {
  return store_ffi::delete_item(*this, id, std::move(content_version), std::move(metadata_version), is_dir,
                                std::move(cancel));
}

Result<std::uint64_t> Session::purge_trash(std::uint32_t days, CancelPtr cancel) const {
  return store_ffi::purge_trash(*this, days, std::move(cancel));
}

Result<std::vector<std::string>> Session::save_link(std::string link, std::string folder_id, CancelPtr cancel) const {
  return store_ffi::save_link(*this, std::move(link), std::move(folder_id), std::move(cancel));
}

Result<std::uint64_t> Session::revoke_links(CancelPtr cancel) const {
  return store_ffi::revoke_links(*this, std::move(cancel));
}

// Unlike the other members, this one takes no cancel handle.
Result<Usage> Session::usage() const { return store_ffi::usage(*this); }

}  // namespace store_ffi

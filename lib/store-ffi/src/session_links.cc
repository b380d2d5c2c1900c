#include <cstddef>

#include "runtime/call.h"
#include "session_links.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "store_client/tree/item_tree.h"
#include "store_client/share/share.h"
#include "store_client/share/share_guest.h"
#include "feed.h"
#include "session_items.h"
#include "veltrane/platform/file_names.h"

namespace store_ffi {

namespace session {
namespace {

namespace share = store_client::share;
namespace items = store_client::items;
using store_client::OpenedShare;

// Names the folder holds now: the catalogue's pages, else its remote listing.
asio::awaitable<Result<std::set<std::string>>> taken_names(StatePtr st, std::shared_ptr<store_client::Client> client,
                                                           ItemRecord folder) {
  std::set<std::string> taken;
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await catalog_children(st, folder.id, after);
    if (!page) co_return std::unexpected(std::move(page).error());
    if (!*page) break;
    for (auto& item : (*page)->items) taken.insert(std::move(item.name));
    if (!(*page)->next) co_return taken;
    after = std::move((*page)->next);
  }
  const bool at_root = folder.id == ItemId::root();
  // A root not written yet has no listing.
  std::optional<Hash> dir;
  if (folder.blob != Hash{}) dir = folder.blob;
  auto listed = co_await items::list_dir(client, items::no_dir_cache(), dir, at_root);
  if (!listed) co_return std::unexpected(SessionError::from_client(listed.error()));
  for (auto& e : *listed) taken.insert(std::move(e.name));
  co_return taken;
}

// The file name an entry lands under: the part after its last '/', else the share's name.
std::string file_name_of(const std::string& entry, const std::string& share_name) {
  const std::size_t slash = entry.rfind('/');
  std::string tail = slash == std::string::npos ? entry : entry.substr(slash + 1);
  return tail.empty() ? share_name : tail;
}

// Holds the opened share until its close is awaited; a call abandoned before that still closes
// the guest, on the guest's own executor.
struct ShareHold {
  std::optional<OpenedShare> share;
  ~ShareHold() {
    if (share && share->via_link && share->client) share::GuestCloser closing(std::move(share->client));
  }
};

asio::awaitable<Result<std::vector<std::string>>> save_entries(std::shared_ptr<store_client::Client> client,
                                                               const OpenedShare& opened, ResolvedItem folder,
                                                               std::set<std::string> taken) {
  namespace names = veltrane::platform::names;
  // Names compare as a Windows folder compares them: "Photo.JPG" cannot lie beside "photo.jpg".
  auto keys = std::make_shared<std::set<std::string>>();
  for (const auto& name : taken) keys->insert(names::lower(name));
  std::vector<std::string> entries;
  for (const auto& e : opened.bundle.entries) entries.push_back(e.name);
  std::vector<std::string> saved;
  for (const auto& entry : entries) {
    // Under a name this computer can hold, or the sync engine could never place the file.
    const std::string wanted = names::placeable(file_name_of(entry, opened.bundle.label));
    // Chosen again in every commit attempt against what the folder holds then, so a save that
    // runs beside this one, or another device, never has its file replaced by this one.
    share::NamePick pick = [wanted, keys](const std::vector<std::string>& held) {
      std::set<std::string> now = *keys;
      for (const auto& name : held) now.insert(names::lower(name));
      return unique_name(wanted, now);
    };
    auto saving = share::save_new_file(client, opened, entry, folder.path, std::move(pick));
    auto done = co_await std::move(saving);
    if (!done) co_return std::unexpected(SessionError::from_client(done.error()));
    keys->insert(names::lower(*done));
    saved.push_back(std::move(*done));
  }
  co_return saved;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> save_link(StatePtr st, std::string link, ItemId folder) {
  // A text that is no link never becomes one: said before any network work.
  if (auto parsed = share::parse_link(link); !parsed)
    co_return std::unexpected(SessionError::invalid_argument(parsed.error().text()));
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  auto resolved = co_await resolve_item(st, client, folder);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  if (!resolved->record.is_dir)
    co_return std::unexpected(SessionError::invalid_argument(fmt::format("не каталог: {}", resolved->record.name)));
  // Found only remotely, a folder has no path to save under.
  if (folder != ItemId::root() && resolved->path.empty())
    co_return std::unexpected(SessionError::not_found(store_client::ClientError::not_found(
        fmt::format("идентификатор {}", folder.to_string())).display()));
  auto taken = co_await taken_names(st, client, resolved->record);
  if (!taken) co_return std::unexpected(std::move(taken).error());

  ShareHold hold;
  {
    auto opening = share::open_from_link(st->executor, st->settings, std::move(link));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(SessionError::from_client(opened.error()));
    hold.share.emplace(std::move(*opened));
  }
  auto saved = co_await save_entries(client, *hold.share, std::move(*resolved), std::move(*taken));
  OpenedShare closing = std::move(*hold.share);
  hold.share.reset();
  co_await OpenedShare::close(std::move(closing));
  std::vector<ItemRecord> none;
  co_await commit_local(st, client, std::move(none));
  co_return saved;
}

asio::awaitable<Result<std::uint64_t>> revoke_links(StatePtr st) {
  auto up = co_await network_up(st);
  if (!up) co_return std::unexpected(std::move(up).error());
  std::shared_ptr<store_client::Client> client = std::move(*up);
  auto revoked = co_await client->revoke_shares();
  if (!revoked) co_return std::unexpected(SessionError::from_client(revoked.error()));
  // Whatever it finds or fails at, the links are revoked already.
  (void)co_await share::sync_list(client);
  std::vector<ItemRecord> none;
  co_await commit_local(st, client, std::move(none));
  co_return *revoked;
}

}  // namespace session

Result<std::vector<std::string>> Session::save_link(std::string link, std::string folder_id, CancelPtr cancel) const {
  auto folder = session::item_result(folder_id);
  if (!folder) return std::unexpected(std::move(folder).error());
  // On the workers: the store client leaves work on the executor it is called from.
  return detail::run_on_workers(*this, std::move(cancel), [link = std::move(link), id = *folder](StatePtr st) {
    return session::save_link(st, link, id);
  });
}

Result<std::uint64_t> Session::revoke_links(CancelPtr cancel) const {
  return detail::run_on_workers(*this, std::move(cancel), [](StatePtr st) {
    return session::revoke_links(st);
  });
}

}  // namespace store_ffi

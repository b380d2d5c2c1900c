// Directory entries and listings: sealing, the checks an entry passes before it is believed, the
// listings read and checked once under their hash, and the walk that finds a path's last entry
// by its name nonce.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "store_client/tree/listings.h"

#include "store_client/state/epochs.h"
#include "store_client/state/meta_store.h"
#include "store_client/tree/listing.h"
#include "store_client/tree/names.h"
#include "store_client/tree/path.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"

namespace store_client {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;
using store_core::DirEntry;

namespace keys {

// Gives the associated data that ties a sealed payload to its entry: the label, the start of the
// sealed name, the kind and the value. Sealing and opening must both build it here, since a
// difference of one byte makes the payload fail to open.
Bytes entry_record_ad(ByteSpan sealed_name, std::uint8_t kind, const std::array<std::uint8_t, 32>& value) {
  // `first` must not be asked for more bytes than there are, so a name shorter than the nonce
  // contributes all it has.
  const ByteSpan prefix = sealed_name.first(std::min<std::size_t>(store_core::crypto::kNonceLen, sealed_name.size()));
  Bytes ad;
  ad.reserve(ctx::kDirExtra.size() + prefix.size() + 1 + value.size());
  ad.insert(ad.end(), ctx::kDirExtra.begin(), ctx::kDirExtra.end());
  ad.insert(ad.end(), prefix.begin(), prefix.end());
  ad.push_back(kind);
  ad.insert(ad.end(), value.begin(), value.end());
  return ad;
}

// The name is sealed first because the payload's associated data takes its leading bytes. Mind the
// names: the `extra` argument ends up in `payload`, while the field `extra` holds the sealed id.
DirEntry seal_entry(const EpochKeys& keys, std::string_view name, store_core::EntryKind kind,
                    const std::array<std::uint8_t, 32>& value, ByteSpan extra, const store_core::ItemId& id) {
  const auto k = static_cast<std::uint8_t>(kind);
  DirEntry e;
  e.name = names::seal_name(keys.names, name, k, value);
  e.kind = kind;
  e.value = value;
  if (!extra.empty()) e.payload = store_core::crypto::seal(keys.names, extra, entry_record_ad(e.name, k, value));
  // The id is sealed with the fixed label alone, so open_dir_id needs no other part of the entry.
  e.extra = store_core::crypto::seal(keys.names, id.bytes, store_core::as_bytes(ctx::kDirId));
  return e;
}

std::expected<store_core::ItemId, ClientError> open_dir_id(const EpochKeys& keys, ByteSpan sealed) {
  auto opened = store_core::crypto::open(keys.names, sealed, store_core::as_bytes(ctx::kDirId));
  if (!opened) return std::unexpected(ClientError(std::move(opened).error()));
  auto id = store_core::FixedBytes<16>::from_span(*opened);
  // Bytes that open but are not 16 long are no id, and are reported like a failed decryption.
  if (!id) return std::unexpected(ClientError(CoreError::decrypt()));
  return store_core::ItemId(*id);
}

}  // namespace keys

namespace names {

std::expected<std::string, ClientError> check_entry(const EpochKeys& keys, const DirEntry& entry) {
  return check_entry(keys, entry.name, entry.kind, entry.value);
}

// Kind and value take part in opening the name, so one call checks all three together. Whatever
// the cause, a failure becomes one rejection that shows the value in hex, as there is no readable
// name to show.
std::expected<std::string, ClientError> check_entry(const EpochKeys& keys, ByteSpan sealed_name,
                                                    store_core::EntryKind kind, const Value& value) {
  auto name = open_name(keys.names, sealed_name, static_cast<std::uint8_t>(kind), value);
  if (!name) {
    return std::unexpected(ClientError::rejected(fmt::format(
        "запись каталога {} не проходит проверку: каталог подменён или повреждён", store_core::to_hex(value))));
  }
  return std::move(*name);
}

}  // namespace names

Listings::Listings(std::shared_ptr<MetaStore> meta, std::shared_ptr<Epochs> epochs)
    : meta_(std::move(meta)), epochs_(std::move(epochs)) {}

std::expected<Bytes, ClientError> Listings::open_entry_record(const EpochKeys& keys, const DirEntry& entry) {
  // seal_entry leaves the payload empty when there is nothing to seal, so empty is a valid state
  // and not an error.
  if (entry.payload.empty()) return Bytes{};
  auto opened = store_core::crypto::open(
      keys.names, entry.payload, keys::entry_record_ad(entry.name, static_cast<std::uint8_t>(entry.kind), entry.value));
  if (!opened) return std::unexpected(ClientError(std::move(opened).error()));
  return std::move(*opened);
}

// For callers that hold the decoded folder. On a miss it is encoded again and takes the ordinary
// reading path, which also caches it under `hash`. The hash is not computed again here, so `dir`
// must be the folder it belongs to.
asio::awaitable<std::expected<std::shared_ptr<const names::CheckedListing>, ClientError>> Listings::checked_listing(
    const Hash& hash, const store_core::Dir& dir) {
  using Result = std::expected<std::shared_ptr<const names::CheckedListing>, ClientError>;
  if (auto known = cached_listing(hash)) co_return known->checked;
  // The listing as its entries encode: the same entries, and what an edit writes of them.
  auto listing = co_await read_listing(hash, std::make_shared<const Bytes>(store_core::format::encode_dir(dir)));
  if (!listing) co_return Result(std::unexpect, std::move(listing).error());
  co_return (*listing)->checked;
}

// The limit counts entries, not listings, and the least recently used go first. With a limit of
// 100 and listings of 60 and 30 held, adding one of 50 drops the 60 if it is the older, leaving 30
// + 50 = 80.
void Listings::cache_listing(const Hash& hash, std::shared_ptr<const names::ReadListing> listing) {
  const std::size_t n = listing->view.size();
  // A listing above the limit would empty the whole cache and still not fit, so it is left
  // uncached.
  if (n > kCheckedEntriesMax) return;
  std::lock_guard lock(checked_mu_);
  // Another reader may have stored it while this one was waiting. Adding it twice would count its
  // entries twice and leave a second node in the order list.
  if (listing_cache_.contains(hash)) return;
  while (checked_entries_ + n > kCheckedEntriesMax && !listing_order_.empty()) {
    auto it = listing_cache_.find(listing_order_.front());
    listing_order_.pop_front();
    if (it == listing_cache_.end()) continue;
    checked_entries_ -= it->second.listing->view.size();
    listing_cache_.erase(it);
  }
  checked_entries_ += n;
  listing_order_.push_back(hash);
  // Keeps the position of the node just appended, so a later hit can move it without searching the
  // list.
  listing_cache_.emplace(hash, HeldListing{std::move(listing), std::prev(listing_order_.end())});
}

// A hit also moves the listing to the back of the order, so even this const call changes shared
// state and needs the lock.
std::shared_ptr<const names::ReadListing> Listings::cached_listing(const Hash& hash) const {
  std::lock_guard lock(checked_mu_);
  auto it = listing_cache_.find(hash);
  if (it == listing_cache_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the stored `used` iterator stays valid.
  listing_order_.splice(listing_order_.end(), listing_order_, it->second.used);
  return it->second.listing;
}

// An absent hash stands for a folder with nothing in it and yields one shared empty listing, so
// callers need no special case. Otherwise the cache is asked before the blob is fetched.
asio::awaitable<std::expected<std::shared_ptr<const names::ReadListing>, ClientError>> Listings::read_listing(
    std::optional<Hash> dir, BatchRef batch) {
  using Result = std::expected<std::shared_ptr<const names::ReadListing>, ClientError>;
  if (!dir) {
    static const std::shared_ptr<const names::ReadListing> none = [] {
      auto l = std::make_shared<names::ReadListing>();
      l->view = *store_core::DirView::parse(std::make_shared<const Bytes>(store_core::format::encode_dir({})));
      l->checked = std::make_shared<const names::CheckedListing>();
      l->summarise();
      return l;
    }();
    co_return none;
  }
  if (auto known = cached_listing(*dir)) co_return known;
  auto blob = co_await meta_->fetch_shared(*dir, std::move(batch));
  if (!blob) co_return Result(std::unexpect, std::move(blob).error());
  co_return co_await read_listing(*dir, std::move(*blob));
}

asio::awaitable<std::expected<std::shared_ptr<const names::ReadListing>, ClientError>> Listings::read_listing(
    const Hash& hash, std::shared_ptr<const Bytes> blob) {
  using Result = std::expected<std::shared_ptr<const names::ReadListing>, ClientError>;
  // Asked again because the other overload waited for a fetch, during which a parallel read may
  // have finished. Two reads can still both check the same listing; cache_listing then keeps the
  // first.
  if (auto known = cached_listing(hash)) co_return known;
  auto view = store_core::DirView::parse(std::move(blob));
  if (!view) co_return Result(std::unexpect, ClientError(std::move(view).error()));
  auto listing = std::make_shared<names::ReadListing>();
  listing->view = std::move(*view);
  // An empty listing has nothing to open, so it is read without asking for epoch keys.
  if (listing->view.empty()) {
    listing->checked = std::make_shared<const names::CheckedListing>();
  } else {
    auto keys = co_await epochs_->epoch_keys(listing->view.epoch());
    if (!keys) co_return Result(std::unexpect, std::move(keys).error());
    listing->checked = std::make_shared<const names::CheckedListing>(names::check_listing(*keys, listing->view));
    // Faulty entries are logged and stay marked in `checked`; they do not fail the read.
    names::warn_skipped(hash, *listing->checked);
  }
  // Must come before caching, because from then on the listing is shared and read as const.
  listing->summarise();
  cache_listing(hash, listing);
  co_return listing;
}

// Passes false for sortedness, as nothing has established the order of a decoded folder; the
// overload below passes what summarise found. Both give npos when no kept entry matches.
std::size_t Listings::find_entry(const store_core::Dir& dir, const names::CheckedListing& checked,
                               const names::NameNonce& key) {
  const auto& es = dir.entries;
  const auto name_at = [&](std::size_t i) -> const auto& { return es[i].name; };
  const auto kept_at = [&](std::size_t i) { return checked[i].kept(); };
  return names::find_kept(std::min(es.size(), checked.size()), name_at, kept_at, false, key, npos);
}

std::size_t Listings::find_entry(const names::ReadListing& listing, const names::NameNonce& key) {
  const auto& v = listing.view;
  const auto& checked = *listing.checked;
  const auto name_at = [&](std::size_t i) { return v.name(i); };
  const auto kept_at = [&](std::size_t i) { return checked[i].kept(); };
  return names::find_kept(std::min(v.size(), checked.size()), name_at, kept_at, listing.sorted, key, npos);
}

// Reads one listing per name. For {"a", "b"} the value of "a" is the hash of the next listing, and
// "b" in it is opened in full. A missing name gives an empty result, while a file in the middle
// gives not_a_directory.
asio::awaitable<std::expected<std::optional<OpenedEntry>, ClientError>> Listings::open_entry(
    std::optional<Hash> start, std::vector<std::string> names, BatchRef batch) {
  using Result = std::expected<std::optional<OpenedEntry>, ClientError>;
  std::optional<Hash> current = start;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto listing = co_await read_listing(current, batch);
    if (!listing) co_return Result(std::unexpect, std::move(listing).error());
    const names::ReadListing& l = **listing;
    if (l.view.empty()) co_return std::nullopt;
    const names::CheckedListing& cs = *l.checked;
    auto keys = co_await epochs_->epoch_keys(l.view.epoch());
    if (!keys) co_return Result(std::unexpect, std::move(keys).error());
    // Sealed names begin with a nonce derived from the plain name, so the entry can be found by
    // comparing leading bytes.
    const auto key = names::name_nonce(keys->names, store_core::as_bytes(names[i]));
    const std::size_t at = find_entry(l, key);
    if (at == npos) {
      // An entry under this name that fails its checks is a tampered listing, not a missing name.
      for (std::size_t j = 0; !l.all_kept && j < cs.size(); ++j) {
        const auto n = l.view.name(j);
        if (!cs[j].name_ok && n.size() >= key.size() && std::memcmp(n.data(), key.data(), key.size()) == 0) {
          co_return Result(std::unexpect, *cs[j].error);
        }
      }
      co_return std::nullopt;
    }
    // The search matched only the nonce, so the opened name is compared in full before the entry
    // is used.
    if (cs[at].name != names[i]) {
      co_return Result(std::unexpect,
                       ClientError::rejected(fmt::format("запись {} в каталоге подменена", path::join(names, i + 1))));
    }
    std::array<std::uint8_t, 32> value{};
    std::copy(l.view.value(at).begin(), l.view.value(at).end(), value.begin());
    if (i + 1 < names.size()) {
      if (l.view.kind(at) == store_core::EntryKind::File) {
        co_return Result(std::unexpect, ClientError::not_a_directory(path::join(names, i + 1)));
      }
      current = Hash(store_core::FixedBytes<32>(value));
      continue;
    }
    // Checked only for the last name: a folder on the way needs just its value, so an unreadable
    // id there does not stop the walk.
    if (!cs[at].id_ok) co_return Result(std::unexpect, *cs[at].error);
    auto extra = open_entry_record(*keys, l.view.entry(at));
    if (!extra) co_return Result(std::unexpect, std::move(extra).error());
    co_return OpenedEntry{std::move(*extra), cs[at].id, value, l.view.kind(at)};
  }
  // Reached only when `names` is empty, since the pass for the last name returns on every branch.
  co_return std::nullopt;
}

}  // namespace store_client

// Directory entries: sealing, the checks an entry passes before it is believed, and the walk
// that finds a path's last entry by its name nonce.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "store_client/client.h"
#include "store_client/listing.h"
#include "store_client/names.h"
#include "store_client/path.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"

namespace store_client {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;
using store_core::DirEntry;

namespace keys {

// Builds the associated data that ties a payload to its entry: the context, the leading nonce
// bytes of the sealed name, one byte of kind and the 32 bytes of value. seal_entry and
// open_entry_record must produce it byte for byte alike, or the payload won't open. A payload
// moved to an entry with another nonce, kind or value fails the same way.
Bytes entry_record_ad(ByteSpan sealed_name, std::uint8_t kind, const std::array<std::uint8_t, 32>& value) {
  // The minimum matters for entries read from a listing: asking a span for more bytes than it has
  // is undefined.
  const ByteSpan prefix = sealed_name.first(std::min<std::size_t>(store_core::crypto::kNonceLen, sealed_name.size()));
  Bytes ad;
  ad.reserve(ctx::kDirExtra.size() + prefix.size() + 1 + value.size());
  ad.insert(ad.end(), ctx::kDirExtra.begin(), ctx::kDirExtra.end());
  ad.insert(ad.end(), prefix.begin(), prefix.end());
  ad.push_back(kind);
  ad.insert(ad.end(), value.begin(), value.end());
  return ad;
}

// The name has to be sealed first, because the payload's associated data starts from the nonce in
// e.name. Mind the crossed names: the extra argument goes into e.payload, while e.extra holds the
// sealed item id.
DirEntry seal_entry(const EpochKeys& keys, std::string_view name, store_core::EntryKind kind,
                    const std::array<std::uint8_t, 32>& value, ByteSpan extra, const store_core::ItemId& id) {
  const auto k = static_cast<std::uint8_t>(kind);
  DirEntry e;
  e.name = names::seal_name(keys.names, name, k, value);
  e.kind = kind;
  e.value = value;
  // An empty extra leaves the payload empty, and open_entry_record turns that back into an empty
  // record without decrypting.
  if (!extra.empty()) e.payload = store_core::crypto::seal(keys.names, extra, entry_record_ad(e.name, k, value));
  e.extra = store_core::crypto::seal(keys.names, id.bytes, store_core::as_bytes(ctx::kDirId));
  return e;
}

// Reverses the sealing of e.extra in seal_entry. Plaintext that does not convert to a 16-byte id
// is reported as a decryption error, just like a failed open.
std::expected<store_core::ItemId, ClientError> open_dir_id(const EpochKeys& keys, ByteSpan sealed) {
  auto opened = store_core::crypto::open(keys.names, sealed, store_core::as_bytes(ctx::kDirId));
  if (!opened) return std::unexpected(ClientError(std::move(opened).error()));
  auto id = store_core::FixedBytes<16>::from_span(*opened);
  if (!id) return std::unexpected(ClientError(CoreError::decrypt()));
  return store_core::ItemId(*id);
}

}  // namespace keys

namespace names {

// Kind and value go into the opening as they did into seal_name, so a name is returned only for
// the entry it was sealed with. The message shows the value in hex, as there is no readable name
// to show.
std::expected<std::string, ClientError> check_entry(const EpochKeys& keys, const DirEntry& entry) {
  auto name = open_name(keys.names, entry.name, static_cast<std::uint8_t>(entry.kind), entry.value);
  if (!name) {
    return std::unexpected(ClientError::rejected(fmt::format(
        "запись каталога {} не проходит проверку: каталог подменён или повреждён", store_core::to_hex(entry.value))));
  }
  return std::move(*name);
}

}  // namespace names

// Callers get an empty record for an entry without a payload, and an error for one whose payload
// doesn't match its name nonce, kind or value.
std::expected<Bytes, ClientError> Client::open_entry_record(const EpochKeys& keys, const DirEntry& entry) {
  if (entry.payload.empty()) return Bytes{};
  auto opened = store_core::crypto::open(
      keys.names, entry.payload, keys::entry_record_ad(entry.name, static_cast<std::uint8_t>(entry.kind), entry.value));
  if (!opened) return std::unexpected(ClientError(std::move(opened).error()));
  return std::move(*opened);
}

// Checking opens the names in a listing, so results are cached under the directory's hash. Two
// callers that miss at the same time may both do the check; cache_checked keeps the first result
// and each caller returns its own.
asio::awaitable<std::expected<std::shared_ptr<const names::CheckedListing>, ClientError>> Client::checked_listing(
    const Hash& hash, const store_core::Dir& dir) {
  using Result = std::expected<std::shared_ptr<const names::CheckedListing>, ClientError>;
  {
    // The lock ends with this block: the coroutine suspends below and may resume on another
    // thread, where a std::mutex must not be unlocked.
    std::lock_guard lock(checked_mu_);
    if (auto it = checked_cache_.find(hash); it != checked_cache_.end()) co_return it->second;
  }
  auto keys = co_await epoch_keys(dir.epoch);
  if (!keys) co_return Result(std::unexpect, std::move(keys).error());
  auto checked = std::make_shared<const names::CheckedListing>(names::check_listing(*keys, dir));
  // Reached on a cache miss only, so repeated reads of a cached directory don't repeat the
  // warning.
  names::warn_skipped(hash, *checked);
  cache_checked(hash, checked);
  co_return checked;
}

void Client::cache_checked(const Hash& hash, std::shared_ptr<const names::CheckedListing> checked) {
  std::lock_guard lock(checked_mu_);
  // A second insert for the same hash must stop here, or its entries would be added to
  // checked_entries_ twice.
  if (checked_cache_.contains(hash)) return;
  // The limit counts entries, not listings, and going over it empties the whole cache. A listing
  // larger than the limit is still stored, alone. Callers holding a cleared listing keep it
  // through their shared_ptr.
  if (checked_entries_ + checked->size() > kCheckedEntriesMax) {
    checked_cache_.clear();
    checked_entries_ = 0;
  }
  checked_entries_ += checked->size();
  checked_cache_.emplace(hash, std::move(checked));
}

// Returns the index of the first usable entry whose name starts with key, or npos. A binary search
// covers sorted listings. The full scan after it also runs for each name that is simply absent, so
// a miss costs a pass over the listing.
std::size_t Client::find_entry(const store_core::Dir& dir, const names::CheckedListing& checked,
                               const names::NameNonce& key) {
  const auto& es = dir.entries;
  const std::size_t n = std::min(es.size(), checked.size());
  // The first min(24, length) bytes against the key; a shorter prefix that matches sorts lower.
  const auto cmp = [&](std::size_t i) {
    const std::size_t len = std::min(es[i].name.size(), key.size());
    const int c = std::memcmp(es[i].name.data(), key.data(), len);
    if (c != 0) return c;
    return len < key.size() ? -1 : 0;
  };
  // Sorted as it should be, the entries of a name stand together where the search ends.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (cmp(mid) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Several entries may share the nonce and the first may have failed its checks, so the run is
  // walked until a kept one turns up.
  for (std::size_t i = lo; i < n && cmp(i) == 0; ++i) {
    if (checked[i].kept()) return i;
  }
  // A listing out of order: look at every entry.
  for (std::size_t i = 0; i < n; ++i) {
    if (checked[i].kept() && cmp(i) == 0) return i;
  }
  return npos;
}

// Follows names from the start directory, one level per component. For {"a", "b"} the first pass
// finds a and makes its value the next directory hash; the second finds b and returns its record,
// id, value and kind. A missing name gives nullopt, and an entry that fails its checks gives an
// error.
asio::awaitable<std::expected<std::optional<OpenedEntry>, ClientError>> Client::open_entry(
    std::optional<Hash> start, std::vector<std::string> names, BatchRef batch) {
  using Result = std::expected<std::optional<OpenedEntry>, ClientError>;
  std::optional<Hash> current = start;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto dir = co_await read_meta(current, batch);
    if (!dir) co_return Result(std::unexpect, std::move(dir).error());
    // *current is read just below, so a walk that starts without a hash has to end here or at the
    // error above.
    if (dir->entries.empty()) co_return std::nullopt;
    auto checked = co_await checked_listing(*current, *dir);
    if (!checked) co_return Result(std::unexpect, std::move(checked).error());
    const names::CheckedListing& cs = **checked;
    auto keys = co_await epoch_keys(dir->epoch);
    if (!keys) co_return Result(std::unexpect, std::move(keys).error());
    const auto key = names::name_nonce(keys->names, store_core::as_bytes(names[i]));
    const std::size_t at = find_entry(*dir, cs, key);
    if (at == npos) {
      // An entry under this name that fails its checks is a tampered listing, not a missing name.
      for (std::size_t j = 0; j < cs.size(); ++j) {
        const auto& n = dir->entries[j].name;
        // The whole key must match here, so a name shorter than the nonce is not taken for the one
        // sought.
        if (!cs[j].name_ok && n.size() >= key.size() && std::memcmp(n.data(), key.data(), key.size()) == 0) {
          co_return Result(std::unexpect, *cs[j].error);
        }
      }
      co_return std::nullopt;
    }
    const DirEntry& e = dir->entries[at];
    // The search compared nonce bytes only; the opened name has to equal the requested one as
    // well.
    if (cs[at].name != names[i]) {
      co_return Result(std::unexpect,
                       ClientError::rejected(fmt::format("запись {} в каталоге подменена", path::join(names, i + 1))));
    }
    if (i + 1 < names.size()) {
      // Only File is refused in the middle of a path; for other kinds the value is taken as the
      // hash of the next directory.
      if (e.kind == store_core::EntryKind::File) {
        co_return Result(std::unexpect, ClientError::not_a_directory(path::join(names, i + 1)));
      }
      current = Hash(store_core::FixedBytes<32>(e.value));
      continue;
    }
    // Asked of the last component alone, since the ids of the directories on the way aren't
    // returned.
    if (!cs[at].id_ok) co_return Result(std::unexpect, *cs[at].error);
    auto extra = open_entry_record(*keys, e);
    if (!extra) co_return Result(std::unexpect, std::move(extra).error());
    co_return OpenedEntry{std::move(*extra), cs[at].id, e.value, e.kind};
  }
  // Reached only with an empty names list: the last component always returns inside the loop.
  co_return std::nullopt;
}

}  // namespace store_client

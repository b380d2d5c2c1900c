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

Bytes entry_record_ad(ByteSpan sealed_name, std::uint8_t kind, const std::array<std::uint8_t, 32>& value) {
  const ByteSpan prefix = sealed_name.first(std::min<std::size_t>(store_core::crypto::kNonceLen, sealed_name.size()));
  Bytes ad;
  ad.reserve(ctx::kDirExtra.size() + prefix.size() + 1 + value.size());
  ad.insert(ad.end(), ctx::kDirExtra.begin(), ctx::kDirExtra.end());
  ad.insert(ad.end(), prefix.begin(), prefix.end());
  ad.push_back(kind);
  ad.insert(ad.end(), value.begin(), value.end());
  return ad;
}

DirEntry seal_entry(const EpochKeys& keys, std::string_view name, store_core::EntryKind kind,
                    const std::array<std::uint8_t, 32>& value, ByteSpan extra, const store_core::ItemId& id) {
  const auto k = static_cast<std::uint8_t>(kind);
  DirEntry e;
  e.name = names::seal_name(keys.names, name, k, value);
  e.kind = kind;
  e.value = value;
  if (!extra.empty()) e.payload = store_core::crypto::seal(keys.names, extra, entry_record_ad(e.name, k, value));
  e.extra = store_core::crypto::seal(keys.names, id.bytes, store_core::as_bytes(ctx::kDirId));
  return e;
}

std::expected<store_core::ItemId, ClientError> open_dir_id(const EpochKeys& keys, ByteSpan sealed) {
  auto opened = store_core::crypto::open(keys.names, sealed, store_core::as_bytes(ctx::kDirId));
  if (!opened) return std::unexpected(ClientError(std::move(opened).error()));
  auto id = store_core::FixedBytes<16>::from_span(*opened);
  if (!id) return std::unexpected(ClientError(CoreError::decrypt()));
  return store_core::ItemId(*id);
}

}  // namespace keys

namespace names {

std::expected<std::string, ClientError> check_entry(const EpochKeys& keys, const DirEntry& entry) {
  auto name = open_name(keys.names, entry.name, static_cast<std::uint8_t>(entry.kind), entry.value);
  if (!name) {
    return std::unexpected(ClientError::rejected(fmt::format(
        "запись каталога {} не проходит проверку: каталог подменён или повреждён", store_core::to_hex(entry.value))));
  }
  return std::move(*name);
}

}  // namespace names

std::expected<Bytes, ClientError> Client::open_entry_record(const EpochKeys& keys, const DirEntry& entry) {
  if (entry.payload.empty()) return Bytes{};
  auto opened = store_core::crypto::open(
      keys.names, entry.payload, keys::entry_record_ad(entry.name, static_cast<std::uint8_t>(entry.kind), entry.value));
  if (!opened) return std::unexpected(ClientError(std::move(opened).error()));
  return std::move(*opened);
}

std::size_t Client::find_entry(const store_core::Dir& dir, const std::vector<names::CheckedEntry>& checked,
                               const names::NameNonce& key) {
  // The listing need not be sorted as it should be, and the kept entry of a name need not be
  // the first of its prefix: look at every one.
  for (std::size_t i = 0; i < dir.entries.size() && i < checked.size(); ++i) {
    const auto& name = dir.entries[i].name;
    if (checked[i].kept() && name.size() >= key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
      return i;
    }
  }
  return npos;
}

asio::awaitable<std::expected<std::optional<OpenedEntry>, ClientError>> Client::open_entry(
    std::optional<Hash> start, std::vector<std::string> names, BatchRef batch) {
  using Result = std::expected<std::optional<OpenedEntry>, ClientError>;
  std::optional<Hash> current = start;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto dir = co_await read_meta(current, batch);
    if (!dir) co_return Result(std::unexpect, std::move(dir).error());
    if (dir->entries.empty()) co_return std::nullopt;
    auto keys = co_await epoch_keys(dir->epoch);
    if (!keys) co_return Result(std::unexpect, std::move(keys).error());
    auto checked = names::check_listing(*keys, *dir);
    names::warn_skipped(*current, checked);
    const auto key = names::name_nonce(keys->names, store_core::as_bytes(names[i]));
    const std::size_t at = find_entry(*dir, checked, key);
    if (at == npos) {
      // An entry under this name that fails its checks is a tampered listing, not a missing name.
      for (std::size_t j = 0; j < checked.size(); ++j) {
        const auto& n = dir->entries[j].name;
        if (!checked[j].name && n.size() >= key.size() && std::memcmp(n.data(), key.data(), key.size()) == 0) {
          co_return Result(std::unexpect, std::move(checked[j].name).error());
        }
      }
      co_return std::nullopt;
    }
    const DirEntry& e = dir->entries[at];
    if (*checked[at].name != names[i]) {
      co_return Result(std::unexpect,
                       ClientError::rejected(fmt::format("запись {} в каталоге подменена", path::join(names, i + 1))));
    }
    if (i + 1 < names.size()) {
      if (e.kind == store_core::EntryKind::File) {
        co_return Result(std::unexpect, ClientError::not_a_directory(path::join(names, i + 1)));
      }
      current = Hash(store_core::FixedBytes<32>(e.value));
      continue;
    }
    if (!checked[at].id) co_return Result(std::unexpect, std::move(checked[at].id).error());
    auto extra = open_entry_record(*keys, e);
    if (!extra) co_return Result(std::unexpect, std::move(extra).error());
    co_return OpenedEntry{std::move(*extra), *checked[at].id, e.value, e.kind};
  }
  co_return std::nullopt;
}

}  // namespace store_client

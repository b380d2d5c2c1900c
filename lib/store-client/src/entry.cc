// Directory entries: sealing, the checks an entry passes before it is believed, and the walk
// that finds a path's last entry by its name nonce without opening the names on the way.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "store_client/client.h"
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

std::size_t Client::find_entry(const store_core::Dir& dir, const names::NameNonce& key) {
  // The last entry whose 24-byte prefix is not above the key; a shorter prefix that matches
  // sorts lower, as the listing order has it.
  const auto cmp = [&](const DirEntry& e) {
    const std::size_t n = std::min(e.name.size(), key.size());
    const int c = std::memcmp(e.name.data(), key.data(), n);
    if (c != 0) return c;
    return n < key.size() ? -1 : 0;
  };
  const auto& es = dir.entries;
  if (es.empty()) return npos;
  std::size_t base = 0;
  std::size_t size = es.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (cmp(es[mid]) <= 0) base = mid;
    size -= half;
  }
  return cmp(es[base]) == 0 ? base : npos;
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
    const auto key = names::name_nonce(keys->names, store_core::as_bytes(names[i]));
    const std::size_t at = find_entry(*dir, key);
    if (at == npos) co_return std::nullopt;
    const DirEntry& e = dir->entries[at];
    auto opened = names::check_entry(*keys, e);
    if (!opened) co_return Result(std::unexpect, std::move(opened).error());
    if (*opened != names[i]) {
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
    auto id = keys::open_dir_id(*keys, e.extra);
    if (!id) co_return Result(std::unexpect, std::move(id).error());
    auto extra = open_entry_record(*keys, e);
    if (!extra) co_return Result(std::unexpect, std::move(extra).error());
    co_return OpenedEntry{std::move(*extra), *id, e.value, e.kind};
  }
  co_return std::nullopt;
}

}  // namespace store_client

/*
 * Derives and caches the keys of each epoch, and reads, writes and merges the account file.
 * EpochKeyCache keeps one EpochKeys per epoch number and remembers the highest epoch it was given
 * as the current one. The account file is accepted in two forms, an encoded one behind a header
 * and a bare run of 32-byte keys, but it is written only in the encoded form. Buffers that held
 * the file's bytes are wiped when their scope ends.
 */
#include "store_client/account/keys.h"

#include <fmt/format.h>

#include "store_client/fs/file.h"
#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"
#include "store_core/format.h"

namespace store_client {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;

// ---- epoch keys ----

EpochKeys::~EpochKeys() {
  store_core::secure_zero(secret);
  store_core::secure_zero(segment);
  store_core::secure_zero(meta);
  store_core::secure_zero(names);
}

// The three working keys come from one secret under separate contexts, so holding one of them does
// not give the others or the secret.
EpochKeys EpochKeys::from_secret(std::uint64_t epoch, const Key& secret) {
  EpochKeys k;
  k.epoch = epoch;
  k.secret = secret;
  k.segment = store_core::blake3::derive_key(ctx::kEpochSegment, secret);
  k.meta = store_core::blake3::derive_key(ctx::kEpochMeta, secret);
  k.names = store_core::blake3::derive_key(ctx::kEpochNames, secret);
  return k;
}

const EpochKeys& EpochKeys::derive(std::map<std::uint64_t, EpochKeys>& cache, std::uint64_t epoch,
                                   const Key& secret) {
  // The first secret seen for an epoch wins; a later, different one for the same number is
  // ignored. The returned reference stays valid while other epochs are added, because map nodes do
  // not move.
  if (auto it = cache.find(epoch); it != cache.end()) return it->second;
  return cache.emplace(epoch, from_secret(epoch, secret)).first->second;
}

void EpochKeyCache::fill(std::span<const Key> secrets) {
  // The index is the epoch number: three secrets fill epochs 0, 1 and 2, and the current epoch
  // becomes 2 unless it was already higher.
  for (std::size_t i = 0; i < secrets.size(); ++i) EpochKeys::derive(epochs_, i, secrets[i]);
  // Never lowered: an older ring from a lagging control plane must not bring new data back
  // under an epoch that removed devices can still open.
  if (!secrets.empty() && (!current_ || *current_ < secrets.size() - 1)) current_ = secrets.size() - 1;
}

const EpochKeys& EpochKeyCache::insert(std::uint64_t epoch, const Key& secret) {
  const EpochKeys& keys = EpochKeys::derive(epochs_, epoch, secret);
  // Adding an older epoch makes it available to find without making it current: with 5 current,
  // inserting 3 leaves 5 in place.
  if (!current_ || *current_ < epoch) current_ = epoch;
  return keys;
}

const EpochKeys* EpochKeyCache::find(std::uint64_t epoch) const {
  auto it = epochs_.find(epoch);
  return it == epochs_.end() ? nullptr : &it->second;
}

// Null until the first epoch key has been added, so callers must check the pointer.
const EpochKeys* EpochKeyCache::current() const { return current_ ? find(*current_) : nullptr; }

// ---- account key file ----

AccountFile::~AccountFile() {
  if (master) store_core::secure_zero(*master);
  if (next_master) store_core::secure_zero(*next_master);
}

namespace keys {

namespace {

// The code is 0 because these errors come from the file's content, not from a system call.
IoError refusal(std::string_view reason) { return IoError{fmt::format("файл аккаунта: {}", reason), 0}; }

// Wipes a buffer that held key bytes when the scope ends.
struct Wiped {
  // Held by reference, so the guard must be declared after its buffer and is destroyed before it.
  // In a return statement the result is built first and the wipe follows.
  Bytes& b;
  ~Wiped() { store_core::secure_zero(b.data(), b.size()); }
};

}  // namespace

// The result contains the master keys in the clear, so the caller has to wipe it, as
// write_account_file does.
Bytes account_file_bytes(const AccountFile& file) {
  store_core::Writer w(256);
  w.raw(store_core::as_bytes(kAccountHeader));
  file.encode(w);
  return std::move(w).take();
}

std::expected<AccountFile, IoError> parse_account_file(ByteSpan data) {
  const ByteSpan header = store_core::as_bytes(kAccountHeader);
  // The encoded form is tried first. Data that does not start with the header falls through to the
  // bare form, which is recognised by its length alone.
  if (data.size() > 16 && std::equal(header.begin(), header.end(), data.begin())) {
    store_core::Reader r(data.subspan(header.size()));
    auto decoded = store_proto::AccountFile::decode(r);
    if (!decoded) return std::unexpected(refusal("не разбирается"));
    AccountFile file(std::move(*decoded));
    if (!r.at_end()) return std::unexpected(refusal("лишние байты в конце"));
    // The bare form cannot express this state, since its next_master follows master; the encoded
    // form has to be checked for it.
    if (file.next_master && !file.master) return std::unexpected(refusal("next_master без master"));
    if (!store_core::is_ed25519_point(file.user)) return std::unexpected(refusal("неверный user"));
    return file;
  }
  // The bare form is user, then master, then next_master. A 64-byte file gives user from bytes 0
  // to 31 and master from 32 to 63, and leaves next_master empty.
  if (data.size() != 32 && data.size() != 64 && data.size() != 96)
    return std::unexpected(refusal("нужно 32, 64 или 96 байт"));
  AccountFile file;
  auto take = [&](std::size_t at) {
    store_core::crypto::Key k;
    std::copy(data.begin() + at, data.begin() + at + 32, k.begin());
    return k;
  };
  file.user = take(0);
  if (data.size() >= 64) file.master = take(32);
  if (data.size() == 96) file.next_master = take(64);
  if (!store_core::is_ed25519_point(file.user)) return std::unexpected(refusal("неверный user"));
  return file;
}

std::expected<AccountFile, IoError> read_account_file(const std::filesystem::path& path) {
  STORE_TRY(Bytes data, fs::read_file(path));
  Wiped wipe{data};
  return parse_account_file(data);
}

std::expected<void, IoError> write_account_file(const AccountFile& file, const std::filesystem::path& path) {
  Bytes data = account_file_bytes(file);
  Wiped wipe{data};
  return fs::write_atomic(path, data, /*owner_only=*/true);
}

AccountFile new_account_file() {
  AccountFile file;
  file.master = store_core::crypto::random_array<32>();
  // The user key is the public half of a key derived from master, so master must be drawn first
  // and the two must not be replaced separately.
  file.user = store_core::crypto::account_signing_key(*file.master).public_key();
  return file;
}

// Brings the pins of `file` into the file on disk. False means there was no file, and none is
// created; true means the pins on disk now match.
std::expected<bool, IoError> merge_account_file(const AccountFile& file, const std::filesystem::path& path) {
  auto on_disk = read_account_file(path);
  if (!on_disk) {
    if (fs::is_not_found(on_disk.error())) return false;
    return std::unexpected(std::move(on_disk).error());
  }
  // Checked before anything is written, so the pins of one account cannot land in the file of
  // another.
  if (on_disk->user != file.user) return std::unexpected(IoError{"файл аккаунта другого пользователя", 0});
  if (on_disk->escrow_pin == file.escrow_pin && on_disk->device_pins == file.device_pins &&
      on_disk->pin_map == file.pin_map)
    return true;
  // The keys on disk win, so a key change written meanwhile by another path survives.
  AccountFile merged = std::move(*on_disk);
  merged.escrow_pin = file.escrow_pin;
  merged.device_pins = file.device_pins;
  merged.pin_map = file.pin_map;
  STORE_TRY_VOID(write_account_file(merged, path));
  return true;
}

store_core::ItemId random_id() {
  store_core::ItemId id;
  store_core::crypto::fill_random(id.bytes);
  return id;
}

}  // namespace keys

namespace account {

std::expected<AccountFile, IoError> load_pending_key(const std::filesystem::path& path) {
  auto read = keys::read_account_file(path);
  // Only a missing file leads to a new key. A damaged or unreadable one is returned as an error,
  // because writing a fresh key over it would destroy the key it may still hold.
  if (read || !fs::is_not_found(read.error())) return read;
  AccountFile fresh = keys::new_account_file();
  // Saved before it is returned, so the caller never works with a key that a restart would lose.
  STORE_TRY_VOID(keys::write_account_file(fresh, path));
  return fresh;
}

}  // namespace account

}  // namespace store_client

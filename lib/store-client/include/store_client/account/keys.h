#pragma once

// Key material of an account on this device: the per-epoch subkeys and their cache, the
// account key file ("account.key", "account.pending") with its pins, and random item ids.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "store_client/error.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/dir.h"
#include "store_core/error.h"
#include "store_core/ids.h"
#include "store_proto/layouts.h"

namespace store_client {

using store_core::IoError;

// The three subkeys of one key epoch, with the secret they come from (kept so links and wraps
// can be remade). No debug form: these must never reach a log line. Wiped when dropped.
struct EpochKeys {
  using Key = store_core::crypto::Key;

  std::uint64_t epoch = 0;
  Key secret{};
  Key segment{};
  Key meta{};
  Key names{};

  EpochKeys() = default;
  EpochKeys(const EpochKeys&) = default;
  EpochKeys& operator=(const EpochKeys&) = default;
  ~EpochKeys();

  static EpochKeys from_secret(std::uint64_t epoch, const Key& secret);

  // The cached keys of `epoch`; derived from `secret` and inserted when absent. An entry that is
  // already cached is returned unchanged.
  static const EpochKeys& derive(std::map<std::uint64_t, EpochKeys>& cache, std::uint64_t epoch, const Key& secret);

  friend bool operator==(const EpochKeys&, const EpochKeys&) = default;
};

// The client's epoch-key cache and the number of its current epoch. Not synchronised: the
// client's lock guards it.
class EpochKeyCache {
 public:
  using Key = store_core::crypto::Key;

  // Secrets in ascending epoch order (as the key ring's link walk returns them), each cached
  // under its position; the last one becomes current unless a higher epoch already is.
  void fill(std::span<const Key> secrets);
  // Caches the keys of `epoch` and makes it current unless a higher epoch already is.
  const EpochKeys& insert(std::uint64_t epoch, const Key& secret);
  // Caches the keys of `epoch`; the current epoch stays as it is.
  const EpochKeys& add(std::uint64_t epoch, const Key& secret) { return EpochKeys::derive(epochs_, epoch, secret); }

  const EpochKeys* find(std::uint64_t epoch) const;
  const EpochKeys* current() const;
  std::optional<std::uint64_t> current_epoch() const { return current_; }

 private:
  std::map<std::uint64_t, EpochKeys> epochs_;
  std::optional<std::uint64_t> current_;
};

// The account key file in memory. Both master keys are wiped when it is dropped.
struct AccountFile : store_proto::AccountFile {
  AccountFile() = default;
  explicit AccountFile(store_proto::AccountFile f) : store_proto::AccountFile(std::move(f)) {}
  AccountFile(const AccountFile&) = default;
  AccountFile(AccountFile&&) = default;
  AccountFile& operator=(const AccountFile&) = default;
  AccountFile& operator=(AccountFile&&) = default;
  ~AccountFile();

  // The account signing key derived from the master key; a device joined by invitation has
  // none and must sign in with the password.
  std::expected<store_core::crypto::SigningKey, ClientError> require_master() const;
};

namespace keys {

// The first line of the current form of the account key file.
inline constexpr std::string_view kAccountHeader = "store-account:v2\n";

// The current form: header line and body. Older raw forms are read, never written.
store_core::Bytes account_file_bytes(const AccountFile& file);
// Refusals are I/O errors of the "other" kind (code 0) with the text "файл аккаунта: {reason}".
std::expected<AccountFile, IoError> parse_account_file(store_core::ByteSpan data);

// Reads and parses the file; a missing file gives the not-found error (fs::is_not_found).
std::expected<AccountFile, IoError> read_account_file(const std::filesystem::path& path);
// Writes the current form whole (temporary file, flush, rename), readable by its owner only.
std::expected<void, IoError> write_account_file(const AccountFile& file, const std::filesystem::path& path);
// A fresh master key and the user id of its account signing key; no pins.
AccountFile new_account_file();
// Writes the pins held in `file` into the file at `path`, keeping the keys on disk. False when
// there is no file (nothing is written); a file of another user is refused and left alone.
std::expected<bool, IoError> merge_account_file(const AccountFile& file, const std::filesystem::path& path);
// 16 random bytes for a new item or folder.
store_core::ItemId random_id();

// The associated data of an entry's sealed extra data: context, the first 24 bytes of the
// sealed name, kind and value. It binds the extra data to its entry.
store_core::Bytes entry_record_ad(store_core::ByteSpan sealed_name, std::uint8_t kind,
                                  const std::array<std::uint8_t, 32>& value);
// A directory entry sealed under the keys' names subkey; empty extra stays empty.
store_core::DirEntry seal_entry(const EpochKeys& keys, std::string_view name, store_core::EntryKind kind,
                                const std::array<std::uint8_t, 32>& value, store_core::ByteSpan extra,
                                const store_core::ItemId& id);
// The entry's 16-byte id; Format (Decrypt for a wrong length) when it does not open.
std::expected<store_core::ItemId, ClientError> open_dir_id(const EpochKeys& keys, store_core::ByteSpan sealed);

}  // namespace keys

namespace account {

// The pending account key at `path`, created (and written) on first use.
std::expected<AccountFile, IoError> load_pending_key(const std::filesystem::path& path);

}  // namespace account

}  // namespace store_client

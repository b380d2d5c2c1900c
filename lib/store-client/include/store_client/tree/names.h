#pragma once

// Sealed names: every name in the remote tree is stored as nonce ‖ ciphertext ‖ AEAD tag ‖
// name tag. The nonce is derived from the name, so sealing is deterministic and a name can be
// found by sealing it and comparing bytes; the name tag binds the sealed name to its entry's
// kind and value so that names cannot be moved between entries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/dir.h"
#include "store_core/error.h"
#include "store_client/error.h"
#include "store_client/account/keys.h"

namespace store_client::names {

using Value = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNameTagLen = 16;
// Nonce, AEAD tag and name tag around the UTF-8 name.
inline constexpr std::size_t kSealedNameOverhead = store_core::crypto::kSealOverhead + kNameTagLen;

// The leading bytes of every sealed form of a name in one epoch: the sort key listings are
// searched by.
using NameNonce = std::array<std::uint8_t, store_core::crypto::kNonceLen>;
NameNonce name_nonce(const store_core::crypto::Key& names_key, store_core::ByteSpan name);

// The keyed hash whose first 16 bytes are the name tag, over kind ‖ value ‖ sealed bytes before
// the tag; keyed with a key derived from the names key.
std::array<std::uint8_t, 32> name_tag(const store_core::crypto::Key& names_key, store_core::ByteSpan sealed_without_tag,
                                      std::uint8_t kind, const Value& value);

// Same key, name, kind and value give the same bytes: name length + 56. Draws no randomness.
store_core::Bytes seal_name(const store_core::crypto::Key& names_key, std::string_view name, std::uint8_t kind,
                            const Value& value);

// Checks, in order: length, name tag, AEAD opening, UTF-8, nonce derived from the name. Every
// refusal is Decrypt.
std::expected<std::string, store_core::CoreError> open_name(const store_core::crypto::Key& names_key,
                                                            store_core::ByteSpan sealed, std::uint8_t kind,
                                                            const Value& value);

// The entry's name, after every check of open_name under the epoch's names key. Any refusal is
// Rejected "запись каталога {value} не проходит проверку: …": the listing was tampered with.
std::expected<std::string, ClientError> check_entry(const EpochKeys& keys, const store_core::DirEntry& entry);
std::expected<std::string, ClientError> check_entry(const EpochKeys& keys, store_core::ByteSpan sealed_name,
                                                    store_core::EntryKind kind, const Value& value);

// A name about to be written into a directory: not empty, not "." or "..", at most 255 bytes,
// no "/" or NUL, and in the root neither ".trash" nor ".shares". Refusals are InvalidName.
inline constexpr std::size_t kMaxNameLen = 255;
std::expected<void, ClientError> check_name(std::string_view name, bool at_root);
// The rules of check_name that make a name safe as one path component, without the length
// limit (stored trash names are longer) and without the reserved root names.
bool is_component(std::string_view name);

}  // namespace store_client::names

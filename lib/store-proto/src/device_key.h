#pragma once

// The key file's writer, behind util::load_or_create_key.

#include <expected>
#include <filesystem>

#include "store_core/crypto.h"
#include "store_proto/util.h"

namespace store_proto::util {

// Writes `seed` as the key file at `path` (through a flushed temporary file in the same folder);
// when a key file exists there already, that one is kept and its key returned.
std::expected<store_core::crypto::SigningKey, ChainError> create_key_file(const std::filesystem::path& path,
                                                                          const store_core::crypto::Key& seed);

}  // namespace store_proto::util

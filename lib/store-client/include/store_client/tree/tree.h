#pragma once

// The values the tree operations pass around: an opened directory entry, entry edits and the
// file writes of a batch update; the per-attempt batch of metadata blobs is the metadata
// store's (meta_batch.h).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store_client/state/meta_batch.h"
#include "store_core/bytes.h"
#include "store_core/dir.h"
#include "store_core/file.h"
#include "store_core/hash.h"
#include "store_core/ids.h"

namespace store_client {

using Value32 = std::array<std::uint8_t, 32>;

// The last entry of a path walk, opened.
struct OpenedEntry {
  store_core::Bytes extra;
  store_core::ItemId id;
  Value32 value{};
  store_core::EntryKind kind = store_core::EntryKind::File;
  friend bool operator==(const OpenedEntry&, const OpenedEntry&) = default;
};

// One change to the entry named by the last component of its path.
namespace tree_edit {
struct Put {
  store_core::EntryKind kind = store_core::EntryKind::File;
  Value32 value{};
  std::optional<store_core::Bytes> extra;  // none: keep an existing entry's
  std::optional<store_core::ItemId> id;    // none: keep an existing entry's, or a fresh one
};
struct Update {
  store_core::Bytes extra;
};
struct Remove {};
}  // namespace tree_edit

using TreeEdit = std::variant<tree_edit::Put, tree_edit::Update, tree_edit::Remove>;

struct PathEdit {
  std::vector<std::string> path;  // at least depth + 1 names, from the listing at depth 0
  const TreeEdit* edit = nullptr;
};

// The condition a batch write puts on the entry now at its path.
namespace write_cond {
struct Absent {};
}  // namespace write_cond
using WriteCondition = std::variant<std::monostate, write_cond::Absent, Value32>;

// One file entry to write through update_tree.
struct TreeWrite {
  std::vector<std::string> path;
  WriteCondition condition;
  store_core::ManifestBuilder content;
  store_core::int128 mtime = 0;
  std::optional<store_core::PackedRange> packed;
  // Copied to the outcome unchanged.
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t number = 0;
};

struct TreeWriteOutcome {
  bool applied = false;
  Value32 hash{};
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t number = 0;
  std::uint64_t version = 0;
  friend bool operator==(const TreeWriteOutcome&, const TreeWriteOutcome&) = default;
};

}  // namespace store_client

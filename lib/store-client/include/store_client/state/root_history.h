#pragma once

// The roots this client accepted: for each version its listing hash and its signer. A root from
// a signer this client does not know that repeats an older listing under a higher version is a
// replay of an old tree, and this is what tells it. The newest kMax entries are kept in memory
// and in "<state_path>.roots"; not synchronised (the client's lock guards it).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "store_core/hash.h"
#include "store_proto/types.h"

namespace store_client {

class RootHistory {
 public:
  static constexpr std::size_t kMax = 10'000;

  struct Entry {
    store_core::Hash dir;
    store_proto::PublicKey signer{};
  };

  // "<state_path>.roots" beside it.
  static std::filesystem::path path_of(const std::filesystem::path& state_path);

  // Reads the file kept for `user` at `path` (none: memory only). A missing file, a file of
  // another user and lines that do not parse count as nothing seen; the next entry then writes
  // the file anew.
  void load(std::optional<std::filesystem::path> path, const store_proto::PublicKey& user);
  // Records a root accepted at `version` unless that version is already recorded (the first one
  // stays), dropping the oldest past kMax. A failed write is logged; memory keeps the entry.
  void add(std::uint64_t version, const store_core::Hash& dir, const store_proto::PublicKey& signer);

  const Entry* at(std::uint64_t version) const;
  // A signer of any root recorded since the load, including those dropped since.
  bool signed_by(const store_proto::PublicKey& signer) const { return signers_.contains(signer); }
  // Whether `dir` was recorded under a version below `version`.
  bool older_with(const store_core::Hash& dir, std::uint64_t version) const;
  std::size_t size() const { return entries_.size(); }

 private:
  void write_all();

  std::optional<std::filesystem::path> path_;
  store_proto::PublicKey user_{};
  std::map<std::uint64_t, Entry> entries_;
  std::set<store_proto::PublicKey> signers_;
  // Entry lines in the file; past twice kMax the file is rewritten with the entries kept.
  std::size_t file_lines_ = 0;
  // The file is not one appending can go on with (missing, foreign, torn, unparsable).
  bool rewrite_ = true;
};

}  // namespace store_client

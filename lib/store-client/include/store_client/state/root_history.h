#pragma once

// The roots this client accepted: for each version its listing hash and its signer. A root from
// a signer this client does not know that repeats an older listing under a higher version is a
// replay of an old tree, and this is what tells it. The newest kMax entries are kept in memory
// and in "<state_path>.roots". Memory and file are apart: add changes memory only, and the one
// writer brings the file up to it (flush) without holding the lock across the disk. Not
// synchronised (the client's lock guards it).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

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

  // What the file lacks, as the writer takes it.
  struct Pending {
    std::filesystem::path path;
    store_proto::PublicKey user{};
    // Replace the file (its header and every entry kept); else append `entries`.
    bool whole = false;
    std::vector<std::pair<std::uint64_t, Entry>> entries;
  };
  // What a write came to. Emptied: the file was gone or empty (removed meanwhile), nothing
  // appended; the next write is whole.
  enum class Outcome { Written, Emptied, Failed };

  // Reads the file kept for `user` at `path` (none: memory only). A missing file, a file of
  // another user and lines that do not parse count as nothing seen; the next write then writes
  // the file anew.
  void load(std::optional<std::filesystem::path> path, const store_proto::PublicKey& user);
  // Records a root accepted at `version` unless that version is already recorded (the first one
  // stays), dropping the oldest past kMax; whether it was new. The file gets it at the next write.
  bool add(std::uint64_t version, const store_core::Hash& dir, const store_proto::PublicKey& signer);
  // Forgets the entries above `version` (a rollback accepted on purpose); the next write is whole.
  void drop_above(std::uint64_t version);

  // What the file lacks, taken out (none: nothing, or no path).
  std::optional<Pending> take_pending();
  // Writes it: an append, or a whole file replaced with its syncs. A failure is logged. Blocking;
  // touches no history, so it runs without the lock.
  static Outcome write(const Pending& pending);
  // The write's outcome for the file's bookkeeping: anything but Written makes the next write whole.
  void written(const Pending& pending, Outcome outcome);
  // Brings the file up to memory: take, write, report, once more whole when it was emptied.
  // `mu` guards this history and is held around the take and the report only, never across the
  // disk. One writer at a time (the caller's to ensure).
  void flush(std::mutex& mu);

  const Entry* at(std::uint64_t version) const;
  // The highest version recorded, 0 for none.
  std::uint64_t newest() const { return entries_.empty() ? 0 : entries_.rbegin()->first; }
  // A signer of any root recorded since the load, including those dropped since.
  bool signed_by(const store_proto::PublicKey& signer) const { return signers_.contains(signer); }
  // Whether `dir` was recorded under a version below `version`.
  bool older_with(const store_core::Hash& dir, std::uint64_t version) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::optional<std::filesystem::path> path_;
  store_proto::PublicKey user_{};
  std::map<std::uint64_t, Entry> entries_;
  std::set<store_proto::PublicKey> signers_;
  // Entries added since the last take, for the next append.
  std::vector<std::pair<std::uint64_t, Entry>> unwritten_;
  // Entry lines in the file; past twice kMax the file is rewritten with the entries kept.
  std::size_t file_lines_ = 0;
  // The file is not one appending can go on with (missing, foreign, torn, unparsable, a failed
  // or lost write, entries dropped).
  bool rewrite_ = true;
};

}  // namespace store_client

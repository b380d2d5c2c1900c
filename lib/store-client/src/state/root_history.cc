// The accepted roots' history and its file: a line with the user's key, then one line per root,
// "<version> <dir hex> <signer hex>". Lines are appended as roots are accepted, so a commit
// writes one short line instead of the whole history; the client writes them on the pool.

#include "store_client/state/root_history.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "store_client/fs/file.h"
#include "store_client/state/params.h"
#include "store_core/bytes.h"
#include "store_core/log.h"
#include "log_target.h"

namespace store_client {

namespace {

using detail::kTarget;

std::string key_hex(const store_proto::PublicKey& key) { return store_core::to_hex(store_core::ByteSpan(key)); }

std::string entry_line(std::uint64_t version, const RootHistory::Entry& e) {
  return fmt::format("{} {} {}\n", version, e.dir.hex(), key_hex(e.signer));
}

// Runs of spaces produce no empty words, so "7  ab" gives two. The views point into line and must
// not outlive it.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t end = line.find(' ', i);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > i) out.push_back(line.substr(i, stop - i));
    i = stop + 1;
  }
  return out;
}

std::optional<store_proto::PublicKey> key_of(std::string_view text) {
  auto h = store_core::Hash::from_hex(text);
  if (!h) return std::nullopt;
  store_proto::PublicKey k{};
  std::copy(h->bytes.begin(), h->bytes.end(), k.begin());
  return k;
}

}  // namespace

// Appends to the whole name and does not replace an extension: "state.db" becomes
// "state.db.roots".
std::filesystem::path RootHistory::path_of(const std::filesystem::path& state_path) {
  std::filesystem::path p = state_path;
  p += ".roots";
  return p;
}

// Starts from an empty history marked for a whole rewrite, so each early return below, for an
// unreadable file or another user's header, leaves a state from which the next write builds a
// complete file.
void RootHistory::load(std::optional<std::filesystem::path> path, const store_proto::PublicKey& user) {
  path_ = std::move(path);
  user_ = user;
  entries_.clear();
  signers_.clear();
  unwritten_.clear();
  file_lines_ = 0;
  rewrite_ = true;
  if (!path_) return;
  auto bytes = fs::read_file(*path_);
  if (!bytes) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != key_hex(user)) return;
  // A last line without its newline may still parse, but an append would run on in the same line,
  // so the file has to be rewritten.
  bool clean = text.back() == '\n';
  for (std::size_t i = first + 1; i < text.size();) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    const auto words = words_of(text.substr(i, end - i));
    i = end + 1;
    // Counts lines in the file, unreadable and duplicate ones included, because take_pending uses
    // it to judge the file's size.
    ++file_lines_;
    std::optional<std::uint64_t> version;
    std::optional<store_core::Hash> dir;
    std::optional<store_proto::PublicKey> signer;
    if (words.size() == 3) {
      version = parse_u64(words[0]);
      dir = store_core::Hash::from_hex(words[1]);
      signer = key_of(words[2]);
    }
    if (!version || !dir || !signer) {
      clean = false;
      continue;
    }
    // The first line for a version wins; later duplicates are ignored.
    entries_.try_emplace(*version, Entry{*dir, *signer});
    signers_.insert(*signer);
  }
  while (entries_.size() > kMax) entries_.erase(entries_.begin());
  if (!clean) {
    store_core::log::warn(kTarget, fmt::format("{}: строки не разбираются, история корней будет переписана", path_->string()));
  }
  rewrite_ = !clean;
}

// Returns false and changes nothing when the version is already held, even with a different dir.
// When the history is full, the lowest version is dropped.
bool RootHistory::add(std::uint64_t version, const store_core::Hash& dir, const store_proto::PublicKey& signer) {
  const Entry entry{dir, signer};
  if (!entries_.try_emplace(version, entry).second) return false;
  signers_.insert(signer);
  while (entries_.size() > kMax) entries_.erase(entries_.begin());
  // A pending whole write takes everything from entries_, so queuing the line as well would be
  // pointless.
  if (!path_ || rewrite_) return true;
  // More than one file's worth unwritten: the next write is whole anyway.
  if (unwritten_.size() >= kMax) {
    unwritten_.clear();
    rewrite_ = true;
    return true;
  }
  unwritten_.emplace_back(version, entry);
  return true;
}

// Keeps version itself and removes what is higher. Appending cannot take lines out of the file,
// hence the whole rewrite. The signers of dropped roots stay in signers_.
void RootHistory::drop_above(std::uint64_t version) {
  entries_.erase(entries_.upper_bound(version), entries_.end());
  unwritten_.clear();
  rewrite_ = true;
}

// The caller must hold the lock that guards this history, as flush does.
std::optional<RootHistory::Pending> RootHistory::take_pending() {
  if (!path_) return std::nullopt;
  // Appending stops once the file would pass twice kMax lines. After a whole write of kMax
  // entries, another kMax single lines can be appended, and the next one causes a rewrite that
  // shrinks the file again.
  Pending p{*path_, user_, rewrite_ || file_lines_ + unwritten_.size() > 2 * kMax, {}};
  if (p.whole) {
    p.entries.assign(entries_.begin(), entries_.end());
    unwritten_.clear();
  } else {
    if (unwritten_.empty()) return std::nullopt;
    p.entries = std::exchange(unwritten_, {});
  }
  // Taken: a write of it is under way. Until it is reported, appending goes on after it.
  rewrite_ = false;
  return p;
}

// Works only on the taken copy, so it can run without the lock while add goes on.
RootHistory::Outcome RootHistory::write(const Pending& p) {
  auto failed = [&](const IoError& e) {
    store_core::log::warn(kTarget, fmt::format("{}: {}", p.path.string(), e.display()));
    return Outcome::Failed;
  };
  if (p.whole) {
    std::string text = key_hex(p.user) + "\n";
    for (const auto& [version, e] : p.entries) text += entry_line(version, e);
    if (auto w = fs::write_atomic(p.path, store_core::as_bytes(text), true); !w) return failed(w.error());
    return Outcome::Written;
  }
  auto file = File::open_rw(p.path, 0600);
  if (!file) return failed(file.error());
  auto end = file->seek_end();
  if (!end) return failed(end.error());
  // Removed meanwhile: lines without the header would not load.
  if (*end == 0) return Outcome::Emptied;
  std::string text;
  for (const auto& [version, e] : p.entries) text += entry_line(version, e);
  if (auto w = file->write_all(store_core::as_bytes(text)); !w) return failed(w.error());
  return Outcome::Written;
}

// Lines taken for a failed append are no longer in unwritten_, but their roots remain in entries_
// unless trimmed or dropped since, so a whole rewrite brings them back.
void RootHistory::written(const Pending& p, Outcome outcome) {
  if (outcome != Outcome::Written) {
    rewrite_ = true;
    return;
  }
  file_lines_ = p.whole ? p.entries.size() : file_lines_ + p.entries.size();
}

// The lock is released during the disk write and does not keep two flushes apart; Roots does that
// by letting one write run at a time. An emptied file makes written ask for a whole write, which
// the next pass performs; a whole write never reports Emptied, so the loop then ends.
void RootHistory::flush(std::mutex& mu) {
  for (;;) {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mu);
      pending = take_pending();
    }
    if (!pending) return;
    const Outcome outcome = write(*pending);
    {
      std::lock_guard lock(mu);
      written(*pending, outcome);
    }
    // A failure keeps memory; the next flush tries it whole.
    if (outcome != Outcome::Emptied) return;
  }
}

// The pointer refers into entries_, so use it under the same lock and before anything is dropped.
const RootHistory::Entry* RootHistory::at(std::uint64_t version) const {
  auto it = entries_.find(version);
  return it == entries_.end() ? nullptr : &it->second;
}

// Looks strictly below version, among the kept roots only. If a dir was stored at 7, asking with 9
// finds it and asking with 7 does not. Ascending order lets the loop stop early.
bool RootHistory::older_with(const store_core::Hash& dir, std::uint64_t version) const {
  for (auto it = entries_.begin(); it != entries_.end() && it->first < version; ++it)
    if (it->second.dir == dir) return true;
  return false;
}

}  // namespace store_client

// The accepted roots' history and its file: a line with the user's key, then one line per root,
// "<version> <dir hex> <signer hex>". Lines are appended as roots are accepted, so a commit
// writes one short line instead of the whole history.

#include "store_client/state/root_history.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "store_client/data/file.h"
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

std::filesystem::path RootHistory::path_of(const std::filesystem::path& state_path) {
  std::filesystem::path p = state_path;
  p += ".roots";
  return p;
}

void RootHistory::load(std::optional<std::filesystem::path> path, const store_proto::PublicKey& user) {
  path_ = std::move(path);
  user_ = user;
  entries_.clear();
  signers_.clear();
  file_lines_ = 0;
  rewrite_ = true;
  if (!path_) return;
  auto bytes = fs::read_file(*path_);
  if (!bytes) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != key_hex(user)) return;
  bool clean = text.back() == '\n';
  for (std::size_t i = first + 1; i < text.size();) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    const auto words = words_of(text.substr(i, end - i));
    i = end + 1;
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
    entries_.try_emplace(*version, Entry{*dir, *signer});
    signers_.insert(*signer);
  }
  while (entries_.size() > kMax) entries_.erase(entries_.begin());
  if (!clean) {
    store_core::log::warn(kTarget, fmt::format("{}: строки не разбираются, история корней будет переписана", path_->string()));
  }
  rewrite_ = !clean;
}

void RootHistory::add(std::uint64_t version, const store_core::Hash& dir, const store_proto::PublicKey& signer) {
  const Entry entry{dir, signer};
  if (!entries_.try_emplace(version, entry).second) return;
  signers_.insert(signer);
  while (entries_.size() > kMax) entries_.erase(entries_.begin());
  if (!path_) return;
  if (rewrite_ || file_lines_ + 1 > 2 * kMax) {
    write_all();
    return;
  }
  auto file = File::open_rw(*path_, 0600);
  std::expected<void, IoError> written;
  if (!file) {
    written = std::unexpected(std::move(file).error());
  } else if (auto end = file->seek_end(); !end) {
    written = std::unexpected(std::move(end).error());
  } else if (*end == 0) {
    // Removed meanwhile: start it again with its header.
    write_all();
    return;
  } else {
    const std::string line = entry_line(version, entry);
    written = file->write_all(store_core::as_bytes(line));
  }
  if (!written) {
    store_core::log::warn(kTarget, fmt::format("{}: {}", path_->string(), written.error().display()));
    rewrite_ = true;
    return;
  }
  ++file_lines_;
}

void RootHistory::write_all() {
  std::string text = key_hex(user_) + "\n";
  for (const auto& [version, e] : entries_) text += entry_line(version, e);
  if (auto w = fs::write_atomic(*path_, store_core::as_bytes(text), true); !w) {
    store_core::log::warn(kTarget, fmt::format("{}: {}", path_->string(), w.error().display()));
    rewrite_ = true;
    return;
  }
  file_lines_ = entries_.size();
  rewrite_ = false;
}

const RootHistory::Entry* RootHistory::at(std::uint64_t version) const {
  auto it = entries_.find(version);
  return it == entries_.end() ? nullptr : &it->second;
}

bool RootHistory::older_with(const store_core::Hash& dir, std::uint64_t version) const {
  for (auto it = entries_.begin(); it != entries_.end() && it->first < version; ++it)
    if (it->second.dir == dir) return true;
  return false;
}

}  // namespace store_client

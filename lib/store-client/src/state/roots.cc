// The user's signed root as this client accepts it, and the highest version seen, kept across
// restarts in the root-version file.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "store_client/state/account.h"
#include "store_client/fs/file.h"
#include "store_client/net/blocking.h"
#include "store_client/net/net.h"
#include "store_client/client_config.h"
#include "store_client/state/epochs.h"
#include "store_client/state/params.h"
#include "store_client/state/roots.h"
#include "store_core/bytes.h"
#include "store_core/log.h"
#include "store_proto/api_client.h"
#include "log_target.h"

namespace store_client {

namespace {

using detail::kTarget;

std::string hex(const store_proto::PublicKey& key) { return store_core::to_hex(store_core::ByteSpan(key)); }

// Decodes one UTF-8 code point at `i`, advancing it; nullopt for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text split at white space; nullopt when it is not UTF-8.
std::optional<std::vector<std::string>> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (is_unicode_space(*cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

Roots::Roots(std::shared_ptr<const ClientConfig> config, std::shared_ptr<store_proto::ApiClient> api,
             std::shared_ptr<Epochs> epochs, std::shared_ptr<Net> net)
    : config_(std::move(config)), api_(std::move(api)), epochs_(std::move(epochs)), net_(std::move(net)) {
  if (config_->state_path) {
    const std::uint64_t stored = load_root_version(*config_->state_path, epochs_->user());
    roots_.load(RootHistory::path_of(*config_->state_path), epochs_->user());
    // A kill between the history's line and the version file leaves the history ahead.
    highest_root_version_.store(std::max(stored, roots_.newest()));
    persisted_root_version_ = stored;
  }
}

store_core::crypto::SigningKey Roots::root_signing_key() const {
  const AccountFile state = epochs_->account_state();
  if (state.master) return store_core::crypto::account_signing_key(*state.master);
  return epochs_->device_key();
}

std::filesystem::path Roots::root_version_path(const std::filesystem::path& state_path) {
  std::filesystem::path p = state_path;
  p += ".root";
  return p;
}

std::uint64_t Roots::load_root_version(const std::filesystem::path& state_path, const store_proto::PublicKey& user) {
  const auto path = root_version_path(state_path);
  auto bytes = fs::read_file(path);
  if (!bytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto words = split_words(text);
  if (!words) return 0;
  std::optional<std::uint64_t> version;
  if (words->size() >= 2 && (*words)[0] == hex(user)) version = parse_u64((*words)[1]);
  if (!version) {
    store_core::log::warn(kTarget, fmt::format("{}: не разбирается, версия корня не восстановлена", path.string()));
    return 0;
  }
  return *version;
}

std::expected<void, IoError> Roots::write_root_version(const std::filesystem::path& state_path,
                                                        const store_proto::PublicKey& user, std::uint64_t version) {
  const std::string line = fmt::format("{} {}\n", hex(user), version);
  return fs::write_atomic(root_version_path(state_path), store_core::as_bytes(line));
}

std::expected<void, IoError> Roots::persist_root_version(bool force) {
  if (!config_->state_path) return {};
  std::unique_lock lock(persist_mu_);
  const std::uint64_t ticket = ++asked_;
  force_ = force_ || force;
  // A write under way began before this call: wait for it, and write again unless a later one
  // (begun after this call) has covered it meanwhile.
  persist_cv_.wait(lock, [&] { return covered_ >= ticket || !writing_; });
  if (covered_ >= ticket) return {};
  writing_ = true;
  const std::uint64_t covers = asked_;
  const bool forced = std::exchange(force_, false);
  const std::uint64_t persisted = persisted_root_version_;
  lock.unlock();
  auto wrote = write_files(forced, persisted);
  lock.lock();
  writing_ = false;
  if (wrote) {
    covered_ = std::max(covered_, covers);
    if (*wrote) persisted_root_version_ = **wrote;
  } else if (forced) {
    force_ = true;
  }
  persist_cv_.notify_all();
  if (!wrote) return std::unexpected(std::move(wrote).error());
  return {};
}

std::expected<std::optional<std::uint64_t>, IoError> Roots::write_files(bool force, std::uint64_t persisted) {
  // The history first: a kill before the version file then leaves the history ahead, and the
  // load takes the higher of the two.
  roots_.flush(roots_mu_);

  const std::uint64_t highest = highest_root_version_.load();
  std::uint64_t write = highest;
  if (highest == persisted) return std::nullopt;
  if (highest < persisted) {
    if (!force) return std::nullopt;
  } else if (!force) {
    // Another client on the same file may have stored more: never lower it.
    write = std::max(highest, load_root_version(*config_->state_path, epochs_->user()));
  }
  const auto path = root_version_path(*config_->state_path);
  auto w = write_root_version(*config_->state_path, epochs_->user(), write);
  // The rename reaches the disk too, not only the new file's bytes (where the file system can
  // sync a folder at all).
  if (w) {
    if (auto synced = fs::sync_folder(path.parent_path()); !synced && synced.error().code != EINVAL) w = std::move(synced);
  }
  if (!w) {
    store_core::log::warn(kTarget, fmt::format("{}: {}", path.string(), w.error().display()));
    return std::unexpected(std::move(w).error());
  }
  return write;
}

asio::awaitable<std::expected<void, IoError>> Roots::persist_on_pool(bool force) {
  if (!config_->state_path) co_return std::expected<void, IoError>{};
  auto write = [self = shared_from_this(), force] { return self->persist_root_version(force); };
  co_return co_await net_->pool().run(std::move(write));
}

bool Roots::raise_highest(std::uint64_t version) {
  std::uint64_t seen = highest_root_version_.load();
  while (seen < version && !highest_root_version_.compare_exchange_weak(seen, version)) {
  }
  return seen < version;
}

asio::awaitable<void> Roots::raise_root_version(std::uint64_t version) {
  if (!raise_highest(version)) co_return;
  co_await persist_on_pool(false);
}

asio::awaitable<std::expected<void, ClientError>> Roots::keep_committed(std::uint64_t version,
                                                                        const store_core::Hash& dir,
                                                                        const store_proto::PublicKey& signer) {
  {
    std::lock_guard lock(roots_mu_);
    roots_.add(version, dir, signer);
  }
  raise_highest(version);
  // Written even when a root read raised it first: that read's write may still be under way.
  auto kept = co_await persist_on_pool(false);
  if (!kept) co_return std::unexpected(ClientError::io(std::move(kept).error()));
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<std::expected<bool, ClientError>> Roots::root_signer_known(store_proto::PublicKey signer) {
  if (signer == epochs_->user() || signer == epochs_->device_id().bytes) co_return true;
  {
    const AccountFile state = epochs_->account_state();
    for (const auto* master : {&state.master, &state.next_master}) {
      if (*master && store_core::crypto::account_signing_key(**master).public_key() == signer) co_return true;
    }
    if (state.device_pins && state.device_pins->contains(signer)) co_return true;
  }
  {
    std::lock_guard lock(roots_mu_);
    if (listed_.contains(signer)) co_return true;
    if (listed_asked_.contains(signer)) co_return false;
  }
  // A device that joined after this one pinned its list. Remembered for this run only: after a
  // restart the list is asked again, so a device removed meanwhile is a stranger then.
  // Keeps this part, and with it the control-plane client, alive across the read.
  auto self = shared_from_this();
  auto listed = co_await account::list_devices(*api_, epochs_->user());
  if (!listed) co_return std::unexpected(std::move(listed).error());
  const bool found = std::find(listed->begin(), listed->end(), PeerId(signer)) != listed->end();
  {
    std::lock_guard lock(roots_mu_);
    listed_asked_.insert(signer);
    if (found) listed_.insert(signer);
  }
  co_return found;
}

asio::awaitable<std::expected<std::optional<store_proto::Root>, ClientError>> Roots::get_root(bool fresh) {
  const std::uint64_t seen = highest_root_version_.load();
  std::optional<std::uint64_t> ask;
  if (!fresh) ask = seen;
  auto answer = co_await api_->get_root(epochs_->user(), ask);
  if (!answer) co_return std::unexpected(ClientError::from_api(answer.error()));
  std::optional<store_proto::Root>& root = *answer;
  if (!root) {
    if (seen == 0) co_return std::nullopt;
    if (!config_->allow_root_rollback)
      co_return std::unexpected(ClientError::rejected(fmt::format(
          "корень пропал (виденная версия v{}; после восстановления control plane — --allow-root-rollback)", seen)));
    store_core::log::warn(kTarget, fmt::format("корня нет, хотя видели v{}: принято по allow_root_rollback", seen));
    {
      std::lock_guard lock(roots_mu_);
      roots_.drop_above(0);
    }
    highest_root_version_.store(0);
    co_await persist_on_pool(true);
    co_return std::nullopt;
  }
  if (root->user != epochs_->user() || !root->verify())
    co_return std::unexpected(ClientError::rejected("корень с чужой или неверной подписью"));
  // Root::verify only binds the signature to the root's own signer, and any device of the
  // account may sign: an invited one signs with its device key, one that joined later is
  // pinned nowhere, and a removed one's last root stays current. So every signer is taken; an
  // unknown one is named once, and may not bring back an older tree (below).
  auto known = co_await root_signer_known(root->signer);
  if (!known) co_return std::unexpected(std::move(known).error());
  if (!*known) {
    bool first = false;
    {
      std::lock_guard lock(roots_mu_);
      first = warned_signers_.insert(root->signer).second;
    }
    if (first)
      store_core::log::warn(kTarget, fmt::format("корень подписан неизвестным ключом {}: не ключ аккаунта и не его устройство",
                                                 hex(root->signer)));
  }
  const bool lowered = root->version < seen;
  if (lowered) {
    if (!config_->allow_root_rollback)
      co_return std::unexpected(ClientError::rejected(fmt::format(
          "откат корня: v{} < виденной v{} (после восстановления control plane из бэкапа — --allow-root-rollback)",
          root->version, seen)));
    store_core::log::warn(
        kTarget, fmt::format("корень v{} старее виденной v{}: принят по allow_root_rollback", root->version, seen));
  }
  if (!*known) {
    // A listing accepted under a lower version, now under a higher one, that is not the newest
    // listing seen: an old tree replayed. The account's own devices may do this legitimately
    // (sealed names are deterministic, and removing an item re-seals nothing else).
    std::optional<std::uint64_t> older;
    {
      std::lock_guard lock(roots_mu_);
      const auto* newest = roots_.at(seen);
      if ((!newest || newest->dir != root->dir) && roots_.older_with(root->dir, root->version)) older = seen;
    }
    if (older)
      co_return std::unexpected(ClientError::rejected(
          fmt::format("откат корня: v{} повторяет каталог более старой версии (виденная v{}), подписант {} неизвестен",
                      root->version, seen, hex(root->signer))));
  }
  bool added = false;
  {
    std::lock_guard lock(roots_mu_);
    // The versions above it are gone from the control plane: a later floor must not hold them.
    if (lowered) roots_.drop_above(root->version);
    added = roots_.add(root->version, root->dir, root->signer);
  }
  if (lowered) highest_root_version_.store(root->version);
  const bool raised = raise_highest(root->version);
  // A failed write is logged; the read stands.
  if (lowered || added || raised) co_await persist_on_pool(lowered);
  co_return std::move(root);
}

}  // namespace store_client

#include "store_ffi/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "runtime/call.h"
#include "runtime/runtime.h"
#include "runtime/session_state.h"
#include "veltrane/platform/file_names.h"
#include "store_client/fs/file.h"
#include "store_client/net/net.h"
#include "store_client/state/roots.h"
#include "store_core/log.h"
#include "store_core/memory.h"
#include "store_proto/bundle.h"
#include "store_proto/util.h"
#include "store_transport/deadline.h"

namespace store_ffi {

using store_client::AccountFile;
using store_client::Client;
using store_client::ClientError;
using store_core::IoError;

// ---- CancelSignal ----

void CancelSignal::raise() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard l(mu_);
    raised_.store(true);
    for (auto& [id, f] : subs_) wake.push_back(f);
  }
  for (auto& f : wake) f();
}

std::uint64_t CancelSignal::subscribe(std::function<void()> wake) {
  std::lock_guard l(mu_);
  const std::uint64_t id = next_++;
  subs_.emplace(id, std::move(wake));
  return id;
}

void CancelSignal::unsubscribe(std::uint64_t id) {
  std::lock_guard l(mu_);
  subs_.erase(id);
}

namespace session {

asio::awaitable<void> cancelled(CancelPtr signal) {
  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  auto ch = std::make_shared<Channel>(ex, 1);
  const std::uint64_t id = signal->subscribe([ch] { ch->try_send(std::error_code{}, true); });
  struct Unsubscribe {
    CancelSignal* s;
    std::uint64_t id;
    ~Unsubscribe() { s->unsubscribe(id); }
  } unsubscribe{signal.get(), id};
  while (!signal->raised()) (void)co_await ch->async_receive(asio::use_awaitable);
}

}  // namespace session

// ---- FileLock ----

std::expected<FileLock, IoError> FileLock::try_lock(const std::filesystem::path& path) {
  // Opened shared, so exclusion comes from the range lock alone.
  auto lock = veltrane::platform::FileLock::try_lock(path, veltrane::platform::LockForm::Range);
  if (lock) return FileLock(std::move(*lock));
  if (lock.error().kind() == veltrane::platform::Error::Kind::Busy) return FileLock();
  return std::unexpected(IoError::from_errno(static_cast<int>(lock.error().code()), path.string()));
}

std::expected<FileLock, IoError> FileLock::try_share(const std::filesystem::path& path) {
  auto lock = veltrane::platform::FileLock::try_share(path);
  if (lock) return FileLock(std::move(*lock));
  if (lock.error().kind() == veltrane::platform::Error::Kind::Busy) return FileLock();
  return std::unexpected(IoError::from_errno(static_cast<int>(lock.error().code()), path.string()));
}

// ---- the handle ----

namespace detail {

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "неизвестное исключение";
  }
}

SharedProgress share_progress(Progress fn) {
  if (!fn) return nullptr;
  return std::make_shared<const Progress>(std::move(fn));
}

}  // namespace detail

Session::Handle::~Handle() {
  if (runtime) runtime->stop();
}

const StatePtr& Session::state() const {
  static const StatePtr none;
  return handle_ ? handle_->state : none;
}

std::shared_ptr<Runtime> Session::runtime() const {
  // A handle that was never opened is as closed as one shut down.
  if (!handle_) return nullptr;
  std::lock_guard l(handle_->mu);
  return handle_->runtime;
}

namespace {

asio::awaitable<Result<void>> take_down(StatePtr st) {
  co_await session::network_down(st);
  co_return Result<void>();
}

}  // namespace

void Session::shutdown() const {
  if (!handle_) return;
  auto r = run_task(nullptr, [](StatePtr st) { return take_down(std::move(st)); });
  if (!r) store_core::log::debug(session::kTarget, fmt::format("закрытие: {}", r.error().display()));
  std::shared_ptr<Runtime> rt;
  {
    std::lock_guard l(handle_->mu);
    rt = std::move(handle_->runtime);
  }
  if (!rt) return;
  rt->stop();
  // A caller may rename or remove the data folder next: the blob store must be shut by then. A
  // call that still holds the client lets go of it when its frame goes with the workers.
  const auto& st = handle_->state;
  const auto deadline = std::chrono::steady_clock::now() + st->options.gone_limit;
  const bool workers = rt->wait_workers(deadline);
  if (!workers || !st->stores->wait_closed(deadline))
    store_core::log::debug(session::kTarget, fmt::format("закрытие: файлы клиента не закрыты за {} мс",
                                                         st->options.gone_limit.count()));
  // A write lets go of the catalogue on the pool after its answer, and a call the workers
  // dropped lets go with its frame: the file may still be closing.
  if (!st->catalog->wait_closed(deadline))
    store_core::log::debug(session::kTarget, fmt::format("закрытие: каталог не закрыт за {} мс",
                                                         st->options.gone_limit.count()));
}

Result<Session> Session::open(const std::filesystem::path& data_dir, std::string_view bundle, SessionOptions options) {
  store_core::memory::keep_freed_memory();
  auto settings = session::parse_bundle(bundle);
  if (!settings) return std::unexpected(settings.error());
  // Keys, content keys in journals and downloaded plain text live in it: the owner's alone.
  if (auto made = store_client::fs::create_private_dir(data_dir); !made)
    return std::unexpected(SessionError::from_io(std::move(made).error()));
  settings->blob_dir = data_dir / "spool";
  // Without it the highest root version seen would last one run, and a control plane restored
  // from an old backup could serve an old root after every restart.
  settings->state_path = data_dir / session::kClientState;
  // Pins the client learns go into the key file (never re-created once sign-out removed it).
  settings->account_file = data_dir / session::kAccountKey;
  // A shared file saved by copy passes through a plain-text file: keep it in this user's data
  // folder, where the start-up purge also finds what a crash left, not in the system's temp folder.
  settings->parts_dir = session::parts_dir_of(data_dir);
  auto rt = Runtime::start(options.pool_threads, options.blocking_calls);
  if (!rt) return std::unexpected(rt.error());

  auto st = std::make_shared<SessionState>();
  st->settings = std::move(*settings);
  st->data_dir = data_dir;
  CatalogSettings catalog = options.catalog;
  catalog.net_lock = data_dir / session::kNetLock;
  st->catalog = std::make_shared<Catalog>(data_dir, std::move(catalog));
  st->root_poll = options.root_poll;
  st->options = std::move(options);
  st->executor = (*rt)->executor();
  st->pool = &(*rt)->pool();
  st->worker_waits = (*rt)->worker_waits();
  // The client's network shares the session's pool; the pool outlives every client of it.
  st->settings.pool = std::shared_ptr<store_client::BlockingPool>(std::shared_ptr<void>(), st->pool);

  Session s;
  s.handle_ = std::make_shared<Session::Handle>();
  s.handle_->state = std::move(st);
  s.handle_->runtime = std::move(*rt);
  return s;
}

void Session::set_device_name(std::string name) const {
  if (!state()) return;
  std::lock_guard l(state()->name_mu);
  state()->device_name = std::move(name);
}

bool Session::has_account() const {
  if (!state()) return false;
  auto f = session::read_account_key(*state());
  return f && f->has_value();
}

Result<std::optional<std::string>> Session::account_id() const {
  if (!state()) return std::unexpected(SessionError::closed());
  auto f = session::read_account_key(*state());
  if (!f) return std::unexpected(f.error());
  if (!*f) return std::optional<std::string>();
  auto text = session::account_id_text(**f);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

namespace session {

Result<store_client::ClientConfig> parse_bundle(std::string_view text) {
  auto parsed = store_proto::JoinBundle::parse(text);
  if (!parsed) {
    std::string chained = parsed.error().display();
    std::vector<std::string> causes;
    parsed.error().causes(causes);
    for (const auto& c : causes) chained += ": " + c;
    return std::unexpected(SessionError::invalid_argument("набор кластера: " + chained));
  }
  store_client::ClientConfig config;
  config.cluster_key = parsed->cluster_key;
  for (const auto& n : parsed->nodes) config.control_plane.push_back({n.id, n.addrs});
  config.relays = parsed->relays;
  return config;
}

std::filesystem::path data_path(const SessionState& st, std::string_view name) { return st.data_dir / name; }
std::filesystem::path parts_dir_of(const std::filesystem::path& data_dir) { return data_dir / "parts"; }
std::filesystem::path parts_dir(const SessionState& st) { return parts_dir_of(st.data_dir); }
std::filesystem::path uploads_dir(const SessionState& st) { return st.data_dir / "uploads"; }

Result<std::optional<AccountFile>> read_account_key(const SessionState& st) {
  auto f = store_client::keys::read_account_file(data_path(st, kAccountKey));
  if (f) return std::optional<AccountFile>(std::move(*f));
  if (f.error().kind == IoError::Kind::NotFound) return std::optional<AccountFile>();
  return std::unexpected(SessionError::from_io(f.error()));
}

Result<store_core::crypto::SigningKey> read_device_key(const SessionState& st) {
  auto k = store_proto::util::load_or_create_key(data_path(st, kDeviceKey));
  if (k) return std::move(*k);
  std::string chained = k.error().display();
  std::vector<std::string> causes;
  k.error().causes(causes);
  for (const auto& c : causes) chained += ": " + c;
  return std::unexpected(SessionError::internal(std::move(chained)));
}

Result<std::string> account_id_text(const AccountFile& file) {
  // The file reader has already refused a user key that is not a curve point.
  return store_core::to_hex(store_core::ByteSpan(file.user.data(), file.user.size()));
}

Result<ItemId> item_result(std::string_view text) {
  auto id = ItemId::from_text(text);
  if (id) return *id;
  return std::unexpected(SessionError::from_client(ClientError::not_found(fmt::format("идентификатор {}", text))));
}

Result<Hash> version_bytes(ByteSpan bytes) {
  if (bytes.size() != 32) return std::unexpected(SessionError::invalid_argument("версия: нужно 32 байта"));
  Hash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
  return h;
}

Result<std::pair<Hash, Hash>> parse_versions(ByteSpan content, ByteSpan metadata) {
  auto c = version_bytes(content);
  if (!c) return std::unexpected(c.error());
  auto m = version_bytes(metadata);
  if (!m) return std::unexpected(m.error());
  return std::pair{*c, *m};
}

Result<void> reject_directory(const ItemRecord& record) {
  if (record.is_dir) return std::unexpected(SessionError::invalid_argument(fmt::format("это каталог: {}", record.name)));
  return {};
}

std::string unique_name(const std::string& name, const std::set<std::string>& taken) {
  namespace names = veltrane::platform::names;
  if (!taken.contains(names::lower(name))) return name;
  // Numbered names stay within the name limit: "{stem} {n}{ext}" cut to fit.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = names::numbered(name, n);
    if (!taken.contains(names::lower(candidate))) return candidate;
  }
}

SessionItem session_item(const ItemRecord& r) {
  SessionItem s;
  s.id = r.id.to_string();
  s.parent = r.parent.to_string();
  s.name = r.name;
  s.content_version.assign(r.content_version.bytes.begin(), r.content_version.bytes.end());
  s.metadata_version.assign(r.metadata_version.bytes.begin(), r.metadata_version.bytes.end());
  s.size = r.size;
  constexpr store_core::int128 hi = std::numeric_limits<std::int64_t>::max();
  constexpr store_core::int128 lo = std::numeric_limits<std::int64_t>::min();
  s.mtime_ns = static_cast<std::int64_t>(r.mtime_ns > hi ? hi : r.mtime_ns < lo ? lo : r.mtime_ns);
  s.is_dir = r.is_dir;
  return s;
}

void log_trash_lookup(const std::string& message) {
  store_core::log::debug(kTarget, fmt::format("корзина в базе: {}", message));
}

void log_sign_out_event(const std::string& message) {
  store_core::log::debug(kTarget, fmt::format("выход: устройство не снято: {}", message));
}

// ---- network ----

namespace {

using TakeLock = std::expected<FileLock, IoError> (*)(const std::filesystem::path&);

// Tries the lock every lock step until it is taken; nothing once the lock limit has passed.
asio::awaitable<std::expected<std::optional<FileLock>, IoError>> retry_lock(StatePtr st, TakeLock take) {
  const auto path = data_path(*st, kNetLock);
  const auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    auto lock = take(path);
    if (!lock) co_return std::unexpected(std::move(lock).error());
    if (lock->held()) co_return std::optional<FileLock>(std::move(*lock));
    if (std::chrono::steady_clock::now() - start >= st->options.lock_limit) co_return std::optional<FileLock>();
    timer.expires_after(st->options.lock_step);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

SessionError read_only_refusal(const SessionState& st) {
  return SessionError::from_io(
      IoError::from_errno(EROFS, fmt::format("папка данных только для чтения: {}", st.data_dir.string())));
}

asio::awaitable<Result<FileLock>> lock_net(StatePtr st) {
  auto taking = retry_lock(st, &FileLock::try_lock);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(SessionError::from_io(taken.error()));
  if (!*taken) co_return std::unexpected(SessionError::busy());
  co_return std::move(**taken);
}

asio::awaitable<Result<std::shared_ptr<Client>>> network_up(StatePtr st, NetAccess access) {
  auto guard = co_await st->client_lock.lock();
  if (st->net) {
    if (st->net->read_only && access == NetAccess::Write) co_return std::unexpected(read_only_refusal(*st));
    co_return st->net->client;
  }
  auto first = read_account_key(*st);
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return std::unexpected(SessionError::not_signed_in());
  auto taking = retry_lock(st, &FileLock::try_lock);
  auto taken = co_await std::move(taking);
  bool read_only = false;
  if (!taken && taken.error().code == EROFS) {
    // Nothing can be written here, so nothing is brought up for a write. A read holds the lock
    // shared: a writer through another mount of the folder and this reader keep each other out.
    if (access == NetAccess::Write) co_return std::unexpected(read_only_refusal(*st));
    read_only = true;
    auto sharing = retry_lock(st, &FileLock::try_share);
    taken = co_await std::move(sharing);
    // Never made on this file system, no writer has held it; a reader needs none.
    if (!taken && taken.error().code == ENOENT) taken = std::optional<FileLock>(FileLock());
  }
  if (!taken) co_return std::unexpected(SessionError::from_io(taken.error()));
  if (!*taken) co_return std::unexpected(SessionError::busy());
  FileLock lock = std::move(**taken);
  // Read again under the lock: a sign-out may have finished while this waited for it.
  auto account = read_account_key(*st);
  if (!account) co_return std::unexpected(account.error());
  if (!*account) co_return std::unexpected(SessionError::not_signed_in());
  auto key = read_device_key(*st);
  if (!key) co_return std::unexpected(key.error());
  auto settings = st->settings;
  if (read_only) {
    // The spool cannot take a blob; a reader stages none, and serves what it holds in memory.
    settings.blobs_in_memory = true;
  } else if (st->settings.blob_dir) {
    // The client's blob store lives there and does not make the folder itself.
    if (auto made = store_client::fs::create_private_dir(*st->settings.blob_dir); !made)
      co_return std::unexpected(SessionError::from_io(std::move(made).error()));
  }
  st->connects.fetch_add(1);
  settings.store_token = st->stores->token();
  settings.on_commit = [bell = st->commits] { bell->ring(); };
  auto connecting = Client::connect(st->executor, std::move(settings), std::move(**account), *key);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(SessionError::from_client(client.error()));
  st->read_only.store(read_only);
  st->catalog_foreign.store(false);
  st->catalog_stale.store(false);
  if (!read_only) {
    purge_stale_files(parts_dir(*st));
    purge_stale_files(uploads_dir(*st));
  }
  co_await claim_catalog(st, **client);
  st->net.emplace(SessionState::NetUp{*client, std::move(lock), read_only});
  // Holding "net.lock", this process is the one that fills the catalogue again.
  st->catalog->allow_set_aside(!read_only);
  co_return *client;
}

asio::awaitable<void> claim_catalog(StatePtr st, Client& client) {
  auto claiming = catalog_call(st, [user = client.user()](Catalog& c) { return c.claim(user); });
  auto claimed = co_await std::move(claiming);
  if (!claimed && st->read_only.load()) {
    // Another account's catalogue, or one that names none, would be made this one's by a write;
    // unwritten, none of it is taken for this account's tree.
    st->catalog_foreign.store(true);
    store_core::log::debug(kTarget, fmt::format("каталог не взят, ответы с сервера: {}", claimed.error().display()));
    co_return;
  }
  if (!claimed) {
    store_core::log::warn(kTarget, fmt::format("каталог: якорь не прочитан, версия корня только из файла: {}",
                                               claimed.error().display()));
    co_return;
  }
  // The root-version file may be gone or damaged while the catalogue still names the version
  // it was brought to; a root below that is a roll-back all the same.
  if (*claimed) co_await client.roots().raise_root_version(**claimed);
}

asio::awaitable<void> network_down(StatePtr st) {
  std::optional<SessionState::NetUp> up;
  {
    auto guard = co_await st->client_lock.lock();
    up = std::move(st->net);
    st->net.reset();
    st->catalog->allow_set_aside(false);
  }
  if (!up) co_return;
  auto closing = Client::close(up->client);
  auto closed = co_await store_transport::within(std::move(closing), st->options.close_limit);
  if (!closed) {
    store_core::log::debug(kTarget, "остановка клиента: хвосты загрузки не дождались");
    // The unfinished tails still hold the client; an endpoint left open when the runtime stops
    // is never freed.
    auto net = up->client->net();
    co_await net->close_endpoints();
  }
  up->client.reset();
  up->lock.close();
}

void purge_stale_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const store_core::int128 now_ns = static_cast<store_core::int128>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const store_core::int128 age_ns = static_cast<store_core::int128>(kStaleAge.count()) * 1'000'000'000;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat sb {};
    if (::lstat(it->path().c_str(), &sb) != 0) continue;
    const store_core::int128 mtime_ns = static_cast<store_core::int128>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    if (mtime_ns > now_ns || now_ns - mtime_ns <= age_ns) continue;
    // unlink, not remove: remove would also take an empty folder.
    (void)::unlink(it->path().c_str());
  }
}

// ---- catalogue closures ----

Bytes anchor_bytes(const Anchor& a) { return catalog::encode_anchor(a); }

std::optional<Anchor> decode_anchor_bytes(ByteSpan b) {
  if (b.size() != 40) return std::nullopt;
  Anchor a;
  for (int i = 0; i < 8; ++i) a.version |= std::uint64_t{b[i]} << (8 * i);
  Hash h;
  std::copy(b.begin() + 8, b.end(), h.bytes.begin());
  if (h != Hash{}) a.dir = h;
  return a;
}

asio::awaitable<Result<std::optional<Anchor>>> stored_anchor(StatePtr st) {
  auto f = [](Catalog& c) -> Result<std::optional<Anchor>> {
    auto v = c.meta_get("anchor");
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<Anchor>();
    return decode_anchor_bytes(**v);
  };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<std::optional<Anchor>>> known_anchor(StatePtr st) {
  if (st->read_only.load()) {
    std::lock_guard l(st->seen_mu);
    if (st->seen_root) co_return st->seen_root;
  }
  co_return co_await stored_anchor(std::move(st));
}

asio::awaitable<Result<std::uint64_t>> stored_floor(StatePtr st) {
  auto f = [](Catalog& c) -> Result<std::uint64_t> {
    auto v = c.meta_get("floor");
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->size() != 8) return std::uint64_t{0};
    std::uint64_t floor = 0;
    for (int i = 0; i < 8; ++i) floor |= std::uint64_t{(**v)[i]} << (8 * i);
    return floor;
  };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<std::shared_ptr<Database>>> keep_open(StatePtr st) {
  auto f = [](Catalog& c) { return c.db(); };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> catalog_path(StatePtr st, ItemId id) {
  auto f = [id](Catalog& c) { return c.path_of(id); };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<std::optional<CatalogItem>>> catalog_item(StatePtr st, ItemId id) {
  auto f = [id](Catalog& c) { return c.get_item(id); };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<void>> catalog_items(StatePtr st, std::vector<ItemRecord> records, Durability durability) {
  auto f = [records = std::move(records), durability](Catalog& c) -> Result<void> {
    for (const auto& r : records) {
      if (auto w = c.put_item(r, durability); !w) return w;
    }
    return {};
  };
  co_return co_await catalog_call(std::move(st), std::move(f));
}

asio::awaitable<Result<void>> catalog_remove(StatePtr st, ItemId id) {
  auto f = [id](Catalog& c) { return c.remove_item(id); };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<void>> catalog_listing(StatePtr st, ItemId folder, Hash listing, std::vector<ItemRecord> records) {
  auto f = [folder, listing, records = std::move(records)](Catalog& c) { return c.put_listing(folder, listing, records); };
  co_return co_await catalog_call(std::move(st), std::move(f));
}

asio::awaitable<Result<std::optional<UsageSnapshot>>> catalog_usage(StatePtr st) {
  auto f = [](Catalog& c) { return c.usage(); };
  co_return co_await catalog_call(std::move(st), f);
}

asio::awaitable<Result<void>> catalog_store_usage(StatePtr st, UsageSnapshot usage) {
  auto f = [usage = std::move(usage)](Catalog& c) { return c.put_usage(usage); };
  co_return co_await catalog_call(std::move(st), std::move(f));
}

}  // namespace session
}  // namespace store_ffi

#include "store_client/net/net.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/log.h"
#include "store_proto/endpoint_setup.h"
#include "store_proto/lib.h"

namespace store_client {

namespace st = store_transport;
using store_proto::CtlRequest;
using store_proto::CtlResponse;

std::string NetError::debug() const {
  std::string out = fmt::format("NetError {{ message: \"{}\"", message_);
  for (const auto& c : causes_) out += fmt::format(", cause: \"{}\"", c);
  return out + " }";
}

std::string NetError::full_text() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

std::optional<MonoTime> deadline_after(MonoTime now, Duration limit) {
  if (limit.count() < 0) return now;
  if (limit > MonoTime::max() - now) return std::nullopt;
  return now + limit;
}

namespace {

// Items a read has brought from which their verification moves to the pool (a read asks for
// a MiB of them; fewer go faster where they are).
constexpr std::size_t kVerifyOnPoolFrom = 32;

// Reads of served blobs run here: the serving side must not block the runtime's workers. One
// pool for the process, so a serving task that outlives its Net never posts to a dead pool.
// Its threads take the name of the thread that makes them; they are the process's, not the
// session's whose worker happened to serve first, so they get a name of their own.
asio::any_io_executor blob_read_executor() {
  static std::array<char, 16> maker = [] {
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    pthread_setname_np(pthread_self(), "store-serve");
    return name;
  }();
  static asio::thread_pool pool(2);
  static const bool restored = pthread_setname_np(pthread_self(), maker.data()) == 0;
  (void)restored;
  return pool.get_executor();
}

class BlobHandler final : public st::ProtocolHandler {
 public:
  explicit BlobHandler(std::shared_ptr<st::BlobServer> server) : server_(std::move(server)) {}
  asio::awaitable<void> accept(ConnectionPtr connection) override {
    // Named, not a temporary: g++ 12 destroys a lambda made inside a co_await expression twice.
    st::BlobServer::AcceptBi next = [connection]() { return connection->accept_bi(); };
    co_await server_->serve(std::move(next));
  }

 private:
  std::shared_ptr<st::BlobServer> server_;
};

template <class E>
NetError wrap_error(const E& e) {
  return NetError::wrap(e);
}

struct Resolved {
  std::vector<st::SocketAddr> addrs;
  std::string error;
};

// The system resolver for "host:port"; blocking, so it runs on the pool.
Resolved resolve_host(const std::string& text) {
  Resolved out;
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
    out.error = "нет порта";
    return out;
  }
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // getaddrinfo would wrap a port above 65535 instead of refusing it.
  if (!store_proto::api_client::parse_port(port)) {
    out.error = "неверный порт";
    return out;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    out.error = ::gai_strerror(rc);
    return out;
  }
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.addrs.emplace_back(asio::ip::address_v4(b), ntohs(sa->sin_port));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.addrs.emplace_back(asio::ip::address_v6(b), ntohs(sa->sin6_port));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<asio::ip::address_v4> local_ipv4_addrs() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {asio::ip::address_v4::loopback()};
  for (auto* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &sa->sin_addr, 4);
    asio::ip::address_v4 a(b);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  if (out.empty()) out.push_back(asio::ip::address_v4::loopback());
  return out;
}

}  // namespace

// Outside the coroutine: g++ 12 mishandles a capturing lambda built inside a coroutine frame's
// aggregate initialiser.
st::BlobStoreOptions Net::store_options_for(const std::filesystem::path& dir, std::uint64_t cache_bytes,
                                            std::chrono::milliseconds interval, std::shared_ptr<InUse> in_use) {
  auto o = dir.empty() ? st::BlobStoreOptions::in_memory() : st::BlobStoreOptions::in_folder(dir);
  o.cache_bytes = cache_bytes;
  // Only staged blobs live here, each kept by an in-use count that no restart carries over: the
  // client sends them again, so syncing them to disk buys nothing.
  o.durable = false;
  // The callback holds the table, never the Net: the store may outlive the Net briefly.
  st::ProtectFn protect = [in_use = std::move(in_use)](st::LiveSet& live) {
    std::vector<Hash> keep;
    {
      std::lock_guard lock(in_use->mu);
      for (const auto& [h, n] : in_use->counts) keep.push_back(h);
    }
    live.insert(keep.begin(), keep.end());
  };
  st::GcOptions gc;
  gc.interval = interval;
  gc.protect = std::move(protect);
  o.gc = std::move(gc);
  return o;
}

// Holds the table, never the Net, like the collector's callback.
st::HeldLookup Net::held_lookup(std::shared_ptr<InUse> in_use) {
  return [in_use = std::move(in_use)](const Hash& hash) -> std::shared_ptr<const st::HeldBlob> {
    std::lock_guard lock(in_use->mu);
    auto it = in_use->counts.find(hash);
    return it == in_use->counts.end() ? nullptr : it->second.blob;
  };
}

asio::awaitable<NetResult<std::shared_ptr<Net>>> Net::bind(asio::any_io_executor ex, store_core::crypto::SigningKey key,
                                                          NetOptions options) {
  std::shared_ptr<Net> net(new Net());
  net->ex_ = ex;
  net->clock_ = options.clock ? options.clock : std::make_shared<SteadyClock>();
  net->pool_ = options.pool ? options.pool : std::make_shared<BlockingPool>("store-blocking-", 16);
  net->connect_timeout_ = options.connect_timeout;

  st::TransportSettings base;
  base.idle_timeout = options.idle_timeout;
  auto setup = store_proto::lib::endpoint_builder(options.relays, options.mtu_upper_bound, base);
  net->relay_guess_ = std::move(setup.relay_guess);
  st::EndpointBuilder& builder = setup.builder;
  builder.clear_bind_addrs();
  if (auto r = builder.add_bind_addr("0.0.0.0:0"); !r) co_return std::unexpected(wrap_error(r.error()));
  builder.secret_key(key);
  auto ep = builder.bind(ex);
  if (!ep) co_return std::unexpected(wrap_error(ep.error()));
  net->endpoint_ = *ep;
  for (std::size_t i = 1; i < options.lanes; ++i) {
    auto lane = builder.bind(ex);
    if (!lane) {
      co_await net->close_endpoints();
      co_return std::unexpected(wrap_error(lane.error()));
    }
    net->lanes_.push_back(*lane);
  }

  net->in_use_ = std::make_shared<InUse>();
  net->in_use_->held_limit = options.held_limit;
  if (options.blobs_in_memory) {
    // No folder: blob_dir_ stays empty, which store_options_for reads as a store in memory.
  } else if (options.blob_dir) {
    net->blob_dir_ = *options.blob_dir;
  } else {
    auto dir = st::TempDir::create();
    if (!dir) {
      co_await net->close_endpoints();
      co_return std::unexpected(wrap_error(dir.error()));
    }
    net->blob_dir_ = dir->path();
    net->temp_dir_.emplace(std::move(*dir));
  }

  auto made_options = store_options_for(net->blob_dir_, options.cache_bytes, options.gc_interval, net->in_use_);
  made_options.keep_until_closed = std::move(options.store_token);
  auto store_options = std::make_shared<const st::BlobStoreOptions>(std::move(made_options));
  // Named, not a temporary: g++ 12 destroys a temporary argument of a co_await twice.
  auto open = [store_options]() { return st::BlobStore::open(*store_options); };
  auto store = co_await net->pool_->run(std::move(open));
  if (!store) {
    co_await net->close_endpoints();
    co_return std::unexpected(wrap_error(store.error()));
  }
  net->store_.emplace(std::move(*store));
  net->blobs_ = std::make_shared<st::BlobServer>(*net->store_, blob_read_executor(), st::BlobServeLimits{},
                                                 held_lookup(net->in_use_));
  net->router_ = st::Router::Builder(net->endpoint_)
                     .accept(std::string(kBlobsAlpn), std::make_shared<BlobHandler>(net->blobs_))
                     .spawn();
  co_return net;
}

Net::~Net() = default;

asio::awaitable<NetResult<void>> Net::close() {
  std::vector<ConnectionPtr> dropped;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [k, c] : connections_) dropped.push_back(std::move(c));
    connections_.clear();
  }
  dropped.clear();
  NetResult<void> out;
  if (router_) {
    auto r = co_await router_->shutdown();
    if (!r) out = std::unexpected(wrap_error(r.error()));
  }
  co_await close_endpoints();
  // Closing is final: the temporary folder goes now, not when the last task lets go of the Net.
  temp_dir_.reset();
  co_return out;
}

asio::awaitable<void> Net::close_endpoints() {
  if (endpoint_ && !endpoint_->is_closed()) co_await endpoint_->close();
  for (const auto& lane : lanes_)
    if (!lane->is_closed()) co_await lane->close();
}

std::vector<store_transport::EndpointPtr> Net::endpoints() const {
  std::vector<store_transport::EndpointPtr> out{endpoint_};
  out.insert(out.end(), lanes_.begin(), lanes_.end());
  return out;
}

const store_transport::EndpointPtr& Net::lane_for(const PeerId& node) {
  if (lanes_.empty()) return endpoint_;
  std::lock_guard lock(conn_mu_);
  auto [it, added] = lane_of_.try_emplace(node, lane_of_.size() % (1 + lanes_.size()));
  return it->second == 0 ? endpoint_ : lanes_[it->second - 1];
}

const PeerId& Net::id() const { return endpoint_->id(); }
const store_transport::EndpointPtr& Net::endpoint() const { return endpoint_; }

store_proto::PeerAddr Net::self_addr() const {
  // Every shard store names us as its provider, and listing the interfaces is a netlink
  // exchange of about a dozen system calls on the runtime's thread: a second-old list will do.
  constexpr auto kFresh = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(self_mu_);
    if (self_ && now - self_->first < kFresh) return self_->second;
  }
  store_proto::PeerAddr out;
  out.id = endpoint_->id();
  for (const auto& local : endpoint_->local_addrs()) {
    std::vector<asio::ip::address_v4> ips;
    if (!local.address().is_v4()) continue;
    if (local.address().is_unspecified()) {
      ips = local_ipv4_addrs();
    } else {
      ips.push_back(local.address().to_v4());
    }
    for (const auto& ip : ips) {
      store_proto::SocketAddrV4 v4;
      v4.ip = ip.to_bytes();
      v4.port = local.port();
      out.addrs.insert(store_proto::DialAddr(store_proto::dial::Ip{store_proto::SocketAddr(v4)}));
    }
  }
  std::lock_guard l(self_mu_);
  self_.emplace(now, out);
  return out;
}

asio::awaitable<NetResult<st::PeerAddr>> Net::resolve(PlacementNode node) {
  st::PeerAddr peer;
  peer.id = node.node_id;
  bool only_v6 = false;
  for (const auto& text : node.addrs) {
    std::vector<st::SocketAddr> found;
    if (auto literal = store_proto::api_client::parse_socket_addr(text)) {
      found.push_back(*literal);
    } else {
      resolver_calls_.fetch_add(1);
      Resolved r;
      try {
        auto job = [text]() { return resolve_host(text); };
        r = co_await pool_->run(std::move(job));
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      if (!r.error.empty()) {
        store_core::log::debug("store_proto::api_client", fmt::format("адрес не разрешился: {}", r.error),
                               {{"addr", text}});
        continue;
      }
      found = std::move(r.addrs);
    }
    // The endpoint binds IPv4 only, so an IPv6 address could never be dialled.
    for (const auto& a : found) {
      if (a.address().is_v4()) {
        peer.addrs.insert(a);
      } else {
        only_v6 = true;
      }
    }
  }
  if (peer.addrs.empty() && only_v6) co_return std::unexpected(NetError("подключение: у узла нет адресов IPv4"));
  co_return peer;
}

asio::awaitable<NetResult<ConnectionPtr>> Net::connect(PlacementNode node, std::string_view alpn) {
  auto self = shared_from_this();
  const auto key = std::make_pair(node.node_id, std::string(alpn));
  {
    std::lock_guard lock(conn_mu_);
    auto it = connections_.find(key);
    if (it != connections_.end() && it->second && !it->second->close_reason()) co_return it->second;
  }
  auto peer = co_await resolve(node);
  if (!peer) co_return std::unexpected(peer.error());
  // The dial's own limit; a limit too large for the clock means none, which a century models.
  Duration limit = connect_timeout_;
  if (!deadline_after(std::chrono::steady_clock::now(), limit)) limit = std::chrono::hours(24 * 365 * 100);
  dials_.fetch_add(1);
  const auto endpoint = lane_for(node.node_id);
  auto dialled = co_await endpoint->dial(std::move(*peer), key.second, limit);
  if (!dialled) {
    if (dialled.error().kind() == st::TransportError::Kind::Timeout) co_return std::unexpected(NetError::connect_timeout());
    co_return std::unexpected(wrap_error(dialled.error()));
  }
  ConnectionPtr conn = *dialled;
  if (alpn == kCtlAlpn) {
    serving_started_.fetch_add(1);
    asio::co_spawn(ex_, accept_blobs(conn, blobs_, serving_running_), asio::detached);
  }
  ConnectionPtr replaced;
  {
    std::lock_guard lock(conn_mu_);
    auto& slot = connections_[key];
    replaced = std::move(slot);
    slot = conn;
  }
  co_return conn;
}

asio::awaitable<void> Net::accept_blobs(ConnectionPtr connection, std::shared_ptr<st::BlobServer> blobs,
                                        std::shared_ptr<std::atomic<std::uint64_t>> running) {
  running->fetch_add(1);
  auto server = std::move(blobs);
  {
    st::BlobServer::AcceptBi accept = [connection]() { return connection->accept_bi(); };
    connection.reset();
    co_await server->serve(std::move(accept));
  }
  running->fetch_sub(1);
}

void Net::mark_failed(const PeerId& id) {
  {
    std::lock_guard lock(failed_mu_);
    failed_[id] = clock_->now();
  }
  std::vector<ConnectionPtr> dropped;
  {
    std::lock_guard lock(conn_mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->first.first == id) {
        dropped.push_back(std::move(it->second));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Net::mark_alive(const PeerId& id) {
  std::lock_guard lock(failed_mu_);
  failed_.erase(id);
}

bool Net::recently_failed(const PeerId& id) const {
  MonoTime t;
  {
    std::lock_guard lock(failed_mu_);
    auto it = failed_.find(id);
    if (it == failed_.end()) return false;
    t = it->second;
  }
  auto now = clock_->now();
  if (t > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - t) < kFailedWindow;
}

std::uint64_t Net::in_use_count(const Hash& hash) const {
  std::lock_guard lock(in_use_->mu);
  auto it = in_use_->counts.find(hash);
  return it == in_use_->counts.end() ? 0 : it->second.count;
}

std::uint64_t Net::held_bytes() const {
  std::lock_guard lock(in_use_->mu);
  return in_use_->held_bytes;
}

std::size_t Net::cached_connections() const {
  std::lock_guard lock(conn_mu_);
  return connections_.size();
}

ConnectionPtr Net::cached(const PeerId& id, std::string_view alpn) const {
  std::lock_guard lock(conn_mu_);
  auto it = connections_.find(std::make_pair(id, std::string(alpn)));
  return it == connections_.end() ? nullptr : it->second;
}

asio::awaitable<NetResult<CtlResponse>> Net::ctl_exchange(ConnectionPtr connection, CtlRequest request) {
  auto conn = std::move(connection);
  auto answer = co_await store_proto::ctl::exchange(*conn, request);
  if (!answer) co_return std::unexpected(wrap_error(answer.error()));
  co_return std::move(*answer);
}

asio::awaitable<std::pair<std::uint64_t, NetResult<Bytes>>> Net::fetch_range(std::uint64_t shard_index,
                                                                            std::vector<PlacementNode> holders,
                                                                            Hash hash, std::uint64_t offset,
                                                                            std::uint64_t length, Duration limit,
                                                                            std::uint64_t piece) {
  auto self = shared_from_this();
  auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(length));
  auto fetching = fetch_range_into(shard_index, std::move(holders), hash, offset, *bytes, limit, piece);
  auto r = co_await std::move(fetching);
  if (!r.second) co_return std::make_pair(piece, NetResult<Bytes>(std::unexpected(std::move(r.second).error())));
  co_return std::make_pair(piece, NetResult<Bytes>(std::move(*bytes)));
}

asio::awaitable<std::pair<std::uint64_t, NetResult<void>>> Net::fetch_range_into(std::uint64_t shard_index,
                                                                                std::vector<PlacementNode> holders,
                                                                                Hash hash, std::uint64_t offset,
                                                                                std::span<std::uint8_t> place,
                                                                                Duration limit, std::uint64_t piece) {
  auto self = shared_from_this();
  NetError last(fmt::format("нет доступных держателей шарда {}", shard_index));
  for (const auto& holder : holders) {
    if (recently_failed(holder.node_id)) continue;
    // A holder that failed part way may have left bytes in the place; the next one writes all of it.
    auto r = co_await fetch_range_from_into(holder, hash, offset, place, limit);
    if (r) co_return std::make_pair(piece, NetResult<void>{});
    last = std::move(r.error());
    // Stopped by the read: the next holder is not wanted either.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return std::make_pair(piece, NetResult<void>(std::unexpected(std::move(last))));
}

asio::awaitable<NetResult<Bytes>> Net::fetch_range_from(PlacementNode holder, Hash hash, std::uint64_t offset,
                                                        std::uint64_t length, Duration limit) {
  auto self = shared_from_this();
  auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(length));
  auto fetching = fetch_range_from_into(std::move(holder), hash, offset, *bytes, limit);
  auto r = co_await std::move(fetching);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(*bytes);
}

asio::awaitable<NetResult<void>> Net::fetch_range_from_into(PlacementNode holder, Hash hash, std::uint64_t offset,
                                                            std::span<std::uint8_t> place, Duration limit) {
  const std::uint64_t length = place.size();
  if (length == 0) co_return std::unexpected(NetError("пустой диапазон"));
  if (offset > std::numeric_limits<std::uint64_t>::max() - length)
    co_return std::unexpected(NetError("диапазон переполняет u64"));
  const std::uint64_t end = offset + length;
  const auto chunks = st::ChunkRange::covering(offset, end);
  auto self = shared_from_this();
  Op<void> op = [self, hash, chunks, offset, place, end](ConnectionPtr c) {
    return self->get_range_into(std::move(c), hash, chunks.first, chunks.end, offset, place, end);
  };
  auto r = co_await connect_node<void>(holder, kBlobsAlpn, limit, std::move(op));
  co_return r;
}

asio::awaitable<NetResult<Bytes>> Net::get_range(ConnectionPtr connection, Hash hash, std::uint64_t first_chunk,
                                                 std::uint64_t end_chunk, std::uint64_t offset, std::uint64_t length,
                                                 std::uint64_t end) {
  if (end < offset || end - offset != length) co_return std::unexpected(NetError("длина диапазона не равна его концам"));
  auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(length));
  auto getting = get_range_into(std::move(connection), hash, first_chunk, end_chunk, offset, *bytes, end);
  auto r = co_await std::move(getting);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(*bytes);
}

asio::awaitable<NetResult<void>> Net::get_range_into(ConnectionPtr connection, Hash hash, std::uint64_t first_chunk,
                                                     std::uint64_t end_chunk, std::uint64_t offset,
                                                     std::span<std::uint8_t> place, std::uint64_t end) {
  auto stream = co_await connection->open_bi();
  connection.reset();
  if (!stream) co_return std::unexpected(wrap_error(stream.error()));
  auto get = co_await st::BlobGet::start(std::move(*stream), hash, st::ChunkRange{first_chunk, end_chunk});
  if (!get) co_return std::unexpected(wrap_error(get.error()));
  if (get->first() != st::GetPhase::Blob) co_return std::unexpected(NetError("ожидался корневой блоб"));
  auto size = co_await get->header(false);
  if (!size) co_return std::unexpected(wrap_error(size.error()));
  if (end > *size) co_return std::unexpected(NetError(fmt::format("диапазон за концом блоба ({} > {})", end, *size)));
  // Each leaf is verified where its bytes belong in the caller's place; only the partly covered
  // leaves at the two ends pass through the get's own buffer.
  std::optional<std::uint64_t> base;  // the blob offset of the first leaf
  std::uint64_t reached = 0;          // and the end of the last
  // One verified step taken; an error ends the range.
  const auto take = [&](const st::BlobResult<st::ContentStep>& step) -> std::optional<NetError> {
    if (!step) return wrap_error(step.error());
    if (const auto* leaf = std::get_if<st::Leaf>(&*step)) {
      if (!base) base = reached = leaf->offset;
      if (leaf->offset != reached) return NetError("листы диапазона идут не подряд");
      reached = std::min(*size, leaf->offset + st::kGroupLen);
    }
    return std::nullopt;
  };
  for (;;) {
    // What a read brought is verified on the pool: the runtime's threads carry every packet of
    // every connection. The job is not given up when the read is cancelled, so it never
    // verifies into a place its caller has let go; it is over in well under a millisecond.
    if (get->ready_items() >= kVerifyOnPoolFrom) {
      const auto verify = [&]() -> std::optional<NetError> {
        while (auto step = get->next_ready(place, offset))
          if (auto e = take(*step)) return e;
        return std::nullopt;
      };
      const auto ex = co_await asio::this_coro::executor;
      auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
      auto job = pool_->run(verify);
      auto failed = co_await asio::co_spawn(ex, std::move(job), uncancelled);
      if (failed) co_return std::unexpected(std::move(*failed));
    }
    // Most items come with the read before them: only a read takes a trip through a coroutine.
    auto step = get->next_ready(place, offset);
    if (!step) step = co_await get->next_into(place, offset);
    if (auto e = take(*step)) co_return std::unexpected(std::move(*e));
    if (const auto* done = std::get_if<st::BlobEnd>(&**step)) {
      if (done->next != st::GetPhase::Closing) co_return std::unexpected(NetError("ожидалось закрытие запроса"));
      break;
    }
  }
  auto stats = co_await get->close();
  if (!stats) co_return std::unexpected(wrap_error(stats.error()));
  received_bytes_.fetch_add(stats->total(), std::memory_order_relaxed);
  if (!base || *base > offset || reached < end) co_return std::unexpected(NetError("получен не весь диапазон"));
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<Bytes>> Net::get_whole(std::shared_ptr<Net> self, Hash hash, ConnectionPtr c) {
  auto stream = co_await c->open_bi();
  c.reset();
  if (!stream) co_return std::unexpected(wrap_error(stream.error()));
  auto blob = co_await st::fetch_blob(std::move(*stream), hash);
  if (!blob) {
    NetError e = wrap_error(blob.error());
    e.set_absent(blob.error().kind() == st::BlobError::Kind::NotFound);
    co_return std::unexpected(std::move(e));
  }
  self->received_bytes_.fetch_add(blob->stats.total(), std::memory_order_relaxed);
  co_return std::move(blob->data);
}

asio::awaitable<NetResult<Bytes>> Net::get_blob(PlacementNode node, Hash hash, Duration limit) {
  auto self = shared_from_this();
  Op<Bytes> op = [self, hash](ConnectionPtr c) { return get_whole(self, hash, std::move(c)); };
  auto r = co_await connect_node<Bytes>(node, kBlobsAlpn, limit, std::move(op));
  co_return r;
}

asio::awaitable<NetResult<Hash>> Net::add_blob(Bytes data, std::optional<st::BlobTree> tree) {
  using Made = std::pair<Hash, std::shared_ptr<const st::HeldBlob>>;
  const auto held = [](Bytes bytes, st::BlobTree t) {
    auto blob = std::make_shared<st::HeldBlob>();
    blob->data = std::move(bytes);
    blob->outboard = std::move(t.outboard);
    return Made(t.root, std::move(blob));
  };
  Made made;
  if (tree) {
    // At most two chunk groups hashed: cheap enough for the calling thread.
    if (auto ok = st::check_tree_ends(data, *tree); !ok) co_return std::unexpected(wrap_error(ok.error()));
    made = held(std::move(data), std::move(*tree));
  } else {
    // The tree (hash and outboard) is one pass over the bytes: on the pool, not on a runtime thread.
    auto job = [held, data = std::move(data)]() mutable {
      st::BlobTree built = st::build_tree(data);
      return held(std::move(data), std::move(built));
    };
    made = co_await pool_->run(std::move(job));
  }
  auto [hash, blob] = std::move(made);
  {
    std::lock_guard lock(in_use_->mu);
    Staged& s = in_use_->counts[hash];
    const std::uint64_t bytes = blob->data.size() + blob->outboard.size();
    if (s.blob || (s.count == 0 && in_use_->held_bytes + bytes <= in_use_->held_limit)) {
      if (!s.blob) {
        s.blob = std::move(blob);
        in_use_->held_bytes += bytes;
      }
      ++s.count;
      co_return hash;
    }
    // Counted before the add: the collector must not take the blob between the add and the count.
    ++s.count;
  }
  st::BlobStore store = *store_;
  st::BlobResult<void> added;
  try {
    auto add = [store, blob, hash]() -> st::BlobResult<void> {
      auto tag = store.add_bytes(blob->data);
      if (!tag) return std::unexpected(tag.error());
      // The store hashed the bytes itself: a tree handed in that is not theirs stops here.
      if (tag->hash() != hash) return std::unexpected(st::BlobError::corrupt());
      return {};  // the temporary tag goes here: the in-use count protects the blob now
    };
    added = co_await pool_->run(std::move(add));
  } catch (...) {
    release_blob(hash);
    throw;
  }
  if (!added) {
    // Leaving the count up would pin the hash against collection for the life of the Net.
    release_blob(hash);
    co_return std::unexpected(wrap_error(added.error()));
  }
  co_return hash;
}

void Net::release_blob(const Hash& hash) {
  std::shared_ptr<const st::HeldBlob> dropped;  // freed outside the lock
  std::lock_guard lock(in_use_->mu);
  auto it = in_use_->counts.find(hash);
  if (it == in_use_->counts.end()) return;
  if (it->second.count <= 1) {
    dropped = std::move(it->second.blob);
    if (dropped) in_use_->held_bytes -= dropped->data.size() + dropped->outboard.size();
    in_use_->counts.erase(it);
  } else {
    --it->second.count;
  }
}

}  // namespace store_client

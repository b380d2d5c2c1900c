// g++ 12 takes the storage of the decoded request variant for uninitialised where the decoder
// moves it out; the warnings land in the protocol headers, so they are silenced for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "cluster/storage_node.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <random>

#include "store_proto/api_client.h"
#include "store_proto/contexts.h"
#include "store_proto/frame.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/blob_tree.h"

namespace cluster {

namespace st = store_transport;

namespace {

// Ports a node may take below the kernel's ephemeral range, where no socket bound to port 0 (a
// client's, another test's) can take a node's port while the node is down and wants it back.
// Empty where the range cannot be read or leaves too little below it.
std::pair<std::uint16_t, std::uint16_t> node_ports() {
  unsigned low = 0;
  // A file that cannot be opened leaves `low` at 0, which the check below rejects.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr unsigned kFirst = 10'000;
  // A range starting at 32768 gives ports 10000 to 32767; one starting at 10500 leaves fewer than
  // a thousand and gives {0, 0}.
  if (low < kFirst + 1'000 || low > 65'535) return {0, 0};
  return {static_cast<std::uint16_t>(kFirst), static_cast<std::uint16_t>(low - 1)};
}

}  // namespace
using store_proto::CtlRequest;
using store_proto::CtlResponse;

// Passes control connections to the node. The node owns the router and the router its handlers, so
// a shared pointer back to the node would be a cycle that keeps it alive.
class StorageNode::CtlHandler final : public st::ProtocolHandler {
 public:
  explicit CtlHandler(std::weak_ptr<StorageNode> node) : node_(std::move(node)) {}
  asio::awaitable<void> accept(st::ConnectionPtr conn) override {
    auto node = node_.lock();
    if (!node) co_return;
    co_await node->serve_ctl(std::move(conn));
  }

 private:
  std::weak_ptr<StorageNode> node_;
};

// Serves each stream of a blob connection in its own coroutine, so a delayed or stalled answer
// does not hold up the others. The node is locked anew per stream: an idle connection does not
// keep it alive.
class StorageNode::BlobsHandler final : public st::ProtocolHandler {
 public:
  explicit BlobsHandler(std::weak_ptr<StorageNode> node) : node_(std::move(node)) {}
  asio::awaitable<void> accept(st::ConnectionPtr conn) override {
    for (;;) {
      auto s = co_await conn->accept_bi();
      if (!s) co_return;
      auto node = node_.lock();
      if (!node) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, node->serve_blob_stream(std::move(*s)), asio::detached);
    }
  }

 private:
  std::weak_ptr<StorageNode> node_;
};

// A key from the options gives the node a known identity; otherwise one is generated. Either way
// it outlasts restarts, since each bind uses key_ again.
StorageNode::StorageNode(asio::any_io_executor ex, NodeOptions options)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      key_(options_.key ? *options_.key : store_core::crypto::SigningKey::generate()),
      id_(PeerId(key_.public_key())) {}

std::shared_ptr<StorageNode> StorageNode::start(asio::any_io_executor ex, NodeOptions options) {
  std::shared_ptr<StorageNode> node(new StorageNode(std::move(ex), std::move(options)));
  // Binding waits until the shared pointer exists, because bind_endpoint() calls weak_from_this(),
  // which would be empty inside the constructor.
  if (!node->bind_endpoint()) return nullptr;
  return node;
}

StorageNode::~StorageNode() = default;

// Binds the endpoint and starts the router. The first call picks a port; later ones must get the
// same port back or fail, so that the address peers were given stays true.
bool StorageNode::bind_endpoint() {
  const auto bind_at = [this](std::uint16_t port) -> std::optional<st::EndpointPtr> {
    // The client's built-in datagram bound: shards move in datagrams of that size on loopback.
    st::TransportSettings settings;
    settings.mtu_upper_bound = 9000;
    st::EndpointBuilder b(settings);
    b.clear_bind_addrs();
    if (!b.add_bind_addr(fmt::format("127.0.0.1:{}", port))) return std::nullopt;
    b.secret_key(key_);
    auto ep = b.bind(ex_);
    if (!ep) return std::nullopt;
    return *ep;
  };
  std::optional<st::EndpointPtr> ep;
  if (port_ != 0) {
    ep = bind_at(port_);
  } else if (const auto [first, last] = node_ports(); first != 0) {
    // The first bind picks a free port of that range at random: clusters of other tests pick too.
    static thread_local std::minstd_rand pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> in(first, last);
    // A port already in use only costs one of the 64 tries.
    for (int i = 0; i < 64 && !ep; ++i) ep = bind_at(static_cast<std::uint16_t>(in(pick)));
  }
  // Port 0 leaves the choice to the kernel, for when there is no range or every try failed. A node
  // that had a port before never comes here.
  if (!ep && port_ == 0) ep = bind_at(0);
  if (!ep) return false;
  auto self = weak_from_this();
  auto router = st::Router::Builder(*ep)
                    .accept(std::string(store_proto::kCtlAlpn), std::make_shared<CtlHandler>(self))
                    .accept(std::string(st::kBlobsAlpn), std::make_shared<BlobsHandler>(self))
                    .spawn();
  std::lock_guard lock(mu_);
  endpoint_ = *ep;
  router_ = std::move(router);
  // Read back from the socket, since after a bind to port 0 only the socket knows the number.
  port_ = endpoint_->local_addrs().at(0).port();
  return true;
}

std::string StorageNode::addr_text() const { return fmt::format("127.0.0.1:{}", port_); }

store_proto::PlacementNode StorageNode::placement() const {
  return store_proto::PlacementNode{options_.domain, {addr_text()}, id_};
}

void StorageNode::set_faults(NodeFaults f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}
NodeFaults StorageNode::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}
void StorageNode::set_pull_mode(PullMode m) {
  std::lock_guard lock(mu_);
  options_.pull = m;
}

// Takes the router and endpoint out under the lock but waits for the shutdown outside it, as
// streams still being served lock mu_ too. A second call finds no router and returns. The wait
// blocks until the runtime has run the shutdown, so a runtime thread waiting here could be waiting
// for itself.
void StorageNode::stop() {
  std::shared_ptr<st::Router> router;
  st::EndpointPtr ep;
  {
    std::lock_guard lock(mu_);
    router = std::move(router_);
    ep = std::move(endpoint_);
    // Frees the port if a placeholder socket holds it, so that set_up() can bind it again.
    hole_.reset();
  }
  if (!router) return;
  // Called from a test thread, never from the runtime's own threads.
  asio::co_spawn(ex_, [router]() -> asio::awaitable<void> { co_await router->shutdown(); }, asio::use_future).get();
}

// Occupies the node's port with a plain UDP socket that nothing reads. On an error hole_ stays
// empty and the port is simply not held.
void StorageNode::hold_port(bool connected) {
  auto sock = std::make_unique<asio::ip::udp::socket>(ex_);
  const asio::ip::udp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port_);
  asio::error_code ec;
  sock->open(asio::ip::udp::v4(), ec);
  if (!ec) sock->bind(at, ec);
  if (!ec && connected) sock->connect(at, ec);
  if (ec) return;
  std::lock_guard lock(mu_);
  hole_ = std::move(sock);
}

void StorageNode::set_down() {
  stop();
  // The port stays held, or another test's cluster may take it before set_up(). A socket
  // connected to itself takes no one else's packets: the kernel answers them as for a port that
  // nothing holds.
  hold_port(true);
}

// The unconnected socket takes in datagrams that no one reads, so a peer meets silence and has to
// wait for its own timeout, where set_down() has the kernel refuse it.
void StorageNode::set_black_hole() {
  stop();
  hold_port(false);
}

bool StorageNode::set_up() {
  // The port must be free before the bind, whether the endpoint or a placeholder holds it. Blobs,
  // scripts and counters stay as they were.
  stop();
  return bind_endpoint();
}

void StorageNode::script_once(Answer a) {
  std::lock_guard lock(mu_);
  once_.push_back(std::move(a));
}
void StorageNode::script_always(Answer a) {
  std::lock_guard lock(mu_);
  always_ = std::move(a);
}
// An empty answer differs from never calling this: usage queries are then neither recorded nor
// answered from the held blobs, and fall through to the general script or Unavailable.
void StorageNode::set_usage_answer(std::optional<store_proto::CtlResponse> answer) {
  std::lock_guard lock(mu_);
  usage_scripted_ = true;
  usage_answer_ = std::move(answer);
}

// Reads blobs_ without locking, so the caller must hold mu_. Every blob is put down to the user
// who asks: data blobs of 100 and 50 bytes and a meta blob of 8 give data 150, meta 8, total 158.
// With a total of 0 the user list stays empty.
store_proto::CtlResponse StorageNode::held_usage(const store_proto::PublicKey& user) const {
  store_proto::NodeUsage usage;
  usage.node = id_;
  store_proto::UserUsage mine;
  mine.user = user;
  for (const auto& [hash, blob] : blobs_) (blob.meta ? mine.meta : mine.data) += blob.size;
  usage.used_total = mine.data + mine.meta;
  if (usage.used_total > 0) usage.users.push_back(std::move(mine));
  return store_proto::CtlResponse(store_proto::CtlResponse::Usage{std::move(usage)});
}

std::optional<store_proto::Signed<store_proto::UsageQuery>> StorageNode::last_usage_query() const {
  std::lock_guard lock(mu_);
  return last_usage_;
}

void StorageNode::clear_script() {
  std::lock_guard lock(mu_);
  once_.clear();
  always_.reset();
}

// One-time answers are used up in the order they were added, then the standing one is copied out
// each time: with A and B once and C always, the calls give A, B, C, C.
std::optional<Answer> StorageNode::next_scripted() {
  std::lock_guard lock(mu_);
  if (!once_.empty()) {
    Answer a = std::move(once_.front());
    once_.pop_front();
    return a;
  }
  return always_;
}

// Replaces an entry of the same hash. With a disk store both byte arrays are empty, which is why
// the size is passed on its own.
void StorageNode::hold(const Hash& hash, Bytes data, Bytes outboard, std::uint64_t size, bool meta) {
  std::lock_guard lock(mu_);
  blobs_[hash] = Blob{std::move(data), std::move(outboard), size, meta};
}

void StorageNode::put_blob(Bytes data, bool meta) {
  // Taken first, because the data is moved away below.
  const std::uint64_t size = data.size();
  if (options_.disk) {
    if (auto kept = options_.disk->put(data); !kept) throw std::runtime_error("cluster: " + kept.error().display());
    // The entry appears only after the bytes are on disk, so whoever finds the hash can also read
    // the blob.
    hold(st::build_tree(data).root, {}, {}, size, meta);
    return;
  }
  auto tree = st::build_tree(data);
  hold(tree.root, std::move(data), std::move(tree.outboard), size, meta);
}
bool StorageNode::has_blob(const Hash& hash) const {
  std::lock_guard lock(mu_);
  return blobs_.count(hash) != 0;
}
// Forgets only this node's entry. With a disk store the bytes remain there, as other nodes may
// hold the same blob.
bool StorageNode::drop_blob(const Hash& hash) {
  std::lock_guard lock(mu_);
  return blobs_.erase(hash) != 0;
}
std::vector<Hash> StorageNode::held() const {
  std::lock_guard lock(mu_);
  std::vector<Hash> out;
  for (const auto& [h, b] : blobs_) out.push_back(h);
  return out;
}
std::optional<Bytes> StorageNode::blob(const Hash& hash) const {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) return std::nullopt;
    if (!options_.disk) return it->second.data;
    size = it->second.size;
  }
  // Read after the lock is released, so a slow disk does not block the node's streams. A failed
  // read looks to the caller like a blob that is not held.
  auto kept = options_.disk->get(hash, size);
  if (!kept) return std::nullopt;
  return std::move(kept->data);
}

std::vector<std::chrono::steady_clock::time_point> StorageNode::store_times() const {
  std::lock_guard lock(mu_);
  return store_times_;
}

std::optional<std::chrono::steady_clock::time_point> StorageNode::store_time(const Hash& hash) const {
  std::lock_guard lock(mu_);
  auto it = first_store_.find(hash);
  if (it == first_store_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t StorageNode::stores_of(const Hash& hash) const {
  std::lock_guard lock(mu_);
  auto it = stores_by_hash_.find(hash);
  return it == stores_by_hash_.end() ? 0 : it->second;
}

asio::awaitable<void> StorageNode::delay(std::chrono::milliseconds d) {
  // Zero or less returns without arming a timer, so callers can pass an unset delay.
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> StorageNode::serve_ctl(st::ConnectionPtr conn) {
  ctl_connections_.fetch_add(1);
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    // The stream's coroutine gets the connection too, since a store may pull its blob back over
    // it.
    asio::co_spawn(co_await asio::this_coro::executor, self->serve_ctl_stream(conn, std::move(*s)), asio::detached);
  }
}

// Reads one request and sends one answer. The answer comes from the first source that has one: the
// usage handling, the script, the real store handling, and last Unavailable.
asio::awaitable<void> StorageNode::serve_ctl_stream(st::ConnectionPtr conn, st::StreamPtr stream) {
  auto self = shared_from_this();
  auto frame = co_await store_proto::frame::read_frame(*stream, store_proto::kCtlFrameLimit);
  if (!frame) co_return;
  auto request = store_proto::decode_versioned<CtlRequest>(*frame);
  if (!request) {
    stream->reset(1);
    co_return;
  }
  // Counted by the variant's index, so requests_ needs a slot for every request type.
  requests_[request->index()].fetch_add(1);
  std::optional<Answer> answer;
  if (const auto* usage = request->get_if<CtlRequest::Usage>()) {
    const auto& q = usage->value;
    std::lock_guard lock(mu_);
    const bool answered = !usage_scripted_ || usage_answer_;
    // A query whose signature does not verify gets no error of its own: it is not recorded and
    // falls through to the script.
    if (answered && store_core::crypto::verify_strict(q.signer, q.message(store_proto::labels::kUsageQuery), q.sig)) {
      last_usage_ = q;
      if (usage_scripted_) {
        answer = *usage_answer_;
      } else if (q.body.user) {
        answer = held_usage(*q.body.user);
      }
    }
  }
  // Asked only when nothing has answered yet, because asking uses up a one-time answer.
  if (!answer) answer = next_scripted();
  if (auto* store = request->get_if<CtlRequest::Store>()) {
    store_kinds_[store->kind.index() & 1].fetch_add(1);
    {
      // Recorded before any store handling and for scripted answers too, so the times show when
      // requests arrived, not when blobs were stored.
      std::lock_guard lock(mu_);
      store_times_.push_back(std::chrono::steady_clock::now());
      // try_emplace keeps the first time; a repeated store of the hash does not move it.
      first_store_.try_emplace(store->hash, store_times_.back());
      ++stores_by_hash_[store->hash];
    }
    if (!answer) answer = co_await handle_store(conn, std::move(*store));
  }
  if (!answer) answer = CtlResponse(CtlResponse::Unavailable{});
  co_await delay(faults().first_byte_delay);
  if (auto* resp = std::get_if<CtlResponse>(&*answer)) {
    auto record = store_proto::encode_versioned(*resp);
    if (!co_await store_proto::frame::write_frame(*stream, record, SIZE_MAX)) co_return;
  } else {
    const auto& raw = std::get<RawAnswer>(*answer);
    // With a length announced, the prefix is written as given, whatever the record's real length,
    // so a script can send a frame that lies about its size.
    if (raw.announced) {
      std::array<std::uint8_t, 4> h{};
      // Little-endian, lowest byte first: 300 is sent as 2C 01 00 00.
      for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*raw.announced >> (8 * i));
      if (!co_await stream->write_all(h)) co_return;
      if (!co_await stream->write_all(raw.record)) co_return;
    } else if (!co_await store_proto::frame::write_frame(*stream, raw.record, SIZE_MAX)) {
      co_return;
    }
  }
  co_await stream->finish();
}

// g++ 12 sees Asio's frame operator new meet the frame's own operator delete and warns, not
// knowing that the latter frees with std::free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<CtlResponse> StorageNode::handle_store(st::ConnectionPtr conn, CtlRequest::Store store) {
  {
    const auto from = conn->remote_addr();
    std::lock_guard lock(mu_);
    store_ports_.insert(from.port());
  }
  if (const auto wait = faults().store_delay; wait.count() > 0) co_await delay(wait);
  // Claims success without taking the blob, so a later get of one not held before is reset as not
  // found.
  if (faults().store_without_pull) co_return CtlResponse(CtlResponse::Stored{});
  // A blob held already (for any account) is only counted for this one; nothing is pulled.
  if (has_blob(store.hash)) {
    held_stores_.fetch_add(1);
    co_return CtlResponse(CtlResponse::Stored{});
  }
  PullMode mode;
  st::EndpointPtr ep;
  {
    // Copied under the lock; the copied pointer keeps the endpoint object alive if stop() clears
    // the member during the dial.
    std::lock_guard lock(mu_);
    mode = options_.pull;
    ep = endpoint_;
  }
  // Holds an error only until one of the branches below assigns the real outcome.
  st::Result<st::StreamPtr> stream = std::unexpected(st::TransportError(st::TransportError::Kind::Internal));
  if (mode == PullMode::SameConnection) {
    stream = co_await conn->open_bi();
  } else {
    // Only the first provider is tried, and a node stopped meanwhile has no endpoint to dial from.
    if (store.providers.empty() || !ep) co_return CtlResponse(CtlResponse::Failed{"нет поставщика"});
    st::PeerAddr peer;
    peer.id = store.providers[0].id;
    for (const auto& a : store.providers[0].addrs) {
      const auto* ip = a.get_if<store_proto::dial::Ip>();
      // Addresses that are not IPv4 are passed over, as the node itself is bound to IPv4 loopback.
      if (!ip) continue;
      if (const auto* v4 = ip->addr.get_if<store_proto::SocketAddrV4>())
        peer.addrs.insert(st::SocketAddr(asio::ip::address_v4(v4->ip), v4->port));
    }
    auto c = co_await ep->dial(peer, std::string(st::kBlobsAlpn), std::chrono::seconds(5));
    if (!c) co_return CtlResponse(CtlResponse::Failed{c.error().display()});
    pull_dials_.fetch_add(1);
    stream = co_await (*c)->open_bi();
  }
  if (!stream) co_return CtlResponse(CtlResponse::Failed{stream.error().display()});
  auto blob = co_await st::fetch_blob(std::move(*stream), store.hash);
  if (!blob) co_return CtlResponse(CtlResponse::Failed{blob.error().display()});
  // The size in the request is only a claim. It is checked before anything is kept, so a mismatch
  // leaves no entry behind.
  if (blob->data.size() != store.size) co_return CtlResponse(CtlResponse::Failed{"длина не совпала"});
  pulls_.fetch_add(1);
  const bool meta = store.kind.is<store_proto::StoreKind::Meta>();
  // The disk write is awaited on the store's pool here; put_blob() would write to disk blocking
  // the runtime thread, so it is used only for blobs in memory.
  if (options_.disk) {
    // Stored only once the bytes are: a failed write (a full disk) is answered as a failure.
    auto kept = co_await options_.disk->put_async(std::move(blob->data));
    if (!kept) co_return CtlResponse(CtlResponse::Failed{kept.error().display()});
    hold(store.hash, {}, {}, store.size, meta);
  } else {
    put_blob(std::move(blob->data), meta);
  }
  co_return CtlResponse(CtlResponse::Stored{});
}
#pragma GCC diagnostic pop

asio::awaitable<void> StorageNode::serve_blob_stream(st::StreamPtr stream) {
  auto self = shared_from_this();
  Bytes request;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return;
    // Zero bytes mark the end of the stream: the request is complete once the client has finished
    // its side.
    if (*n == 0) break;
    request.insert(request.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Checked after each piece, so the buffer never passes the limit by more than the 256 bytes of
    // one read.
    if (request.size() > st::kMaxRequestLen) {
      stream->reset(st::kResetBadRequest);
      co_return;
    }
  }
  store_core::Reader r(request);
  auto req = st::BlobRequest::decode(r);
  if (!req) {
    stream->reset(st::kResetBadRequest);
    co_return;
  }
  // Both counters rise before the kind is checked, so refused requests are counted as well.
  if (!req->range.is_all()) range_gets_.fetch_add(1);
  blob_gets_.fetch_add(1);
  if (req->kind != st::BlobRequest::Kind::Get) {
    stream->reset(st::kResetRefused);
    co_return;
  }
  // One copy serves the whole request; faults changed midway affect only later ones.
  const NodeFaults f = faults();
  Bytes answer;
  std::optional<std::uint64_t> on_disk;
  {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(req->hash);
    if (it == blobs_.end() || f.blob_missing) {
      stream->reset(st::kResetNotFound);
      co_return;
    }
    // The lock must not be held across a co_await, so for a disk blob only the size is taken here.
    // A blob in memory is encoded under the lock, as its entry could be dropped afterwards.
    if (options_.disk) {
      on_disk = it->second.size;
    } else {
      answer = st::encode_answer(it->second.data, it->second.outboard, req->range);
    }
  }
  if (on_disk) {
    auto kept = co_await options_.disk->get_async(req->hash, *on_disk);
    if (!kept) {
      stream->reset(st::kResetInternal);
      co_return;
    }
    answer = st::encode_answer(kept->data, kept->outboard, req->range);
  }
  // Flips the lowest bit of the final byte, 0x10 becoming 0x11: the length stays right, so only a
  // check of the content can notice.
  if (f.corrupt && !answer.empty()) answer.back() ^= 0x01;
  co_await delay(f.first_byte_delay);
  // With stall_after at 1000 and an answer of 5000 bytes, 1000 go out and the stream then stays
  // silent and unfinished for ten minutes. A limit of 5000 or more changes nothing. A stalled
  // answer is never counted as done, and as cut only if its write failed.
  if (f.stall_after && *f.stall_after < answer.size()) {
    if (!co_await stream->write_all(store_core::ByteSpan(answer).first(*f.stall_after))) answers_cut_.fetch_add(1);
    co_await delay(std::chrono::minutes(10));
    co_return;
  }
  auto written = co_await stream->write_all(answer);
  // An answer counts as done only when both the write and the finish succeed; otherwise it counts
  // as cut.
  if (written) written = co_await stream->finish();
  (written ? answers_done_ : answers_cut_).fetch_add(1);
}

}  // namespace cluster

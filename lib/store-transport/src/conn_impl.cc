/*
 * Drives one QUIC connection over ngtcp2 and GnuTLS: datagrams go in, packets come out, and bytes
 * move between stream buffers and waiting readers and writers. While ngtcp2 reads a packet it
 * calls back into ConnImpl; the handlers note the credit, shutdowns and openings that have to
 * wait, and after_io() later turns these into ngtcp2 calls before flush() writes packets. State is
 * kept on the endpoint's strand, apart from the close reason and remote address, which have
 * mutexes. Closing moves through Closing or Draining to Closed, where finish() gives everything
 * back. Connection is the public handle that brings calls onto the strand.
 */
#include "conn_impl.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "store_core/crypto.h"
#include "endpoint_core.h"
#include "quic_stream.h"

namespace store_transport::detail {
// Reads the steady clock in nanoseconds, the same clock the timer uses, so arm_timer() can turn an
// ngtcp2 deadline straight back into a time point.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Input longer than the array is cut to fit; len says how many of the bytes count.
CidKey::CidKey(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(std::min(n, bytes.size()))) {
  std::copy(data, data + len, bytes.begin());
}

// Hashes only the first len bytes, so whatever lies behind them has no influence.
std::size_t CidHash::operator()(const CidKey& k) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
}
// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

namespace {

// The pointer is the `this` given to ngtcp2 when the connection was created. It stays valid
// because ngtcp2's object is deleted no later than in ConnImpl's destructor.
ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

int cb_handshake_completed(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_completed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_confirmed(); }

// The stream offset is dropped, since ngtcp2 delivers a stream's bytes in order and without gaps.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return conn_of(ud)->on_recv_stream_data(flags, id, data, len);
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return conn_of(ud)->on_stream_open(id); }

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return conn_of(ud)->on_stream_close(flags, id, code);
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return conn_of(ud)->on_stream_reset(id, code);
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return conn_of(ud)->on_acked(id, offset, len);
}

int cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) { return conn_of(ud)->on_extend_max_local_bidi(); }

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return conn_of(ud)->on_extend_max_stream_data(id);
}

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return conn_of(ud)->on_new_cid(cid, token, len);
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return conn_of(ud)->on_remove_cid(cid); }

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  conn_of(ud)->on_stateless_reset();
  return 0;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  store_core::crypto::fill_random(std::span<std::uint8_t>(dest, len));
}

// The two roles start differently: a client sends the first Initial and may get a Retry, a server
// derives its keys from the client's Initial.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    // Only the client waits for confirmation; a server treats completion as confirmation, in
    // on_handshake_completed().
    cb.handshake_confirmed = cb_handshake_confirmed;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_bidi;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

const ngtcp2_callbacks& callbacks(bool server) {
  static const ngtcp2_callbacks client_cb = make_callbacks(false);
  static const ngtcp2_callbacks server_cb = make_callbacks(true);
  return server ? server_cb : client_cb;
}

// A negative duration becomes 0; a plain cast would make it an enormous unsigned one.
std::uint64_t ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
}

// TLS alerts of our own refusals.
constexpr std::uint64_t kAlertBadCertificate = 42;
constexpr std::uint64_t kAlertNoApplicationProtocol = 120;

// Deadlines closer than this run from a post instead of the kernel's timer; after this many
// posted runs that sent nothing, a due deadline is looked at again only after kRecheck.
constexpr ngtcp2_tstamp kTimerSlack = 15 * NGTCP2_MICROSECONDS;
constexpr unsigned kMaxFruitless = 2;
constexpr ngtcp2_tstamp kRecheck = NGTCP2_MILLISECONDS;

TransportError err(TransportError::Kind k, std::string text = {}, std::uint64_t v = 0) {
  return TransportError(k, std::move(text), v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnImpl: setup

ConnImpl::ConnImpl(EndpointCore& core, const std::shared_ptr<UdpSocket>& socket, bool server)
    : core_(&core), strand_(core.strand()), socket_(socket), server_(server), timer_(core.strand()) {}

// ngtcp2's object goes first because it holds the TLS session as its native handle. Both pointers
// are null if shed_later() or finish() has already freed them.
ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Needs remote_sa_ filled in, and has to run before make_settings(), which reads both results.
void ConnImpl::set_path_payload() {
  const auto p = core_->path_payload(reinterpret_cast<const sockaddr*>(&remote_sa_));
  tx_payload_ = p.size;
  local_path_ = p.local;
}

ngtcp2_settings ConnImpl::make_settings(ngtcp2_tstamp ts, std::chrono::nanoseconds handshake_limit) const {
  const auto& cfg = core_->settings();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  // ngtcp2 0.12 offers BBR v2; v3 came later.
  s.cc_algo = cfg.bbr ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
  if (cfg.initial_rtt) s.initial_rtt = ns(*cfg.initial_rtt);
  // Path-MTU discovery probes up to this size; the initial window is ten of them.
  s.max_tx_udp_payload_size = tx_payload_;
  // Through the loopback device: datagrams of that size from the start, or smaller where the
  // peer accepts less, instead of probing that stops at 1452 bytes.
  if (local_path_) s.no_tx_udp_payload_size_shaping = 1;
  // These two bound how far ngtcp2 may raise the receive windows by itself; the starting windows
  // are set in make_params().
  s.max_window = cfg.max_connection_window;
  s.max_stream_window = cfg.max_stream_window;
  // ngtcp2 adds the limit to the start time: a limit without end is UINT64_MAX.
  constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
  // A limit of a hundred years or more counts as endless. Passing it on as a number would let
  // ngtcp2's addition to the start time overflow.
  s.handshake_timeout = handshake_limit >= kForever ? UINT64_MAX : ns(handshake_limit);
  return s;
}

ngtcp2_transport_params ConnImpl::make_params() const {
  const auto& cfg = core_->settings();
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_window;
  // The peer may open no unidirectional streams; remote_stream() ignores them as well.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.connection_window;
  p.initial_max_streams_bidi = cfg.max_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(cfg.idle_timeout);
  // What this side can receive, as opposed to tx_payload_, which bounds what it sends.
  p.max_udp_payload_size = core_->rx_payload_size();
  return p;
}

// cids_ mirrors what is registered with the core for this connection, so that finish() can take
// back exactly those entries.
void ConnImpl::add_cid(const std::uint8_t* data, std::size_t len) {
  CidKey k(data, len);
  cids_.push_back(k);
  core_->register_cid(k, this);
}

Result<void> ConnImpl::start_tls(std::span<const std::string> alpns) {
  auto s = core_->tls().new_session(server_);
  if (!s) return std::unexpected(s.error());
  // Stored before anything else can fail, so the destructor frees the session on each path.
  session_ = *s;
  link_.conn = conn_;
  if (auto r = tls::prepare_session(session_, server_, link_, alpns); !r) return r;
  // Comes after conn_ has been created: both the link and this call need it.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// Prepares a dial. Failures here are returned to the caller and not reported through `done`; the
// first packet goes out with a later flush().
Result<void> ConnImpl::init_client(const SocketAddr& remote, const PeerId& expected, std::string alpn,
                                   std::chrono::nanoseconds handshake_limit, HandshakeDone done) {
  remote_ = remote;
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  set_path_payload();
  alpn_ = std::move(alpn);
  link_.expected = expected;

  ngtcp2_cid dcid, scid;
  // The client invents the first destination ID at random, and the server answers with one of its
  // own. The source ID comes from the core, because replies are routed by it.
  dcid.datalen = EndpointCore::kCidLen;
  store_core::crypto::fill_random(std::span<std::uint8_t>(dcid.data, dcid.datalen));
  core_->fresh_cid(scid, EndpointCore::kCidLen);

  ngtcp2_path path{};
  path.local = socket_->local_addr();
  path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_};
  const auto ts = now_ts();
  const auto settings = make_settings(ts, handshake_limit);
  const auto params = make_params();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false), &settings,
                                  &params, nullptr, this);
  if (rv != 0) {
    // Keeps the destructor from deleting an object that was not created.
    conn_ = nullptr;
    return std::unexpected(err(TransportError::Kind::Internal, ngtcp2_strerror(rv)));
  }
  add_cid(scid.data, scid.datalen);
  // A dial offers exactly one protocol, and on_handshake_completed() insists on getting that one
  // back.
  if (auto r = start_tls(std::span<const std::string>(&alpn_, 1)); !r) return r;
  // Only a started attempt reports back.
  handshake_done_ = std::move(done);
  return {};
}

Result<void> ConnImpl::init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
  // The path belongs to the caller, so its address is copied, once as a socket address for ngtcp2
  // and once in the form that remote_addr() returns.
  std::memcpy(&remote_sa_, path.remote.addr, path.remote.addrlen);
  remote_len_ = path.remote.addrlen;
  remote_.resize(remote_len_);
  std::memcpy(remote_.data(), path.remote.addr, remote_len_);
  set_path_payload();

  ngtcp2_cid scid;
  core_->fresh_cid(scid, EndpointCore::kCidLen);

  ngtcp2_path p{};
  p.local = socket_->local_addr();
  p.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_};
  const auto ts = now_ts();
  auto settings = make_settings(ts, core_->settings().accept_handshake_timeout);
  auto params = make_params();
  if (odcid) {
    // The address is proven: the client came back with our Retry token.
    settings.token = hd.token;
    // After a Retry the client has used two destination IDs. Both go into the transport
    // parameters, where the client compares them with what it saw; without them it would abandon
    // the handshake.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    // Without a Retry, the ID in this first packet is the original one.
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  // The token is computed for this source ID, as on_new_cid() does for later ones.
  core_->reset_token(params.stateless_reset_token, scid);
  // The client's source ID becomes the destination of our packets, and scid becomes our own source
  // ID.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &callbacks(true), &settings, &params,
                                  nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected(err(TransportError::Kind::Internal, ngtcp2_strerror(rv)));
  }
  add_cid(scid.data, scid.datalen);
  // The client keeps sending to the DCID it chose until it hears ours.
  add_cid(hd.dcid.data, hd.dcid.datalen);
  const auto alpns = core_->alpns();
  return start_tls(alpns);
}

// Locked and returned by value, because callers may be off the strand.
SocketAddr ConnImpl::remote_addr() const {
  std::lock_guard lock(remote_mu_);
  return remote_;
}

// Takes over the peer's new address when ngtcp2 has switched paths, for example after a NAT gave
// the peer another port.
void ConnImpl::follow_path() {
  const ngtcp2_path* now = ngtcp2_conn_get_path(conn_);
  // An address that would not fit the storage is ignored and the old one stays.
  if (!now || now->remote.addrlen > sizeof remote_sa_) return;
  if (now->remote.addrlen == remote_len_ && std::memcmp(now->remote.addr, &remote_sa_, remote_len_) == 0) return;
  std::memcpy(&remote_sa_, now->remote.addr, now->remote.addrlen);
  remote_len_ = now->remote.addrlen;
  SocketAddr moved;
  moved.resize(remote_len_);
  std::memcpy(moved.data(), now->remote.addr, remote_len_);
  // The lock covers remote_ alone, the copy that remote_addr() reads; remote_sa_ stays on the
  // strand.
  std::lock_guard lock(remote_mu_);
  remote_ = moved;
}

std::optional<CloseReason> ConnImpl::close_reason() const {
  std::lock_guard lock(reason_mu_);
  return reason_;
}

void ConnImpl::set_reason(CloseReason r) {
  {
    std::lock_guard lock(reason_mu_);
    // The first reason wins. Closing paths call this more than once, as when finish() follows
    // close_with(), and a later reason must not replace what waiters were told.
    if (reason_) return;
    reason_ = std::move(r);
  }
  // Once a reason is set, wait_closed() answers directly, so the emptied list does not fill again.
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  const auto reason = close_reason();
  for (auto& w : waiters) w->complete(*reason);
}

// The text is empty if no reason has been set yet, as when a stream is asked for during the
// handshake.
TransportError ConnImpl::closed_error() const {
  auto r = close_reason();
  return err(TransportError::Kind::Closed, r ? r->display() : std::string());
}

// ---------------------------------------------------------------------------------------------
// ConnImpl: packets, timers, closing

void ConnImpl::on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  // Ended states return before conn_ is touched, since shed_later() may have freed it. Closing
  // still answers with its stored packet; Draining and Closed stay silent.
  switch (state_) {
    case State::Closed:
    case State::Draining:
      return;
    case State::Closing:
      send_close_again();
      return;
    default:
      break;
  }
  // A datagram may have unblocked sending, so a due deadline may run from a post again.
  fruitless_ = 0;
  // ngtcp2 runs its callbacks inside this call, so streams may have opened, received or closed by
  // the time it returns.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, data, len, ts);
  if (rv != 0) {
    on_error(rv);
    return;
  }
  follow_path();
}

void ConnImpl::on_error(int rv) {
  // Relies on the order of the enum: the states from Closing onwards are those in which the
  // connection is ending.
  if (state_ >= State::Closing) return;
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    // The peer has closed, or sent a stateless reset; nothing is sent back.
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    // The idle and handshake timeouts finish without a close packet or a closing period.
    case NGTCP2_ERR_IDLE_CLOSE:
      finish(CloseReason{CloseReason::Kind::IdleTimeout, 0, {}});
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish(CloseReason{CloseReason::Kind::IdleTimeout, 0, "рукопожатие не завершилось вовремя"});
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish(CloseReason{CloseReason::Kind::LocalError, 0, ngtcp2_strerror(rv)});
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  CloseReason why{CloseReason::Kind::LocalError, 0, {}};
  // A callback can only report failure, so on_handshake_completed() leaves the actual error and
  // reason in these two fields.
  if (rv == NGTCP2_ERR_CALLBACK_FAILURE && pending_close_) {
    cc = *pending_close_;
    why = pending_reason_;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    // QUIC carries TLS alerts as 0x100 plus the alert, so alert 42 becomes code 0x12a;
    // refusal_from() undoes this. The link's own refusal text is preferred where there is one.
    why = CloseReason{CloseReason::Kind::LocalError, NGTCP2_CRYPTO_ERROR | alert,
                      link_.refusal.empty() ? fmt::format("TLS отказал (alert {})", alert) : link_.refusal};
  } else {
    // Any other library error is mapped to the matching QUIC transport code, which then serves as
    // the reason's code too.
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    why = CloseReason{CloseReason::Kind::LocalError, cc.error_code, ngtcp2_strerror(rv)};
  }
  close_with(cc, std::move(why));
}

// Gives back this address's connection slot and its half-open share. Each flag is cleared as its
// share is returned, so the several closing paths can all call this without counting twice.
void ConnImpl::leave_half_open() {
  if (counted_source_) {
    // A closing connection no longer holds its address's share: its peer may dial again at once.
    counted_source_ = false;
    core_->source_slot_freed(source_);
  }
  if (!half_open_) return;
  half_open_ = false;
  core_->half_open_ended(source_);
}

// Closes from this side: one close packet is written and kept, waiters fail, and the connection
// then lingers to answer late packets.
void ConnImpl::close_with(const ngtcp2_connection_close_error& ccerr, CloseReason local_reason) {
  if (state_ >= State::Closing || !conn_) return;
  leave_half_open();
  std::vector<std::uint8_t> pkt(socket_->payload_size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, ts);
  // Set before the waiters below complete, so that code they resume finds the connection closing
  // and cannot start new work on it.
  state_ = State::Closing;
  set_reason(std::move(local_reason));
  fail_all(closed_error());
  tx_clear_all();
  handshake_result(std::unexpected(refusal_from(*close_reason())));
  // With no close packet to repeat, a closing period would serve no purpose.
  if (n <= 0) {
    finish();
    return;
  }
  pkt.resize(static_cast<std::size_t>(n));
  close_pkt_ = std::move(pkt);
  // The path storage is local to this call, while the address is needed for each repeat.
  std::memcpy(&close_to_, ps.path.remote.addr, ps.path.remote.addrlen);
  close_to_len_ = ps.path.remote.addrlen;
  send_close_again();
  // The closing period: three probe timeouts in which the close is repeated to a talking peer.
  close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
  // Before the timer: a deadline already due posts its end, which must come after.
  shed_later();
  arm_timer();
}

void ConnImpl::shed_later() {
  // Until its deadline a closing connection only repeats its close, or waits: the QUIC and TLS
  // state can go now. Not inline: this may run inside one of ngtcp2's callbacks.
  asio::post(strand_, [self = shared_from_this()] {
    // finish() may have run between the post and now, and has then freed both already.
    if (self->state_ != State::Closing && self->state_ != State::Draining) return;
    if (self->conn_) {
      // The same order as in the destructor. The link's pointer is cleared with it, or it would
      // dangle.
      ngtcp2_conn_del(self->conn_);
      self->conn_ = nullptr;
      self->link_.conn = nullptr;
    }
    if (self->session_) {
      gnutls_deinit(self->session_);
      self->session_ = nullptr;
    }
  });
}

// Called once by close_with() and then for each datagram that arrives while closing.
void ConnImpl::send_close_again() {
  // Repeated at 1, 2, 4, 8... packets from the peer, so that the close cannot amplify.
  const auto seen = close_pkts_seen_++;
  // seen & (seen + 1) is zero for 0, 1, 3 and 7, so the 1st, 2nd, 4th and 8th calls send. The
  // first of them is close_with()'s own.
  if (close_pkt_.empty() || (seen & (seen + 1)) != 0) return;
  std::uint8_t* slot = socket_->slot();
  // With no free slot this repeat is simply dropped.
  if (!slot) return;
  std::memcpy(slot, close_pkt_.data(), close_pkt_.size());
  socket_->commit(close_pkt_.size(), ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&close_to_), close_to_len_});
  socket_->send();
}

void ConnImpl::enter_draining() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  // The reason may be null with length 0, and std::string must not be built from a null pointer.
  // The text is copied because ngtcp2 owns the original.
  std::string text(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const std::uint8_t*>("")),
                   cc.reasonlen);
  CloseReason r;
  // Tested first: a stateless reset carries no close frame, so the type and code in cc say nothing
  // about it.
  if (stateless_reset_) {
    r = CloseReason{CloseReason::Kind::StatelessReset, 0, {}};
  } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    r = CloseReason{CloseReason::Kind::Application, cc.error_code, std::move(text)};
  } else {
    r = CloseReason{CloseReason::Kind::Transport, cc.error_code, std::move(text)};
  }
  // As in close_with(), the state changes before any waiter is woken.
  state_ = State::Draining;
  leave_half_open();
  set_reason(std::move(r));
  fail_all(closed_error());
  tx_clear_all();
  handshake_result(std::unexpected(refusal_from(*close_reason())));
  // Read before shed_later() can free conn_. Until then late packets are swallowed without an
  // answer.
  close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  shed_later();
  arm_timer();
}

// The last step of each way out. It may be called in any state and does its work once; without an
// argument it keeps the reason set earlier, or records a local close if there was none.
void ConnImpl::finish(std::optional<CloseReason> reason) {
  if (state_ == State::Closed) return;
  // Has to look at conn_ and session_ before they are freed below: the core is told whether this
  // connection still held them.
  if (state_ == State::Closing || state_ == State::Draining) core_->closing_ended(conn_ || session_);
  // The core may drop its last reference in remove(), and `this` must outlive the rest of the
  // function.
  auto keep = shared_from_this();
  set_reason(reason ? std::move(*reason) : CloseReason{CloseReason::Kind::Local, 0, {}});
  state_ = State::Closed;
  leave_half_open();
  fail_all(closed_error());
  handshake_result(std::unexpected(refusal_from(*close_reason())));
  // Cancelling still runs the timer's handler, which ignores the error code; the new generation
  // makes it do nothing.
  ++timer_gen_;
  timer_.cancel();
  for (const auto& k : cids_) core_->unregister_cid(k);
  cids_.clear();
  // Has to precede streams_.clear(), because it finds the send budget to give back by walking the
  // streams.
  tx_clear_all();
  for (auto& [id, s] : streams_) {
    // Stream handles can outlive the connection, and this flag is how later calls on them learn
    // that it is over.
    s->closed = true;
    unpark(*s);
  }
  // A stream can be in both lists, but unpark() zeroes its count, so its share is returned once.
  for (auto& s : incoming_) unpark(*s);
  streams_.clear();
  ready_.clear();
  incoming_.clear();
  close_pkt_.clear();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    link_.conn = nullptr;
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  core_->remove(this);
}

// Fails the waiters for streams and those inside each stream. Waiters for the close reason are
// served by set_reason() instead.
void ConnImpl::fail_all(const TransportError& e) {
  // The queue is moved out first, since a completed waiter may resume code that touches the member
  // again.
  auto acceptors = std::move(acceptors_);
  acceptors_.clear();
  for (auto& w : acceptors) w->complete(std::unexpected(e));
  auto openers = std::move(openers_);
  openers_.clear();
  for (auto& w : openers) w->complete(std::unexpected(e));
  // Each waiter leaves its slot before it completes: completing may resume code that looks.
  const auto fail = [&e](auto& slot, auto&& before) {
    if (!slot) return;
    auto w = std::move(slot);
    slot.reset();
    before();
    w->complete(std::unexpected(e));
  };
  const auto nothing = [] {};
  for (auto& [id, s] : streams_) {
    fail(s->reader, nothing);
    // The rest of the write is dropped before its waiter hears of it, so the stream no longer
    // refers to the caller's bytes.
    fail(s->writer, [&s = s] { s->drop_write(); });
    fail(s->drainer, nothing);
    fail(s->reserver, nothing);
  }
}

// Reports a dial's outcome at most once. Closing paths call it without asking whether the dial had
// succeeded, and on the accepting side there is no callback to run.
void ConnImpl::handshake_result(Result<void> r) {
  if (!handshake_done_) return;
  auto done = std::move(handshake_done_);
  handshake_done_ = nullptr;
  done(std::move(r));
}

TransportError ConnImpl::refusal_from(const CloseReason& r) const {
  using K = CloseReason::Kind;
  switch (r.kind) {
    case K::LocalError:
      // Codes 0x100 to 0x1ff are TLS alerts, so the handshake itself was turned down; any other
      // local error counts as a protocol failure.
      if (r.code >= NGTCP2_CRYPTO_ERROR && r.code < NGTCP2_CRYPTO_ERROR + 0x100)
        return err(TransportError::Kind::Refused, r.reason);
      return err(TransportError::Kind::Protocol, r.reason);
    case K::Transport:
      if (r.code >= NGTCP2_CRYPTO_ERROR && r.code < NGTCP2_CRYPTO_ERROR + 0x100) {
        const auto alert = r.code - NGTCP2_CRYPTO_ERROR;
        // Alert 120 arrives as code 0x178 and gets a text of its own; other alerts are shown by
        // number.
        if (alert == kAlertNoApplicationProtocol)
          return err(TransportError::Kind::Refused, "собеседник не принимает этот протокол");
        return err(TransportError::Kind::Refused,
                   fmt::format("собеседник отказал в рукопожатии (TLS alert {})", alert));
      }
      if (r.code == NGTCP2_CONNECTION_REFUSED) return err(TransportError::Kind::Refused, r.reason);
      return err(TransportError::Kind::Protocol, r.display());
    case K::Application:
      return err(TransportError::Kind::Refused, r.display());
    case K::IdleTimeout:
      return err(TransportError::Kind::Timeout, r.reason);
    case K::StatelessReset:
      return err(TransportError::Kind::Unreachable, r.display());
    case K::Local:
      break;
  }
  return err(TransportError::Kind::Closed, r.display());
}

void ConnImpl::arm_timer() {
  // A closing connection runs on close_deadline_ and needs no conn_, which may be gone by then.
  if (state_ == State::Closed || (!conn_ && state_ < State::Closing)) return;
  ngtcp2_tstamp exp =
      (state_ == State::Closing || state_ == State::Draining) ? close_deadline_ : ngtcp2_conn_get_expiry(conn_);
  // A wake-up armed for the same time or earlier is enough, because on_timer() leads back here and
  // arms for whatever is due next.
  if (exp == UINT64_MAX || exp >= armed_at_) return;
  if (const auto now = now_ts(); exp <= now + kTimerSlack) {
    // Due, or nearly (pacing gaps of a few microseconds): a post costs less than programming the
    // kernel's timer. A deadline that stays due while nothing can be sent (waiting for
    // acknowledgements) gets a real timer instead of a spin.
    if (fruitless_ < kMaxFruitless) {
      // At most one post is under way, however many callers find the deadline due.
      if (!expiry_posted_) {
        expiry_posted_ = true;
        asio::post(strand_, [self = shared_from_this()] {
          self->expiry_posted_ = false;
          // Comparing the packet count shows whether the run achieved anything. After two runs
          // that sent nothing the branch below takes over, until a packet is sent or a datagram
          // arrives.
          const auto before = self->pkts_sent_;
          self->on_timer();
          self->fruitless_ = self->pkts_sent_ == before ? self->fruitless_ + 1 : 0;
        });
      }
      return;
    }
    // A deadline already past would fire the timer at once, so the next look is put one
    // millisecond from now.
    exp = now + kRecheck;
    if (exp >= armed_at_) return;
  }
  armed_at_ = exp;
  // Arming for an earlier time cancels the wait before it, whose handler still runs; the
  // generation tells it that it has been replaced.
  const auto gen = ++timer_gen_;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  timer_.async_wait([self = shared_from_this(), gen](const asio::error_code&) {
    if (gen != self->timer_gen_) return;
    // Cleared before on_timer(), or the old time would keep arm_timer() from setting a new one.
    self->armed_at_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnImpl::on_timer() {
  if (state_ == State::Closed) return;
  const auto ts = now_ts();
  if (state_ == State::Closing || state_ == State::Draining) {
    // The wake-up may come slightly early, or belong to a deadline set before closing began, so
    // the time is checked again.
    if (ts >= close_deadline_) {
      finish();
    } else {
      arm_timer();
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    on_error(rv);
    return;
  }
  // Handling the expiry only updates ngtcp2's state; a retransmission or probe it calls for is
  // written by the flush in here.
  after_io();
}

// ---------------------------------------------------------------------------------------------
// ConnImpl: sending

void ConnImpl::schedule_flush() {
  // Any number of calls before the posted run lead to a single flush. Posting also keeps packet
  // writing out of ngtcp2's callbacks, from which some callers come.
  if (flush_posted_ || state_ >= State::Closing) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->after_io();
  });
}

void ConnImpl::mark_ready(const std::shared_ptr<StreamState>& s) {
  // The ready flag mirrors membership in ready_, so a stream is queued once. A blocked stream is
  // left out until on_extend_max_stream_data() clears the flag.
  if (s->ready || s->blocked || s->closed || !s->has_output()) return;
  s->ready = true;
  ready_.push_back(s);
}

std::shared_ptr<StreamState> ConnImpl::next_ready() {
  while (!ready_.empty()) {
    auto s = std::move(ready_.front());
    ready_.pop_front();
    s->ready = false;
    // Checked again, because a stream may have closed, blocked or lost its output while it was
    // queued.
    if (!s->closed && !s->blocked && s->has_output()) return s;
  }
  return nullptr;
}

// Writes a burst of packets, filling each from the ready streams in turn, until nothing is left,
// congestion or pacing stops it, the socket is full, or the burst limit is reached.
void ConnImpl::flush() {
  if (!conn_ || state_ >= State::Closing) return;
  const auto ts = now_ts();
  // Until the handshake ends the peer's limit is unknown: its first datagrams stay at the size
  // every QUIC endpoint takes.
  const std::size_t room =
      local_path_ && state_ != State::Established ? std::size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE} : tx_payload_;
  // At least 1, because the next line divides by it.
  const std::size_t path_max = std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1);
  // The send quantum is what pacing allows in one burst: 14000 bytes at 1400 per packet make 10
  // packets, subject to the socket's batch limit. One packet is always allowed.
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, UdpSocket::kBatch);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::shared_ptr<StreamState> cur;
  std::size_t npkts = 0;
  std::array<ngtcp2_vec, 8> vecs{};
  for (;;) {
    std::uint8_t* buf = socket_->slot();
    if (!buf) {
      // The socket calls back when it has room; the streams stay ready until then.
      socket_->when_writable(shared_from_this());
      break;
    }
    if (!cur) cur = next_ready();
    // With stream -1 ngtcp2 writes only what it has itself, such as acknowledgements and handshake
    // data.
    std::int64_t sid = -1;
    std::size_t nvec = 0, given = 0;
    // Lets ngtcp2 ask for more data when a packet still has room, so several small streams can
    // share one.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (cur) {
      sid = cur->id;
      // Sent but unacknowledged bytes stay at the head of the queue. With tx_sent at 1000 and
      // tx_acked at 400, the first 600 bytes are passed over.
      const std::size_t skip = static_cast<std::size_t>(cur->tx_sent - cur->tx_acked);
      nvec = cur->tx.peek(skip, vecs.data(), vecs.size(), 64 * 1024);
      for (std::size_t i = 0; i < nvec; ++i) given += vecs[i].len;
      // The end may be flagged only on the piece that reaches tx_end. When all bytes are already
      // sent, given is 0 and the end goes out alone.
      fin = cur->fin_wanted && !cur->fin_sent && cur->tx_sent + given == cur->tx_end;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, room, &accepted, flags, sid,
                                       nvec ? vecs.data() : nullptr, nvec, ts);
    // Handled before the error switch, because a WRITE_MORE result is negative yet may have taken
    // bytes. An accepted value of -1 means no stream data was taken.
    if (cur && accepted >= 0) {
      cur->tx_sent += static_cast<std::uint64_t>(accepted);
      // After a partial take the end was not sent, and a later round has to flag it again.
      if (fin && static_cast<std::size_t>(accepted) == given) cur->fin_sent = true;
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          // The packet is not finished: the same stream goes on if it has more, otherwise the next
          // ready one fills the room.
          if (!cur->has_output()) cur.reset();
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // The peer's window for this stream is used up; other streams can still fill the packet.
          cur->blocked = true;
          cur.reset();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // The peer asked us to stop sending.
          if (!cur->tx_reset) cur->tx_reset = 0;
          tx_abandon(*cur);
          settle_writer(*cur);
          cur.reset();
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          cur.reset();
          continue;
        default:
          on_error(static_cast<int>(n));
          return;
      }
    }
    if (n == 0) {
      // Congestion, pacing, or nothing left: the stream keeps its turn.
      if (cur) {
        cur->ready = true;
        ready_.push_front(std::move(cur));
      }
      break;
    }
    // A slot counts as used only now; one abandoned by an earlier break or return is handed out
    // again.
    socket_->commit(static_cast<std::size_t>(n), ps.path.remote);
    ++pkts_sent_;
    largest_sent_ = std::max(largest_sent_, static_cast<std::size_t>(n));
    if (cur) {
      // Round robin between the streams that have data.
      mark_ready(cur);
      cur.reset();
    }
    if (++npkts >= max_pkts) break;
  }
  // Leaving the loop must not lose a stream taken out of the queue that still has output.
  if (cur) mark_ready(cur);
  // Told once per burst; ngtcp2 derives the time of the next paced burst from it.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // While the core holds sends back, the packets stay committed in the socket.
  if (!core_->sends_held()) socket_->send();
  // Writing has changed ngtcp2's next deadline.
  arm_timer();
}

// Passes on what callbacks and stream calls have gathered, then sends. The order lets the new
// credit and resets travel in the packets of this same flush.
void ConnImpl::after_io() {
  if (conn_ && state_ < State::Closing) {
    if (credit_) {
      // Credit is collected and granted in one step, so many small reads cost one update.
      ngtcp2_conn_extend_max_offset(conn_, credit_);
      credit_given_ += credit_;
      credit_ = 0;
    }
    for (const auto& [id, n] : stream_credit_) {
      // The stream may have closed since its credit was noted.
      auto s = find_stream(id);
      if (s && !s->closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    }
    stream_credit_.clear();
    if (bidi_credit_) {
      // Each counted stream of the peer that has closed lets it open another one.
      ngtcp2_conn_extend_max_streams_bidi(conn_, bidi_credit_);
      bidi_credit_ = 0;
    }
    for (const auto& [id, code] : to_shutdown_) ngtcp2_conn_shutdown_stream(conn_, id, code);
    to_shutdown_.clear();
    if (can_open_) {
      can_open_ = false;
      serve_openers();
    }
    // May close the connection; flush() then sees the Closing state and writes nothing.
    check_release();
  }
  flush();
}

// ---------------------------------------------------------------------------------------------
// ConnImpl: handshake and connection IDs

int ConnImpl::on_handshake_completed() {
  // Decides whether the finished handshake is acceptable. A refusal stores its error and fails the
  // callback, upon which on_error() sends the close.
  const std::string selected = tls::selected_alpn(session_);
  auto refuse = [&](std::uint64_t alert, std::string text) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, static_cast<std::uint8_t>(alert), nullptr, 0);
    pending_close_ = cc;
    pending_reason_ = CloseReason{CloseReason::Kind::LocalError, NGTCP2_CRYPTO_ERROR | alert, std::move(text)};
    return NGTCP2_ERR_CALLBACK_FAILURE;
  };
  if (server_) {
    const auto accepted = core_->alpns();
    // An empty result means that no protocol was agreed, which is refused like an unknown one.
    if (selected.empty() || std::find(accepted.begin(), accepted.end(), selected) == accepted.end())
      return refuse(kAlertNoApplicationProtocol, "протокол не принимается");
  } else if (selected != alpn_) {
    return refuse(kAlertNoApplicationProtocol, "собеседник выбрал другой протокол");
  }
  // The peer's identity is its key, so a handshake that left none cannot become a connection.
  if (!link_.peer) return refuse(kAlertBadCertificate, "собеседник не предъявил ключ");
  remote_id_ = *link_.peer;
  alpn_ = selected;
  if (server_) {
    // A refusal belongs in the handshake: a client must never see a dial succeed and then close.
    // Its text goes with the close, so that the dialling side can tell why.
    auto refuse_connection = [&](std::string text) {
      // Kept in a member because the close error only points at the text, and the packet is
      // written after this callback has returned.
      pending_close_text_ = std::move(text);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error(
          &cc, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(pending_close_text_.data()),
          pending_close_text_.size());
      pending_close_ = cc;
      pending_reason_ = CloseReason{CloseReason::Kind::LocalError, NGTCP2_CONNECTION_REFUSED, pending_close_text_};
      return NGTCP2_ERR_CALLBACK_FAILURE;
    };
    // Asked before a slot is taken, so this refusal has nothing to give back.
    if (!core_->can_take_incoming()) return refuse_connection("узел закрывается");
    // Peers behind one NAT or relay share an address, so the bound is generous; past it the
    // address has to wait for one of its connections to end.
    if (!core_->take_source_slot(source_)) return refuse_connection("слишком много соединений с этого адреса");
    // For the accepting side the handshake is confirmed here.
    state_ = State::Established;
    // Must come before counted_source_ is set: here only the half-open share is to go, and the
    // slot just taken has to stay.
    leave_half_open();
    counted_source_ = true;
    // Last, when identity, protocol and state are all in place for whoever receives the
    // connection.
    core_->incoming(shared_from_this());
  }
  return 0;
}

int ConnImpl::on_handshake_confirmed() {
  // The dialling side counts a connection as made only now: until the peer confirms, it may still
  // refuse our key.
  if (state_ != State::Handshaking) return 0;
  state_ = State::Established;
  // The success report; it empties handshake_done_, so a later close does not report again.
  handshake_result({});
  return 0;
}

// ngtcp2 asks for spare IDs that the peer may switch to. Each has to be registered, or packets
// sent to it would not find this connection.
int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  core_->fresh_cid(*cid, len);
  core_->reset_token(token, *cid);
  add_cid(cid->data, len);
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  CidKey k(cid->data, cid->datalen);
  auto it = std::find(cids_.begin(), cids_.end(), k);
  // Unregistered only if it was still listed, so that finish() and this cannot both return the
  // same ID.
  if (it != cids_.end()) {
    cids_.erase(it);
    core_->unregister_cid(k);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ConnImpl: streams

std::shared_ptr<StreamState> ConnImpl::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Finds or creates the state of a stream the peer opened. Only an announced stream is counted, and
// only counted ones give stream credit back when they close.
std::shared_ptr<StreamState> ConnImpl::remote_stream(std::int64_t id, bool announced) {
  if (auto s = find_stream(id)) {
    if (announced) s->counted = true;
    return s;
  }
  // An ID of our own without state is a stream that has already gone; it must not come back as a
  // remote one.
  if (ngtcp2_conn_is_local_stream(conn_, id) || !ngtcp2_is_bidi_stream(id)) return nullptr;
  auto s = std::make_shared<StreamState>(id);
  s->remote = true;
  s->counted = announced;
  // Starts the clock that expire_parked() compares with its limit.
  s->parked_at = now_ts();
  streams_.emplace(id, s);
  if (released_) {
    // Nobody is left to accept it; ngtcp2 is mid-callback, so the reset waits.
    s->detached = true;
    to_shutdown_.emplace_back(id, 0);
  } else {
    accept_queue_push(s);
  }
  return s;
}

void ConnImpl::accept_queue_push(const std::shared_ptr<StreamState>& s) {
  while (!acceptors_.empty()) {
    auto w = std::move(acceptors_.front());
    acceptors_.pop_front();
    // A waiter that has already completed is skipped, or the stream would be handed to nobody.
    if (w->done()) continue;
    // Set before the waiter runs, since bytes that arrive from now on no longer count as parked.
    s->accepted = true;
    w->complete(s);
    return;
  }
  incoming_.push_back(s);
}

int ConnImpl::on_stream_open(std::int64_t id) {
  remote_stream(id, true);
  return 0;
}

void ConnImpl::consumed(StreamState& s, std::size_t n) {
  // Bytes a cancelled read put back lead the queue and were credited once already.
  const std::size_t again = std::min(n, s.rx_credited);
  s.rx_credited -= again;
  // With 30 bytes credited earlier and 50 read now, only 20 give new credit.
  n -= again;
  if (n == 0) return;
  // Only noted here; after_io() passes it to ngtcp2.
  credit_ += n;
  // A closed stream has no window left, but its bytes still count for the connection.
  if (!s.closed) stream_credit_.emplace_back(s.id, n);
}

void ConnImpl::drop_unread(StreamState& s) {
  // Returns connection credit for the bytes thrown away, without what was credited before: 100
  // buffered with 30 credited give 70. No stream credit is given, as the stream's bytes are no
  // longer wanted.
  credit_ += s.rx.size() - std::min(s.rx.size(), s.rx_credited);
  s.rx_credited = 0;
  s.rx.clear();
  unpark(s);
}

void ConnImpl::unpark(StreamState& s) {
  if (s.parked == 0) return;
  core_->parked_returned(*this, s.parked);
  // Zeroed, so a second call gives nothing back twice.
  s.parked = 0;
}

void ConnImpl::tx_drop(StreamState& s, std::size_t n) {
  const std::size_t k = std::min(n, s.tx.size());
  s.tx.drop_front(k);
  // The flag marks bytes that the peer acknowledged; bytes given up are returned with false.
  core_->send_returned(*this, k, true);
}

void ConnImpl::tx_clear(StreamState& s) {
  const std::size_t k = s.tx.size();
  s.tx.clear();
  // Bringing all three counters together leaves nothing outstanding and nothing to send.
  s.tx_acked = s.tx_sent = s.tx_end;
  core_->send_returned(*this, k, false);
  unreserve(s);
}

void ConnImpl::unreserve(StreamState& s) {
  const std::size_t k = s.reserved;
  s.reserved = 0;
  core_->send_returned(*this, k, false);
}

// A send side reset while its stream lives on: ngtcp2 (0.12) still resends a STREAM frame of a
// reset stream that it declares lost, from the bytes it was given. Only what it never took goes
// back now; the rest leaves as it is acknowledged, or when the stream closes.
void ConnImpl::tx_abandon(StreamState& s) {
  // With tx_end at 1000 and tx_sent at 700, the last 300 bytes leave the queue and the end moves
  // back to 700. Unacknowledged bytes before that stay where ngtcp2 points.
  const std::size_t unsent = static_cast<std::size_t>(s.tx_end - s.tx_sent);
  s.tx.drop_back(unsent);
  s.tx_end = s.tx_sent;
  core_->send_returned(*this, unsent, false);
  unreserve(s);
}

void ConnImpl::tx_clear_all() {
  // Nothing more is sent once the connection closes: what it queued goes back at once.
  for (auto& [id, s] : streams_) {
    if (s->tx.size() == 0 && s->reserved == 0) continue;
    tx_clear(*s);
    settle_writer(*s);
  }
}

// Continues writers and reservations that were waiting for the endpoint's shared send budget.
void ConnImpl::budget_granted(const std::shared_ptr<StreamState>& s) {
  if (!conn_ || state_ >= State::Closing || s->closed) return;
  settle_writer(*s);
  mark_ready(s);
  schedule_flush();
}

void ConnImpl::expire_parked(std::uint64_t now, std::uint64_t limit) {
  if (!conn_ || state_ != State::Established || incoming_.empty()) return;
  bool any = false;
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    auto& s = **it;
    // A request whose end has arrived may wait as long as it likes; only unfinished ones older
    // than the limit are refused. `now` has to come from now_ts(), like parked_at.
    if (s.rx_fin || s.rx_reset || s.closed || now - s.parked_at < limit) {
      ++it;
      continue;
    }
    // Waiting to be served does not stop the clock of a request that never ends.
    drop_unread(s);
    s.detached = true;
    s.rx_reset = kResetSlowRequest;
    ngtcp2_conn_shutdown_stream(conn_, s.id, kResetSlowRequest);
    core_->parked_expired();
    it = incoming_.erase(it);
    any = true;
  }
  if (any) schedule_flush();
}

namespace {

// Moves a read on to its next part once the one it fills is full; false at the last.
bool next_read_part(StreamState& s) {
  // False either because the current part still has room or because it is the last; the caller
  // tells the two apart by read_filled.
  if (s.read_filled < s.read_buf.size() || s.read_part + 1 >= s.read_parts.size()) return false;
  s.read_before += s.read_buf.size();
  s.read_buf = s.read_parts[++s.read_part];
  s.read_filled = 0;
  return true;
}

}  // namespace

void ConnImpl::deliver(StreamState& s, const std::uint8_t* data, std::size_t len) {
  // A waiting reader takes the bytes straight into its own buffers.
  while (s.reader && s.rx.empty() && len) {
    const std::size_t k = std::min(len, s.read_buf.size() - s.read_filled);
    std::memcpy(s.read_buf.data() + s.read_filled, data, k);
    s.read_filled += k;
    // Counted as consumed at once, because the bytes bypass rx. If the read is cancelled,
    // cancel_read() records them as already credited.
    consumed(s, k);
    data += k;
    len -= k;
    if (next_read_part(s)) continue;
    // A plain read is satisfied by whatever came first, an exact one only when its last part is
    // full.
    if (!s.read_exact || s.read_filled == s.read_buf.size()) {
      // The slot is emptied first, so that the resumed reader can start its next read.
      auto w = std::move(s.reader);
      s.reader.reset();
      w->complete(s.read_before + s.read_filled);
    }
  }
  // Whatever no reader took is queued; any later read drains this queue before taking new bytes.
  if (len) s.rx.append(data, len);
}

void ConnImpl::settle_reader(StreamState& s) {
  if (!s.reader) return;
  std::optional<Result<std::size_t>> r;
  // A reset outranks the end, and the end counts only once the buffered bytes have been read.
  if (s.rx_reset) {
    r = std::unexpected(err(TransportError::Kind::Reset, {}, *s.rx_reset));
  } else if (s.rx_fin && s.rx.empty()) {
    // An exact read fails and reports how many bytes it did get. A plain read completes with its
    // first bytes, so here its count is 0, which tells the caller that the stream has ended.
    if (s.read_exact)
      r = std::unexpected(err(TransportError::Kind::EarlyEnd, {}, s.read_before + s.read_filled));
    else
      r = s.read_filled;
  }
  if (!r) return;
  auto w = std::move(s.reader);
  s.reader.reset();
  w->complete(std::move(*r));
}

void ConnImpl::settle_drainer(StreamState& s) {
  if (!s.drainer) return;
  std::optional<Result<void>> r;
  // A reset comes first, then success, then closing, so a stream that closed after its last byte
  // was acknowledged still reports success. With tx_end 1000, tx_acked 700 and 200 still
  // unwritten, 500 are outstanding, which satisfies a limit of 500.
  if (s.tx_reset) {
    r = std::unexpected(err(TransportError::Kind::Reset, {}, *s.tx_reset));
  } else if (s.tx_end - s.tx_acked + s.write_left() <= s.drain_below) {
    // The bytes of a write still waiting to enter the buffer count as queued.
    r = Result<void>{};
  } else if (s.closed || state_ >= State::Closing) {
    r = std::unexpected(closed_error());
  }
  if (!r) return;
  auto w = std::move(s.drainer);
  s.drainer.reset();
  w->complete(std::move(*r));
}

void ConnImpl::settle_writer(StreamState& s) {
  // Moving bytes from the write into the buffer does not change the drainer's sum, so it can be
  // settled before the write.
  settle_drainer(s);
  settle_write(s);
  // After the writer: what it takes comes out of the budget taken ahead first.
  settle_reserver(s);
}

// Completes with the budget it could take ahead, keeps waiting, or fails. The granted bytes are
// held in `reserved` until a write uses them.
void ConnImpl::settle_reserver(StreamState& s) {
  if (!s.reserver) return;
  std::optional<Result<std::size_t>> r;
  if (s.tx_reset) {
    r = std::unexpected(err(TransportError::Kind::Reset, {}, *s.tx_reset));
  } else if (s.closed || state_ >= State::Closing) {
    r = std::unexpected(closed_error());
  } else if (s.budget_wait) {
    // Its turn among the endpoint's waiting writers comes.
    return;
  } else if (core_->send_free() < std::min(s.reserve_least, s.reserve_want)) {
    // The lookup yields the shared pointer the core needs; a stream already erased is not queued.
    if (auto self = find_stream(s.id)) core_->wait_send(shared_from_this(), self);
    return;
  } else {
    const std::size_t k = core_->take_send(*this, s.reserve_want);
    s.reserved += k;
    r = k;
  }
  auto w = std::move(s.reserver);
  s.reserver.reset();
  w->complete(std::move(*r));
}

// Moves as much of the pending write into the buffer as the stream's limit and the shared budget
// allow. It runs again after acknowledgements and budget grants until the write is through.
void ConnImpl::settle_write(StreamState& s) {
  if (!s.writer) return;
  if (s.tx_reset) {
    auto w = std::move(s.writer);
    s.writer.reset();
    s.drop_write();
    w->complete(std::unexpected(err(TransportError::Kind::Reset, {}, *s.tx_reset)));
    return;
  }
  const std::size_t limit = core_->settings().stream_send_buffer;
  for (;;) {
    // Steps to the next run when the current one is used up; empty runs are skipped the same way.
    if (s.write_rest.empty()) {
      if (s.write_more.empty()) break;
      s.write_rest = s.write_more.front();
      s.write_more = s.write_more.subspan(1);
      s.write_more_len -= s.write_rest.size();
      continue;
    }
    // Bytes sent but not yet acknowledged still count towards the limit, so a slow peer holds the
    // writer back.
    const std::uint64_t buffered = s.tx_end - s.tx_acked;
    if (buffered >= limit) break;
    const std::size_t want = std::min<std::size_t>(limit - buffered, s.write_rest.size());
    // Budget taken ahead goes first: with 100 wanted and 30 reserved, 70 are asked of the core. A
    // stream already waiting its turn does not ask, or it would overtake the others in the queue.
    std::size_t k = std::min(want, s.reserved);
    s.reserved -= k;
    if (k < want && !s.budget_wait) k += core_->take_send(*this, want - k);
    // With an owner the bytes are queued in place and the owner is held until they leave; without
    // one they are copied.
    if (s.write_owner)
      s.tx.append_view(s.write_rest.data(), k, s.write_owner);
    else
      s.tx.append(s.write_rest.data(), k);
    s.tx_end += k;
    s.write_rest = s.write_rest.subspan(k);
    // The budget ran out before the limit did, so the rest waits for budget_granted().
    if (k < want) {
      if (!s.budget_wait) {
        if (auto self = find_stream(s.id)) core_->wait_send(shared_from_this(), self);
      }
      break;
    }
  }
  // A write completes once its bytes are all in the buffer, not when they are sent or
  // acknowledged; drained() is for that.
  if (s.write_left() == 0) {
    auto w = std::move(s.writer);
    s.writer.reset();
    s.drop_write();
    w->complete({});
  }
}

int ConnImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  auto s = find_stream(id);
  if (!s) s = remote_stream(id, false);
  if (!s) {
    // Nobody will read these bytes, and without the credit the connection's window would shrink
    // for good.
    credit_ += len;
    return 0;
  }
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  // Bytes of a stream that nobody has accepted yet are charged to a budget in the core before they
  // are stored.
  if (!s->detached && !s->rx_reset && len && !s->accepted) {
    if (core_->take_parked(*this, len, fin)) {
      s->parked += len;
    } else {
      // No room for another stream's bytes until streams are accepted: this one is refused
      // (its peer may ask again), and what it had parked goes back.
      drop_unread(*s);
      s->detached = true;
      s->rx_reset = kResetBusy;
      // Deferred to after_io(), because ngtcp2 is in the middle of a callback.
      to_shutdown_.emplace_back(id, kResetBusy);
      auto it = std::find(incoming_.begin(), incoming_.end(), s);
      if (it != incoming_.end()) incoming_.erase(it);
    }
  }
  // Not an else branch: a stream refused just above has to pass through here too, so that the
  // bytes of this very packet are credited.
  if (s->detached || s->rx_reset) {
    // Nobody reads it: hand the credit straight back.
    credit_ += len;
    if (len) stream_credit_.emplace_back(id, len);
  } else if (len) {
    deliver(*s, data, len);
  }
  if (fin) {
    // Set after the data is delivered, so a reader gets the last bytes before it sees the end.
    s->rx_fin = true;
    settle_reader(*s);
  }
  return 0;
}

int ConnImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = find_stream(id);
  if (!s) return 0;
  // The first code stays. A reset also discards what was received but not yet read.
  if (!s->rx_reset) s->rx_reset = code;
  drop_unread(*s);
  settle_reader(*s);
  return 0;
}

int ConnImpl::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto s = find_stream(id);
  if (!s) return 0;
  s->closed = true;
  if (s->remote && s->counted) ++bidi_credit_;
  // Without this flag the code was not set by an application, so it is replaced with 0.
  const std::uint64_t app_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  // A receive side that closed without an end was cut off, and its reader has to see a reset and
  // not a clean end.
  if (!s->rx_fin && !s->rx_reset) s->rx_reset = app_code;
  settle_reader(*s);
  // A send side closed before its end was written was aborted.
  if (!s->fin_wanted && !s->tx_reset) s->tx_reset = app_code;
  // Before tx_clear(), which sets tx_acked to tx_end: a drainer settled after that would take lost
  // bytes for delivered ones.
  settle_writer(*s);
  tx_clear(*s);
  // The local pointer keeps the state alive, and a stream handle may go on reading what is
  // buffered.
  streams_.erase(id);
  if (!s->accepted && s->remote) {
    auto it = std::find(incoming_.begin(), incoming_.end(), s);
    if (it != incoming_.end()) incoming_.erase(it);
    unpark(*s);
  }
  return 0;
}

int ConnImpl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = find_stream(id);
  if (!s) return 0;
  const std::uint64_t end = offset + len;
  // Only the part beyond tx_acked is new: with 300 acknowledged, a report for bytes 0 to 500
  // releases 200. A bare end has length 0 and releases nothing.
  if (end > s->tx_acked) {
    tx_drop(*s, static_cast<std::size_t>(end - s->tx_acked));
    s->tx_acked = end;
    // The room just gained may let a waiting writer add bytes, which is why mark_ready() comes
    // after.
    settle_writer(*s);
    mark_ready(s);
  }
  return 0;
}

int ConnImpl::on_extend_max_local_bidi() {
  // Streams are opened from after_io(), outside ngtcp2's callback.
  can_open_ = true;
  return 0;
}

int ConnImpl::on_extend_max_stream_data(std::int64_t id) {
  if (auto s = find_stream(id)) {
    s->blocked = false;
    mark_ready(s);
  }
  return 0;
}

void ConnImpl::serve_openers() {
  while (!openers_.empty()) {
    if (openers_.front()->done()) {
      openers_.pop_front();
      continue;
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // The peer's stream limit is reached. The opener stays at the head of the queue until the
    // limit is raised.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto w = std::move(openers_.front());
    openers_.pop_front();
    if (rv != 0) {
      w->complete(std::unexpected(err(TransportError::Kind::Internal, ngtcp2_strerror(rv))));
      continue;
    }
    auto s = std::make_shared<StreamState>(id);
    // A stream opened here has its reader from the start, so its bytes are not charged as parked.
    s->accepted = true;
    streams_.emplace(id, s);
    w->complete(s);
  }
}

void ConnImpl::open_bi(const WaiterPtr<std::shared_ptr<StreamState>>& w) {
  // There is no waiting for the handshake: a call before it ends fails at once.
  if (state_ != State::Established) {
    w->complete(std::unexpected(closed_error()));
    return;
  }
  // Queued even when a stream could be opened at once, so that earlier openers keep their turn.
  openers_.push_back(w);
  serve_openers();
}

void ConnImpl::accept_bi(const WaiterPtr<std::shared_ptr<StreamState>>& w) {
  // Streams that already wait are handed out before the state is looked at, so a closing
  // connection can still deliver them.
  while (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    // Closed with neither bytes nor an end, such a stream has nothing for a caller to serve.
    if (s->closed && s->rx.empty() && !s->rx_fin) continue;
    s->accepted = true;
    // The bytes now belong to an accepted stream and free the parked budget for others.
    unpark(*s);
    w->complete(s);
    return;
  }
  if (state_ >= State::Closing || state_ == State::Handshaking) {
    w->complete(std::unexpected(closed_error()));
    return;
  }
  acceptors_.push_back(w);
}

void ConnImpl::wait_closed(const WaiterPtr<CloseReason>& w) {
  if (auto r = close_reason()) {
    w->complete(*r);
    return;
  }
  close_waiters_.push_back(w);
}

void ConnImpl::cancel(const WaiterPtr<std::shared_ptr<StreamState>>& w) {
  // One waiter type serves both accepting and opening, so both queues are searched; the waiter is
  // in one of them at most.
  auto drop = [&](auto& q) { q.erase(std::remove(q.begin(), q.end(), w), q.end()); };
  drop(acceptors_);
  drop(openers_);
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

void ConnImpl::cancel(const WaiterPtr<CloseReason>& w) {
  close_waiters_.erase(std::remove(close_waiters_.begin(), close_waiters_.end(), w), close_waiters_.end());
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

void ConnImpl::write(const std::shared_ptr<StreamState>& s, ByteSpan data, std::shared_ptr<const void> owner,
                     const WaiterPtr<void>& w, bool copy) {
  write_runs(s, std::span<const ByteSpan>(&data, 1), std::move(owner), w, copy);
}

void ConnImpl::write_runs(const std::shared_ptr<StreamState>& s, std::span<const ByteSpan> runs,
                          std::shared_ptr<const void> owner, const WaiterPtr<void>& w, bool copy) {
  // One write at a time, and none after the end: the pending write lives in single fields that a
  // second one would overwrite.
  if (s->fin_wanted || s->writer) {
    w->complete(std::unexpected(
        err(TransportError::Kind::Internal, s->writer ? "в поток уже пишут" : "запись после конца потока")));
    return;
  }
  if (s->tx_reset) {
    w->complete(std::unexpected(err(TransportError::Kind::Reset, {}, *s->tx_reset)));
    return;
  }
  if (state_ >= State::Closing || s->closed) {
    w->complete(std::unexpected(closed_error()));
    return;
  }
  s->writer = w;
  // The first run is taken now: `runs` may be the caller's one span, gone once this returns.
  s->write_rest = runs.empty() ? ByteSpan{} : runs.front();
  s->write_more = runs.empty() ? runs : runs.subspan(1);
  s->write_more_len = 0;
  for (const ByteSpan r : s->write_more) s->write_more_len += r.size();
  // settle_write() makes views only when write_owner is set. With `copy` the owner is kept
  // elsewhere and just holds the source until the bytes have been copied.
  if (copy)
    s->copy_owner = std::move(owner);
  else
    s->write_owner = std::move(owner);
  // May complete the write at once, if limit and budget have room for all of it.
  settle_writer(*s);
  mark_ready(s);
  schedule_flush();
}

void ConnImpl::finish_stream(const std::shared_ptr<StreamState>& s, const WaiterPtr<void>& w) {
  if (s->tx_reset) {
    w->complete(std::unexpected(err(TransportError::Kind::Reset, {}, *s->tx_reset)));
    return;
  }
  if (state_ >= State::Closing || s->closed) {
    w->complete(std::unexpected(closed_error()));
    return;
  }
  if (s->writer) {
    w->complete(std::unexpected(err(TransportError::Kind::Internal, "в поток уже пишут")));
    return;
  }
  // flush() sends the end with the last bytes. The waiter completes right below, without waiting
  // for the peer to receive them.
  s->fin_wanted = true;
  // Nothing more is written: budget taken ahead and left over goes back.
  unreserve(*s);
  mark_ready(s);
  schedule_flush();
  w->complete({});
}

void ConnImpl::read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out, bool exact,
                    const WaiterPtr<std::size_t>& w) {
  if (s->reader) {
    w->complete(std::unexpected(err(TransportError::Kind::Internal, "поток уже читают")));
    return;
  }
  // The single span is stored in the stream, because start_reading() keeps a view of the list
  // after this call returns.
  s->read_one = out;
  start_reading(s, std::span(&s->read_one, 1), exact, w);
}

// An exact read across several buffers. The list and the buffers have to stay valid until the
// waiter completes.
void ConnImpl::read_parts(const std::shared_ptr<StreamState>& s, std::span<const std::span<std::uint8_t>> parts,
                          const WaiterPtr<std::size_t>& w) {
  if (s->reader) {
    w->complete(std::unexpected(err(TransportError::Kind::Internal, "поток уже читают")));
    return;
  }
  start_reading(s, parts, true, w);
}

void ConnImpl::start_reading(const std::shared_ptr<StreamState>& s, std::span<const std::span<std::uint8_t>> parts,
                             bool exact, const WaiterPtr<std::size_t>& w) {
  std::size_t want = 0;
  for (const auto& p : parts) want += p.size();
  if (want == 0) {
    // Nothing wanted succeeds at once, even on a stream that was reset.
    w->complete(std::size_t{0});
    return;
  }
  // What is already buffered is copied into as many parts as it fills.
  std::size_t k = 0;
  std::size_t part = 0;
  std::size_t in_part = 0;
  // After a reset buffered bytes are not handed out; the read fails in settle_reader() below.
  while (!s->rx_reset && part < parts.size() && !s->rx.empty()) {
    in_part = s->rx.read(parts[part].data(), parts[part].size());
    k += in_part;
    // A part that is not full means the buffer ran dry, and in_part keeps how far it was filled.
    if (in_part < parts[part].size()) break;
    in_part = 0;
    ++part;
  }
  if (k) {
    consumed(*s, k);
    schedule_flush();
  }
  // An exact read goes on waiting for the rest; a plain one takes what it has.
  if (k == want || (!exact && k > 0)) {
    w->complete(k);
    return;
  }
  s->reader = w;
  s->read_parts = parts;
  s->read_part = part;
  s->read_buf = parts[part];
  s->read_filled = in_part;
  // With parts of 4 and 8 bytes and 6 buffered, k is 6, the read stands in the second part with 2
  // bytes filled, and read_before is 4.
  s->read_before = k - in_part;
  s->read_exact = exact;
  // The end or a reset may have arrived before this read, and no later event would report it.
  settle_reader(*s);
  // On a closed stream or connection nothing would ever wake the reader.
  if (s->reader && (state_ >= State::Closing || s->closed)) {
    s->reader.reset();
    w->complete(std::unexpected(closed_error()));
  }
}

void ConnImpl::cancel_read(const std::shared_ptr<StreamState>& s, const WaiterPtr<std::size_t>& w) {
  // If the read completed first, the slot is empty or holds another reader, and its bytes must not
  // be put back.
  if (s->reader == w) {
    // Bytes already copied out go back, so that a cancelled read loses nothing; their credit was
    // given when they were copied. Pushed to the front last part first, they keep their order.
    s->rx.push_front(s->read_buf.data(), s->read_filled);
    for (std::size_t i = s->read_part; i-- > 0;) s->rx.push_front(s->read_parts[i].data(), s->read_parts[i].size());
    // Makes consumed() and drop_unread() leave these bytes out when they are read or dropped
    // later.
    s->rx_credited += s->read_before + s->read_filled;
    s->reader.reset();
    s->read_buf = {};
    s->read_parts = {};
    s->read_part = 0;
    s->read_filled = 0;
    s->read_before = 0;
  }
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

// Waits until at most `below` bytes are unacknowledged or still unwritten; settled at once if that
// already holds.
void ConnImpl::drained(const std::shared_ptr<StreamState>& s, std::size_t below, const WaiterPtr<void>& w) {
  if (s->drainer) {
    w->complete(std::unexpected(err(TransportError::Kind::Internal, "поток уже ждут")));
    return;
  }
  s->drainer = w;
  s->drain_below = below;
  settle_drainer(*s);
}

void ConnImpl::cancel_drained(const std::shared_ptr<StreamState>& s, const WaiterPtr<void>& w) {
  if (s->drainer == w) s->drainer.reset();
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

// Takes send budget ahead of a write, up to `want`, and waits until at least `least` is free.
void ConnImpl::reserve_send(const std::shared_ptr<StreamState>& s, std::size_t want, std::size_t least,
                            const WaiterPtr<std::size_t>& w) {
  if (s->reserver) {
    w->complete(std::unexpected(err(TransportError::Kind::Internal, "поток уже ждут")));
    return;
  }
  if (s->fin_wanted) {
    w->complete(std::unexpected(err(TransportError::Kind::Internal, "запись после конца потока")));
    return;
  }
  s->reserver = w;
  s->reserve_want = want;
  s->reserve_least = least;
  settle_reserver(*s);
}

void ConnImpl::cancel_reserve(const std::shared_ptr<StreamState>& s, const WaiterPtr<std::size_t>& w) {
  if (s->reserver == w) s->reserver.reset();
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

void ConnImpl::cancel_write(const std::shared_ptr<StreamState>& s, const WaiterPtr<void>& w) {
  if (s->writer == w) {
    // Bytes already in the buffer still go out; only the part that had not entered it is dropped.
    s->writer.reset();
    s->drop_write();
  }
  w->complete(std::unexpected(err(TransportError::Kind::Cancelled)));
}

// Aborts both directions with one code. Codes recorded earlier stay, and a receive side that had
// already ended is not marked as reset.
void ConnImpl::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->closed || !conn_ || state_ >= State::Closing) return;
  if (!s->tx_reset) s->tx_reset = code;
  if (!s->rx_fin && !s->rx_reset) s->rx_reset = code;
  drop_unread(*s);
  tx_abandon(*s);
  ngtcp2_conn_shutdown_stream(conn_, s->id, code);
  // After both reset codes are set, because they are what makes the waiting reader and writers
  // fail.
  settle_reader(*s);
  settle_writer(*s);
  schedule_flush();
}

// Called when nobody uses the stream any more: input is discarded, while queued output is still
// delivered and ended properly.
void ConnImpl::detach_stream(const std::shared_ptr<StreamState>& s) {
  s->detached = true;
  if (!conn_ || state_ >= State::Closing) {
    // The connection is ending, so credit no longer matters and only the memory is released.
    s->rx.clear();
    return;
  }
  if (s->closed) {
    // ngtcp2 closes a stream once its peer's end has arrived, read or not: the bytes nobody
    // read still hold connection credit, and without it the peer ends up blocked for good.
    drop_unread(*s);
    schedule_flush();
    return;
  }
  // Unread bytes still hold connection credit, and budget taken ahead is never written now.
  drop_unread(*s);
  unreserve(*s);
  // Asks the peer to stop sending, unless its side has already ended.
  if (!s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
  if (!s->tx_reset && !s->fin_wanted) {
    // Ends the send side with a normal end and not a reset, so the queued bytes still reach the
    // peer.
    s->fin_wanted = true;
    mark_ready(s);
  }
  schedule_flush();
}

void ConnImpl::close_app(std::uint64_t code, std::string_view reason) {
  if (state_ >= State::Closing) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  // The error points at the caller's text, which has to live only for this call: close_with()
  // writes the packet before it returns.
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(cc, CloseReason{CloseReason::Kind::Local, code, std::string(reason)});
}

void ConnImpl::release() {
  // From now on remote_stream() turns new streams away, and check_release() closes the connection
  // when the last one is gone.
  released_ = true;
  if (!conn_ || state_ >= State::Closing) return;
  for (auto& s : incoming_) {
    s->detached = true;
    drop_unread(*s);
    ngtcp2_conn_shutdown_stream(conn_, s->id, 0);
  }
  incoming_.clear();
  // With no streams open there would be no later event to trigger the close.
  check_release();
  schedule_flush();
}

void ConnImpl::check_release() {
  // Streams still in use hold the close off, so output queued on them can finish first.
  if (released_ && state_ == State::Established && streams_.empty()) close_app(0, {});
}

}  // namespace store_transport::detail

namespace store_transport {

using detail::ConnImpl;
using detail::StreamState;
using detail::WaiterPtr;

Connection::Connection(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::ConnImpl> impl)
    : core_(std::move(core)), impl_(std::move(impl)) {}

Connection::~Connection() {
  // The last owner may let go on any thread, so the release is posted to the strand. The captured
  // pointer keeps the implementation alive until it runs.
  asio::post(core_->strand(), [impl = impl_] { impl->release(); });
}

const PeerId& Connection::remote_id() const { return impl_->remote_id(); }
const std::string& Connection::alpn() const { return impl_->alpn(); }
SocketAddr Connection::remote_addr() const { return impl_->remote_addr(); }
std::optional<CloseReason> Connection::close_reason() const { return impl_->close_reason(); }

// The awaitables are made by plain functions: g++ 12 mishandles lambdas built inside coroutine
// bodies.
namespace {

using StreamWaiter = WaiterPtr<std::shared_ptr<StreamState>>;

// The first function starts the wait and the second withdraws it on cancellation; both are given
// the connection's strand.
asio::awaitable<Result<std::shared_ptr<StreamState>>> start_open_bi(std::shared_ptr<ConnImpl> impl) {
  const auto strand = impl->strand();
  return detail::suspend<std::shared_ptr<StreamState>>(
      strand, [impl](StreamWaiter w) { impl->open_bi(w); }, [impl](StreamWaiter w) { impl->cancel(w); });
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> start_accept_bi(std::shared_ptr<ConnImpl> impl) {
  const auto strand = impl->strand();
  return detail::suspend<std::shared_ptr<StreamState>>(
      strand, [impl](StreamWaiter w) { impl->accept_bi(w); }, [impl](StreamWaiter w) { impl->cancel(w); });
}

asio::awaitable<Result<CloseReason>> start_closed(std::shared_ptr<ConnImpl> impl) {
  const auto strand = impl->strand();
  return detail::suspend<CloseReason>(
      strand, [impl](WaiterPtr<CloseReason> w) { impl->wait_closed(w); },
      [impl](WaiterPtr<CloseReason> w) { impl->cancel(w); });
}

}  // namespace

asio::awaitable<Result<StreamPtr>> Connection::open_bi() {
  // Holds the connection through the wait and is then passed to the stream, since destroying the
  // last handle would release the connection.
  auto self = shared_from_this();
  auto r = co_await start_open_bi(impl_);
  if (!r) co_return std::unexpected(r.error());
  co_return StreamPtr(new detail::QuicStream(self, impl_, std::move(*r)));
}

asio::awaitable<Result<StreamPtr>> Connection::accept_bi() {
  auto self = shared_from_this();
  auto r = co_await start_accept_bi(impl_);
  if (!r) co_return std::unexpected(r.error());
  co_return StreamPtr(new detail::QuicStream(self, impl_, std::move(*r)));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The text is copied, because the caller's view may be gone when the posted call runs.
  asio::post(core_->strand(), [impl = impl_, code, text = std::string(reason)] { impl->close_app(code, text); });
}

asio::awaitable<Result<CloseReason>> Connection::closed() {
  // Without this reference, dropping the handle during the wait would itself start the release.
  auto self = shared_from_this();
  co_return co_await start_closed(impl_);
}

}  // namespace store_transport

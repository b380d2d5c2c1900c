// A standard header first: see endpoint.h.
#include <cstddef>

#include "cluster/control_plane.h"

#include "cluster/cluster.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "store_proto/api_client.h"
#include "store_proto/contexts.h"
#include "store_proto/util.h"

namespace cluster {

using store_proto::ApiRequest;
using store_proto::ApiResponse;
using store_transport::ConnectionPtr;
using store_transport::StreamPtr;

// One listening control node. Slot 0 is the leader and the rest are followers. The key, id and
// port are settled before the routers start and are read without the lock afterwards; faults and
// stats change while requests run, so they are touched only under State::mu.
struct ControlSlot {
  store_core::crypto::SigningKey key = store_core::crypto::SigningKey::generate();
  store_transport::EndpointPtr endpoint;
  std::shared_ptr<store_transport::Router> router;
  store_proto::PeerId id;
  std::uint16_t port = 0;
  ControlFaults faults;
  ControlStats stats;
};

// Everything the stream handlers and the test thread share. The methods in here do not lock:
// plan_for() and the public ControlPlane methods take `mu` first, and since the mutex is not
// recursive, locking again further down would deadlock.
struct ControlPlane::State {
  mutable std::mutex mu;
  store_core::crypto::SigningKey cluster_key = store_core::crypto::SigningKey::generate();
  std::vector<ControlSlot> nodes;
  std::vector<store_proto::NodeView> views;  // sorted by node id
  std::map<store_proto::PublicKey, store_proto::Root> roots;
  std::map<store_proto::PublicKey, store_proto::Account> accounts;
  store_proto::ConfigMap config;
  struct DeviceState {
    store_proto::PublicKey user{};
    bool active = false;
  };
  // Keyed by device alone, so a device belongs to one user at a time. A removed device stays as an
  // inactive row: leader_answer() refuses a known inactive peer but lets an unknown one through,
  // so erasing the row would change the answer.
  std::map<store_proto::PeerId, DeviceState> devices;
  std::vector<std::pair<store_proto::Grant, bool>> grants;  // issued, used
  std::map<store_proto::PublicKey, store_proto::EscrowRecord> escrows;
  // Spent by take_refusal(), after an operation has passed its own checks. The per-kind
  // op_refusals below are spent earlier, before the account is even looked up.
  std::uint32_t refused_user_ops = 0;
  std::string refused_user_op_text;
  struct OpRefusal {
    std::uint32_t count = 0;
    std::string text;
  };
  std::map<std::size_t, OpRefusal> op_refusals;  // by UserOp index
  std::size_t device_page = 0;
  bool repeat_device_cursor = false;
  std::uint32_t escrow_attempts = 5;
  // Failed signatures per user. A later correct signature does not lower the count; only a higher
  // escrow_attempts lets a user who reached the limit query again.
  std::map<store_proto::PublicKey, std::uint32_t> escrow_failures;
  // Keyed by owner and then share id, so one owner's shares lie next to each other and the last
  // pair of a page serves directly as the cursor for the next.
  std::map<std::pair<store_proto::PublicKey, store_proto::Bytes32>, store_proto::ShareRow> shares;
  std::size_t share_page = 0;
  struct Invitation {
    store_proto::UserOp::CreateInvite op;
    bool taken = false;
  };
  // By user and invitation auth key.
  std::map<std::pair<store_proto::PublicKey, store_proto::PublicKey>, Invitation> invitations;
  std::map<store_proto::PublicKey, std::vector<store_proto::UserOp::CreateInvite>> invite_ops;
  // Added to the wall clock only when take_invite() checks expiry, so a test can age an invitation
  // without waiting.
  std::int64_t clock_offset_ms = 0;
  std::optional<store_proto::Account> after_take;
  std::map<std::pair<store_proto::PublicKey, store_proto::Bytes32>, std::vector<store_proto::Bytes32>> share_claims;
  std::set<std::string, std::less<>> held_kinds;

  // Overrides for the next few answers. The count says whether an override is active, not the
  // optional: an empty account with count 2 is served twice as "no such account".
  struct Served {
    std::optional<store_proto::Account> account;
    std::uint32_t account_count = 0;
    std::optional<store_proto::Root> root;
    std::uint32_t root_count = 0;
    std::chrono::milliseconds root_delay{0};
    std::uint32_t root_delay_count = 0;
    std::uint32_t stale_epochs = 0;
  } served;
  // A fixed answer for one kind of request, used up by `count` requests to the leader. The canned
  // answer in ControlFaults differs: it belongs to one node, covers every kind and has no count.
  struct Canned {
    ApiResponse answer;
    std::uint32_t count = 0;
  };
  std::map<std::string, Canned, std::less<>> canned;
  std::map<std::string, std::uint64_t, std::less<>> counts;

  store_proto::VersionNo registry_version{1, 1};
  std::size_t page_cap = 0;
  RegistryFaults registry_faults;
  // Page index within the read the last ListNodes belonged to.
  std::size_t next_page = 0;
  // The key of no control node. It signs the registry version when a test asks for a foreign
  // signer, giving a signature that verifies under the wrong identity.
  store_core::crypto::SigningKey foreign_key = store_core::crypto::SigningKey::generate();

  // Signs each entry with the cluster key, so callers may pass unsigned ones; the key must
  // therefore be settled before the first call. The status is copied into the view, where
  // set_node_status() can change it later without touching the signed entry.
  void add_entries(std::vector<store_proto::NodeEntry> entries) {
    for (auto& e : entries) {
      e.cert.reset();
      e.sig = cluster_key.sign(e.message());
      store_proto::NodeView v;
      v.entry = e;
      v.status = e.status;
      views.push_back(std::move(v));
    }
    // list_nodes() finds its place by binary search on the node id, so the order has to be
    // restored after every addition.
    std::stable_sort(views.begin(), views.end(),
                     [](const auto& a, const auto& b) { return a.entry.record.node_id < b.entry.record.node_id; });
  }

  // The pointer goes into `views` and is good only until add_entries() next grows or sorts the
  // vector, so use it under the same lock. Null when the id is unknown.
  store_proto::NodeView* view_of(const store_proto::PeerId& id) {
    for (auto& v : views)
      if (v.entry.record.node_id == id) return &v;
    return nullptr;
  }

  // Compare and swap of a user's root. The signature, signer and key epoch are checked first, then
  // injected faults, then the version. With version 4 stored, a root sent with expected_version 4
  // replaces it; a second writer still expecting 4 gets CasConflict with the root that won,
  // provided that root carries a new version.
  ApiResponse cas_root(const ApiRequest::CasRoot& c, ControlFaults& faults) {
    const store_proto::Root& root = c.root;
    if (!root.verify()) return ApiResponse::Denied{"CasRoot: неверная подпись корня"};
    if (auto acc = accounts.find(root.user); acc != accounts.end()) {
      const auto& ring = acc->second.keyring;
      // Three kinds of signer may write: the account key, the user's own key, or a device with a
      // wrap in the current key ring. The ring decides here, not the `devices` map.
      bool member = root.signer == acc->second.account_key || root.signer == root.user;
      for (const auto& w : ring.wraps) member = member || w.first.bytes == root.signer;
      if (!member) return ApiResponse::Denied{"CasRoot: подписант не ключ аккаунта и не активное устройство"};
      if (root.epoch < ring.epoch) return ApiResponse::Denied{"эпоха ключей устарела"};
    } else if (root.signer != root.user) {
      return ApiResponse::Denied{"CasRoot: аккаунта нет"};
    }
    // Injected after the real checks, so a root that would be denied anyway does not use up one of
    // the stale answers.
    if (served.stale_epochs > 0) {
      --served.stale_epochs;
      return ApiResponse::Denied{"эпоха ключей устарела"};
    }
    auto it = roots.find(root.user);
    std::optional<store_proto::Root> current;
    if (it != roots.end()) current = it->second;
    // Version 0 stands for "no root yet", so a first write must expect 0.
    const std::uint64_t stored = current ? current->version : 0;
    // Reports a conflict even when the versions match, and hands back the true current root. With
    // force_conflicts at 2, two attempts that reach this point fail and the third is compared
    // normally.
    if (faults.force_conflicts > 0) {
      --faults.force_conflicts;
      return ApiResponse::CasConflict{current};
    }
    if (stored != c.expected_version) return ApiResponse::CasConflict{current};
    roots[root.user] = root;
    return ApiResponse::CasOk{};
  }

  // Checks the envelope signature, then handles CreateAccount, the one operation that needs no
  // account, and after it the operations on an existing one. Each branch finishes its checks
  // before it changes state, so a denial leaves the account as it was.
  ApiResponse submit_user_op(const store_proto::Signed<store_proto::UserRequest>& env, const store_proto::PeerId& peer) {
    using store_proto::UserOp;
    if (!store_core::crypto::verify_strict(env.signer, env.message(store_proto::labels::kUserReq), env.sig))
      return ApiResponse::Denied{"SubmitUserOp: подпись запроса не проходит проверку"};
    const store_proto::UserRequest& req = env.body;
    // Noted before any refusal or epoch check, so invite_registrations() also returns the attempts
    // that were turned down.
    if (const auto* c = req.op.get_if<UserOp::CreateInvite>()) invite_ops[req.user].push_back(*c);
    if (auto r = op_refusals.find(req.op.index()); r != op_refusals.end() && r->second.count > 0) {
      --r->second.count;
      return ApiResponse::Denied{r->second.text};
    }
    auto acc = accounts.find(req.user);
    if (const auto* c = req.op.get_if<UserOp::CreateAccount>()) {
      if (acc != accounts.end()) return ApiResponse::Denied{"CreateAccount: аккаунт уже есть"};
      if (env.signer != req.user || c->grant.key != req.user)
        return ApiResponse::Denied{"CreateAccount: подписант не ключ гранта"};
      // The grant must equal an issued one in full, numbers and signature included. Equality with
      // the issued list is the whole test; the grant's signature is not verified.
      auto g = std::find_if(grants.begin(), grants.end(), [&](const auto& x) { return x.first == c->grant; });
      if (g == grants.end() || g->second) return ApiResponse::Denied{"CreateAccount: грант не выдан или использован"};
      if (c->keyring.epoch != 0 || c->keyring.wraps.size() != 1 || c->keyring.wraps[0].first != c->device ||
          !c->keyring.links.empty())
        return ApiResponse::Denied{"CreateAccount: первая связка — эпоха 0, одна обёртка для устройства"};
      // Taken before the grant is marked used: a client that meets an injected refusal can try
      // again with the same grant.
      if (auto r = take_refusal()) return *r;
      g->second = true;
      store_proto::Account a;
      a.user = req.user;
      a.account_key = req.user;
      a.keyring = c->keyring;
      accounts[req.user] = std::move(a);
      devices[c->device] = {req.user, true};
      return ApiResponse::Ok{};
    }
    if (acc == accounts.end()) return ApiResponse::Denied{"SubmitUserOp: аккаунта нет"};
    // A device without the master key signs its own wrap and its invitations itself.
    const bool by_device = (req.op.is<UserOp::AddOwnWrap>() || req.op.is<UserOp::CreateInvite>()) &&
                           active_device_of(env.signer, req.user) && store_proto::PeerId(env.signer) == peer;
    // Operations need the account key, except the two a device may sign for itself. For those the
    // signer must be an active device of this user and also the peer on this connection, so one
    // device cannot forward a request signed by another.
    if (env.signer != acc->second.account_key && !by_device)
      return ApiResponse::Denied{"SubmitUserOp: подписант не ключ аккаунта"};
    if (const auto* c = req.op.get_if<UserOp::CreateShare>()) return create_share(req.user, *c);
    store_core::Keyring& ring = acc->second.keyring;
    // Shared by AddWrap and AddOwnWrap. The wrap must be for the ring's current epoch exactly: at
    // epoch 3, wraps for 2 and for 4 are both refused. On success the device becomes active for
    // this user, even if it was inactive before.
    auto add_wrap = [&](const store_proto::PeerId& device, std::uint64_t epoch, const store_core::Bytes& wrap) -> ApiResponse {
      if (epoch != ring.epoch) return ApiResponse::Denied{"AddWrap: эпоха ключей устарела"};
      if (auto r = take_refusal()) return *r;
      auto w = std::find_if(ring.wraps.begin(), ring.wraps.end(), [&](const auto& x) { return x.first == device; });
      // An existing wrap is replaced rather than appended, which keeps one wrap per device;
      // put_keyring() insists on the same rule.
      if (w != ring.wraps.end()) w->second = wrap;
      else ring.wraps.emplace_back(device, wrap);
      devices[device] = {req.user, true};
      return ApiResponse::Ok{};
    };
    if (const auto* w = req.op.get_if<UserOp::AddWrap>()) return add_wrap(w->device, w->epoch, w->wrap);
    // The device is taken from the connection, not from a field of the operation.
    if (const auto* w = req.op.get_if<UserOp::AddOwnWrap>()) return add_wrap(peer, w->epoch, w->wrap);
    if (const auto* p = req.op.get_if<UserOp::PutKeyring>()) return put_keyring(acc->second, *p);
    if (const auto* c = req.op.get_if<UserOp::CreateInvite>()) {
      if (c->epoch != ring.epoch) return ApiResponse::Denied{"CreateInvite: эпоха ключей устарела"};
      if (auto r = take_refusal()) return *r;
      // Registering the same auth key again replaces the earlier invitation and makes it available
      // to take once more.
      invitations[{req.user, c->auth_key}] = Invitation{*c, false};
      return ApiResponse::Ok{};
    }
    if (const auto* e = req.op.get_if<UserOp::SetEscrow>()) {
      if (auto r = take_refusal()) return *r;
      escrows[req.user] = e->escrow;
      return ApiResponse::Ok{};
    }
    // Only the form without a value is handled, and it revokes all of the user's link shares; with
    // a value the operation falls through to the error below. Shares addressed to users are left
    // alone.
    if (const auto* r = req.op.get_if<UserOp::RevokeLinks>(); r && !r->value) {
      if (auto refused = take_refusal()) return *refused;
      // Rows already revoked keep their first time. The new time is the request's own timestamp,
      // not this process's clock.
      for (auto& [key, row] : shares)
        if (key.first == req.user && row.to.is<store_proto::ShareTarget::Link>() && !row.revoked_ms)
          row.revoked_ms = env.ts_ms;
      return ApiResponse::Ok{};
    }
    return ApiResponse::Error{"операция не поддерживается"};
  }

  // Moves an account to its next key epoch. With the ring at epoch 2 and devices A, B and C
  // active, a request that excludes C must bring epoch 3, wraps for exactly A and B, and three
  // links.
  ApiResponse put_keyring(store_proto::Account& account, const store_proto::UserOp::PutKeyring& p) {
    const store_core::Keyring& next = p.keyring;
    if (next.epoch != account.keyring.epoch + 1) return ApiResponse::Denied{"PutKeyring: эпоха ключей устарела"};
    std::set<store_proto::PeerId> wanted;
    for (const auto& [id, d] : devices)
      if (d.user == account.user && d.active && (!p.excluded || id.bytes != *p.excluded)) wanted.insert(id);
    std::set<store_proto::PeerId> wrapped;
    for (const auto& w : next.wraps) wrapped.insert(w.first);
    // The set comparison alone would miss duplicates: wraps for A, A and B collapse to the wanted
    // set {A, B}, and only the size, 3 against 2, shows the repeat.
    if (wrapped != wanted || wrapped.size() != next.wraps.size())
      return ApiResponse::Denied{"PutKeyring: обёртки не ровно для активных устройств"};
    if (next.links.size() != next.epoch) return ApiResponse::Denied{"PutKeyring: связей не столько, сколько эпох"};
    if (auto r = take_refusal()) return *r;
    account.keyring = next;
    // The excluded device is switched off only once the new ring is stored. Its row stays, so its
    // later requests reach the inactive-device denial in leader_answer().
    if (p.excluded)
      if (auto d = devices.find(store_proto::PeerId(*p.excluded)); d != devices.end()) d->second.active = false;
    return ApiResponse::Ok{};
  }

  // Every user's active devices by id, at most `device_page` a page.
  ApiResponse list_devices(const ApiRequest::ListDevices& page) const {
    ApiResponse::Devices out;
    auto it = page.after ? devices.upper_bound(*page.after) : devices.begin();
    // A limit of 0 in the request means no limit, and a device_page of 0 means no cap; otherwise
    // the smaller one wins.
    std::size_t limit = page.limit == 0 ? devices.size() : page.limit;
    if (device_page != 0) limit = std::min(limit, device_page);
    // Inactive devices are skipped and do not count towards the limit, so a page is short only
    // when the active devices run out.
    for (; it != devices.end() && out.devices.size() < limit; ++it)
      if (it->second.active) out.devices.push_back({it->first, it->second.user});
    // Looks beyond the page for another active device, so no cursor is sent when only inactive
    // ones remain. With 1, 3 and 5 active, 4 inactive and a cap of 2, the pages are {1, 3} with
    // cursor 3, then {5} without one.
    const bool more = std::any_of(it, devices.end(), [](const auto& d) { return d.second.active; });
    if (more && !out.devices.empty()) out.next = out.devices.back().device;
    // Fault: hands the client its own cursor back, so that following it reads the same page for
    // ever. The first page has no cursor to repeat and stays correct.
    if (more && repeat_device_cursor && page.after) out.next = page.after;
    return out;
  }

  // The limit is tested before anything else, so after escrow_attempts bad signatures even a
  // correct query gets RateLimited. A user without a record gets an empty answer, which does not
  // count as a failure.
  ApiResponse get_escrow(const ApiRequest::GetEscrow& q) {
    std::uint32_t& failures = escrow_failures[q.user];
    if (failures >= escrow_attempts) return ApiResponse::RateLimited{};
    auto it = escrows.find(q.user);
    if (it == escrows.end()) return ApiResponse::Escrow{std::nullopt};
    const auto message = store_proto::api::escrow_query_message(q.user, q.ts_ms);
    // The query is verified with the auth key stored in the user's own escrow record, so no
    // account or device is involved.
    if (!store_core::crypto::verify_strict(it->second.auth, message, q.sig)) {
      ++failures;
      return ApiResponse::Denied{"GetEscrow: подпись не проходит проверку"};
    }
    return ApiResponse::Escrow{it->second};
  }

  // Two signatures are needed. The envelope must be signed by the device on this connection; the
  // inner one, by the invitation's auth key, covers the user and that device, so it cannot be
  // replayed for another device.
  ApiResponse take_invite(const store_proto::Signed<store_proto::InviteTake>& env, const store_proto::PeerId& peer) {
    if (!store_core::crypto::verify_strict(env.signer, env.message(store_proto::labels::kInviteTake), env.sig) ||
        store_proto::PeerId(env.signer) != peer)
      return ApiResponse::Denied{"TakeInvite: подпись запроса не проходит проверку"};
    const store_proto::InviteTake& t = env.body;
    if (!store_core::crypto::verify_strict(t.auth_key, store_proto::api::invite_take_message(t.user, env.signer), t.sig))
      return ApiResponse::Denied{"приглашение: подпись не проходит проверку"};
    auto it = invitations.find({t.user, t.auth_key});
    if (it == invitations.end()) return ApiResponse::Denied{"приглашение не найдено"};
    if (it->second.taken) return ApiResponse::Denied{"приглашение уже использовано"};
    // Computed in signed numbers so that a negative offset works. With the clock at 10000 and an
    // expiry of 12000, an offset of 3000 gives 13000 and the invitation has expired; an offset of
    // 2000 gives exactly 12000, which still passes.
    const auto now = static_cast<std::int64_t>(store_proto::util::now_ms()) + clock_offset_ms;
    if (now > static_cast<std::int64_t>(it->second.op.expires_ms)) return ApiResponse::Denied{"срок приглашения истёк"};
    // Marked only after every check, so a failed or late attempt does not use the invitation up.
    // The caller holds the lock, so of two devices racing for it just one succeeds.
    it->second.taken = true;
    devices[store_proto::PeerId(env.signer)] = {t.user, true};
    // The swap happens in the same locked step as the take, so the device's next GetAccount
    // already sees the new account, while the answer below still carries the epoch the invitation
    // was made with. It works once.
    if (after_take) {
      accounts[after_take->user] = *after_take;
      after_take.reset();
    }
    return ApiResponse::Invite{it->second.op.epoch, it->second.op.sealed};
  }

  // Call it after an operation's checks and before its first change, so that a refused operation
  // leaves no trace. An empty result means carry on. CreateShare returns without asking it, so it
  // neither meets nor spends these refusals.
  std::optional<ApiResponse> take_refusal() {
    if (refused_user_ops == 0) return std::nullopt;
    --refused_user_ops;
    return ApiResponse::Denied{refused_user_op_text};
  }

  // Builds the loopback address from the slot's key and port. Neither changes once start() has
  // bound the endpoints, so this is called both with and without the lock.
  store_proto::PeerAddr wire_addr(std::size_t i) const {
    store_proto::PeerAddr a;
    a.id = store_proto::PeerId(nodes[i].key.public_key());
    store_proto::SocketAddrV4 v4;
    v4.ip = {127, 0, 0, 1};
    v4.port = nodes[i].port;
    a.addrs.insert(store_proto::DialAddr(store_proto::DialAddr::Ip{store_proto::SocketAddr(v4)}));
    return a;
  }

  // The leader's answer; called with `mu` held.
  ApiResponse leader_answer(const ApiRequest& request, ControlFaults& faults, const store_proto::PeerId& peer) {
    const std::string_view kind = request.name();
    // Counted first, so canned, denied and unsupported requests show up in request_count() as
    // well.
    ++counts[std::string(kind)];
    // Canned answers come before the device check and the real handlers: the request has no effect
    // on the state.
    if (auto it = canned.find(kind); it != canned.end() && it->second.count > 0) {
      --it->second.count;
      return it->second.answer;
    }
    // Only a device known to be inactive is stopped here. An unknown peer goes on, because a new
    // device has to be able to create an account or take an invitation.
    if (auto d = devices.find(peer); d != devices.end() && !d->second.active)
      return ApiResponse::Denied{"запрос подписан не активным устройством аккаунта"};
    if (const auto* u = request.get_if<ApiRequest::SubmitUserOp>()) return submit_user_op(u->value, peer);
    if (const auto* g = request.get_if<ApiRequest::GetRoot>()) {
      // The override is served whichever user was asked for, and the stored roots are left
      // untouched.
      if (served.root_count > 0) {
        --served.root_count;
        return ApiResponse::Root{served.root};
      }
      auto it = roots.find(g->user);
      if (it == roots.end()) return ApiResponse::Root{std::nullopt};
      return ApiResponse::Root{it->second};
    }
    if (const auto* c = request.get_if<ApiRequest::CasRoot>()) return cas_root(*c, faults);
    if (const auto* a = request.get_if<ApiRequest::GetAccount>()) {
      if (served.account_count > 0) {
        --served.account_count;
        return ApiResponse::Account{served.account};
      }
      auto it = accounts.find(a->user);
      if (it == accounts.end()) return ApiResponse::Account{std::nullopt};
      return ApiResponse::Account{it->second};
    }
    if (const auto* l = request.get_if<ApiRequest::ListDevices>()) return list_devices(*l);
    if (const auto* q = request.get_if<ApiRequest::GetEscrow>()) return get_escrow(*q);
    if (const auto* t = request.get_if<ApiRequest::TakeInvite>()) return take_invite(t->value, peer);
    if (const auto* g = request.get_if<ApiRequest::GetShare>()) return get_share(g->value);
    if (const auto* l = request.get_if<ApiRequest::ListShares>()) return list_shares(l->value);
    if (const auto* c = request.get_if<ApiRequest::ClaimShare>()) return claim_share(c->value);
    if (request.is<ApiRequest::GetConfig>()) return ApiResponse::Config{config};
    if (const auto* l = request.get_if<ApiRequest::ListNodes>()) return list_nodes(*l);
    return ApiResponse::Error{"запрос не поддерживается"};
  }

  // A device id is its public key, so a signer can be looked up directly as a device.
  bool active_device_of(const store_proto::PublicKey& signer, const store_proto::PublicKey& user) const {
    auto d = devices.find(store_proto::PeerId(signer));
    return d != devices.end() && d->second.active && d->second.user == user;
  }

  // The share's own key, the owner's active devices and, for a share addressed to a user, the
  // recipient's active devices may read it. Others get the same answer as for a missing share, so
  // they cannot tell that it exists; only permitted readers learn that it was revoked.
  ApiResponse get_share(const store_proto::Signed<store_proto::ShareRef>& env) {
    if (!store_core::crypto::verify_strict(env.signer, env.message(store_proto::labels::kShareGet), env.sig))
      return ApiResponse::Denied{"GetShare: подпись запроса не проходит проверку"};
    auto it = shares.find({env.body.owner, env.body.id});
    if (it == shares.end()) return ApiResponse::Denied{"share не найден"};
    const store_proto::ShareRow& row = it->second;
    bool allowed = env.signer == row.id || active_device_of(env.signer, row.owner);
    if (const auto* u = row.to.get_if<store_proto::ShareTarget::User>())
      allowed = allowed || active_device_of(env.signer, u->recipient);
    if (!allowed) return ApiResponse::Denied{"share не найден"};
    if (row.revoked_ms) return ApiResponse::Denied{"share отозван"};
    return ApiResponse::Share{row};
  }

  // Only link shares can be claimed, and the request must be signed with the share's own key,
  // whose public half is the share id.
  ApiResponse claim_share(const store_proto::Signed<store_proto::ShareClaim>& env) {
    if (!store_core::crypto::verify_strict(env.signer, env.message(store_proto::labels::kShareClaim), env.sig))
      return ApiResponse::Denied{"ClaimShare: подпись запроса не проходит проверку"};
    auto it = shares.find({env.body.owner, env.body.id});
    if (it == shares.end() || env.signer != it->second.id || !it->second.to.is<store_proto::ShareTarget::Link>())
      return ApiResponse::Denied{"share не найден"};
    const std::uint64_t now = store_proto::util::now_ms();
    if (it->second.revoked_ms) return ApiResponse::Denied{"share отозван"};
    // The expiry instant itself already counts as expired, unlike an invitation's, which is still
    // accepted at that very millisecond.
    if (it->second.expires_ms && now >= *it->second.expires_ms) return ApiResponse::Denied{"share истёк"};
    // Proofs are appended in order and repeats are kept, so claims() shows every successful
    // attempt.
    share_claims[it->first].push_back(env.body.proof);
    it->second.guests.push_back(store_proto::PeerId(env.body.proof));
    // 3,600,000 ms is one hour: the time returned lies an hour after this claim.
    return ApiResponse::Claimed{now + 3'600'000};
  }

  ApiResponse create_share(const store_proto::PublicKey& user, const store_proto::UserOp::CreateShare& c) {
    store_proto::ShareRow row;
    row.owner = user;
    row.id = c.id;
    row.to = c.to;
    row.mode = c.mode;
    row.owner_ref = c.owner_ref;
    row.manifests = c.manifests;
    row.sealed = c.sealed;
    row.created_ms = row.updated_ms = store_proto::util::now_ms();
    row.expires_ms = c.expires_ms;
    // emplace() leaves an existing row untouched, so a repeated id is refused instead of
    // overwriting; put_share() overwrites.
    if (!shares.emplace(std::pair{user, c.id}, std::move(row)).second) return ApiResponse::Denied{"share уже есть"};
    return ApiResponse::Ok{};
  }

  // The user is worked out from the signing device, not read from the request, so a device can
  // list only the shares of its own user.
  ApiResponse list_shares(const store_proto::Signed<store_proto::ShareQuery>& env) {
    if (!store_core::crypto::verify_strict(env.signer, env.message(store_proto::labels::kSharesQuery), env.sig))
      return ApiResponse::Denied{"ListShares: подпись запроса не проходит проверку"};
    auto d = devices.find(store_proto::PeerId(env.signer));
    if (d == devices.end() || !d->second.active) return ApiResponse::Denied{"ListShares: не активное устройство"};
    const auto& user = d->second.user;
    ApiResponse::Shares out;
    // With share_page at 5, a request for 100 rows gets 5; with share_page at 0 the client's own
    // limit stands.
    const std::size_t limit = share_page != 0 ? std::min<std::size_t>(share_page, env.body.limit) : env.body.limit;
    auto it = env.body.after ? shares.upper_bound(*env.body.after) : shares.begin();
    // The scan passes over other owners' rows without counting them. `more` below applies the same
    // owner test, so rows of other owners further on do not produce a cursor.
    for (; it != shares.end() && out.shares.size() < limit; ++it)
      if (it->first.first == user) out.shares.push_back(it->second);
    const bool more = std::any_of(it, shares.end(), [&](const auto& e) { return e.first.first == user; });
    if (more && !out.shares.empty()) out.next = std::pair{out.shares.back().owner, out.shares.back().id};
    return out;
  }

  ApiResponse list_nodes(const ApiRequest::ListNodes& page) {
    // A request without a cursor starts a new read at page 0. The page counter is one for all
    // clients, so faults tied to a page index need a single reader at a time.
    const std::size_t index = page.after ? next_page : 0;
    next_page = index + 1;
    auto& f = registry_faults;
    // Fault: the registry changes in the middle of a read. With change_before_page and
    // changing_reads both 1 and the version at 1, page 0 reports version 1 and page 1 reports 2;
    // the next read is undisturbed.
    if (index == f.change_before_page && f.changing_reads > 0) {
      --f.changing_reads;
      ++registry_version.version;
    }
    ApiResponse::Nodes out;
    auto it = views.begin();
    if (page.after) {
      // Continues at the first id above the cursor, so the cursor need not be a registered node.
      it = std::upper_bound(views.begin(), views.end(), *page.after,
                            [](const store_proto::PeerId& id, const auto& v) { return id < v.entry.record.node_id; });
    }
    std::size_t limit = page.limit == 0 ? views.size() : page.limit;
    if (page_cap != 0) limit = std::min(limit, page_cap);
    for (; it != views.end() && out.nodes.size() < limit; ++it) out.nodes.push_back(*it);
    // The last id sent is the cursor, given only while nodes remain; its absence tells the client
    // that the read is complete.
    if (it != views.end() && !out.nodes.empty()) out.next = out.nodes.back().entry.record.node_id;
    if (f.repeat_cursor && page.after) out.next = page.after;
    if (f.endless_pages && !out.next) {
      // Above every node id, so that the page it asks for is empty.
      store_proto::PeerId past;
      past.bytes.fill(0xff);
      // Writes the page index big-endian into the last eight bytes, so page 1 ends in seven zero
      // bytes and a 1. Each cursor thus differs from the one before and sorts above it, and a
      // client that only looks for repeats will not notice the loop.
      for (std::size_t b = 0; b < 8; ++b) past.bytes[31 - b] = static_cast<std::uint8_t>(index >> (8 * b));
      out.next = past;
    }
    out.version.v.epoch = registry_version.epoch;
    out.version.v.version = registry_version.version;
    // One hash over the whole registry on every page.
    out.version.v.hash = store_proto::page_hash(views);
    // Flipped before signing, so the signature is valid and only the comparison with the nodes
    // received can expose the bad hash.
    if (f.wrong_hash) out.version.v.hash.bytes[0] ^= 1;
    const auto& signer = f.foreign_signer ? foreign_key : nodes[0].key;
    out.version.signer = store_proto::PeerId(signer.public_key());
    // Signed last, after the version, hash and signer are filled in, so that changes made by the
    // faults above are under the signature too.
    out.version.sig = signer.sign(out.version.message());
    return out;
  }
};

namespace {

// What a node does with one request, decided under the lock.
struct Plan {
  // Set whenever neither `silent` nor `record_len` is. serve_stream() relies on that and
  // dereferences it unchecked, so a new path through plan_for() has to fill one of the three.
  std::optional<ApiResponse> answer;
  bool drop = false;
  bool silent = false;
  std::optional<std::size_t> record_len;
  std::chrono::milliseconds delay{0};
};

// Makes every decision about a request in one locked, non-suspending step; serve_stream() then
// carries the plan out without the lock. Faults are tried in a fixed order, and the first that
// applies hides the later ones: held kind, silence, raw record length, redirect, canned answer,
// follower, leader.
Plan plan_for(ControlPlane::State& s, std::size_t node, const ApiRequest& request, const store_proto::PeerId& peer) {
  std::lock_guard lock(s.mu);
  ControlSlot& slot = s.nodes[node];
  ControlFaults& f = slot.faults;
  ++slot.stats.requests;
  Plan p;
  // Holding applies to the leader only. The request never gets to leader_answer(), so it is
  // counted here, which lets a test wait until it has arrived.
  if (node == 0 && s.held_kinds.contains(request.name())) {
    ++s.counts[std::string(request.name())];
    p.silent = true;
    return p;
  }
  if (f.silent) {
    p.silent = true;
    return p;
  }
  if (f.answer_record_len) {
    p.record_len = f.answer_record_len;
    return p;
  }
  if (f.redirect) {
    p.answer = ApiResponse::NotLeader{*f.redirect};
  } else if (f.canned) {
    p.answer = *f.canned;
  } else if (node != 0) {
    // A follower serves nothing itself: it names the leader's address, or no leader at all when
    // name_no_leader is set.
    std::optional<store_proto::PeerAddr> leader;
    if (!f.name_no_leader) leader = s.wire_addr(0);
    p.answer = ApiResponse::NotLeader{leader};
  } else {
    p.answer = s.leader_answer(request, f, peer);
    // The answer is already computed when the delay is attached, so a delayed reply carries the
    // root as it was on arrival, even if a newer one is written meanwhile.
    if (request.get_if<ApiRequest::GetRoot>() && s.served.root_delay_count > 0) {
      --s.served.root_delay_count;
      p.delay = s.served.root_delay;
    }
  }
  // The request has been carried out by now and only the reply is lost. A CasRoot dropped here is
  // stored, so a client that repeats it with the same expected version can meet its own root as a
  // conflict.
  if (f.drop_answers > 0) {
    --f.drop_answers;
    p.drop = true;
  }
  return p;
}

// Sends one framed record and ends the stream. If the write fails, the stream is left without a
// finish.
asio::awaitable<void> write_record(store_transport::Stream& stream, store_core::ByteSpan record) {
  if (auto w = co_await store_proto::frame::write_frame(stream, record, store_proto::kApiFrameLimit); !w) co_return;
  (void)co_await stream.finish();
}

// A Snapshot whose record is exactly `len` bytes: version, index, length varint, bytes.
store_core::Bytes snapshot_record(std::size_t len) {
  std::size_t body = len >= 6 ? len - 6 : 0;
  // The length prefix takes more bytes as the body grows, so each prefix size is tried until it
  // fits its body. For len 200, a 1-byte prefix leaves 197, which needs 2 bytes; a 2-byte prefix
  // leaves 196, which also needs 2, and 2 + 2 + 196 = 200.
  for (std::size_t varint = 1; varint <= 5; ++varint) {
    if (len < 2 + varint) break;
    std::size_t b = len - 2 - varint;
    std::size_t need = 1;
    for (std::size_t v = b; v >= 0x80; v >>= 7) ++need;
    if (need == varint) {
      body = b;
      break;
    }
  }
  return store_proto::lib::encode_api_response(ApiResponse::Snapshot{store_core::Bytes(body, 0x5a)});
}

// Serves one request on one stream: reads a length and a body, asks plan_for() what to do and does
// it. Malformed input ends the coroutine without a reply.
asio::awaitable<void> serve_stream(std::shared_ptr<ControlPlane::State> s, std::size_t node, ConnectionPtr conn,
                                   StreamPtr stream) {
  std::uint8_t len[4] = {};
  auto head = co_await stream->read_exact(len);
  // A stream counts once at least one byte has come, even if it ends inside the length; one closed
  // without sending anything does not.
  const bool any_byte = head || (head.error().kind() == store_transport::TransportError::Kind::EarlyEnd &&
                                 head.error().value() > 0);
  if (any_byte) {
    std::lock_guard lock(s->mu);
    ++s->nodes[node].stats.streams;
  }
  if (!head) co_return;
  // The length is little-endian: bytes 10 27 00 00 in hex give 0x2710, or 10000.
  const std::size_t n = std::size_t{len[0]} | std::size_t{len[1]} << 8 | std::size_t{len[2]} << 16 |
                        std::size_t{len[3]} << 24;
  // Checked before the buffer is allocated, since four bytes could otherwise ask for almost 4 GiB.
  if (n > store_proto::kApiFrameLimit) co_return;
  store_core::Bytes body(n);
  if (auto r = co_await stream->read_exact(body); !r) co_return;
  auto request = store_proto::lib::decode_api_request(body);
  if (!request) co_return;
  Plan p = plan_for(*s, node, *request, store_proto::PeerId(conn->remote_id()));
  // Waits below must not keep the state (and with it the endpoints) alive.
  s.reset();
  // The stream stays open and unanswered until the connection closes, so the client sees a hang
  // and not an error.
  if (p.silent) {
    (void)co_await conn->closed();
    co_return;
  }
  if (p.record_len) {
    // A record above the frame limit is only announced: the length goes out, no body follows, and
    // the stream stays open. The client has to give up on the length alone.
    if (*p.record_len > store_proto::kApiFrameLimit) {
      const auto n = static_cast<std::uint32_t>(*p.record_len);
      const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
      (void)co_await stream->write_all(len);
      (void)co_await conn->closed();
      co_return;
    }
    co_await write_record(*stream, snapshot_record(*p.record_len));
    co_return;
  }
  // The stream ends cleanly with no bytes, which the client sees as an answer that never came.
  if (p.drop) {
    (void)co_await stream->finish();
    co_return;
  }
  if (p.delay.count() > 0) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, p.delay);
    std::error_code ec;
    // A timer error is put into `ec` and ignored, so the reply is written in either case.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await write_record(*stream, store_proto::lib::encode_api_response(*p.answer));
}

// One per control node, telling its requests apart by slot index. It owns a reference to the
// state, which in turn owns the router holding this handler; ControlPlane::stop() breaks that
// ring.
class Handler final : public store_transport::ProtocolHandler {
 public:
  Handler(std::shared_ptr<ControlPlane::State> s, std::size_t node) : s_(std::move(s)), node_(node) {}

  asio::awaitable<void> accept(ConnectionPtr conn) override {
    {
      std::lock_guard lock(s_->mu);
      ++s_->nodes[node_].stats.connections;
    }
    for (;;) {
      auto stream = co_await conn->accept_bi();
      if (!stream) co_return;
      // Each stream gets its own coroutine, so a silent or delayed request does not hold up others
      // on the same connection. The coroutine keeps its own references to state and connection.
      asio::co_spawn(co_await asio::this_coro::executor, serve_stream(s_, node_, conn, std::move(*stream)),
                     asio::detached);
    }
  }

 private:
  std::shared_ptr<ControlPlane::State> s_;
  std::size_t node_;
};

}  // namespace

// Sets up the state, binds all endpoints and only then starts routers. A failure to bind is
// returned as text, and no router has been started by then.
std::expected<std::unique_ptr<ControlPlane>, std::string> ControlPlane::start(asio::any_io_executor ex,
                                                                            ControlPlaneOptions options) {
  auto s = std::make_shared<State>();
  if (options.cluster_key) s->cluster_key = *options.cluster_key;
  s->config = std::move(options.config);
  // Must follow the choice of cluster key, or the entries would be signed with the generated one.
  s->add_entries(std::move(options.storage_nodes));

  const std::size_t count = options.followers + 1;
  s->nodes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    ControlSlot& slot = s->nodes[i];
    store_transport::TransportSettings settings;
    // With no bidirectional streams allowed, a client can connect to this node but cannot open a
    // stream for a request.
    if (std::find(options.starved.begin(), options.starved.end(), i) != options.starved.end())
      settings.max_bidi_streams = 0;
    store_transport::EndpointBuilder b(settings);
    b.clear_bind_addrs();
    // Port 0 lets the system pick a free port; the real one is read back after binding.
    if (auto r = b.add_bind_addr("127.0.0.1:0"); !r) return std::unexpected(r.error().display());
    b.secret_key(slot.key);
    auto ep = b.bind(ex);
    if (!ep) return std::unexpected(ep.error().display());
    slot.endpoint = *ep;
    slot.id = slot.endpoint->id();
    slot.port = slot.endpoint->local_addrs().at(0).port();
  }
  // A second loop, because a follower may be asked for the leader's address at once: every port
  // must be known before any node accepts.
  for (std::size_t i = 0; i < count; ++i) {
    s->nodes[i].router = store_transport::Router::Builder(s->nodes[i].endpoint)
                             .accept(std::string(store_proto::kCtlApiAlpn), std::make_shared<Handler>(s, i))
                             .spawn();
  }
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(s)));
}

ControlPlane::ControlPlane(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Does not stop anything. stop() has to be awaited first, or routers and handlers keep the state
// alive through each other.
ControlPlane::~ControlPlane() = default;

std::size_t ControlPlane::size() const { return state_->nodes.size(); }

const store_proto::PeerId& ControlPlane::id(std::size_t node) const { return state_->nodes.at(node).id; }

store_proto::PeerAddr ControlPlane::wire_addr(std::size_t node) const { return state_->wire_addr(node); }

store_transport::PeerAddr ControlPlane::addr(std::size_t node) const {
  return store_proto::to_transport(state_->wire_addr(node));
}

std::vector<store_proto::ControlNode> ControlPlane::control_nodes() const {
  std::vector<store_proto::ControlNode> out;
  for (std::size_t i = 0; i < size(); ++i)
    out.push_back({id(i), {"127.0.0.1:" + std::to_string(state_->nodes[i].port)}});
  return out;
}

store_proto::JoinBundle ControlPlane::bundle() const {
  store_proto::JoinBundle b;
  b.cluster_key = state_->cluster_key.public_key();
  b.nodes = control_nodes();
  return b;
}

// The join prefix followed by the versioned bundle in base64url. The bundle carries the public
// half of the cluster key and the address of every control node, followers included.
std::string ControlPlane::join_text() const {
  return std::string(store_proto::kJoinPrefix) + store_proto::base64url_encode(store_proto::encode_versioned(bundle()));
}

const store_core::crypto::SigningKey& ControlPlane::cluster_key() const { return state_->cluster_key; }

// Replaces the whole set, including countdowns already partly used; a default ControlFaults makes
// the node behave normally again. An index out of range throws.
void ControlPlane::set_faults(std::size_t node, ControlFaults faults) {
  std::lock_guard lock(state_->mu);
  state_->nodes.at(node).faults = std::move(faults);
}

ControlStats ControlPlane::stats(std::size_t node) const {
  std::lock_guard lock(state_->mu);
  return state_->nodes.at(node).stats;
}

void ControlPlane::put_share(store_proto::ShareRow row) {
  std::lock_guard lock(state_->mu);
  // The key is copied out before the row is moved from.
  auto key = std::pair{row.owner, row.id};
  state_->shares[key] = std::move(row);
}

void ControlPlane::revoke_share(const store_proto::PublicKey& owner, const store_proto::Bytes32& id,
                                std::uint64_t at_ms) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->shares.find({owner, id}); it != state_->shares.end()) it->second.revoked_ms = at_ms;
}

// Returns a copy, as the other getters of stored records do, so the caller can look at it after
// the lock is gone and while requests go on.
std::vector<store_proto::Bytes32> ControlPlane::claims(const store_proto::PublicKey& owner,
                                                       const store_proto::Bytes32& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->share_claims.find({owner, id});
  if (it == state_->share_claims.end()) return {};
  return it->second;
}

std::optional<store_proto::ShareRow> ControlPlane::share(const store_proto::PublicKey& owner,
                                                         const store_proto::Bytes32& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->shares.find({owner, id});
  if (it == state_->shares.end()) return std::nullopt;
  return it->second;
}

void ControlPlane::set_share_pages(std::size_t page_size) {
  std::lock_guard lock(state_->mu);
  state_->share_page = page_size;
}

// Affects requests that arrive from now on. Releasing a kind does not answer those already held:
// they stay silent until their connection closes.
void ControlPlane::hold_requests(std::string kind, bool held) {
  std::lock_guard lock(state_->mu);
  if (held) state_->held_kinds.insert(std::move(kind));
  else state_->held_kinds.erase(kind);
}

void ControlPlane::put_account(store_proto::Account account) {
  std::lock_guard lock(state_->mu);
  // try_emplace() keeps rows that exist, so a device already set inactive stays so even when the
  // new key ring has a wrap for it.
  for (const auto& w : account.keyring.wraps) state_->devices.try_emplace(w.first, State::DeviceState{account.user, true});
  state_->accounts[account.user] = std::move(account);
}

// Two numbers are built from 16 random bytes, eight each with the first byte highest, and the
// signature is random filler. submit_user_op() recognises a grant by equality with this list, so
// the exact value returned has to be presented.
store_proto::Grant ControlPlane::issue_grant(const store_proto::PublicKey& user) {
  store_proto::Grant g;
  g.key = user;
  const auto numbers = store_core::crypto::random_array<16>();
  for (int i = 0; i < 8; ++i) {
    g.first_number = g.first_number << 8 | numbers[i];
    g.second_number = g.second_number << 8 | numbers[8 + i];
  }
  g.sig = store_core::crypto::random_array<64>();
  std::lock_guard lock(state_->mu);
  state_->grants.emplace_back(g, false);
  return g;
}

std::optional<store_proto::Account> ControlPlane::account(const store_proto::PublicKey& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(user);
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

std::optional<store_proto::EscrowRecord> ControlPlane::escrow(const store_proto::PublicKey& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->escrows.find(user);
  if (it == state_->escrows.end()) return std::nullopt;
  return it->second;
}

void ControlPlane::set_device(const store_proto::PeerId& device, const store_proto::PublicKey& user, bool active) {
  std::lock_guard lock(state_->mu);
  state_->devices[device] = {user, active};
}

// Empty means the device was never recorded, which differs from false, a recorded device that is
// switched off.
std::optional<bool> ControlPlane::device_active(const store_proto::PeerId& device) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  if (it == state_->devices.end()) return std::nullopt;
  return it->second.active;
}

void ControlPlane::refuse_user_ops(std::uint32_t count, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->refused_user_ops = count;
  state_->refused_user_op_text = std::move(text);
}

// Only the index of `kind` matters; the contents of the operation passed in are ignored. A new
// call replaces the count and text set before for that kind.
void ControlPlane::refuse_user_op(const store_proto::UserOp& kind, std::uint32_t count, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->op_refusals[kind.index()] = {count, std::move(text)};
}

void ControlPlane::set_clock_offset(std::chrono::milliseconds offset) {
  std::lock_guard lock(state_->mu);
  state_->clock_offset_ms = offset.count();
}

void ControlPlane::replace_account_on_take(store_proto::Account account) {
  std::lock_guard lock(state_->mu);
  state_->after_take = std::move(account);
}

std::vector<store_proto::UserOp::CreateInvite> ControlPlane::invite_registrations(const store_proto::PublicKey& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->invite_ops.find(user);
  if (it == state_->invite_ops.end()) return {};
  return it->second;
}

void ControlPlane::set_rotation(const store_proto::PublicKey& user, std::optional<store_proto::Rotation> rotation) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->accounts.find(user); it != state_->accounts.end()) it->second.rotation = std::move(rotation);
}

void ControlPlane::set_device_pages(std::size_t page_size, bool repeat_cursor) {
  std::lock_guard lock(state_->mu);
  state_->device_page = page_size;
  state_->repeat_device_cursor = repeat_cursor;
}

void ControlPlane::set_escrow_attempts(std::uint32_t attempts) {
  std::lock_guard lock(state_->mu);
  state_->escrow_attempts = attempts;
}

std::optional<store_proto::Root> ControlPlane::root(const store_proto::PublicKey& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->roots.find(user);
  if (it == state_->roots.end()) return std::nullopt;
  return it->second;
}

void ControlPlane::set_config(store_proto::ConfigMap config) {
  std::lock_guard lock(state_->mu);
  state_->config = std::move(config);
}

void ControlPlane::serve_account(std::optional<store_proto::Account> account, std::uint32_t count) {
  std::lock_guard lock(state_->mu);
  state_->served.account = std::move(account);
  state_->served.account_count = count;
}

// Stores the root without any of the checks in cas_root(), so tests can plant one with a bad
// signature or an arbitrary version.
void ControlPlane::put_root(store_proto::Root root) {
  std::lock_guard lock(state_->mu);
  state_->roots[root.user] = root;
}

void ControlPlane::serve_root(std::optional<store_proto::Root> root, std::uint32_t count) {
  std::lock_guard lock(state_->mu);
  state_->served.root = std::move(root);
  state_->served.root_count = count;
}

void ControlPlane::delay_roots(std::chrono::milliseconds delay, std::uint32_t count) {
  std::lock_guard lock(state_->mu);
  state_->served.root_delay = delay;
  state_->served.root_delay_count = count;
}

void ControlPlane::refuse_stale_epoch(std::uint32_t count) {
  std::lock_guard lock(state_->mu);
  state_->served.stale_epochs = count;
}

void ControlPlane::set_registry_version(store_proto::VersionNo version) {
  std::lock_guard lock(state_->mu);
  state_->registry_version = version;
}

void ControlPlane::set_page_cap(std::size_t cap) {
  std::lock_guard lock(state_->mu);
  state_->page_cap = cap;
}

void ControlPlane::set_registry_faults(RegistryFaults faults) {
  std::lock_guard lock(state_->mu);
  state_->registry_faults = faults;
}

// Changes the view and not the signed entry, whose signature stays valid. The registry version
// goes up even when the node is unknown.
void ControlPlane::set_node_status(const store_proto::PeerId& node, store_proto::NodeStatus status) {
  std::lock_guard lock(state_->mu);
  if (auto* v = state_->view_of(node)) v->status = status;
  ++state_->registry_version.version;
}

// Flips one bit, so calling it twice for a node restores the signature.
void ControlPlane::break_entry_signature(const store_proto::PeerId& node) {
  std::lock_guard lock(state_->mu);
  if (auto* v = state_->view_of(node)) v->entry.sig[0] ^= 1;
  ++state_->registry_version.version;
}

void ControlPlane::add_storage_nodes(std::vector<store_proto::NodeEntry> entries) {
  std::lock_guard lock(state_->mu);
  state_->add_entries(std::move(entries));
  ++state_->registry_version.version;
}

// Replaces an earlier canned answer of this kind; a count of 0 returns the kind to normal
// handling.
void ControlPlane::set_canned(std::string kind, store_proto::ApiResponse answer, std::uint32_t count) {
  std::lock_guard lock(state_->mu);
  state_->canned.insert_or_assign(std::move(kind), State::Canned{std::move(answer), count});
}

std::uint64_t ControlPlane::request_count(std::string_view kind) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(kind);
  return it == state_->counts.end() ? 0 : it->second;
}

std::uint64_t ControlPlane::request_total() const {
  std::lock_guard lock(state_->mu);
  std::uint64_t total = 0;
  for (const auto& [kind, n] : state_->counts) total += n;
  return total;
}

// Shuts each router down before releasing it and its endpoint. It has to run while the io_context
// still has threads, since the shutdown is awaited.
asio::awaitable<void> ControlPlane::stop() {
  for (auto& n : state_->nodes) {
    if (n.router) co_await n.router->shutdown();
    // The handlers hold the state: dropping the router breaks that cycle.
    n.router.reset();
    n.endpoint.reset();
  }
}

// Ties the control plane into the cluster's teardown, which calls stop() on components before the
// storage nodes and the threads go.
class ControlPlaneComponent final : public Component {
 public:
  ControlPlaneComponent(asio::any_io_executor ex, std::unique_ptr<ControlPlane> plane)
      : ex_(std::move(ex)), plane_(std::move(plane)) {}
  ControlPlane& plane() { return *plane_; }
  // Blocks until the coroutine is done, so call it from outside the runtime: on the only io thread
  // it would wait for itself. After the first call the plane is gone, plane() must not be used,
  // and further calls return at once.
  void stop() override {
    if (!plane_) return;
    asio::co_spawn(ex_, plane_->stop(), asio::use_future).wait();
    plane_.reset();
  }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<ControlPlane> plane_;
};

// Registers every storage node of the cluster by id, domain and address, in addition to entries
// already in the options. Throws when the control plane cannot start. The cluster keeps a
// reference too, so the component outlives the caller's pointer.
std::shared_ptr<ControlPlaneComponent> attach_control_plane(Cluster& cluster, ControlPlaneOptions options) {
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    store_proto::NodeEntry e;
    e.record.node_id = cluster.node(i).id();
    e.record.domain = cluster.node(i).domain();
    e.addrs = {cluster.node(i).addr_text()};
    options.storage_nodes.push_back(std::move(e));
  }
  auto plane = ControlPlane::start(cluster.executor(), std::move(options));
  if (!plane) throw std::runtime_error("control plane: " + plane.error());
  auto c = std::make_shared<ControlPlaneComponent>(cluster.executor(), std::move(*plane));
  cluster.add_component("control_plane", c);
  return c;
}

ControlPlane& control_plane_of(ControlPlaneComponent& component) { return component.plane(); }

namespace {

// Builds an account whose ring matches `secrets`, one per epoch from 0, so there must be at least
// one. Three secrets give epoch 2 with links 0 to 1 and 1 to 2, which is the link count
// put_keyring() demands.
TestAccount account_with(const store_proto::PublicKey& user, std::vector<store_core::Keyring::Key> secrets,
                         const std::vector<store_proto::PeerId>& devices,
                         const std::optional<store_core::Keyring::Key>& escrow_master) {
  using store_core::Keyring;
  TestAccount out;
  out.secrets = std::move(secrets);
  const std::uint64_t epoch = out.secrets.size() - 1;
  Keyring& ring = out.account.keyring;
  ring.epoch = epoch;
  for (std::uint64_t i = 0; i < epoch; ++i) ring.links.push_back(Keyring::seal_link(user, i, out.secrets[i], out.secrets[i + 1]));
  for (const auto& d : devices) {
    // Devices get only the newest secret; the links are what tie it to the earlier epochs.
    auto wrap = Keyring::wrap_for_device(user, epoch, d, out.secrets.back());
    if (!wrap) throw std::runtime_error("make_account: " + wrap.error().display());
    ring.wraps.emplace_back(d, std::move(*wrap));
  }
  if (escrow_master) {
    // The escrow key pair is derived from the master, so whoever has the master can derive the
    // secret half again. The wrap is bound to user, epoch and public key through its associated
    // data.
    const auto pub =
        store_core::crypto::x25519_base(store_core::crypto::x25519_clamp(store_core::keyring::escrow_secret(*escrow_master)));
    ring.escrow_pub = pub;
    auto wrap = store_core::crypto::seal_to(pub, out.secrets.back(), Keyring::wrap_ad(user, epoch, pub));
    if (!wrap) throw std::runtime_error("make_account: " + wrap.error().display());
    ring.escrow_wrap = std::move(*wrap);
  } else {
    // Without a master the ring still gets an escrow public key, a random one, and no secret is
    // wrapped for it.
    ring.escrow_pub = store_core::crypto::random_array<32>();
  }
  out.account.user = user;
  out.account.account_key = user;
  return out;
}

}  // namespace

TestAccount make_account(const store_proto::PublicKey& user, std::uint64_t epoch,
                         const std::vector<store_proto::PeerId>& devices,
                         const std::optional<store_core::Keyring::Key>& escrow_master) {
  std::vector<store_core::Keyring::Key> secrets;
  // The bound is inclusive, as epochs start at 0: epoch 1 needs two secrets.
  for (std::uint64_t i = 0; i <= epoch; ++i) secrets.push_back(store_core::crypto::random_array<32>());
  return account_with(user, std::move(secrets), devices, escrow_master);
}

// Keeps the earlier secrets and adds one, so the old epochs stay linked to the new. `devices` is
// the complete new list: leaving one out means it gets no wrap.
TestAccount next_epoch(const TestAccount& previous, const std::vector<store_proto::PeerId>& devices,
                       const std::optional<store_core::Keyring::Key>& escrow_master) {
  auto secrets = previous.secrets;
  secrets.push_back(store_core::crypto::random_array<32>());
  auto out = account_with(previous.account.user, std::move(secrets), devices, escrow_master);
  // account_with() sets the account key to the user's own key, so a different key from the
  // previous account has to be put back.
  out.account.account_key = previous.account.account_key;
  return out;
}

}  // namespace cluster

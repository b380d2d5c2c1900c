// The control-plane client against the loopback control plane: leader and followers over the
// real transport, redirects, the fault knobs, typed calls and the frame limits.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <thread>

#include "cluster/control_plane.h"
#include "store_proto/api_client.h"
#include "store_proto/lib.h"


namespace {

using namespace std::chrono_literals;
using cluster::ControlPlane;
using cluster::ControlPlaneOptions;
using cluster::ControlFaults;
using store_proto::ApiClient;
using store_proto::ApiClientSettings;
using store_proto::ApiError;
using store_proto::ApiRequest;
using store_proto::ApiResponse;
using store_proto::short_form;

// Drives fake time: now() moves only when a call sleeps or the test advances it.
class FakeClock final : public store_proto::MonotonicClock {
 public:
  // Fixed base plus an atomic offset, because the io threads read the time while the test thread
  // may be advancing it.
  time_point now() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  // Finishes without waiting: it records the requested duration and jumps the offset forward by
  // all of it. Back-off loops therefore run at full speed, and the test can compare the recorded
  // sleeps afterwards.
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    offset_ += d.count();
    co_return;
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    // The copy is made under the lock, since a coroutine on an io thread may be appending at the
    // same time.
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Node 0 is the leader and the followers come after it, so with(0) is a leader alone. The starved
// list holds node indexes in the same numbering: with(0, {0}) starves that leader.
ControlPlaneOptions with(std::size_t followers, std::vector<std::size_t> starved = {}) {
  ControlPlaneOptions o;
  o.followers = followers;
  o.starved = std::move(starved);
  return o;
}

// Short limits so that failing calls end quickly. The 1500 ms deadline is five times the 300 ms
// connect and stream limits, which leaves room for several attempts; tests override single fields
// where the ratio matters.
ApiClientSettings fast() {
  ApiClientSettings s;
  s.call_deadline = 1500ms;
  s.connect_limit = 300ms;
  s.stream_limit = 300ms;
  s.backoff_step = 5ms;
  return s;
}

store_proto::Root make_root(const store_core::crypto::SigningKey& key, std::uint64_t version) {
  store_proto::Hash dir;
  // The directory hash is the version's low byte repeated, so version 1 gives 32-bit-independent,
  // repeatable contents and two small versions never share a directory.
  dir.bytes.fill(static_cast<std::uint8_t>(version));
  return store_proto::Root::sign(key, key.public_key(), dir, version, 1, false);
}

// Both keys are new on each call, so two invites from here are different requests. The body is
// built with the auth key and carries both public keys; the device key signs the request around
// it.
ApiRequest take_invite() {
  auto device = store_core::crypto::SigningKey::generate();
  auto auth = store_core::crypto::SigningKey::generate();
  auto body = store_proto::api::invite_take(auth, auth.public_key(), device.public_key());
  return ApiRequest::TakeInvite{store_proto::api::sign_request(device, 1, store_proto::labels::kInviteTake, body)};
}

class ApiCallTest : public ::testing::Test {
 protected:
  // Runs a coroutine on the io_context; a hang fails the test instead of blocking the suite.
  template <class F>
  auto run(F make) {
    // The coroutine runs on the io threads while the calling thread blocks, so run must be called
    // from the test thread. The parameter make stays alive in this frame until the result is in,
    // which a coroutine lambda needs: its captures live in the lambda object, not in the coroutine
    // frame.
    auto fut = asio::co_spawn(io_, make(), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      // Returning here would destroy locals that the unfinished coroutine still refers to, so the
      // process ends instead.
      std::abort();
    }
    return fut.get();
  }

  void SetUp() override {
    // The work guard keeps io_.run() from returning while nothing is queued, so the threads can
    // start before there is any work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    store_transport::EndpointBuilder b;
    // The builder's bind addresses are dropped first, so the endpoint listens on loopback alone;
    // port 0 lets the system pick a free port.
    b.clear_bind_addrs();
    ASSERT_TRUE(b.add_bind_addr("127.0.0.1:0"));
    auto ep = b.bind(io_.get_executor());
    ASSERT_TRUE(ep);
    endpoint_ = *ep;
  }

  void TearDown() override {
    // The order matters. Clients share the endpoint, so they go first; stopping the control plane
    // and closing the endpoint are coroutines and need the io threads, so the guard, the context
    // and the threads come last.
    clients_.clear();
    if (cp_) run([this]() -> asio::awaitable<int> {
      co_await cp_->stop();
      co_return 0;
    });
    if (endpoint_) run([this]() -> asio::awaitable<int> {
      co_await endpoint_->close();
      co_return 0;
    });
    endpoint_.reset();
    work_.reset();
    // Makes run() return even with handlers still pending, so the joins below do not wait for
    // leftover timers or reads.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The reference is good until cp_ is reset or replaced. Tests that start several control planes
  // stop and reset the old one at the end of each round.
  ControlPlane& start(ControlPlaneOptions options = {}) {
    auto cp = ControlPlane::start(io_.get_executor(), std::move(options));
    EXPECT_TRUE(cp) << (cp ? "" : cp.error());
    cp_ = std::move(*cp);
    return *cp_;
  }

  // Needs a started control plane. The order lists node indexes and becomes the order of the
  // connection set: {1, 2, 0} puts the leader behind two followers, and {1} leaves it out.
  ApiClient& client(std::vector<std::size_t> order, ApiClientSettings settings = fast(),
                    std::shared_ptr<store_proto::MonotonicClock> clock = nullptr) {
    std::vector<store_proto::ControlNode> nodes;
    auto all = cp_->control_nodes();
    for (auto i : order) nodes.push_back(all[i]);
    return client_for(std::move(nodes), settings, std::move(clock));
  }

  ApiClient& client_for(std::vector<store_proto::ControlNode> nodes, ApiClientSettings settings = fast(),
                        std::shared_ptr<store_proto::MonotonicClock> clock = nullptr) {
    // Clients are held by pointer, so references handed out earlier stay valid when the vector
    // grows.
    clients_.push_back(std::make_unique<ApiClient>(endpoint_, std::move(nodes), settings, std::move(clock)));
    return *clients_.back();
  }

  store_proto::ApiResult<ApiResponse> call(ApiClient& c, const ApiRequest& r) {
    return run([&]() { return c.call(r); });
  }

  // A UDP port that takes packets and never answers: a black-holed node.
  store_proto::ControlNode black_hole() {
    // The socket is kept open and never read. With the port closed, the system could answer a
    // packet with "port unreachable", and the dial might fail at once instead of running into its
    // time limit.
    holes_.emplace_back(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return {store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key()),
            {"127.0.0.1:" + std::to_string(holes_.back().local_endpoint().port())}};
  }

  // Declared before the sockets in holes_, so it is destroyed after them; a socket must not
  // outlive its context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  store_transport::EndpointPtr endpoint_;
  std::unique_ptr<ControlPlane> cp_;
  std::vector<std::unique_ptr<ApiClient>> clients_;
  std::list<asio::ip::udp::socket> holes_;
};

TEST_F(ApiCallTest, TypedCallsReachTheLeaderThroughFollowersAndPinIt) {
  auto& cp = start();
  auto& c = client({1, 2, 0});
  auto user = store_core::crypto::SigningKey::generate();

  auto none = run([&] { return c.get_root(user.public_key(), std::nullopt); });
  ASSERT_TRUE(none) << none.error().display();
  // Two layers: the call succeeded, and the optional inside is empty. A missing root is an answer,
  // not an error.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(c.leader_hint());
  EXPECT_EQ(c.leader_hint()->id, cp.id(0));
  // Taken after the first call, which may go through followers to find the leader. From here on
  // the sum must not move.
  const auto followers_before = cp.stats(1).requests + cp.stats(2).requests;

  auto root = make_root(user, 1);
  auto cas = run([&] { return c.cas_root(0, root); });
  ASSERT_TRUE(cas) << cas.error().display();
  EXPECT_EQ(cas->kind, store_proto::CasOutcome::Kind::Done);
  EXPECT_EQ(cp.root(user.public_key()), root);

  // A stale expected version meets the stored root.
  auto other_dir = root.dir;
  // One flipped bit gives a rival of the same version 1 with another directory, signed anew below
  // so that it is a properly signed root.
  other_dir.bytes[0] ^= 1;
  auto rival = store_proto::Root::sign(user, user.public_key(), other_dir, 1, 1, false);
  // Expects version 0 while version 1 is stored, so the outcome is a conflict that carries the
  // stored root.
  auto stale = run([&] { return c.cas_root(0, rival); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, store_proto::CasOutcome::conflict(root));

  auto got = run([&] { return c.get_root(user.public_key(), 1); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root);

  auto no_account = run([&] { return c.get_account(user.public_key()); });
  ASSERT_TRUE(no_account);
  EXPECT_FALSE(no_account->has_value());
  store_proto::Account account;
  account.user = user.public_key();
  // Stored straight into the control plane, without the client; the same query returned nothing
  // just before.
  cp.put_account(account);
  auto acc = run([&] { return c.get_account(user.public_key()); });
  ASSERT_TRUE(acc);
  EXPECT_EQ(*acc, account);

  // Every call after the first went straight to the pinned leader.
  EXPECT_EQ(cp.stats(1).requests + cp.stats(2).requests, followers_before);
  // All calls to the leader shared one connection.
  EXPECT_EQ(cp.stats(0).connections, 1u);
}

TEST_F(ApiCallTest, RedirectChainIsFollowedAndTheLeaderPinned) {
  auto& cp = start();
  ControlFaults f1;
  f1.redirect = cp.wire_addr(2);  // F1 → F2 → L
  cp.set_faults(1, f1);
  // The leader is second in the set, yet node 2 is asked before it: the address named by node 1
  // takes precedence over the set's order. The counts of one request per node below depend on
  // that.
  auto& c = client({1, 0, 2});
  auto user = store_core::crypto::SigningKey::generate();
  ASSERT_TRUE(run([&] { return c.cas_root(0, make_root(user, 1)); }));
  EXPECT_EQ(cp.stats(1).requests, 1u);
  EXPECT_EQ(cp.stats(2).requests, 1u);
  EXPECT_EQ(cp.stats(0).requests, 1u);
  ASSERT_TRUE(c.leader_hint());
  EXPECT_EQ(c.leader_hint()->id, cp.id(0));

  ASSERT_TRUE(run([&] { return c.get_root(user.public_key(), std::nullopt); }));
  // The second call adds one request at the leader and none at the followers, so the chain is not
  // walked again.
  EXPECT_EQ(cp.stats(0).requests, 2u);
  EXPECT_EQ(cp.stats(1).requests, 1u);
  EXPECT_EQ(cp.stats(2).requests, 1u);
}

// A follower's NotLeader is followed whether the leader is one of the connection set's nodes
// or not: a growing control plane names leaders the joining text never listed.
TEST_F(ApiCallTest, NamedLeaderIsFollowedInsideAndOutsideTheConnectionSet) {
  struct Case {
    const char* name;
    std::vector<std::size_t> set;
  };
  // The front of each set is a follower, so the call must be redirected in all three cases. Only
  // the first set contains node 0.
  for (const Case& k : {Case{"inside", {1, 0}}, Case{"outside", {1}}, Case{"outside, two followers", {2, 1}}}) {
    SCOPED_TRACE(k.name);
    auto& cp = start();
    auto& c = client(k.set);
    auto user = store_core::crypto::SigningKey::generate();
    // CasRoot only the leader serves.
    auto cas = run([&] { return c.cas_root(0, make_root(user, 1)); });
    ASSERT_TRUE(cas) << cas.error().display();
    EXPECT_EQ(cas->kind, store_proto::CasOutcome::Kind::Done);
    EXPECT_EQ(cp.stats(0).requests, 1u);
    EXPECT_EQ(cp.stats(k.set.front()).requests, 1u);
    ASSERT_TRUE(c.leader_hint());
    EXPECT_EQ(c.leader_hint()->id, cp.id(0));
    // Naming another leader is a proper answer, so the follower gets no failure mark and keeps its
    // place for later calls.
    EXPECT_FALSE(c.failure_mark(cp.id(k.set.front())));
    run([&]() -> asio::awaitable<int> {
      co_await cp_->stop();
      co_return 0;
    });
    // The reference cp is dead from here; the next round starts its own control plane.
    cp_.reset();
  }
}

// A leader named under the wrong key cannot be reached: the dial refuses it, and the call goes
// on with the connection set.
TEST_F(ApiCallTest, UnreachableNamedLeaderIsMarkedAndPassedOver) {
  auto& cp = start();
  // The leader's real address under a freshly made id: packets arrive, but the key found there
  // does not match the id being dialled.
  auto stranger = cp.wire_addr(0);
  stranger.id = store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key());
  ControlFaults f;
  f.redirect = stranger;
  cp.set_faults(1, f);
  auto& c = client({1, 0});
  auto r = call(c, ApiRequest::GetConfig{});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is<ApiResponse::Config>());
  EXPECT_TRUE(c.failure_mark(stranger.id));
  // Node 1 did answer. The failure belongs to the id it named, not to the node that named it.
  EXPECT_FALSE(c.failure_mark(cp.id(1)));
  EXPECT_EQ(cp.stats(0).requests, 1u);
}

TEST_F(ApiCallTest, NoLeaderAnywhereEndsUnavailableWithTheLastNotLeader) {
  struct Case {
    const char* name;
    bool cycle;
  };
  for (const Case& k : {Case{"nobody named", false}, Case{"cycle", true}}) {
    SCOPED_TRACE(k.name);
    auto& cp = start();
    ControlFaults none;
    // Node 0 would otherwise accept the call. With a redirect that holds no address it refuses as
    // well, and no node in the set is left to serve the request.
    none.redirect = std::optional<store_proto::PeerAddr>{};
    cp.set_faults(0, none);
    if (k.cycle) {
      ControlFaults a, b;
      // Nodes 1 and 2 name each other, which would trap a client that follows redirects without
      // remembering whom it has asked.
      a.redirect = cp.wire_addr(2);
      b.redirect = cp.wire_addr(1);
      cp.set_faults(1, a);
      cp.set_faults(2, b);
    } else {
      ControlFaults nobody;
      nobody.name_no_leader = true;
      cp.set_faults(1, nobody);
      cp.set_faults(2, nobody);
    }
    auto s = fast();
    // The client keeps making passes until the deadline, so the deadline sets how long this test
    // runs.
    s.call_deadline = 200ms;
    auto& c = client({0, 1, 2}, s);
    auto r = call(c, ApiRequest::GetConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Unavailable);
    // The last error is a "not the leader", unless the deadline cut the last attempt.
    bool named = false;
    for (std::size_t i = 0; i < 3; ++i)
      for (const char* tail : {" не лидер", ": поток: таймаут", ": подключение: таймаут"})
        named = named || r.error().text() == short_form(cp.id(i)) + tail;
    EXPECT_TRUE(named) << r.error().text();
    EXPECT_GE(cp.stats(0).requests, 1u);
    // A node tried in a pass is not asked again in it, so the cycle ends every pass.
    EXPECT_LE(cp.stats(1).requests, cp.stats(0).requests + 1);
    EXPECT_LE(cp.stats(2).requests, cp.stats(0).requests + 1);
    EXPECT_FALSE(c.leader_hint());
    run([&]() -> asio::awaitable<int> {
      co_await cp_->stop();
      co_return 0;
    });
    cp_.reset();
  }
}

TEST_F(ApiCallTest, UnansweredTakeInviteIsUncertainAndNotSentAgain) {
  auto& cp = start();
  ControlFaults silent;
  silent.silent = true;
  cp.set_faults(0, silent);
  auto& c = client({0, 1, 2});
  auto r = call(c, take_invite());
  ASSERT_FALSE(r);
  // The request was delivered, so it may have taken effect. The client can claim neither success
  // nor failure, and a repeat on another node could apply it twice.
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Uncertain);
  EXPECT_EQ(r.error().text(), short_form(cp.id(0)) + ": ответ: таймаут");
  // Streams are counted rather than requests: the followers were not even approached.
  EXPECT_EQ(cp.stats(1).streams + cp.stats(2).streams, 0u);
  EXPECT_TRUE(c.failure_mark(cp.id(0)));
  // The connection that ran out of time is gone from the cache.
  EXPECT_EQ(c.cached_connections(), 0u);
}

TEST_F(ApiCallTest, AppliedButUnansweredCasRootEndsDone) {
  auto& cp = start();
  ControlFaults drop;
  // One answer is lost after the root was stored. The repeat still expects version 0, meets
  // version 1 and gets a conflict holding the very root it proposed, which cas_root reports as
  // Done. That makes the two requests counted below.
  drop.drop_answers = 1;
  cp.set_faults(0, drop);
  auto& c = client({0, 1, 2});
  auto user = store_core::crypto::SigningKey::generate();
  auto root = make_root(user, 1);
  auto r = run([&] { return c.cas_root(0, root); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, store_proto::CasOutcome::Kind::Done);
  EXPECT_EQ(cp.stats(0).requests, 2u);
  EXPECT_EQ(cp.root(user.public_key()), root);
}

TEST_F(ApiCallTest, ForcedConflictsAreReportedThenTheCasGoesThrough) {
  auto& cp = start(with(0));
  ControlFaults f;
  f.force_conflicts = 2;
  cp.set_faults(0, f);
  auto& c = client({0});
  auto user = store_core::crypto::SigningKey::generate();
  auto root = make_root(user, 1);
  for (int i = 0; i < 2; ++i) {
    auto r = run([&] { return c.cas_root(0, root); });
    ASSERT_TRUE(r);
    // A conflict is handed to the caller and not retried inside cas_root: each call uses up one of
    // the two forced conflicts, and the third goes through. The conflict carries no root because
    // none is stored yet.
    EXPECT_EQ(*r, store_proto::CasOutcome::conflict(std::nullopt));
  }
  auto r = run([&] { return c.cas_root(0, root); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, store_proto::CasOutcome::Kind::Done);
}

TEST_F(ApiCallTest, TypedCallsMapAnswers) {
  auto& cp = start(with(1));
  auto user = store_core::crypto::SigningKey::generate();
  auto proposed = make_root(user, 1);
  auto other_sig = proposed;
  // The two variants differ from the proposed root in one signature bit or in the release flag
  // alone. Both must stay conflicts, so a root counts as our own only when it matches in these
  // parts too.
  other_sig.sig[0] ^= 1;
  auto other_release = proposed;
  other_release.release = true;
  struct Case {
    const char* name;
    ApiResponse answer;
    int call;  // 0 cas_root, 1 get_account, 2 get_root
    std::string want;  // the message error, or "" for success
    std::optional<store_proto::CasOutcome> cas;
  };
  const std::vector<Case> cases = {
      {"equal conflict", ApiResponse::CasConflict{proposed}, 0, "", store_proto::CasOutcome::done()},
      {"sig differs", ApiResponse::CasConflict{other_sig}, 0, "", store_proto::CasOutcome::conflict(other_sig)},
      {"release differs", ApiResponse::CasConflict{other_release}, 0, "",
       store_proto::CasOutcome::conflict(other_release)},
      {"denied", ApiResponse::Denied{"эпоха ключей устарела"}, 0, "CasRoot: Denied(\"эпоха ключей устарела\")", {}},
      {"rate limited", ApiResponse::RateLimited{}, 1, "GetAccount: RateLimited", {}},
      {"wrong kind", ApiResponse::Account{std::nullopt}, 2, "GetRoot: Account(None)", {}},
  };
  auto& c = client({0, 1});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ControlFaults f;
    // The leader gives this answer whatever it is asked, which is how an Account answer can reach
    // get_root.
    f.canned = k.answer;
    cp.set_faults(0, f);
    const auto before = cp.stats(1).requests;
    std::string got;
    if (k.call == 0) {
      auto r = run([&] { return c.cas_root(0, proposed); });
      if (r) {
        // A success is allowed only where the case lists an outcome; a Denied that came back as
        // success would stop here.
        ASSERT_TRUE(k.cas);
        EXPECT_EQ(*r, *k.cas);
      } else {
        got = r.error().display();
        // The node did answer, so a refusal is a message error that names the typed call, not an
        // error of the transport or the client.
        EXPECT_FALSE(r.error().is_api());
      }
    } else if (k.call == 1) {
      auto r = run([&] { return c.get_account(user.public_key()); });
      if (!r) got = r.error().display();
    } else {
      auto r = run([&] { return c.get_root(user.public_key(), std::nullopt); });
      if (!r) got = r.error().display();
    }
    // Stays empty on success, so a call that wrongly succeeds in a case with a non-empty text
    // fails here.
    EXPECT_EQ(got, k.want);
    // A refusal ends the call: the follower is not asked.
    EXPECT_EQ(cp.stats(1).requests, before);
  }
}

TEST_F(ApiCallTest, AnswerOfExactlyTheLimitIsReadAndOneByteMoreRefused) {
  auto& cp = start(with(0));
  auto s = fast();
  s.stream_limit = 5s;  // a refusal that waited for the body would show as a time-out
  auto& c = client({0}, s);
  ControlFaults f;
  f.answer_record_len = store_proto::kApiFrameLimit;
  cp.set_faults(0, f);
  auto r = call(c, ApiRequest::GetConfig{});
  ASSERT_TRUE(r) << r.error().display();
  const auto* snap = r->get_if<ApiResponse::Snapshot>();
  ASSERT_TRUE(snap);
  // The limit is 4194304 bytes and the rest of the record takes 6, which leaves 4194298 for the
  // snapshot.
  EXPECT_EQ(snap->value.size(), store_proto::kApiFrameLimit - 6);

  f.answer_record_len = store_proto::kApiFrameLimit + 1;
  cp.set_faults(0, f);
  // An invite is not sent again once delivered, so a single oversized answer settles the call and
  // its size, 4194305, shows in the text.
  auto over = call(c, take_invite());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ApiError::Kind::Uncertain);
  EXPECT_EQ(over.error().text(), short_form(cp.id(0)) + ": сообщение больше 4194304 байт: 4194305");
}

TEST_F(ApiCallTest, OversizedRequestIsWrittenNowhere) {
  auto& cp = start(with(0));
  // Time moves only in the back-off, so no deadline cuts an attempt short: every attempt, the
  // last one included, ends in the refusal.
  auto clock = std::make_shared<FakeClock>();
  auto s = fast();
  s.call_deadline = 1s;
  auto& c = client({0}, s, clock);
  store_proto::user_op::CreateShare share;
  // The payload alone fills the limit, so the fields around it push the encoded request over.
  share.sealed = store_core::Bytes(store_proto::kApiFrameLimit, 7);
  store_proto::Signed<store_proto::UserRequest> signed_op;
  signed_op.body.op = share;
  const ApiRequest request = ApiRequest::SubmitUserOp{signed_op};
  // Encoded here as well, so the expected text holds the exact size rather than a guess.
  const auto len = store_proto::lib::encode_api_request(request).size();
  auto r = call(c, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Unavailable);
  EXPECT_EQ(r.error().text(), short_form(cp.id(0)) + ": сообщение больше 4194304 байт: " + std::to_string(len));
  // More than one sleep shows that the refusal was treated like other failed attempts and retried
  // until fake time passed the deadline.
  EXPECT_GT(clock->sleeps().size(), 1u);
  EXPECT_GE(cp.stats(0).connections, 1u);
  // The node was dialled but no stream was opened: the size is checked before anything is sent.
  EXPECT_EQ(cp.stats(0).streams, 0u);
}

TEST_F(ApiCallTest, BlackHoledNodesEndUnavailableWithTheDialTimeout) {
  auto s = fast();
  s.connect_limit = 60ms;
  s.call_deadline = 250ms;
  auto a = black_hole();
  auto b = black_hole();
  auto& c = client_for({a, b}, s);
  auto r = call(c, ApiRequest::GetConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Unavailable);
  // Where the deadline falls decides which node was tried last, so either may be named.
  EXPECT_TRUE(r.error().text() == short_form(a.id) + ": подключение: таймаут" ||
              r.error().text() == short_form(b.id) + ": подключение: таймаут")
      << r.error().text();
  EXPECT_EQ(r.error().display(), "control plane недоступен: " + r.error().text());
}

// The product's limits: 5 s dials against the 30 s deadline, which also cuts the last dial.
TEST_F(ApiCallTest, RealDeadlineEndsTheCallJustAfterThirtySeconds) {
  auto a = black_hole();
  auto b = black_hole();
  // Default settings and real time. The expected half minute stays below the 60 s after which run
  // gives up.
  auto& c = client_for({a, b}, ApiClientSettings{});
  const auto start = std::chrono::steady_clock::now();
  auto r = call(c, ApiRequest::GetConfig{});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Unavailable);
  EXPECT_TRUE(r.error().text().ends_with(": подключение: таймаут")) << r.error().text();
  EXPECT_GE(took, 30s);
  // Six seconds of slack over the deadline, for a slow machine.
  EXPECT_LT(took, 36s);
}

TEST_F(ApiCallTest, StarvedStreamTimesOutAndTheConnectionIsReplaced) {
  auto& cp = start(with(0, {0}));
  auto s = fast();
  s.stream_limit = 100ms;
  s.call_deadline = 1s;
  auto& c = client({0}, s);
  auto r = call(c, ApiRequest::GetConfig{});
  ASSERT_FALSE(r);
  // The deadline may cut the last attempt's dial.
  EXPECT_TRUE(r.error().text() == short_form(cp.id(0)) + ": поток: таймаут" ||
              r.error().text() == short_form(cp.id(0)) + ": подключение: таймаут")
      << r.error().text();
  // Every attempt after the first dialled afresh.
  EXPECT_GE(cp.stats(0).connections, 2u);
  // A connection whose stream timed out is dropped from the cache, so the next attempt has to
  // dial; hence at least two connections above.
  EXPECT_EQ(c.cached_connections(), 0u);
}

TEST_F(ApiCallTest, BackOffGrowsByStepsOnAFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto s = fast();
  // Dials still take real time, since the fake clock moves only by sleeps, so a short limit keeps
  // the dozen or so attempts quick.
  s.connect_limit = 5ms;
  s.call_deadline = 3s;  // fake time: only the back-off moves it
  s.backoff_step = 50ms;
  auto& c = client_for({black_hole()}, s, clock);
  auto r = call(c, ApiRequest::GetConfig{});
  ASSERT_FALSE(r);
  std::vector<std::chrono::nanoseconds> want;
  // The first ten sleeps add up to 2750 ms, still under the 3 s deadline, so an eleventh follows.
  // It stays at 500 ms, neither growing further nor being cut to the 250 ms left, and brings the
  // time to 3250 ms, which ends the call.
  for (int ms : {50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 500}) want.push_back(std::chrono::milliseconds(ms));
  EXPECT_EQ(clock->sleeps(), want);
}

TEST_F(ApiCallTest, RecentlyFailedNodeIsTriedLastForFiveSeconds) {
  auto& cp = start(with(0));
  auto clock = std::make_shared<FakeClock>();
  auto s = fast();
  s.connect_limit = 30ms;
  auto hole = black_hole();
  // The dead node is first in the set, so the first call must fail on it before reaching the
  // leader, and that sets the mark.
  std::vector<store_proto::ControlNode> nodes = {hole, cp.control_nodes()[0]};
  auto& c = client_for(nodes, s, clock);

  ASSERT_TRUE(call(c, ApiRequest::GetConfig{}));
  auto mark = c.failure_mark(hole.id);
  ASSERT_TRUE(mark);

  clock->advance(3s);  // still recent: the leader is asked first and answers
  ASSERT_TRUE(call(c, ApiRequest::GetConfig{}));
  // The same mark means the dead node was not tried: a new failure would have carried a time 3 s
  // later.
  EXPECT_EQ(c.failure_mark(hole.id), mark);

  clock->advance(3s);  // 6 s: the node is back in its configured place and fails again
  ASSERT_TRUE(call(c, ApiRequest::GetConfig{}));
  ASSERT_TRUE(c.failure_mark(hole.id));
  // A later mark proves that the node was dialled again, although the call itself succeeded
  // through the leader.
  EXPECT_GT(*c.failure_mark(hole.id), *mark);
}

TEST_F(ApiCallTest, ListNodesCarriesASignedRegistryAndTheJoinTextParses) {
  std::vector<store_proto::NodeEntry> entries(3);
  for (auto& e : entries) {
    e.record.node_id = store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key());
    e.record.domain = "d";
    e.addrs = {"127.0.0.1:1"};
  }
  auto options = with(1);
  options.storage_nodes = entries;
  auto& cp = start(options);
  auto bundle = store_proto::JoinBundle::parse(cp.join_text());
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(*bundle, cp.bundle());

  // Built from the nodes parsed out of the join text, so the calls below also prove that its
  // addresses and ids work.
  auto& c = client_for(bundle->nodes);
  // No cursor and a limit of 2 against three entries: the first page is full and must name where
  // the next one starts.
  auto r = call(c, ApiRequest::ListNodes{std::nullopt, 2});
  ASSERT_TRUE(r) << r.error().display();
  const auto* page = r->get_if<ApiResponse::Nodes>();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->nodes.size(), 2u);
  ASSERT_TRUE(page->next);
  std::vector<store_proto::PeerId> members = {cp.id(0), cp.id(1)};
  // The registry version is checked against the control nodes' ids, while each entry is checked
  // against the cluster key from the join text.
  EXPECT_TRUE(page->version.verify(members));
  for (const auto& v : page->nodes) EXPECT_TRUE(v.entry.verify(bundle->cluster_key));

  // The limit exceeds what is left, so the page holds the one remaining entry and no further
  // cursor.
  auto rest = call(c, ApiRequest::ListNodes{page->next, 10});
  ASSERT_TRUE(rest);
  const auto* last = rest->get_if<ApiResponse::Nodes>();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->nodes.size(), 1u);
  EXPECT_FALSE(last->next);
  // Every page carries the one version, whose hash covers the whole registry.
  EXPECT_EQ(last->version, page->version);
  auto all = page->nodes;
  // The pages are joined in the order they were listed before hashing, to rebuild the whole
  // registry that the version's hash covers.
  all.insert(all.end(), last->nodes.begin(), last->nodes.end());
  EXPECT_EQ(page->version.v.hash, store_proto::page_hash(all));
}

}  // namespace

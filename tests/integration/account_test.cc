// Signed account requests against the loopback control plane: what each answer becomes, and
// that the control plane changes nothing for a request it refuses.

#include "cluster_state_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store_client/state/account.h"
#include "store_client/state/epochs.h"
#include "store_core/debug.h"
#include "store_core/keyring.h"
#include "store_proto/contexts.h"
#include "store_proto/util.h"

namespace {

using namespace cluster_state_testing;
using store_client::account::submit;
using store_core::Keyring;
using store_proto::ApiRequest;
using store_proto::ApiResponse;
using store_proto::UserOp;

// Base for all the account tests here: UnlockTest, PinTest and RefreshTest derive from it in turn,
// each adding one wrapper around the client call it tests. The pattern is the same throughout:
// seed the control plane through plane(), make one client call inside run(), then compare the
// plane's own record with what was there before. user_, master_ and device_ come from the base
// fixture and belong together, since the account key derived from master_ has user_ as its public
// half.
class AccountRequestTest : public ClusterStateTest {
 protected:
  // Derived afresh from master_ on every call, so its result can be used as the account's real
  // signer in any test. A request signed with it passes the signer check because accounts made for
  // user_ carry user_ as their account key.
  store_core::crypto::SigningKey account_key() const { return store_core::crypto::account_signing_key(master_); }

  // Goes through submit, which builds and signs the envelope itself. Tests that need a badly
  // signed envelope therefore cannot use this helper and call the client's api() directly.
  std::expected<void, ClientError> send(const std::shared_ptr<Client>& client, store_core::crypto::SigningKey key,
                                        UserOp op) {
    return run([&]() { return submit(client, key, op); });
  }

  // The first key ring, wrapping `device`.
  Keyring first_ring(const store_proto::PeerId& device) {
    // The secret is drawn anew on each call, so two rings for the same device differ.
    // CreateAccountWithAnIssuedGrantRegistersTheDeviceOnce leans on this: a second create that
    // overwrote the first would show up as a changed account.
    auto ring = Keyring::create(user_, master_, device, store_core::crypto::random_array<32>());
    EXPECT_TRUE(ring);
    return *ring;
  }

  // The wrapped secret is the last one in a.secrets, whatever epoch is passed. The epoch goes both
  // into the wrap and into the operation, so the two agree even when a test asks for an old one; a
  // stale request is then wrong in its epoch number and not malformed.
  UserOp add_wrap(const store_proto::PeerId& device, std::uint64_t epoch, const cluster::TestAccount& a) {
    auto wrap = Keyring::wrap_for_device(user_, epoch, device, a.secrets.back());
    EXPECT_TRUE(wrap);
    return UserOp::AddWrap{device, epoch, *wrap};
  }
};

// A create request does three things at once: it stores the ring at epoch 0, makes the signer's
// key the account key and marks the device active. The second half sends the same grant again and
// expects a refusal with no side effect.
TEST_F(AccountRequestTest, CreateAccountWithAnIssuedGrantRegistersTheDeviceOnce) {
  auto client = connect();
  ASSERT_TRUE(client);
  const store_proto::PeerId device(device_.public_key());
  const auto grant = plane().issue_grant(user_);
  const UserOp create = UserOp::CreateAccount{device, first_ring(device), grant};

  ASSERT_TRUE(send(client, account_key(), create));
  auto held = plane().account(user_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->keyring.epoch, 0u);
  // Fatal, because the next line indexes into wraps.
  ASSERT_EQ(held->keyring.wraps.size(), 1u);
  EXPECT_EQ(held->keyring.wraps[0].first, device);
  EXPECT_EQ(held->account_key, user_);
  EXPECT_EQ(plane().device_active(device), true);

  // The grant is spent, and the account exists anyway.
  const UserOp again = UserOp::CreateAccount{device, first_ring(device), grant};
  auto second = send(client, account_key(), again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ClientError::Kind::Rejected);
  // held was copied before the second request. The second request carried a ring with another
  // secret, so equality of the whole account shows that the ring was not replaced either.
  EXPECT_EQ(plane().account(user_), held);
}

// Every refused request leaves the account exactly as it was.
TEST_F(AccountRequestTest, ForgedOrStaleRequestsAreDeniedAndChangeNothing) {
  const store_proto::PeerId device(device_.public_key());
  const store_proto::PeerId other(store_core::crypto::SigningKey::generate().public_key());
  // Epoch 2 leaves room for an older epoch: a wrap for 2 is current and a wrap for 1 is stale.
  auto account = cluster::make_account(user_, 2, {device});
  plane().put_account(account.account);
  auto client = connect();
  ASSERT_TRUE(client);
  const auto stranger = store_core::crypto::SigningKey::generate();

  // One refused request. Each case breaks a single condition and keeps the others valid, so the
  // text in denial tells which check answered.
  struct Case {
    std::string name;
    store_core::crypto::SigningKey key;
    UserOp op;
    std::string denial;  // a part of the Denied text
  };
  std::vector<Case> cases;
  // The wrap is for the current epoch 2, so the signer is the one thing wrong with it.
  cases.push_back({"signer is not the account key", stranger, add_wrap(other, 2, account), "подписант"});
  cases.push_back({"a wrap for an older epoch", account_key(), add_wrap(other, 1, account), "эпоха ключей устарела"});
  // The grant is freshly issued and unspent. The refusal can then come from the existing account
  // and not from the grant.
  cases.push_back({"a second account", account_key(),
                   UserOp::CreateAccount{device, first_ring(device), plane().issue_grant(user_)}, "аккаунт уже есть"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(client, c.key, c.op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected);
    EXPECT_NE(r.error().text().find(c.denial), std::string::npos) << r.error().display();
    EXPECT_EQ(plane().account(user_), account.account);
    // device_active has three outcomes: true for an active device, false for one that was switched
    // off, and nullopt for one the plane does not know. Here nullopt is the right expectation, as
    // false would mean that the refused request had left a record of the device.
    EXPECT_EQ(plane().device_active(other), std::nullopt);
  }

  // Envelopes whose signature does not cover what they carry.
  const UserOp op = add_wrap(other, 2, account);
  store_proto::UserRequest body{user_, op};
  const auto key = account_key();
  std::vector<std::pair<std::string, store_proto::Signed<store_proto::UserRequest>>> envelopes;
  // The label is part of what is signed, so a signature made for another kind of request does not
  // verify as a user request, even with the right key, time and body.
  envelopes.emplace_back("another label", store_proto::api::sign_request(key, store_proto::util::now_ms(),
                                                                          store_proto::labels::kShareGet, body));
  auto moved = store_proto::api::sign_request(key, store_proto::util::now_ms(), store_proto::labels::kUserReq, body);
  // One millisecond is enough: the time is changed after signing, so it no longer matches the
  // signed bytes, while it stays far too close to now to be refused for its age.
  moved.ts_ms += 1;
  envelopes.emplace_back("another time", moved);
  auto swapped = store_proto::api::sign_request(key, store_proto::util::now_ms(), store_proto::labels::kUserReq, body);
  // The replacement is also a well-formed wrap for the current epoch; it just is not the body that
  // was signed.
  swapped.body.op = add_wrap(device, 2, account);
  envelopes.emplace_back("another body", swapped);
  for (const auto& [name, envelope] : envelopes) {
    SCOPED_TRACE(name);
    const ApiRequest request = ApiRequest::SubmitUserOp{envelope};
    auto answer = run([&]() { return client->api().call(request); });
    // A refusal by the plane is still an answer. At this level the call succeeds and the Denied
    // response is its value; turning it into a ClientError is the work of submit.
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is<ApiResponse::Denied>()) << store_core::debug_text(*answer);
    EXPECT_EQ(plane().account(user_), account.account);
  }
}

// The positive counterpart of the refusal test: three kinds of update, all signed with the account
// key and naming epoch 1 where they name an epoch, are stored and read back from the plane.
TEST_F(AccountRequestTest, WrapsAndEscrowAreStoredForTheCurrentEpoch) {
  const store_proto::PeerId device(device_.public_key());
  const store_proto::PeerId other(store_core::crypto::SigningKey::generate().public_key());
  auto account = cluster::make_account(user_, 1, {device});
  plane().put_account(account.account);
  auto client = connect();
  ASSERT_TRUE(client);

  ASSERT_TRUE(send(client, account_key(), add_wrap(other, 1, account)));
  auto held = plane().account(user_);
  ASSERT_TRUE(held);
  // The new wrap is appended: the seeded device keeps index 0 and the added one gets index 1. The
  // checks on the own wrap below depend on this order.
  ASSERT_EQ(held->keyring.wraps.size(), 2u);
  EXPECT_EQ(held->keyring.wraps[1].first, other);
  EXPECT_EQ(plane().device_active(other), true);

  // AddOwnWrap is for the device on the other end of the connection.
  auto own = Keyring::wrap_for_device(user_, 1, device, account.secrets.back());
  ASSERT_TRUE(own);
  // The operation has no device field, so the plane must take the device from the connection.
  ASSERT_TRUE(send(client, account_key(), UserOp::AddOwnWrap{1, *own}));
  held = plane().account(user_);
  // Still 2: a device that already has a wrap gets it replaced in its place, and no second entry
  // is added.
  ASSERT_EQ(held->keyring.wraps.size(), 2u);
  EXPECT_EQ(held->keyring.wraps[0].second, *own);

  store_proto::EscrowRecord escrow;
  escrow.auth = store_core::crypto::SigningKey::generate().public_key();
  escrow.blob = {1, 2, 3};
  escrow.version = 7;
  ASSERT_TRUE(send(client, account_key(), UserOp::SetEscrow{escrow}));
  EXPECT_EQ(plane().escrow(user_), escrow);
}

// Walks through the answers that are not Ok and what submit makes of each. Canned answers and
// refusals are armed with a count of 1, so each serves one request and the next one meets normal
// behaviour again.
TEST_F(AccountRequestTest, AnswersOtherThanOkBecomeErrors) {
  const store_proto::PeerId device(device_.public_key());
  auto account = cluster::make_account(user_, 0, {device});
  plane().put_account(account.account);
  auto client = connect();
  ASSERT_TRUE(client);
  const UserOp op = UserOp::RevokeLinks{};

  plane().set_canned("SubmitUserOp", ApiResponse::Denied{"квота исчерпана"}, 1);
  auto denied = send(client, account_key(), op);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ClientError::Kind::Rejected);
  // display() puts the source in front of the message, while text() gives the bare message. Checks
  // elsewhere pick one or the other depending on whether the prefix matters.
  EXPECT_EQ(denied.error().display(), "control plane: квота исчерпана");

  // A valid response, but of a kind that makes no sense for this request. It has to end as an
  // error that shows the response, not pass for success.
  const ApiResponse odd = ApiResponse::Config{{}};
  plane().set_canned("SubmitUserOp", odd, 1);
  auto other = send(client, account_key(), op);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ClientError::Kind::Rejected);
  EXPECT_EQ(other.error().text(), store_core::debug_text(odd));

  // A device the account no longer counts as its own is refused whatever it sends.
  plane().set_device(device, user_, false);
  auto inactive = send(client, account_key(), op);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().text(), "запрос подписан не активным устройством аккаунта");
  // Restored because the stale-epoch check that follows needs a device that passes the activity
  // check.
  plane().set_device(device, user_, true);

  // The stale-epoch knob refuses without applying.
  plane().refuse_user_ops(1, "PutKeyring: ключи не ровно для активных устройств");
  const store_proto::PeerId third(store_core::crypto::SigningKey::generate().public_key());
  auto stale = send(client, account_key(), add_wrap(third, 0, account));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(store_client::account::is_stale_epoch_error(stale.error()));
  // The account still equals the seeded one after every request in this test, so the armed refusal
  // stopped an otherwise valid wrap for epoch 0 from being stored.
  EXPECT_EQ(plane().account(user_), account.account);
}

TEST_F(AccountRequestTest, NoAnswerIsControlPlane) {
  auto c = config();
  // Short limits keep the wait for an answer that will not come to a fraction of a second. They go
  // into the configuration before connecting, since the client is built from it.
  c.api.call_deadline = 300ms;
  c.api.stream_limit = 200ms;
  auto client = connect(c, account_file(), device_);
  ASSERT_TRUE(client);
  cluster::ControlFaults silent;
  silent.silent = true;
  // Silence starts after the connection is made. Set earlier, it would make connect() fail and the
  // request under test would not be reached.
  plane().set_faults(0, silent);
  auto r = send(client, account_key(), UserOp::RevokeLinks{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::ControlPlane);
  // A transport failure is never a stale-epoch refusal, whatever its text.
  EXPECT_FALSE(store_client::account::is_stale_epoch_error(r.error()));
}

TEST_F(AccountRequestTest, ConnectBindsWithTheDeviceKey) {
  auto net = run([&]() { return store_client::account::connect(cluster_->executor(), config(), device_); });
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // result that holds a value. The same form is used throughout.
  ASSERT_TRUE(net) << net.error().display();
  EXPECT_EQ((*net)->id(), store_proto::PeerId(device_.public_key()));
  auto closed = run([n = *net]() { return n->close(); });
  EXPECT_TRUE(closed);
}

// Follows one escrow record from absent to stored to rate limited. Queries are signed with the
// record's own auth key and not with the account key, so a party holding just that key can fetch
// the record.
TEST_F(AccountRequestTest, EscrowQueriesAreSignedByTheRecordsKeyAndRateLimited) {
  auto client = connect();
  ASSERT_TRUE(client);
  const auto auth = store_core::crypto::SigningKey::generate();
  const auto wrong = store_core::crypto::SigningKey::generate();
  // Sends one query and returns the raw response. It must return a value on a failed call as well,
  // so that case yields an Error response, which matches none of the expectations below.
  auto ask = [&](const store_core::crypto::SigningKey& key, std::uint64_t ts) {
    const ApiRequest request = store_proto::api::escrow_query(key, user_, ts);
    auto answer = run([&]() { return client->api().call(request); });
    EXPECT_TRUE(answer);
    return answer ? *answer : ApiResponse(ApiResponse::Error{"no answer"});
  };
  // Without a record there is no auth key to check the signature against, and the answer is an
  // empty Escrow, not a refusal.
  EXPECT_EQ(ask(auth, 1), ApiResponse(ApiResponse::Escrow{std::nullopt}));

  store_proto::EscrowRecord record;
  record.auth = auth.public_key();
  record.blob = {1, 2, 3};
  record.version = 7;
  // The account does not exist yet, and an escrow record cannot be stored without one. The same
  // request passes two lines later, once the account is there.
  ASSERT_TRUE(send(client, account_key(), UserOp::SetEscrow{record}).error().kind() == ClientError::Kind::Rejected);
  plane().put_account(cluster::make_account(user_, 0, {store_proto::PeerId(device_.public_key())}).account);
  ASSERT_TRUE(send(client, account_key(), UserOp::SetEscrow{record}));

  EXPECT_EQ(ask(auth, 2), ApiResponse(ApiResponse::Escrow{record}));
  // A signature over another time, or by another key, is refused and counted.
  auto forged = store_proto::api::escrow_query(auth, user_, 3);
  forged.ts_ms = 4;
  const ApiRequest replay = forged;
  auto replayed = run([&]() { return client->api().call(replay); });
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(replayed->is<ApiResponse::Denied>());
  // One refusal, the altered time, has already happened. The wrong key makes the second and is
  // still answered with Denied; the query after it is RateLimited.
  plane().set_escrow_attempts(2);
  EXPECT_TRUE(ask(wrong, 5).is<ApiResponse::Denied>());
  // Past the limit even the right key is turned away.
  EXPECT_TRUE(ask(auth, 6).is<ApiResponse::RateLimited>());
}

// ---- unlock ----

using store_client::account::Creation;

// Adds unlock, which brings a client to the point where it holds the data keys: it reads the
// account, creates it or adds this device's wrap if needed, fills the epoch cache and returns the
// account's devices. creation carries the grant; nullopt means that a missing account is an error.
class UnlockTest : public AccountRequestTest {
 protected:
  std::expected<std::vector<store_proto::PeerId>, ClientError> unlock(const std::shared_ptr<Client>& client,
                                                                      std::optional<Creation> creation) {
    return run([&]() { return store_client::account::unlock(client, creation); });
  }
};

TEST_F(UnlockTest, NoAccountWithAGrantCreatesItOnce) {
  auto client = connect();
  ASSERT_TRUE(client);
  const store_proto::PeerId device(device_.public_key());
  ASSERT_TRUE(unlock(client, Creation{plane().issue_grant(user_)}));
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 1u);
  auto held = plane().account(user_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->keyring.epoch, 0u);
  ASSERT_EQ(held->keyring.wraps.size(), 1u);
  EXPECT_EQ(held->keyring.wraps[0].first, device);
  EXPECT_EQ(client->epochs().current_epoch(), 0u);
  // The secret was made on this device, so the keys are cached straight from the creation and
  // usable without a second unlock.
  EXPECT_TRUE(client->epochs().cached_epoch_keys(0));

  // Now wrapped: nothing more is sent.
  ASSERT_TRUE(unlock(client, std::nullopt));
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 1u);
}

TEST_F(UnlockTest, ASecondDeviceWithTheMasterKeyAddsItsWrap) {
  const auto first = store_core::crypto::SigningKey::generate();
  // The device being unlocked has no wrap here, and the master key is what lets it in: it opens
  // the ring's escrow wrap, takes the secret of epoch 3 and wraps it for itself. PendingRotation
  // shows the same unlock failing when the escrow wrap is gone.
  auto account = cluster::make_account(user_, 3, {store_proto::PeerId(first.public_key())}, master_);
  plane().put_account(account.account);
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(unlock(client, std::nullopt));
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 1u);
  auto held = plane().account(user_);
  ASSERT_EQ(held->keyring.wraps.size(), 2u);
  EXPECT_EQ(held->keyring.wraps[1].first, store_proto::PeerId(device_.public_key()));
  EXPECT_EQ(client->epochs().current_epoch(), 3u);
  // Epoch 0 is three steps behind the secret that was unwrapped, so this checks that the older
  // keys are reached through the ring's links and not just the current one.
  auto keys = client->epochs().cached_epoch_keys(0);
  ASSERT_TRUE(keys);
}

// Conditions that unlock can judge from the account file and the account alone. They must end
// before any change is requested, which the zero request count after the loop confirms for all
// four cases together.
TEST_F(UnlockTest, RefusalsBeforeAnythingIsSent) {
  const auto other_master = store_core::crypto::random_array<32>();
  auto rotated = cluster::make_account(user_, 0, {}, master_);
  rotated.account.account_key = store_core::crypto::SigningKey::generate().public_key();

  struct Case {
    std::string name;
    std::optional<store_proto::Account> account;
    AccountFile file;
    std::string text;
  };
  AccountFile no_master = account_file(false);
  AccountFile foreign = account_file();
  foreign.master = other_master;
  // Order matters: an account put on the plane stays there for later cases. The three cases that
  // need a missing account come first and the rotated one last.
  std::vector<Case> cases = {
      {"no master key", std::nullopt, no_master,
       "на устройстве нет мастер-ключа: подключение — `store join` или `store join-qr`"},
      {"no account, no grant", std::nullopt, account_file(),
       "аккаунта нет, нужен грант администратора: `store-ctl admin grant " + store_core::to_hex(user_) +
           " --quota <байт>`, затем `store init --grant <токен>`"},
      {"master of another user", std::nullopt, foreign, "мастер-ключ не от этого пользователя"},
      {"account key rotated", rotated.account, account_file(),
       "ключ аккаунта сменился (ротация): войдите заново по паролю (`store join`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.account) plane().put_account(*c.account);
    auto client = connect(config(), c.file, store_core::crypto::SigningKey::generate());
    ASSERT_TRUE(client);
    auto r = unlock(client, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 0u);

  // The file itself makes the same check for operations that need the account key, with another
  // message. With a master key present it returns the derived signing key, whose public half is
  // the user id.
  auto required = no_master.require_master();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().text(), "на устройстве нет мастер-ключа (подключено по приглашению): нужен вход по паролю");
  auto derived = account_file().require_master();
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->public_key(), user_);
}

// The seeded account has no wraps, so unlock has to submit one and can be refused. Refusals that
// mean a stale epoch are retried up to five attempts in total; other refusals end at once.
TEST_F(UnlockTest, StaleRefusalsAreRetriedFiveTimesAtMost) {
  auto account = cluster::make_account(user_, 1, {}, master_);
  plane().put_account(account.account);
  auto client = connect();
  ASSERT_TRUE(client);

  plane().refuse_user_ops(5, "AddWrap: эпоха ключей устарела");
  auto r = unlock(client, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Contention);
  EXPECT_EQ(r.error().display(), "корень меняется слишком часто: 5 конфликтов CAS подряд");
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 5u);
  // One read per attempt: a retry starts from a fresh copy of the account, because repeating the
  // request with the old epoch would meet the same refusal.
  EXPECT_EQ(plane().request_count("GetAccount"), 5u);

  // Any other refusal ends after one request.
  plane().set_canned("SubmitUserOp", ApiResponse::Denied{"квота исчерпана"}, 1);
  auto other = unlock(client, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "квота исчерпана");
  // Five from the first unlock and one more. A retry of the quota refusal would have made it seven
  // or more.
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 6u);

  // Four refusals leave the fifth attempt to succeed.
  plane().refuse_user_ops(4, "PutKeyring: ровно для активных устройств");
  ASSERT_TRUE(unlock(client, std::nullopt));
  // 6 so far, plus 4 refused, plus 1 accepted gives 11.
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 11u);
  EXPECT_EQ(client->epochs().current_epoch(), 1u);
}

TEST_F(UnlockTest, GetAccountFailuresKeepTheirKinds) {
  auto c = config();
  c.api.call_deadline = 300ms;
  c.api.stream_limit = 200ms;
  auto client = connect(c, account_file(), device_);
  ASSERT_TRUE(client);

  // Ok is a normal answer to other requests but carries no account. The error names the request in
  // front of the response, so it can be told from an odd answer to a submit.
  const ApiResponse odd = ApiResponse::Ok{};
  plane().set_canned("GetAccount", odd, 1);
  auto unexpected = unlock(client, std::nullopt);
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().kind(), ClientError::Kind::Rejected);
  EXPECT_EQ(unexpected.error().text(), "GetAccount: " + store_core::debug_text(odd));

  cluster::ControlFaults silent;
  silent.silent = true;
  // Comes last because it is not switched off again. A lost answer is reported as ControlPlane, a
  // wrong one as Rejected, and callers can tell the two apart.
  plane().set_faults(0, silent);
  auto offline = unlock(client, std::nullopt);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), ClientError::Kind::ControlPlane);
}

}  // namespace

// ---- device and escrow pins ----

namespace {

namespace fsys = std::filesystem;
using store_client::account::list_devices;
using store_client::account::refresh_devices;
using store_proto::PeerId;

// Computes the public escrow key that belongs to a master key, independently of the client: the
// tests compare it with both the pin on disk and the ring's escrow_pub.
store_proto::Bytes32 escrow_of(const store_core::crypto::Key& master) {
  return store_core::crypto::x25519_base(store_core::crypto::x25519_clamp(store_core::keyring::escrow_secret(master)));
}

// Pins are an unordered matter and are held as a set of raw ids, whereas device lists keep the
// answer's order. Converting lets the two be compared, and drops duplicates.
std::set<store_proto::Bytes32> id_set(const std::vector<PeerId>& ids) {
  std::set<store_proto::Bytes32> out;
  for (const auto& id : ids) out.insert(id.bytes);
  return out;
}

// Adds a temporary data folder with a real account file, so tests can compare the pins a client
// holds in memory with those it saved. Each test gets its own folder.
class PinTest : public UnlockTest {
 protected:
  void SetUp() override {
    UnlockTest::SetUp();
    // mkdtemp writes the generated name over the X characters, so it needs a writable array and
    // not a string literal.
    char folder[] = "/tmp/vpinXXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override {
    UnlockTest::TearDown();
    std::error_code ec;
    // AFailingMergeOnlyWarns can leave the folder read-only, and entries cannot be removed from
    // such a folder. The error_code overloads keep cleanup from throwing, also when SetUp failed
    // before dir_ was set.
    fsys::permissions(dir_, fsys::perms::owner_all, ec);
    fsys::remove_all(dir_, ec);
  }

  fsys::path key_path() const { return dir_ / "account.key"; }

  // A client whose pins are merged into "account.key" of the data folder, written first.
  std::shared_ptr<Client> connect_with_file(AccountFile f, const store_core::crypto::SigningKey& device,
                                            ClientConfig c) {
    // The file has to exist before the client changes its pins: they are merged into what is on
    // disk, and a missing file is not created, as AMissingAccountFileIsNotRecreated checks.
    EXPECT_TRUE(store_client::keys::write_account_file(f, key_path()));
    c.account_file = key_path();
    return connect(c, f, device);
  }
  std::shared_ptr<Client> connect_with_file(AccountFile f, const store_core::crypto::SigningKey& device) {
    return connect_with_file(std::move(f), device, config());
  }

  // Reads the file anew each time, so it reflects what was saved and not what a client remembers.
  AccountFile on_disk() {
    auto f = store_client::keys::read_account_file(key_path());
    EXPECT_TRUE(f) << f.error().display();
    return f ? *f : AccountFile{};
  }

  // Builds and submits a new key ring, returning its epoch. excluded names a device to drop;
  // finishing moves the ring to the escrow key of a pending rotation.
  std::expected<std::uint64_t, ClientError> refresh(const std::shared_ptr<Client>& client,
                                                    std::optional<PeerId> excluded, bool finishing) {
    return run([&]() { return refresh_devices(client, excluded, finishing); });
  }

  fsys::path dir_;
};

// First use pins whatever devices the plane lists, with a warning, as there is nothing to compare
// them to. The escrow key is different: a device with the master key can derive it and so needs no
// warning.
TEST_F(PinTest, FirstUnlockPinsTheDevicesAndTheDerivedEscrowKey) {
  cluster_state_testing::LogCapture log;
  const PeerId device(device_.public_key());
  auto client = connect_with_file(account_file(), device_);
  ASSERT_TRUE(client);
  auto devices = unlock(client, Creation{plane().issue_grant(user_)});
  ASSERT_TRUE(devices) << devices.error().display();
  EXPECT_EQ(*devices, std::vector<PeerId>{device});
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 1u);

  const AccountFile file = on_disk();
  EXPECT_EQ(file.device_pins, std::set<store_proto::Bytes32>{device.bytes});
  EXPECT_EQ(file.escrow_pin, escrow_of(master_));
  EXPECT_EQ(file.escrow_pin, plane().account(user_)->keyring.escrow_pub);
  EXPECT_EQ(file.master, master_);
  EXPECT_EQ(client->epochs().account_state().device_pins, file.device_pins);
  EXPECT_EQ(log.count("устройства аккаунта закреплены при первом использовании: " + device.hex()), 1u);
  // Derived from this device's own master key: pinned silently.
  EXPECT_EQ(log.count("ключ escrow"), 0u);

  // A second device with the master key adds its wrap and pins both devices.
  const auto second = store_core::crypto::SigningKey::generate();
  // Both clients use the same path. With the first device's file gone, what on_disk() returns from
  // here on belongs to the second one.
  fsys::remove(key_path());
  auto other = connect_with_file(account_file(), second);
  ASSERT_TRUE(other);
  auto both = unlock(other, std::nullopt);
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 2u);
  EXPECT_EQ(id_set(*both), (std::set<store_proto::Bytes32>{device.bytes, second.public_key()}));
  EXPECT_EQ(on_disk().device_pins, id_set(*both));

  // Pins already set are not replaced by a later unlock.
  plane().set_device(PeerId(store_core::crypto::SigningKey::generate().public_key()), user_, true);
  auto third = unlock(other, std::nullopt);
  ASSERT_TRUE(third);
  // The returned list follows the plane and has three devices, while the pins stay at two. The
  // difference is what lets a later refresh notice a device that appeared after pinning.
  EXPECT_EQ(third->size(), 3u);
  EXPECT_EQ(on_disk().device_pins, id_set(*both));
}

// Without a master key only first use pins the escrow key, with its warning.
TEST_F(PinTest, AnInvitedDevicePinsTheEscrowKeyOnFirstUse) {
  cluster_state_testing::LogCapture log;
  const PeerId device(device_.public_key());
  auto account = cluster::make_account(user_, 2, {device}, master_);
  plane().put_account(account.account);
  auto client = connect_with_file(account_file(false), device_);
  ASSERT_TRUE(client);
  // Calls the pinning step directly with the seeded ring, leaving out the rest of unlock.
  auto devices = run([&]() -> asio::awaitable<std::expected<std::vector<PeerId>, ClientError>> {
    co_return co_await store_client::account::sync_pins(client, account.account.keyring);
  });
  ASSERT_TRUE(devices) << devices.error().display();
  EXPECT_EQ(on_disk().escrow_pin, account.account.keyring.escrow_pub);
  EXPECT_EQ(log.count("ключ escrow " + store_core::to_hex(account.account.keyring.escrow_pub) +
                      " закреплён при первом использовании"),
            1u);
}

TEST_F(PinTest, DevicePagesKeepOwnDevicesInAnswerOrder) {
  auto client = connect();
  ASSERT_TRUE(client);
  const store_proto::PublicKey stranger = store_core::crypto::SigningKey::generate().public_key();
  std::vector<PeerId> own;
  for (int i = 0; i < 8; ++i) {
    const PeerId id(store_core::crypto::SigningKey::generate().public_key());
    // Indexes 0, 3 and 6 go to the stranger, which leaves 1, 2, 4, 5 and 7: five own devices mixed
    // with three foreign ones.
    const bool mine = i % 3 != 0;
    plane().set_device(id, mine ? user_ : stranger, true);
    if (mine) own.push_back(id);
  }
  // An inactive device of the account is not listed.
  plane().set_device(PeerId(store_core::crypto::SigningKey::generate().public_key()), user_, false);
  std::sort(own.begin(), own.end());
  plane().set_device_pages(2);

  auto listed = run([&]() { return list_devices(client); });
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, own);
  // Eight active devices at two per page make four requests. Pages are counted over foreign
  // devices too, so a page with few or no own devices must not end the listing.
  EXPECT_EQ(plane().request_count("ListDevices"), 4u);

  // A cursor that repeats would keep a plain loop asking for the same page without end, so the
  // listing has to stop with an error.
  plane().set_device_pages(2, /*repeat_cursor=*/true);
  auto repeated = run([&]() { return list_devices(client); });
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), ClientError::Kind::Rejected);
  EXPECT_EQ(repeated.error().text(), "ListDevices: курсор повторяется");

  const ApiResponse odd = ApiResponse::Ok{};
  plane().set_canned("ListDevices", odd, 1);
  auto unexpected = run([&]() { return list_devices(client); });
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().text(), "ListDevices: " + store_core::debug_text(odd));
}

// A merge that fails only warns; unlock succeeds and the file is left as it was.
TEST_F(PinTest, AFailingMergeOnlyWarns) {
  // One way to make saving fail. spoil runs after the client is connected, so the client has
  // loaded a good file and meets the damage when it merges its pins.
  struct Case {
    std::string name;
    std::function<void(const fsys::path&)> spoil;
  };
  std::vector<Case> cases = {
      {"account file is a folder", [](const fsys::path& p) { fsys::remove(p); fsys::create_directory(p); }},
      {"file of another user",
       [](const fsys::path& p) { ASSERT_TRUE(store_client::keys::write_account_file(store_client::keys::new_account_file(), p)); }},
  };
  // The superuser writes into a read-only folder anyway.
  if (::geteuid() != 0)
    cases.push_back({"read-only data folder", [this](const fsys::path&) { fsys::permissions(dir_, fsys::perms::owner_read | fsys::perms::owner_exec); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto device = store_core::crypto::SigningKey::generate();
    auto account = cluster::make_account(user_, 0, {PeerId(device.public_key())}, master_);
    plane().put_account(account.account);
    // Undoes the previous case before writing a new file: the folder may be read-only and
    // account.key may be a directory, which remove_all handles as well as a file.
    fsys::permissions(dir_, fsys::perms::owner_all);
    std::error_code ec;
    fsys::remove_all(key_path(), ec);
    auto client = connect_with_file(account_file(), device);
    ASSERT_TRUE(client);
    c.spoil(key_path());
    cluster_state_testing::LogCapture log;
    auto r = unlock(client, std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(log.count(key_path().string() + ": закрепления не сохранены: "), 1u) << log.text();
    // The pins still hold in memory, so this client goes on checking devices for as long as it
    // runs even though nothing was saved.
    EXPECT_TRUE(client->epochs().account_state().device_pins);
  }
}

// A signed-out device (its file removed) is not brought back by a pin change.
TEST_F(PinTest, AMissingAccountFileIsNotRecreated) {
  const PeerId device(device_.public_key());
  plane().put_account(cluster::make_account(user_, 0, {device}, master_).account);
  auto client = connect_with_file(account_file(), device_);
  ASSERT_TRUE(client);
  // Removed after connecting, as a sign-out during a running client would do. Unlike the failures
  // above this is a normal state, so there is no warning either.
  fsys::remove(key_path());
  cluster_state_testing::LogCapture log;
  ASSERT_TRUE(unlock(client, std::nullopt));
  EXPECT_FALSE(fsys::exists(key_path()));
  EXPECT_EQ(log.count("закрепления не сохранены"), 0u);
}

}  // namespace

// ---- key-ring re-wrap ----

namespace {

using store_client::account::refresh_devices;

// Starts from an account whose three devices are all known to the client, so a refresh has a ring
// to replace and pins to check it against. Refreshing reads the account and the device list,
// checks both against the pins, and submits a ring with a new secret under the next epoch.
class RefreshTest : public PinTest {
 protected:
  // An account at epoch 3 wrapped for this device and two others, escrow from master_, with
  // this client's pins set by a first unlock.
  void SetUp() override {
    PinTest::SetUp();
    self_ = PeerId(device_.public_key());
    // The order is relied on later: wraps follow it, so index 1 of the seeded ring is the wrap for
    // b_.
    ids_ = {self_, PeerId(b_.public_key()), PeerId(c_.public_key())};
    account_ = cluster::make_account(user_, 3, ids_, master_);
    plane().put_account(account_.account);
  }

  // This device already has a wrap, so the unlock sets pins and fills the cache without submitting
  // anything. Request counts in the tests therefore start at zero for SubmitUserOp.
  std::shared_ptr<Client> unlocked(ClientConfig c) {
    auto client = connect_with_file(account_file(), device_, std::move(c));
    if (!client) return nullptr;
    auto r = unlock(client, std::nullopt);
    EXPECT_TRUE(r) << r.error().display();
    return client;
  }

  store_core::crypto::SigningKey b_ = store_core::crypto::SigningKey::generate();
  store_core::crypto::SigningKey c_ = store_core::crypto::SigningKey::generate();
  PeerId self_;
  std::vector<PeerId> ids_;
  cluster::TestAccount account_;
};

TEST_F(RefreshTest, ExcludingADeviceWrapsTheOthersUnderTheNextEpoch) {
  auto client = unlocked(config());
  ASSERT_TRUE(client);
  const PeerId b(b_.public_key());
  auto listed = run([&]() { return list_devices(client); });
  ASSERT_TRUE(listed);

  auto epoch = refresh(client, b, false);
  ASSERT_TRUE(epoch) << epoch.error().display();
  EXPECT_EQ(*epoch, 4u);
  const auto held = plane().account(user_);
  const store_core::Keyring& ring = held->keyring;
  EXPECT_EQ(ring.epoch, 4u);
  // One link for each older epoch, 0 to 3.
  EXPECT_EQ(ring.links.size(), 4u);
  std::vector<PeerId> kept = *listed, wrapped;
  std::erase(kept, b);
  for (const auto& w : ring.wraps) wrapped.push_back(w.first);
  // The wraps come in the order of the device list with the excluded device taken out, so
  // comparing vectors also catches a missing, doubled or extra wrap.
  EXPECT_EQ(wrapped, kept);
  EXPECT_EQ(plane().device_active(b), false);
  EXPECT_EQ(client->epochs().current_epoch(), 4u);
  // The pins shrink along with the ring. If the excluded device stayed pinned, its return would
  // pass without a question.
  EXPECT_EQ(on_disk().device_pins, id_set(kept));
  EXPECT_EQ(on_disk().escrow_pin, escrow_of(master_));

  // The new secret is the one cached, and its links lead back to every older secret.
  const auto cached = client->epochs().cached_epoch_keys(4);
  ASSERT_TRUE(cached);
  auto mine = std::find_if(ring.wraps.begin(), ring.wraps.end(), [&](const auto& w) { return w.first == self_; });
  ASSERT_NE(mine, ring.wraps.end());
  const auto own = store_core::Keyring::open_wrap(user_, 4, device_.to_x25519_secret(), mine->second);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, cached->secret);
  // The escrow wrap must hold the same new secret as the device wraps, or a later sign-in with the
  // master key would end up with other keys.
  auto escrow = store_core::Keyring::open_wrap(user_, 4, store_core::keyring::escrow_secret(master_), *ring.escrow_wrap);
  ASSERT_TRUE(escrow);
  EXPECT_EQ(*escrow, cached->secret);
  auto older = store_core::Keyring::epoch_secrets(user_, *own, ring.links);
  ASSERT_TRUE(older);
  // Walking the links from the new secret has to give back the four seeded secrets, index by
  // index; otherwise data written under the old epochs could no longer be read.
  for (std::size_t i = 0; i < account_.secrets.size(); ++i) EXPECT_EQ((*older)[i], account_.secrets[i]) << i;

  // B still opens the old wrap, and none of the new ones.
  const auto bx = b_.to_x25519_secret();
  // A control for the loop below: it proves that the key and the call work, so the failures there
  // come from the new wraps not being meant for this device.
  EXPECT_TRUE(store_core::Keyring::open_wrap(user_, 3, bx, account_.account.keyring.wraps[1].second));
  for (const auto& w : ring.wraps) EXPECT_FALSE(store_core::Keyring::open_wrap(user_, 4, bx, w.second));
}

TEST_F(RefreshTest, AnUnpinnedDeviceNeedsTheAcceptFlag) {
  const PeerId d(store_core::crypto::SigningKey::generate().public_key());
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    auto c = config();
    c.accept_new_devices = accept;
    auto client = unlocked(c);
    ASSERT_TRUE(client);
    // Added after the unlock, which would otherwise have pinned it on first use and left nothing
    // to ask about.
    plane().set_device(d, user_, true);
    // The plane's counter runs on across both passes, so the check compares with a starting value
    // and not with zero.
    const auto sent = plane().request_count("SubmitUserOp");
    cluster_state_testing::LogCapture log;
    auto r = refresh(client, std::nullopt, false);
    if (!accept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ClientError::Kind::UntrustedDevices);
      EXPECT_NE(r.error().display().find(d.hex()), std::string::npos) << r.error().display();
      EXPECT_EQ(plane().request_count("SubmitUserOp"), sent);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(log.count("новые устройства приняты по подтверждению пользователя: " + d.hex()), 1u);
      EXPECT_EQ(plane().account(user_)->keyring.wraps.size(), 4u);
    }
    // The next pass unlocks with a new file without pins. Left active, the device would be pinned
    // there and the accept flag would not be tested.
    plane().set_device(d, user_, false);
  }
}

// A rotation announces a new account key and a new escrow key before they take effect. The test
// covers both sides: refreshing while it is pending, and finishing it, where the client must be
// able to justify the new escrow key.
TEST_F(RefreshTest, PendingRotation) {
  const auto next_master = store_core::crypto::random_array<32>();
  store_proto::Rotation rotation;
  rotation.new_key = store_core::crypto::account_signing_key(next_master).public_key();
  rotation.escrow_pub = escrow_of(next_master);
  plane().set_rotation(user_, rotation);
  const auto old_escrow = account_.account.keyring.escrow_pub;

  // Not finishing: the old escrow key is on its way out, so nothing is wrapped for it.
  auto client = unlocked(config());
  ASSERT_TRUE(client);
  ASSERT_TRUE(refresh(client, std::nullopt, false));
  auto held = plane().account(user_);
  EXPECT_FALSE(held->keyring.escrow_wrap);
  // The public key stays although the wrap is gone: dropping the wrap is not yet a move to the new
  // key.
  EXPECT_EQ(held->keyring.escrow_pub, old_escrow);
  // Until the rotation is finished a password sign-in on a new device finds no key.
  const auto fresh = store_core::crypto::SigningKey::generate();
  auto newcomer = connect(config(), account_file(), fresh);
  ASSERT_TRUE(newcomer);
  auto blocked = unlock(newcomer, std::nullopt);
  ASSERT_FALSE(blocked);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The loop below
  // uses it in the same way.
  EXPECT_EQ(blocked.error().text().rfind("нет ключей данных: ", 0), 0u) << blocked.error().display();

  // Finishing: the rotation's key passes only when explained, never on first use.
  const std::string hex = store_core::to_hex(rotation.escrow_pub);
  struct Case {
    std::string name;
    AccountFile file;
    bool accept;
    std::string error_start;  // empty: goes through
  };
  // The three refused files differ in what they can compare the key with: a master key, a pin or
  // nothing. Each gets its own message. next_master explains the new key by derivation, so it
  // needs no confirmation.
  AccountFile with_next = account_file();
  with_next.next_master = next_master;
  AccountFile invited = account_file(false);
  AccountFile invited_pinned = account_file(false);
  invited_pinned.escrow_pin = old_escrow;
  // The refused cases come first because they submit nothing and leave the ring as it was; from
  // the accepted case on, the plane already holds the new escrow key.
  const std::vector<Case> cases = {
      {"master only", account_file(), false, "ключ escrow " + hex + " не выведен из мастер-ключа этого устройства:"},
      {"no master, another pin", invited_pinned, false,
       "ключ escrow " + hex + " не совпадает с закреплённым " + store_core::to_hex(old_escrow) + ":"},
      {"no master, no pin", invited, false, "ключ escrow " + hex + " не закреплён на этом устройстве:"},
      {"accepted", account_file(), true, ""},
      {"from next_master", with_next, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = config();
    conf.accept_new_escrow = c.accept;
    // Connected without an account file path from connect_with_file, so each case starts from the
    // pins in its own file entry, and the resulting pin is read from the client's memory.
    auto dev = connect(conf, c.file, device_);
    ASSERT_TRUE(dev);
    const auto sent = plane().request_count("SubmitUserOp");
    cluster_state_testing::LogCapture log;
    auto r = refresh(dev, std::nullopt, true);
    if (!c.error_start.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ClientError::Kind::EscrowMismatch);
      EXPECT_EQ(r.error().display().rfind(c.error_start, 0), 0u) << r.error().display();
      EXPECT_EQ(plane().request_count("SubmitUserOp"), sent);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    held = plane().account(user_);
    EXPECT_EQ(held->keyring.escrow_pub, rotation.escrow_pub);
    ASSERT_TRUE(held->keyring.escrow_wrap);
    // Opening the wrap with the secret from next_master shows that the ring was really wrapped for
    // the new key, which the public key alone would not prove.
    EXPECT_TRUE(store_core::Keyring::open_wrap(user_, held->keyring.epoch, store_core::keyring::escrow_secret(next_master),
                                               *held->keyring.escrow_wrap));
    EXPECT_EQ(dev->epochs().account_state().escrow_pin, rotation.escrow_pub);
    // Accepted: its warning; derived from next_master: nothing at all.
    EXPECT_EQ(log.count("ключ escrow " + hex + " принят по подтверждению пользователя"), c.accept ? 1u : 0u);
    // Counts every message about the escrow key, so together with the line above it rules out an
    // extra first-use warning.
    EXPECT_EQ(log.count("ключ escrow"), c.accept ? 1u : 0u) << log.text();
  }
}

// The steps share one client and build on each other: the counts go 5, 6, 6, 7 and the epoch goes
// from 3 to 4 once. The silent plane comes last because it stays silent.
TEST_F(RefreshTest, RetriesEndWithContentionAndFailuresKeepTheirKinds) {
  auto c = config();
  c.api.call_deadline = 300ms;
  c.api.stream_limit = 200ms;
  auto client = unlocked(c);
  ASSERT_TRUE(client);

  plane().refuse_user_ops(5, "PutKeyring: эпоха ключей устарела");
  auto stale = refresh(client, std::nullopt, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "корень меняется слишком часто: 5 конфликтов CAS подряд");
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 5u);
  // The cache moves on only after the plane has accepted a ring. Caching the refused epoch 4 would
  // leave the client with a secret nobody else has.
  EXPECT_EQ(client->epochs().current_epoch(), 3u);
  EXPECT_EQ(plane().account(user_)->keyring.epoch, 3u);

  // A key ring older than the one cached builds nothing.
  ASSERT_TRUE(refresh(client, std::nullopt, false));
  ASSERT_EQ(client->epochs().current_epoch(), 4u);
  // The next five reads return the old account at epoch 3 while the client already holds 4.
  // Building from it would offer epoch 4 a second time with another secret, so each attempt gives
  // up before submitting and all five end in contention.
  plane().serve_account(account_.account, 5);
  auto lagging = refresh(client, std::nullopt, false);
  ASSERT_FALSE(lagging);
  EXPECT_EQ(lagging.error().display(), "корень меняется слишком часто: 5 конфликтов CAS подряд");
  // Five refused and one accepted; the five lagging attempts added none.
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 6u);
  EXPECT_EQ(client->epochs().current_epoch(), 4u);

  plane().set_canned("SubmitUserOp", ApiResponse::Denied{"квота исчерпана"}, 1);
  auto other = refresh(client, std::nullopt, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "квота исчерпана");
  EXPECT_EQ(plane().request_count("SubmitUserOp"), 7u);

  cluster::ControlFaults silent;
  silent.silent = true;
  plane().set_faults(0, silent);
  auto offline = refresh(client, std::nullopt, false);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), ClientError::Kind::ControlPlane);
}

}  // namespace

// The session's account operations on the loopback cluster: an account from a grant, sign-in by
// password and by invitation, invitations with their QR code, sign-out and the usage figures.
// Argon2id runs with its smallest costs.

#include "cluster_state_fixture.h"
#include "child_process.h"

#include <unistd.h>
#include <zbar.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include "store_client/state/account.h"
#include "store_client/account/escrow.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_core/contexts.h"
#include "store_core/format.h"
#include "store_core/keyring.h"
#include "runtime/call.h"
#include "feed.h"
#include "session_account.h"
#include "session_items.h"
#include "session_ops.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "store_client/state/nodes.h"

namespace cluster_state_testing {
namespace {

using store_core::Bytes;
using store_ffi::Session;
using store_ffi::SessionError;
using store_proto::UserOp;
namespace session = store_ffi::session;
namespace escrow = store_client::escrow;
using K = SessionError::Kind;

constexpr escrow::Params kCheapArgon{8, 1, 1};

Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads the symbol back the way a phone camera would: 4 pixels a module, a 4-module quiet zone.
std::string decode_qr(const store_ffi::Invitation& inv) {
  using namespace zbar;
  constexpr std::uint32_t kScale = 4, kQuiet = 4;
  const std::uint32_t side = (inv.width + 2 * kQuiet) * kScale;
  std::vector<std::uint8_t> pixels(std::size_t{side} * side, 255);
  for (std::uint32_t y = 0; y < inv.width; ++y)
    for (std::uint32_t x = 0; x < inv.width; ++x)
      if (inv.modules[std::size_t{y} * inv.width + x])
        for (std::uint32_t dy = 0; dy < kScale; ++dy)
          for (std::uint32_t dx = 0; dx < kScale; ++dx)
            pixels[std::size_t{(y + kQuiet) * kScale + dy} * side + (x + kQuiet) * kScale + dx] = 0;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, side, side);
  zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  std::string out;
  if (zbar_scan_image(scanner, image) > 0) {
    const zbar_symbol_t* sym = zbar_image_first_symbol(image);
    out.assign(zbar_symbol_get_data(sym), zbar_symbol_get_data_length(sym));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return out;
}

// The names at the top of the account's tree, read through the session's own client.
asio::awaitable<store_ffi::Result<std::vector<std::string>>> root_names(store_ffi::StatePtr st) {
  namespace items = store_client::items;
  auto up = co_await session::network_up(st);
  if (!up) co_return std::unexpected(up.error());
  auto reading = items::current_root(*up);
  auto root = co_await std::move(reading);
  if (!root) co_return std::unexpected(SessionError::from_client(root.error()));
  std::vector<std::string> names;
  if (!*root) co_return names;
  auto listing = items::list_folder(*up, items::no_dir_cache(), (*root)->dir, true);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(SessionError::from_client(listed.error()));
  for (const auto& e : *listed) names.push_back(e.name);
  co_return names;
}

class SessionAccountTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    char tmpl[] = "/tmp/acct-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    for (auto& s : sessions_) s.shutdown();
    sessions_.clear();
    // A runtime goes on a thread of its own; the process must not end before it has.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (store_ffi::Runtime::live() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(store_ffi::Runtime::live(), 0u);
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  Session& open(const std::string& name, store_ffi::SessionOptions o = {}) {
    o.escrow = kCheapArgon;
    o.lock_limit = std::chrono::milliseconds(300);
    auto s = store_ffi::Session::open(dir_ / name, plane().join_text(), o);
    EXPECT_TRUE(s) << s.error().display();
    auto& st = *s->state();
    st.settings.connect_timeout = 2s;
    st.settings.node_timeout = 3s;
    st.settings.api.call_deadline = 5s;
    st.settings.api.connect_limit = 2s;
    st.settings.api.stream_limit = 2s;
    st.settings.api.backoff_step = 5ms;
    sessions_.push_back(std::move(*s));
    return sessions_.back();
  }
  std::filesystem::path data(const std::string& name) const { return dir_ / name; }
  std::string user_text() const { return store_core::to_hex(user_); }

  // A session of its own process on the folder, holding its network up until the child goes.
  std::unique_ptr<Child> holder(const std::string& name) {
    auto child = std::make_unique<Child>(VELTRANE_SESSION_CHILD, std::vector<std::string>{"hold", data(name).string()},
                                         plane().join_text() + "\n");
    const auto line = child->line(std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(line, std::optional<std::string>("ready"));
    return child;
  }

  std::string grant_text(const store_proto::PublicKey& user) {
    return std::string(store_proto::kGrantPrefix) +
           store_proto::base64url_encode(store_proto::encode_versioned(plane().issue_grant(user)));
  }

  store_proto::PeerId device_of(const Session& s) {
    auto k = session::read_device_key(*s.state());
    EXPECT_TRUE(k);
    return store_proto::PeerId(k->public_key());
  }

  // The fixture's account with this session's device and the test's device in its key ring,
  // its escrow wrap under the master key, and "account.key" written with the master key.
  cluster::TestAccount sign_in_directly(const Session& s) {
    auto acc = cluster::make_account(user_, 0, {store_proto::PeerId(device_.public_key()), device_of(s)}, master_);
    plane().put_account(acc.account);
    EXPECT_TRUE(store_client::keys::write_account_file(account_file(), s.state()->data_dir / session::kAccountKey));
    return acc;
  }

  void put_escrow(store_proto::EscrowRecord record) {
    auto c = connect();
    ASSERT_TRUE(c);
    const UserOp op = UserOp::SetEscrow{std::move(record)};
    auto r = run([&]() { return store_client::account::submit(c, store_core::crypto::account_signing_key(master_), op); });
    ASSERT_TRUE(r) << r.error().display();
  }

  static std::shared_ptr<Client> client_of(const Session& s) {
    return s.state()->net ? s.state()->net->client : nullptr;
  }

  std::filesystem::path dir_;
  // A deque: references handed out stay valid as sessions are added.
  std::deque<Session> sessions_;
};

TEST_F(SessionAccountTest, AccountFromAGrant) {
  // Refusals before the network: a bad prefix (before any file is read), no pending keys, a
  // grant for another key (before "net.lock").
  auto& s = open("a");
  const auto before = plane().request_count("SubmitUserOp");
  auto bad = s.create_account("store-grant:v2:AAAA", "pw");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::InvalidArgument);
  EXPECT_EQ(bad.error().message(), "грант: нужен префикс store-grant:v1:");
  auto none = s.create_account(grant_text(user_), "pw");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ключи аккаунта не подготовлены: сначала prepare_account");

  auto id = s.prepare_account();
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_EQ(id->size(), 64u);
  EXPECT_EQ(s.prepare_account(), id);
  const Bytes pending = file_bytes(data("a") / session::kAccountPending);
  auto pending_file = store_client::keys::read_account_file(data("a") / session::kAccountPending);
  ASSERT_TRUE(pending_file);

  auto other = s.create_account(grant_text(user_), "pw");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "грант выписан на другой ключ, чем вернул prepare_account");
  EXPECT_FALSE(std::filesystem::exists(data("a") / session::kNetLock));
  EXPECT_EQ(plane().request_count("SubmitUserOp"), before);

  // RateLimited stays RateLimited (on the creation request here); nothing is created.
  plane().set_canned("SubmitUserOp", store_proto::ApiResponse::RateLimited{}, 1);
  auto limited = s.create_account(grant_text(pending_file->user), "pw");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), K::RateLimited);
  EXPECT_EQ(limited.error().display(), "слишком много попыток");
  EXPECT_FALSE(plane().account(pending_file->user));

  // The escrow refused once: the pending keys stay, and the rerun creates nothing again (a
  // second CreateAccount would be refused: the grant is spent).
  plane().refuse_user_op(UserOp::SetEscrow{}, 1, "escrow не принят");
  auto refused = s.create_account(grant_text(pending_file->user), "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Internal);
  EXPECT_EQ(refused.error().message(), "control plane: escrow не принят");
  EXPECT_EQ(file_bytes(data("a") / session::kAccountPending), pending);
  EXPECT_FALSE(std::filesystem::exists(data("a") / session::kAccountKey));
  EXPECT_FALSE(client_of(s));
  EXPECT_TRUE(plane().account(pending_file->user));

  const auto grant = grant_text(pending_file->user);
  auto made = s.create_account(grant, "pw");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, *id);
  // The pending keys, with this device and the escrow key pinned as the first sync pins them.
  auto key_file = store_client::keys::read_account_file(data("a") / session::kAccountKey);
  ASSERT_TRUE(key_file);
  EXPECT_EQ(key_file->user, pending_file->user);
  EXPECT_EQ(key_file->master, pending_file->master);
  EXPECT_EQ(key_file->device_pins, (std::set<store_proto::Bytes32>{device_of(s).bytes}));
  ASSERT_TRUE(key_file->escrow_pin);
  EXPECT_EQ(*key_file->escrow_pin, plane().account(pending_file->user)->keyring.escrow_pub);
  EXPECT_FALSE(std::filesystem::exists(data("a") / session::kAccountPending));
  auto stored = plane().escrow(pending_file->user);
  ASSERT_TRUE(stored);
  auto master = escrow::unwrap(*stored, store_core::as_bytes(std::string_view("pw")), pending_file->user, kCheapArgon);
  ASSERT_TRUE(master);
  EXPECT_EQ(*master, *pending_file->master);

  // Later calls use the client left in the session; a second creation sends nothing.
  const auto connects = s.state()->connects.load();
  auto usage = s.usage();
  ASSERT_TRUE(usage) << usage.error().display();
  EXPECT_EQ(s.state()->connects.load(), connects);
  const auto sent = plane().request_count("SubmitUserOp");
  auto again = s.create_account(grant, "pw");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::AlreadySignedIn);
  EXPECT_EQ(plane().request_count("SubmitUserOp"), sent);
}

TEST_F(SessionAccountTest, PasswordSignIn) {
  plane().put_account(cluster::make_account(user_, 0, {store_proto::PeerId(device_.public_key())}, master_).account);
  // No escrow stored yet.
  auto& early = open("early");
  auto none = early.sign_in(store_ffi::PasswordSignIn{"pw", user_text()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), K::Internal);
  EXPECT_EQ(none.error().message(), "control plane: у пользователя нет escrow");

  put_escrow(escrow::seal(master_, store_core::as_bytes(std::string_view("pw")), user_, kCheapArgon, 1).value());
  auto& s = open("third");
  auto wrong = s.sign_in(store_ffi::PasswordSignIn{"wrong", user_text()});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), K::WrongPassword);
  EXPECT_FALSE(std::filesystem::exists(data("third") / session::kAccountKey));
  EXPECT_FALSE(client_of(s));

  auto id = s.sign_in(store_ffi::PasswordSignIn{"pw", user_text()});
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, store_core::to_hex(user_));
  auto written = store_client::keys::read_account_file(data("third") / session::kAccountKey);
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->master);
  EXPECT_EQ(*written->master, master_);
  EXPECT_TRUE(plane().device_active(device_of(s)).value_or(false));

  // Repeated bad signatures end in RateLimited, whatever the password then.
  plane().set_escrow_attempts(3);  // one bad signature above already
  auto& limited = open("limited");
  for (int i = 0; i < 2; ++i) {
    auto r = limited.sign_in(store_ffi::PasswordSignIn{"nope", user_text()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::WrongPassword) << i;
  }
  auto r = limited.sign_in(store_ffi::PasswordSignIn{"pw", user_text()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::RateLimited);
}

#if !defined(__SANITIZE_ADDRESS__)
// Short of the 256 MiB the password key needs, sign-in fails with an error of its own and the
// program goes on. In a child, whose address space is limited; the sanitizers' allocator ends a
// process that runs out of it.
TEST_F(SessionAccountTest, NoMemoryForThePasswordKeyIsAnErrorNotAnAbort) {
  plane().put_account(cluster::make_account(user_, 0, {store_proto::PeerId(device_.public_key())}, master_).account);
  std::filesystem::create_directories(data("short"));
  Child child(VELTRANE_SESSION_CHILD,
              {"sign-in", data("short").string(), "account=" + user_text(), "password=pw", "addressmib=160"},
              plane().join_text() + "\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines;
  while (auto l = child.line(deadline)) lines.push_back(*l);
  EXPECT_EQ(lines, std::vector<std::string>{"error ключ пароля не выведен: Argon2: Memory allocation error"});
  EXPECT_FALSE(std::filesystem::exists(data("short") / session::kAccountKey));
}
#endif

TEST_F(SessionAccountTest, PasswordSignInRefusesAnIdentityThatIsNoAccountKey) {
  store_proto::PublicKey off_curve{};
  for (std::uint8_t b = 2; store_core::is_ed25519_point(off_curve); ++b) off_curve.fill(b);
  const std::string full = user_text();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not hex", "xyz"},
      {"63 hex digits", full.substr(0, 63)},
      {"66 hex digits", full + "00"},
      {"64 hex digits off the curve", store_core::to_hex(off_curve)},
  };
  auto& s = open("s");
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto sent = plane().request_total();
    auto r = s.sign_in(store_ffi::PasswordSignIn{"pw", text});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::InvalidArgument);
    EXPECT_EQ(r.error().message(), "идентификатор аккаунта " + text);
    EXPECT_EQ(plane().request_total(), sent);
    EXPECT_FALSE(std::filesystem::exists(data("s") / session::kDeviceKey));
    EXPECT_FALSE(std::filesystem::exists(data("s") / session::kNetLock));
  }
}

TEST_F(SessionAccountTest, PasswordSignInRefusesADamagedEscrow) {
  plane().put_account(cluster::make_account(user_, 0, {store_proto::PeerId(device_.public_key())}, master_).account);
  const auto keys = escrow::derive_keys(store_core::as_bytes(std::string_view("pw")), user_, kCheapArgon).value();
  store_proto::EscrowRecord record;
  record.auth = keys.auth.public_key();
  record.blob = store_core::crypto::seal(keys.seal_key, Bytes(31, 7), store_core::as_bytes(store_core::contexts::kEscrowAd));
  put_escrow(record);
  auto& s = open("s");
  auto r = s.sign_in(store_ffi::PasswordSignIn{"pw", user_text()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Internal);
  EXPECT_EQ(r.error().message(), "control plane: escrow повреждён");
  EXPECT_FALSE(std::filesystem::exists(data("s") / session::kAccountKey));
}

TEST_F(SessionAccountTest, SecondDeviceByInvitation) {
  auto& first = open("first");
  sign_in_directly(first);
  const Bytes content = random_bytes(300'000, 26);
  {
    std::ofstream(dir_ / "source.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto made = first.create_item("root", "from-one", dir_ / "source.bin", 0);
  ASSERT_TRUE(made) << made.error().display();

  // 0 is the default lifetime, not one that has ended already.
  auto inv = first.create_invite(0);
  ASSERT_TRUE(inv) << inv.error().display();
  EXPECT_TRUE(inv->text.starts_with("store-invite:v3:"));
  EXPECT_EQ(inv->modules.size(), std::size_t{inv->width} * inv->width);
  EXPECT_EQ(decode_qr(*inv), inv->text);

  auto& second = open("second");
  auto id = second.sign_in(store_ffi::InviteSignIn{inv->text});
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, store_core::to_hex(user_));
  auto written = store_client::keys::read_account_file(data("second") / session::kAccountKey);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->master);
  // The joined device reads device 1's tree and its files.
  auto seen = second.run_task(nullptr, root_names);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(*seen, std::vector<std::string>{"from-one"});
  auto got = second.download(made->id, std::nullopt, dir_ / "copy.bin");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(file_bytes(dir_ / "copy.bin") == content);

  // Used once only; an expired one is refused by the control plane's clock.
  auto& third = open("third");
  auto reused = third.sign_in(store_ffi::InviteSignIn{inv->text});
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind(), K::Internal);
  EXPECT_EQ(reused.error().message(), "control plane: приглашение уже использовано");
  EXPECT_FALSE(std::filesystem::exists(data("third") / session::kAccountKey));
  auto late = first.create_invite(600);
  ASSERT_TRUE(late) << late.error().display();
  plane().set_clock_offset(std::chrono::minutes(11));
  auto expired = third.sign_in(store_ffi::InviteSignIn{late->text});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "control plane: срок приглашения истёк");
}

TEST_F(SessionAccountTest, DevicesOfEveryKindReadEachOthersCommits) {
  // A by the grant, B by the password, C by A's invitation: none of them has pinned a device
  // that joined after it.
  auto* a = &open("a");
  auto id = a->prepare_account();
  ASSERT_TRUE(id) << id.error().display();
  const auto user = store_client::keys::read_account_file(data("a") / session::kAccountPending)->user;
  ASSERT_TRUE(a->create_account(grant_text(user), "pw"));
  auto* b = &open("b");
  ASSERT_TRUE(b->sign_in(store_ffi::PasswordSignIn{"pw", store_core::to_hex(user)}));
  auto inv = a->create_invite(600);
  ASSERT_TRUE(inv) << inv.error().display();
  auto* c = &open("c");
  ASSERT_TRUE(c->sign_in(store_ffi::InviteSignIn{inv->text}));
  const auto c_id = device_of(*c);

  std::set<std::string> made;
  auto commit = [&](Session& s, const std::string& name) {
    auto r = s.create_item("root", name, std::nullopt, 0);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    made.insert(name);
  };
  auto reads_all = [&](Session& s, const char* who) {
    auto seen = s.run_task(nullptr, root_names);
    ASSERT_TRUE(seen) << who << ": " << seen.error().display();
    EXPECT_EQ(std::set<std::string>(seen->begin(), seen->end()), made) << who;
  };
  auto restart = [&](Session*& s, const std::string& name) {
    s->shutdown();
    s = &open(name);
  };
  LogCapture log;
  commit(*c, "c1");
  reads_all(*a, "a");
  reads_all(*b, "b");
  commit(*a, "a1");
  reads_all(*c, "c");
  reads_all(*b, "b");
  commit(*b, "b1");
  reads_all(*a, "a");
  reads_all(*c, "c");

  restart(a, "a");
  restart(b, "b");
  restart(c, "c");
  for (auto [s, who] : {std::pair{a, "a"}, {b, "b"}, {c, "c"}}) reads_all(*s, who);
  commit(*c, "c2");
  EXPECT_EQ(log.count("корень подписан неизвестным ключом"), 0u) << log.text();
  // The last writer leaves the account; its root stays the current one. a and b never pinned it
  // and the list no longer names it: a names it once per run (this one and the next), b once;
  // having signed roots they took does not make it known.
  plane().set_device(c_id, user, false);
  reads_all(*a, "a");
  restart(a, "a");
  restart(b, "b");
  reads_all(*a, "a");
  reads_all(*b, "b");
  commit(*b, "b2");
  reads_all(*a, "a");
  EXPECT_EQ(log.count("новые устройства не подтверждены"), 0u) << log.text();
  EXPECT_EQ(log.count("корень подписан неизвестным ключом " + c_id.hex()), 3u) << log.text();
  EXPECT_EQ(log.count("корень подписан неизвестным ключом"), 3u) << log.text();
}

TEST_F(SessionAccountTest, APlantedKeyRingSealsNothing) {
  auto* s = &open("s");
  sign_in_directly(*s);
  ASSERT_TRUE(s->create_item("root", "before", std::nullopt, 0));
  const auto root = plane().root(user_);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->epoch, 0u);
  // The control plane's own ring at the next epoch: wraps for the account's devices, links to
  // secrets of its own. The next commit is refused for its stale epoch and reads that ring.
  auto planted = cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key()), device_of(*s)}, master_);
  plane().put_account(planted.account);
  const std::string refusal =
      "формат: связка ключей не принята: звенья не ведут к ключу эпохи 0, который уже есть на устройстве";
  for (int restarted = 0; restarted < 2; ++restarted) {
    auto r = s->create_item("root", "after", std::nullopt, 0);
    ASSERT_FALSE(r) << restarted;
    EXPECT_EQ(r.error().kind(), K::Internal) << restarted;
    EXPECT_EQ(r.error().message(), refusal) << restarted;
    EXPECT_EQ(plane().root(user_), root) << restarted;
    s->shutdown();
    s = &open("s");
  }
}

TEST_F(SessionAccountTest, InvitationRefusalsBeforeAnythingIsSent) {
  auto& first = open("first");
  sign_in_directly(first);
  // Over 24 hours by a second; exactly 24 hours is accepted.
  auto too_long = first.create_invite(86'401);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), K::Internal);
  EXPECT_EQ(too_long.error().message(), "control plane: срок приглашения не больше 24 ч");
  EXPECT_TRUE(plane().invite_registrations(user_).empty());
  auto day = first.create_invite(86'400);
  ASSERT_TRUE(day) << day.error().display();
  ASSERT_EQ(plane().invite_registrations(user_).size(), 1u);

  auto& other = open("other");
  const auto takes = plane().request_count("TakeInvite");
  std::string v2 = day->text;
  v2.replace(0, std::string_view("store-invite:v3:").size(), "store-invite:v2:");
  auto r = other.sign_in(store_ffi::InviteSignIn{v2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Internal);
  EXPECT_EQ(r.error().message(), "control plane: неверное приглашение: нет префикса");
  EXPECT_EQ(plane().request_count("TakeInvite"), takes);
  plane().set_canned("TakeInvite", store_proto::ApiResponse::RateLimited{}, 1);
  auto limited = other.sign_in(store_ffi::InviteSignIn{day->text});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), K::RateLimited);
  // "net.lock" was released again: the valid text signs in at once.
  auto ok = other.sign_in(store_ffi::InviteSignIn{day->text});
  EXPECT_TRUE(ok) << ok.error().display();
}

TEST_F(SessionAccountTest, InvitationRegistrationRetriesStaleRefusals) {
  auto& first = open("first");
  sign_in_directly(first);
  plane().refuse_user_op(UserOp::CreateInvite{}, 2, "эпоха ключей устарела");
  auto inv = first.create_invite(600);
  ASSERT_TRUE(inv) << inv.error().display();
  // Three registrations of one invitation, each with a seal of its own.
  const auto regs = plane().invite_registrations(user_);
  ASSERT_EQ(regs.size(), 3u);
  std::set<Bytes> seals;
  for (const auto& r : regs) {
    EXPECT_EQ(r.auth_key, regs[0].auth_key);
    EXPECT_EQ(r.epoch, 0u);
    seals.insert(r.sealed);
  }
  EXPECT_EQ(seals.size(), 3u);
  // The invitation works: one secret, whatever was sealed in between.
  auto& second = open("second");
  auto joined = second.sign_in(store_ffi::InviteSignIn{inv->text});
  EXPECT_TRUE(joined) << joined.error().display();

  plane().refuse_user_op(UserOp::CreateInvite{}, 5, "ровно для активных");
  auto gave_up = first.create_invite(600);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind(), K::NoNetwork);
  EXPECT_EQ(gave_up.error().display(), "нет сети: корень меняется слишком часто: 5 конфликтов CAS подряд");
  plane().refuse_user_op(UserOp::CreateInvite{}, 1, "запрещено");
  auto other = first.create_invite(600);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "control plane: запрещено");
}

TEST_F(SessionAccountTest, InvitationJoinGoesOnAfterAStaleWrapRefusal) {
  auto& first = open("first");
  const auto acc = sign_in_directly(first);
  auto inv = first.create_invite(600);
  ASSERT_TRUE(inv) << inv.error().display();
  auto& second = open("second");
  // Meanwhile another device moved the ring on, wrapping the joining device already.
  auto moved = cluster::next_epoch(acc, {store_proto::PeerId(device_.public_key()), device_of(first), device_of(second)},
                                   master_);
  plane().replace_account_on_take(moved.account);
  auto id = second.sign_in(store_ffi::InviteSignIn{inv->text});
  ASSERT_TRUE(id) << id.error().display();
  auto c = client_of(second);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->epochs().current_epoch(), std::optional<std::uint64_t>(1));
  // The refused wrap changed nothing: the ring is the one another device wrote.
  EXPECT_EQ(plane().account(user_)->keyring, moved.account.keyring);
}

TEST_F(SessionAccountTest, SignOutClearsTheDataFolderAndDropsTheDevice) {
  auto& s = open("s");
  sign_in_directly(s);
  const auto self = device_of(s);
  auto up = s.usage();
  ASSERT_TRUE(up) << up.error().display();
  for (const char* d : {"parts", "uploads", "spool"}) std::filesystem::create_directories(data("s") / d / "x");
  std::ofstream(data("s") / session::kAccountPending) << "p";

  auto out = s.sign_out();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(*out);
  for (const char* f : {"account.key", "account.pending", "device.key", "catalog.db", "catalog.db-wal",
                        "catalog.db-shm", "parts", "uploads", "spool", "client.root", "client.roots", "client.epoch"})
    EXPECT_FALSE(std::filesystem::exists(data("s") / f)) << f;
  EXPECT_TRUE(std::filesystem::exists(data("s") / session::kNetLock));
  EXPECT_EQ(plane().device_active(self), std::optional<bool>(false));
  const auto after = plane().account(user_);
  ASSERT_TRUE(after);
  for (const auto& w : after->keyring.wraps) EXPECT_NE(w.first, self);
  EXPECT_FALSE(client_of(s));
  EXPECT_FALSE(s.has_account());
}

TEST_F(SessionAccountTest, SignOutWithADueRotation) {
  const auto escrow_key = store_core::crypto::x25519_base(
      store_core::crypto::x25519_clamp(store_core::keyring::escrow_secret(master_)));
  struct Case {
    const char* name;
    store_proto::Bytes32 escrow_pub;
    std::uint32_t refusals;  // "не вступила" answers to the finishing rewrite
    std::size_t warnings;
    std::uint64_t sent;  // key-ring rewrites sent
  } cases[] = {
      {"checked, not yet in force: rewritten once more without finishing", escrow_key, 1, 0, 2},
      {"an escrow key this device cannot check: warned, not finished", store_core::crypto::random_array<32>(), 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = open(c.name);
    sign_in_directly(s);
    const auto self = device_of(s);
    store_proto::Rotation r;
    r.new_key = store_core::crypto::SigningKey::generate().public_key();
    r.escrow_pub = c.escrow_pub;
    r.effective_ms = 1;
    plane().set_rotation(user_, r);
    plane().refuse_user_op(UserOp::PutKeyring{}, c.refusals, "PutKeyring: ротация не вступила");
    const auto before = plane().request_count("SubmitUserOp");
    LogCapture log;
    auto out = s.sign_out();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(*out) << log.text();
    EXPECT_EQ(plane().request_count("SubmitUserOp") - before, c.sent);
    EXPECT_EQ(log.count("ротация не завершается этой командой"), c.warnings) << log.text();
    EXPECT_EQ(plane().device_active(self), std::optional<bool>(false));
  }
}

TEST_F(SessionAccountTest, SignOutWithoutAnAccountOrWithTheLockHeldElsewhere) {
  // No "account.key": the removal fails with NotSignedIn (only logged), the folder is cleared.
  auto& s = open("s");
  std::ofstream(data("s") / session::kAccountPending) << "p";
  std::filesystem::create_directories(data("s") / "parts");
  {
    LogCapture log;
    store_core::log::set_filter("debug");
    auto out = s.sign_out();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(*out);
    EXPECT_EQ(log.count("выход: устройство не снято: нужен вход"), 1u) << log.text();
  }
  EXPECT_FALSE(std::filesystem::exists(data("s") / session::kAccountPending));
  EXPECT_FALSE(std::filesystem::exists(data("s") / "parts"));

  // Another process holding "net.lock": Busy, nothing deleted.
  auto& held = open("held");
  sign_in_directly(held);
  std::ofstream(data("held") / session::kAccountPending) << "p";
  auto child = holder("held");
  auto busy = held.sign_out();
  child.reset();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::Busy);
  for (const char* f : {"account.key", "account.pending", "device.key"})
    EXPECT_TRUE(std::filesystem::exists(data("held") / f)) << f;
}

TEST_F(SessionAccountTest, SignOutGivesUpTheRemovalWhenTheControlPlaneIsSilent) {
  auto& s = open("s");
  // The control-plane call's own deadline (30 s) is longer than the removal's 10 s.
  s.state()->settings.api = store_proto::ApiClientSettings{};
  sign_in_directly(s);
  auto up = s.usage();
  ASSERT_TRUE(up) << up.error().display();
  cluster::ControlFaults silent;
  silent.silent = true;
  plane().set_faults(0, silent);
  LogCapture log;
  store_core::log::set_filter("debug");
  const auto start = std::chrono::steady_clock::now();
  auto out = s.sign_out();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(*out);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(log.count("выход: устройство не снято"), 0u) << log.text();
  EXPECT_FALSE(std::filesystem::exists(data("s") / session::kAccountKey));
  EXPECT_FALSE(std::filesystem::exists(data("s") / session::kDeviceKey));
}

// ---- usage ----

store_proto::UserUsage entry(const store_proto::PublicKey& user, std::uint64_t data) {
  store_proto::UserUsage u;
  u.user = user;
  u.data = data;
  return u;
}

store_proto::CtlResponse answer(std::vector<store_proto::UserUsage> users) {
  store_proto::NodeUsage n;
  n.users = std::move(users);
  return store_proto::CtlResponse::Usage{std::move(n)};
}

TEST_F(SessionAccountTest, UsageAddsUpEveryNode) {
  auto& s = open("s");
  sign_in_directly(s);
  auto c = connect();
  ASSERT_TRUE(c);
  // A root at version 1, so a figure without a version is stale.
  auto made = run([&]() {
    return store_client::items::create(c, store_core::ItemId::root(), {}, store_client::keys::random_id(), "d", 0,
                                       std::nullopt);
  });
  ASSERT_TRUE(made) << made.error().display();
  const auto other = store_core::crypto::SigningKey::generate().public_key();

  struct Case {
    const char* name;
    std::function<void(std::size_t, store_proto::UserUsage&)> shape;
    std::function<void(const store_ffi::UsageSnapshot&)> check;
  };
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"1,000 a node, k 8, m 6", [](std::size_t, store_proto::UserUsage& u) { u.data = 1000; u.freeing = 70; },
       [](const store_ffi::UsageSnapshot& r) {
         EXPECT_EQ(r.used, 8000u);
         EXPECT_EQ(r.freeing, 560u);
         EXPECT_FALSE(r.quota);
         EXPECT_FALSE(r.files_total);
         EXPECT_FALSE(r.stale);
       }},
      {"quotas 5 GB and 10 GB", [](std::size_t i, store_proto::UserUsage& u) {
         if (i == 2) u.quota = 5'000'000'000;
         if (i == 5) u.quota = 10'000'000'000;
       },
       [](const store_ffi::UsageSnapshot& r) { EXPECT_EQ(r.quota, std::optional<std::uint64_t>(10'000'000'000)); }},
      {"a logical tie goes to the larger", [](std::size_t i, store_proto::UserUsage& u) {
         if (i == 3) u.logical = 500, u.logical_version = 1;
         if (i == 4) u.logical = 700, u.logical_version = 1;
         if (i == 6) u.logical = 900;  // no version: loses to version 1
       },
       [](const store_ffi::UsageSnapshot& r) {
         EXPECT_EQ(r.files_total, std::optional<std::uint64_t>(700));
         EXPECT_EQ(r.files, r.files_total);
         EXPECT_FALSE(r.stale);
       }},
      {"no version is stale", [](std::size_t i, store_proto::UserUsage& u) { if (i == 0) u.logical = 900; },
       [](const store_ffi::UsageSnapshot& r) {
         EXPECT_EQ(r.files_total, std::optional<std::uint64_t>(900));
         EXPECT_TRUE(r.stale);
       }},
      {"sums saturate", [&](std::size_t i, store_proto::UserUsage& u) { if (i < 2) u.data = kMax; },
       [&](const store_ffi::UsageSnapshot& r) {
         EXPECT_EQ(r.used, static_cast<std::uint64_t>(static_cast<store_core::uint128>(kMax) * 8 / 14));
       }},
      {"frozen and delete-only from one node", [](std::size_t i, store_proto::UserUsage& u) {
         u.frozen = i == 9;
         u.delete_only = i == 10;
       },
       [](const store_ffi::UsageSnapshot& r) {
         EXPECT_TRUE(r.frozen);
         EXPECT_TRUE(r.delete_only);
       }},
  };
  for (const auto& tc : cases) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      auto u = entry(user_, 0);
      tc.shape(i, u);
      cluster_->node(i).set_usage_answer(answer({entry(other, 1'000'000), u}));
    }
    auto r = s.usage();
    ASSERT_TRUE(r) << tc.name << ": " << r.error().display();
    EXPECT_FALSE(r->offline) << tc.name;
    EXPECT_EQ(r->figures.nodes_asked, kNodes) << tc.name;
    EXPECT_EQ(r->figures.nodes_answered, kNodes) << tc.name;
    SCOPED_TRACE(tc.name);
    tc.check(r->figures);
  }
  // The last case left the delete-only mark set: a new upload is refused before its file is read.
  ASSERT_TRUE(client_of(s));
  EXPECT_TRUE(client_of(s)->nodes().delete_only());
  auto refused = s.create_item("root", "new.txt", std::filesystem::path("/nonexistent/file"), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::QuotaExceeded);
  EXPECT_TRUE(refused.error().delete_only());
  // The figures were stored: the catalogue holds the last ones.
  auto stored = s.state()->catalog->usage();
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->delete_only);

  // One node failing and one without an entry: skipped, counted among the asked only.
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_usage_answer(answer({entry(user_, 1000)}));
  cluster_->node(7).set_usage_answer(std::nullopt);
  cluster_->node(8).set_usage_answer(answer({}));
  LogCapture log;
  store_core::log::set_filter("debug");
  auto partial = s.usage();
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->figures.nodes_answered, kNodes - 1);
  EXPECT_EQ(partial->figures.used, 12u * 1000 * 8 / 14);
  EXPECT_FALSE(client_of(s)->nodes().delete_only());
  EXPECT_EQ(log.count("store_client::client: Usage: "), 1u) << log.text();
  EXPECT_EQ(log.count("node=" + cluster_->node(7).id().to_string()), 1u) << log.text();
}

// The loopback nodes answer with what they hold: nothing at first, then the shards of the
// uploaded file.
TEST_F(SessionAccountTest, UsageOfTheLoopbackNodesIsWhatTheyHold) {
  auto& s = open("s");
  sign_in_directly(s);
  auto empty = s.usage();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->figures.nodes_answered, kNodes);
  EXPECT_EQ(empty->figures.used, 0u);

  const Bytes content = random_bytes(300'000, 34);
  {
    std::ofstream(dir_ / "source.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto made = s.create_item("root", "held.bin", dir_ / "source.bin", 0);
  ASSERT_TRUE(made) << made.error().display();
  auto held = s.usage();
  ASSERT_TRUE(held) << held.error().display();
  const std::uint64_t used = held->figures.used;
  // The upload returns once its stripe has its write quorum; the shards beyond it may still be
  // on their way (or find no node), so the figure is at least the quorum's part of the file.
  EXPECT_GT(used, content.size() / 2);
  EXPECT_LT(used, content.size() * 5 / 4);
}

TEST_F(SessionAccountTest, UsageOffline) {
  auto& s = open("s");
  sign_in_directly(s);
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_usage_answer(answer({entry(user_, 1400)}));
  // Every node silent before anything is stored: no figures, nothing stored.
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_black_hole();
  auto nothing = s.usage();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(), "нет сети: ни один узел не ответил на Usage");
  EXPECT_FALSE(*s.state()->catalog->usage());
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  auto online = s.usage();
  ASSERT_TRUE(online) << online.error().display();
  EXPECT_EQ(online->figures.used, 14u * 1400 * 8 / 14);
  // Silent again: the stored figures, marked offline; they were not overwritten with zeros.
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_black_hole();
  auto offline = s.usage();
  ASSERT_TRUE(offline) << offline.error().display();
  EXPECT_TRUE(offline->offline);
  EXPECT_EQ(offline->figures, online->figures);
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";

  // Not signed in is never served from the stored figures.
  auto& out = open("out");
  ASSERT_TRUE(out.state()->catalog->put_usage(online->figures));
  auto refused = out.usage();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::NotSignedIn);
  // Busy is: another process holds "net.lock".
  std::filesystem::copy_file(data("s") / session::kAccountKey, data("out") / session::kAccountKey);
  auto child = holder("out");
  auto busy = out.usage();
  child.reset();
  ASSERT_TRUE(busy) << busy.error().display();
  EXPECT_TRUE(busy->offline);
  EXPECT_EQ(busy->figures, online->figures);
}

TEST(SessionValidity, MillisecondsSaturate) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t s;
    std::uint32_t ns;
    std::uint64_t ms;
  } cases[] = {{0, 0, 0},           {600, 0, 600'000},          {86'400, 999'999, 86'400'000},
               {86'400, 1'000'000, 86'400'001}, {kMax / 1000, 999'999'999, kMax}, {kMax, 0, kMax}};
  for (const auto& c : cases) EXPECT_EQ(session::validity_ms(c.s, c.ns), c.ms) << c.s << " " << c.ns;
}

}  // namespace
}  // namespace cluster_state_testing

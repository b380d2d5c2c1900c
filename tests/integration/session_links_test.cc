// Share links through a session on the loopback cluster: another account's files saved from a
// link into this account's tree by a guest, and this account's links revoked.

#include "cluster_state_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cluster/link_share.h"
#include "store_client/state/epochs.h"
#include "store_client/state/roots.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/share/share_guest.h"
#include "store_client/data/transfer.h"
#include "store_core/record.h"
#include "runtime/call.h"
#include "feed.h"
#include "store_ffi/session.h"
#include "session_links.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/listings.h"
#include "store_client/data/stripes.h"

namespace cluster_state_testing {
namespace {

using store_client::Commits;
using store_core::Bytes;
using store_core::ItemId;
using store_ffi::Result;
using store_ffi::SessionError;
using store_ffi::StatePtr;
namespace items = store_client::items;
namespace session = store_ffi::session;
namespace share = store_client::share;

// A file to put in a link. The name may hold a path, such as "a/x.txt".
struct FileSpec {
  std::string name;
  Bytes data;
};

// Waits for `cond` up to `limit`; the loop yields the processor, it never sleeps a fixed time.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(15)) {
  // The condition is tested before the clock, so it runs at least once even with a zero limit. A
  // steady clock keeps the wait unaffected by changes of the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Makes a single catalog_children call for the root and returns the names in the order given. An
// answer without a page gives an empty list, while an error is passed on.
asio::awaitable<Result<std::vector<std::string>>> root_names(StatePtr st) {
  auto page = co_await session::catalog_children(st, ItemId::root(), std::nullopt);
  if (!page) co_return std::unexpected(std::move(page).error());
  std::vector<std::string> out;
  if (*page)
    for (const auto& i : (*page)->items) out.push_back(i.name);
  co_return out;
}

// Three parties meet here: the session under test, another device of the same account (mine), and
// a separate account that shares files (owner). Files are put in place and checked through the two
// clients, so the checks do not lean on the session's own view.
class SessionLinksTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    char tmpl[] = "/tmp/lnk-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = store_ffi::Session::open(dir_ / "data", plane().join_text());
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
    // The device key is read from the open session's state, so the account that lists it can only
    // be stored after the opening. The account file follows, before any test uses the session.
    auto dk = session::read_device_key(*session_.state());
    ASSERT_TRUE(dk);
    session_device_ = store_proto::PeerId(dk->public_key());
    plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key()), session_device_}).account);
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), dir_ / "data" / session::kAccountKey));
    owner_master_ = store_core::crypto::random_array<32>();
    // The owner's account id is the public key derived from its master key, so the two must stay a
    // pair: owner() signs in with both.
    owner_ = store_core::crypto::account_signing_key(owner_master_).public_key();
    plane().put_account(cluster::make_account(owner_, 1, {store_proto::PeerId(owner_device_.public_key())}).account);
  }
  void TearDown() override {
    // Shutting down comes first, so that no save is left to open a guest while the count below is
    // awaited. The clients and then the cluster go afterwards.
    session_.shutdown();
    session_ = store_ffi::Session();
    // Sessions' guests close on the cluster's executor only while it runs.
    EXPECT_TRUE(eventually([] { return share::open_guests() == 0; }));
    owner_client_.reset();
    mine_.reset();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Connected on first use and kept until TearDown. With chunks of at most 1 MiB, the 1'500'000
  // byte file of the first test takes at least two, so saving covers files of more than one chunk.
  std::shared_ptr<Client> owner() {
    if (!owner_client_) {
      AccountFile f;
      f.user = owner_;
      f.master = owner_master_;
      auto c = config();
      c.min_chunk_size = 256 << 10;
      c.avg_chunk_size = 512 << 10;
      c.max_chunk_size = 1 << 20;
      owner_client_ = connect(c, f, owner_device_);
    }
    return owner_client_;
  }
  // This account's other device.
  std::shared_ptr<Client> mine() {
    if (!mine_) mine_ = connect();
    return mine_;
  }

  // Stores the content as a file record of `c`'s account: the record's hash and its file key.
  std::pair<store_proto::Bytes32, store_core::FileKey> store_file(const std::shared_ptr<Client>& c, const FileSpec& f) {
    // Runs in three steps: upload the chunks, build the record around their manifest with the
    // current epoch's keys, then store the encoded record. The hash of that last blob is what a
    // link or a directory entry points at.
    auto up = run([&]() {
      return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(f.data), {});
    });
    EXPECT_TRUE(up) << up.error().display();
    auto keys = run([&]() { return c->epochs().current_keys(); });
    EXPECT_TRUE(keys);
    auto record = store_core::FileRecord::create(std::move(up->manifest), keys->epoch, keys->meta, f.name, 1234,
                                                 std::nullopt, std::nullopt);
    store_core::FileId file_id;
    // The file id is the leading part of the record's manifest field. The file key returned below
    // is derived from it and from the same meta key the record was created with.
    std::copy_n(record.manifest.begin(), file_id.size(), file_id.begin());
    auto blob = run([&]() { return c->nodes().encode_meta(record); });
    EXPECT_TRUE(blob);
    auto h = run([&]() { return c->meta().put_meta(std::move(*blob)); });
    EXPECT_TRUE(h) << h.error().display();
    return {h->bytes, store_core::file::file_key(keys->meta, file_id)};
  }

  // The owner's link share of these files, stored in the control plane.
  cluster::LinkShare link_of(const std::vector<FileSpec>& files) {
    std::vector<store_proto::Bytes32> manifests;
    std::vector<store_core::ShareBundleEntry> entries;
    for (const auto& f : files) {
      auto [hash, key] = store_file(owner(), f);
      // The index is taken before the hash is pushed, so it names the slot the hash is about to
      // fill: 0 for the first file, 1 for the second. Swapping the two pushes would shift every
      // entry by one.
      entries.push_back({f.name, static_cast<std::uint32_t>(manifests.size()), key});
      manifests.push_back(hash);
    }
    auto link = cluster::make_link_share(owner_, std::move(manifests), std::move(entries), plane().control_nodes(),
                                         plane().cluster_key().public_key());
    // Stored as built. A test that changes the row afterwards has to call put_share again.
    plane().put_share(link.row);
    return link;
  }

  // The target is always the root folder, and without a signal the save cannot be cancelled by the
  // test.
  Result<std::vector<std::string>> save(const std::string& text, store_ffi::CancelPtr cancel = nullptr) {
    return session_.save_link(text, "root", std::move(cancel));
  }

  void make_dir(const std::string& name) {
    // No upload means a folder. It is created by the other device, so the session has to learn of
    // the taken name from the cluster.
    std::optional<items::Upload> none;
    auto c = mine();
    auto r = run([&]() { return items::create(c, ItemId::root(), {}, store_client::keys::random_id(), name, 0, none); });
    ASSERT_TRUE(r) << r.error().display();
  }

  // Fetches the root again on each call and walks the names down from it. Nullopt means no root,
  // no such entry or a failed read; a failure is also reported by EXPECT, so a test that expects
  // absence does not pass on an error.
  std::optional<store_client::OpenedEntry> entry_at(std::vector<std::string> names) {
    auto c = mine();
    auto root = run([&]() { return c->roots().get_root(true); });
    EXPECT_TRUE(root);
    if (!root || !*root) return std::nullopt;
    auto e = run([&]() { return c->listings().open_entry((*root)->dir, names); });
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : std::nullopt;
  }

  std::optional<Bytes> content_at(const std::string& name) {
    auto e = entry_at({name});
    if (!e) return std::nullopt;
    auto c = mine();
    // An entry's value is the hash of its record blob. The blob has one byte in front of the
    // serialized record, which is skipped before decoding.
    auto blob = run([&]() { return c->meta().fetch_meta(store_core::Hash(e->value)); });
    EXPECT_TRUE(blob);
    auto record = *store_core::FileRecord::deserialize(store_core::ByteSpan(*blob).subspan(1));
    // The key comes from this account's own epochs, not from the link. Reading the content this
    // way proves that the saved record belongs to this account and no longer needs the owner's
    // key.
    auto manifest = run([&]() { return c->epochs().file_key(record); });
    EXPECT_TRUE(manifest) << manifest.error().display();
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter w = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto n = run([&]() { return c->stripes().read_file_range(record, *manifest, 0, std::nullopt, w); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  }

  // What the session itself lists, unlike entry_at, which asks the other device. Comparing the two
  // shows whether the catalogue has caught up.
  std::vector<std::string> catalogue_root() {
    auto names = session_.run_task(nullptr, [](StatePtr st) { return root_names(std::move(st)); });
    EXPECT_TRUE(names) << names.error().display();
    return names ? *names : std::vector<std::string>{};
  }

  std::filesystem::path dir_;
  store_ffi::Session session_;
  // The claims test compares guests with this id to show that none of them is the session's own
  // device.
  store_proto::PeerId session_device_;
  store_core::crypto::Key owner_master_{};
  store_proto::PublicKey owner_{};
  store_core::crypto::SigningKey owner_device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<Client> owner_client_;
  std::shared_ptr<Client> mine_;
};

// Only the last part of a path is kept, so "a/x.txt" and "b/x.txt" both want "x.txt" and the
// second becomes "x 2.txt". Folders occupy names as files do: "photo.jpg" and "photo 2.jpg" are
// taken, which leaves "photo 3.jpg".
TEST_F(SessionLinksTest, EntriesLandUnderFreeNamesWithTheirBytes) {
  make_dir("photo.jpg");
  make_dir("photo 2.jpg");
  const std::vector<FileSpec> files = {{"a/x.txt", random_bytes(300'000, 1)},
                                       {"b/x.txt", random_bytes(1'500'000, 2)},
                                       {"photo.jpg", random_bytes(10, 3)}};
  auto link = link_of(files);
  // Surrounding white space is not part of the link.
  auto saved = save("  " + link.text + "\n");
  ASSERT_TRUE(saved) << saved.error().display();
  const std::vector<std::string> expected = {"x.txt", "x 2.txt", "photo 3.jpg"};
  EXPECT_EQ(*saved, expected);
  // Saved names come back in the order of the link's entries, so index i matches a name with its
  // source bytes.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = content_at(expected[i]);
    ASSERT_TRUE(got) << expected[i];
    EXPECT_EQ(*got, files[i].data) << expected[i];
  }
}

// Another user's names become ones this computer can hold, so the sync engine can place every
// saved file; the names come back as saved.
TEST_F(SessionLinksTest, NamesThisComputerCannotHoldAreSavedUnderPlaceableOnes) {
  // Each entry breaks a different rule: a colon or angle bracket becomes "_", a trailing dot is
  // dropped, and the device name CON gets a "_" before its extension. The last name is valid but
  // collides with the result of the first, so it becomes "a_b 2.txt".
  const std::vector<FileSpec> files = {{"a:b.txt", random_bytes(100, 11)},
                                       {"x.", random_bytes(200, 12)},
                                       {"d/<img src=x>.txt", random_bytes(300, 13)},
                                       {"CON.txt", random_bytes(400, 14)},
                                       {"a_b.txt", random_bytes(500, 15)}};
  auto link = link_of(files);
  auto saved = save(link.text);
  ASSERT_TRUE(saved) << saved.error().display();
  const std::vector<std::string> expected = {"a_b.txt", "x", "_img src=x_.txt", "CON_.txt", "a_b 2.txt"};
  EXPECT_EQ(*saved, expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = content_at(expected[i]);
    ASSERT_TRUE(got) << expected[i];
    EXPECT_EQ(*got, files[i].data) << expected[i];
  }
  // Both sides are sorted because only the set of names matters here. Equal vectors also prove
  // that the root holds nothing else.
  auto listed = catalogue_root();
  std::sort(listed.begin(), listed.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
}

// Repeats the text n times, which builds names of an exact byte length.
std::string times(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// No name stops the save: every chosen name is placeable and at most 255 bytes, compared without
// letter case as a Windows folder compares names.
TEST_F(SessionLinksTest, EveryChosenNameFitsAndDiffersWithoutLetterCase) {
  make_dir("photo.jpg");
  // 251 + 4 = 255 bytes, exactly the limit, so the first use is kept whole. For the second, " 2"
  // needs two bytes and the stem is cut to 249: 249 + 2 + 4 = 255.
  const std::string long_name = times("a", 251) + ".txt";
  const std::vector<FileSpec> files = {{"Photo.JPG", random_bytes(100, 21)},
                                       {"CON." + times("b", 251), random_bytes(100, 22)},
                                       {"d/" + long_name, random_bytes(100, 23)},
                                       {"e/" + long_name, random_bytes(100, 24)},
                                       {"X.TXT", random_bytes(100, 25)},
                                       {"x.txt", random_bytes(100, 26)}};
  auto link = link_of(files);
  auto saved = save(link.text);
  ASSERT_TRUE(saved) << saved.error().display();
  // "CON." with 251 letters is also 255 bytes; the added "_" would make 256, so one letter is
  // dropped. "Photo.JPG" meets the folder "photo.jpg" and "x.txt" meets "X.TXT", and each keeps
  // its own letter case when numbered.
  const std::vector<std::string> expected = {"Photo 2.JPG", "CON_." + times("b", 250), long_name,
                                             times("a", 249) + " 2.txt", "X.TXT", "x 2.txt"};
  EXPECT_EQ(*saved, expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = content_at(expected[i]);
    ASSERT_TRUE(got) << expected[i];
    EXPECT_EQ(*got, files[i].data) << expected[i];
  }
}

// What the folder holds when the save commits decides, not what was listed before: a name that
// another device took meanwhile, or another save running beside this one, gives the next free
// name, and neither file replaces the other.
TEST_F(SessionLinksTest, ANameTakenBeforeTheCommitGivesTheNextFreeOne) {
  // The catalogue knows the root; the other device's folder comes after, unseen by it.
  ASSERT_TRUE(save(link_of({{"first.bin", random_bytes(10, 30)}}).text));
  make_dir("A_.PDF");
  const auto stale = catalogue_root();
  // The case only means something while the catalogue is stale. Had it listed "A_.PDF" already,
  // the next save could avoid the name without looking at what the commit finds.
  ASSERT_EQ(std::count(stale.begin(), stale.end(), "A_.PDF"), 0) << "the catalogue has not seen it";
  // "a?.pdf" turns into "a_.pdf", which equals "A_.PDF" without letter case, hence "a_ 2.pdf".
  const FileSpec f{"a?.pdf", random_bytes(100, 31)};
  auto saved = save(link_of({f}).text);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, std::vector<std::string>{"a_ 2.pdf"});
  EXPECT_EQ(content_at("a_ 2.pdf"), f.data);

  // Two saves at once whose entries both become "b_.pdf".
  const FileSpec one{"b?.pdf", random_bytes(1'000, 32)}, two{"b*.pdf", random_bytes(2'000, 33)};
  const auto link_one = link_of({one}), link_two = link_of({two});
  // A start gate: each thread counts itself in and spins until both have arrived, so the two saves
  // begin together. Each writes its own result, which is read only after the joins.
  std::atomic<int> ready{0};
  Result<std::vector<std::string>> got_one = std::vector<std::string>{}, got_two = std::vector<std::string>{};
  std::thread t1([&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    got_one = save(link_one.text);
  });
  std::thread t2([&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    got_two = save(link_two.text);
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(got_one) << got_one.error().display();
  ASSERT_TRUE(got_two) << got_two.error().display();
  ASSERT_EQ(got_one->size(), 1u);
  ASSERT_EQ(got_two->size(), 1u);
  // Either save may commit first, so the names are compared as a set. The contents are then looked
  // up by the name each save returned, which catches a file that replaced the other.
  EXPECT_EQ((std::set<std::string>{got_one->front(), got_two->front()}), (std::set<std::string>{"b_.pdf", "b_ 2.pdf"}));
  EXPECT_EQ(content_at(got_one->front()), one.data);
  EXPECT_EQ(content_at(got_two->front()), two.data);
}

// The same link is saved twice, so the second copy is numbered and the control plane holds two
// claims. They must differ from each other and from both devices of this account.
TEST_F(SessionLinksTest, EverySaveClaimsForAGuestOfItsOwn) {
  auto link = link_of({{"x.txt", random_bytes(1000, 4)}});
  using Names = std::vector<std::string>;
  ASSERT_EQ(save(link.text).value_or(Names{}), Names{"x.txt"});
  ASSERT_EQ(save(link.text).value_or(Names{}), Names{"x 2.txt"});
  const auto claims = plane().claims(owner_, link.row.id);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_NE(claims[0], claims[1]);
  for (const auto& c : claims) {
    EXPECT_NE(c, session_device_.bytes);
    EXPECT_NE(c, device_.public_key());
  }
  EXPECT_TRUE(entry_at({"x 2.txt"}));
  EXPECT_EQ(share::open_guests(), 0u);
}

TEST_F(SessionLinksTest, RefusalsEndTheSaveAndCloseTheGuest) {
  auto good = link_of({{"x.txt", random_bytes(100, 5)}});
  // A bundle that does not open: a refused claim must answer before the bundle is tried.
  auto broken = cluster::make_link_share(owner_, good.row.manifests, {}, plane().control_nodes(),
                                         plane().cluster_key().public_key());
  // The row is spoiled after the link text was made, so the text still parses and its share is
  // found. Only opening the bundle can fail.
  broken.row.sealed.assign(80, 0x5a);
  plane().put_share(broken.row);
  auto trash = link_of({{".trash", random_bytes(100, 6)}});

  struct Case {
    std::string what;
    std::string text;
    // Runs just before its own save, so a prepared answer is not used up by an earlier case.
    std::function<void()> arrange;
    SessionError::Kind kind;
    std::string message;
    std::uint64_t get_shares;  // GetShare requests the save sends
  };
  // "store-share:v1:" has 15 characters, so substr(15) leaves the body alone. The two cases on the
  // broken link run in this order: first the prepared refusal answers the claim, then the claim
  // goes through and the bundle fails.
  const std::vector<Case> cases = {
      {"prefix in another case", "Store-Share:v1:" + good.text.substr(15), [] {}, SessionError::Kind::InvalidArgument,
       "ссылка должна начинаться с store-share:v1:", 0},
      {"lookup answered Ok", good.text, [&] { plane().set_canned("GetShare", store_proto::ApiResponse::Ok{}, 1); },
       SessionError::Kind::Internal, "control plane: GetShare: Ok", 1},
      {"claim refused", broken.text,
       [&] { plane().set_canned("ClaimShare", store_proto::ApiResponse::Denied{"не сейчас"}, 1); },
       SessionError::Kind::NotFound, "не найдено: control plane: не сейчас", 1},
      {"bundle does not open", broken.text, [] {}, SessionError::Kind::Internal, "", 1},
      {"reserved name at the root", trash.text, [] {}, SessionError::Kind::InvalidArgument,
       "недопустимое имя: .trash", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // The counter runs over the whole test, so each case compares the difference.
    const auto before = plane().request_count("GetShare");
    auto r = save(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // An empty message leaves the wording open and checks only the kind.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().display(), c.message);
    }
    EXPECT_EQ(plane().request_count("GetShare") - before, c.get_shares);
    // The guest was closed before the error came back.
    EXPECT_EQ(share::open_guests(), 0u);
  }
  EXPECT_FALSE(entry_at({".trash"}));
}

// A link that will never work is InvalidArgument (the text is no link) or NotFound (the control
// plane refuses its share); one that could not reach the control plane is NoNetwork, to retry.
TEST_F(SessionLinksTest, DeadLinksAreNotFoundOrInvalidAndAnUnreachableOneIsNoNetwork) {
  const FileSpec file{"x.txt", random_bytes(100, 8)};
  auto revoked = link_of({file});
  plane().revoke_share(owner_, revoked.row.id, 5);
  auto expired = link_of({file});
  // One millisecond after the epoch is long past. The changed row has to be stored again, since
  // link_of already stored it with its old expiry.
  expired.row.expires_ms = 1;
  plane().put_share(expired.row);
  // Never stored in the control plane.
  auto unknown = cluster::make_link_share(owner_, {}, {}, plane().control_nodes(), plane().cluster_key().public_key());
  // Names a control plane under a key nobody answers to.
  auto nodes = plane().control_nodes();
  // Only the ids change, and every node gets a key made on the spot, so no running node can prove
  // that it is the one named.
  for (auto& n : nodes) n.id = store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key());
  auto unreachable = cluster::make_link_share(owner_, {}, {}, nodes, plane().cluster_key().public_key());
  // A real body, so the cases built from it fail only for what is altered: the missing prefix, a
  // "*" that base64url does not have, or the cut after 20 characters.
  const std::string body = revoked.text.substr(15);

  struct Case {
    std::string what;
    std::string text;
    SessionError::Kind kind;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"no prefix", body, SessionError::Kind::InvalidArgument, "ссылка должна начинаться с store-share:v1:"},
      {"empty", "", SessionError::Kind::InvalidArgument, "ссылка должна начинаться с store-share:v1:"},
      {"not base64url", "store-share:v1:*" + body, SessionError::Kind::InvalidArgument, "ссылка: не base64url"},
      {"cut short", "store-share:v1:" + body.substr(0, 20), SessionError::Kind::InvalidArgument, ""},
      {"revoked", revoked.text, SessionError::Kind::NotFound, "не найдено: control plane: share отозван"},
      {"expired", expired.text, SessionError::Kind::NotFound, "не найдено: control plane: share истёк"},
      {"unknown", unknown.text, SessionError::Kind::NotFound, "не найдено: control plane: share не найден"},
      {"control plane unreachable", unreachable.text, SessionError::Kind::NoNetwork, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto gets = plane().request_count("GetShare");
    auto r = save(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().display(), c.message);
    }
    // Nothing of a text that is no link reaches the control plane.
    if (c.kind == SessionError::Kind::InvalidArgument) {
      // A text refused as no link must fail while it is parsed, before any request goes out.
      EXPECT_EQ(plane().request_count("GetShare"), gets);
    }
    EXPECT_EQ(share::open_guests(), 0u);
  }
  EXPECT_FALSE(entry_at({"x.txt"}));
}

// Five entries with a bad third one: f0 and f1 are already committed when f2 fails, and f3 and f4
// are not saved. A save is therefore not all or nothing, and the caller gets an error although two
// files are there.
TEST_F(SessionLinksTest, AFailedEntryStopsTheRestAndKeepsTheEarlierOnes) {
  std::vector<store_proto::Bytes32> manifests;
  std::vector<store_core::ShareBundleEntry> entries;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    auto [hash, key] = store_file(owner(), {name, random_bytes(1000, 10 + i)});
    if (i == 2) {
      // A record in a version this client does not read.
      Bytes bad = {4, 1, 2, 3};
      auto c = owner();
      auto h = run([&]() { return c->meta().put_meta(std::move(bad)); });
      ASSERT_TRUE(h);
      // Only the hash is swapped; name, index and key stay right. The link and its bundle open
      // normally, and the failure comes when this record is read.
      hash = h->bytes;
    }
    entries.push_back({name, static_cast<std::uint32_t>(manifests.size()), key});
    manifests.push_back(hash);
  }
  auto link = cluster::make_link_share(owner_, std::move(manifests), std::move(entries), plane().control_nodes(),
                                       plane().cluster_key().public_key());
  plane().put_share(link.row);
  ASSERT_EQ(catalogue_root().size(), 0u);
  auto r = save(link.text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::Internal) << r.error().display();
  EXPECT_TRUE(entry_at({"f0.bin"}));
  EXPECT_TRUE(entry_at({"f1.bin"}));
  for (const char* later : {"f2.bin", "f3.bin", "f4.bin"}) EXPECT_FALSE(entry_at({later})) << later;
  // The same listing was empty before the save, so this shows that the session's catalogue takes
  // in the kept files even though the save failed.
  EXPECT_EQ(catalogue_root(), (std::vector<std::string>{"f0.bin", "f1.bin"}));
  EXPECT_EQ(share::open_guests(), 0u);
}

TEST_F(SessionLinksTest, CancelledMidSaveTheGuestGoesToo) {
  auto link = link_of({{"x.txt", random_bytes(100, 7)}});
  // The held claim stops the save at a known point, after the link was read and before anything is
  // written.
  plane().hold_requests("ClaimShare", true);
  auto cancel = std::make_shared<store_ffi::CancelSignal>();
  std::optional<Result<std::vector<std::string>>> result;
  std::thread caller([&] { result = save(link.text, cancel); });
  // The outcome is kept and asserted only after the join. An ASSERT here would leave the test with
  // the thread still joinable, and destroying such a thread ends the process. The signal is raised
  // in either case, so that the join can return.
  const bool claimed = eventually([&] { return plane().request_count("ClaimShare") > 0; });
  cancel->raise();
  caller.join();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), SessionError::Kind::Cancelled);
  // The guest may finish closing a little after the cancelled save has returned, so the count is
  // awaited. The claim is still held at this point, so closing must not depend on its answer.
  EXPECT_TRUE(eventually([] { return share::open_guests() == 0; }, std::chrono::seconds(10)));
  plane().hold_requests("ClaimShare", false);
  EXPECT_FALSE(entry_at({"x.txt"}));
}

// The value is a parameter, so it lives in the coroutine frame. Were the lambda in my_share itself
// the coroutine, its captured hash would be gone once the lambda was destroyed.
asio::awaitable<std::expected<Commits::PathChange, ClientError>> put_value(store_proto::Bytes32 value) {
  co_return Commits::PathChange(value);
}

// Turns the roles round: the shares belong to this account, and revoking them has to change both
// the control plane's rows and the entries under ".shares" in the tree.
class SessionRevokeTest : public SessionLinksTest {
 protected:
  // A link share of this account, and optionally its entry under ".shares".
  store_proto::ShareRow my_share(bool with_entry) {
    auto link = cluster::make_link_share(user_, {}, {}, plane().control_nodes(), plane().cluster_key().public_key());
    plane().put_share(link.row);
    if (with_entry) {
      auto [hash, key] = store_file(mine(), {"copy", random_bytes(100, 8)});
      (void)key;
      auto c = mine();
      // The entry is named by the share's id in hex, the same path has_entry looks up.
      std::vector<std::string> names{".shares", store_core::to_hex(link.row.id)};
      // Ignores the entry found at the path and puts the hash there whatever was present.
      Commits::PathChangeFn put = [hash](std::optional<store_client::OpenedEntry>, store_client::BatchRef) {
        return put_value(hash);
      };
      auto r = run([&]() { return c->commits().commit_path(names, put); });
      EXPECT_TRUE(r) << r.error().display();
    }
    // A copy from before any revocation, so tests ask revoked() for the present state instead of
    // reading this row.
    return link.row;
  }
  std::uint64_t root_version() {
    // Read straight from the control plane; 0 means that the account has no root yet.
    auto r = plane().root(user_);
    return r ? r->version : 0;
  }
  bool revoked(const store_proto::ShareRow& row) {
    auto r = plane().share(row.owner, row.id);
    // A row that is missing counts as not revoked.
    return r && r->revoked_ms.has_value();
  }
  bool has_entry(const store_proto::ShareRow& row) {
    return entry_at({".shares", store_core::to_hex(row.id)}).has_value();
  }
};

// Two of the three shares have an entry. All three are counted, but the root moves by two versions
// only, since the share without an entry needs no commit. The version is noted after the setup,
// whose own commits also raise it.
TEST_F(SessionRevokeTest, CountsEveryListedShareAndCommitsOncePerEntry) {
  const auto a = my_share(true);
  const auto b = my_share(false);
  const auto c = my_share(true);
  const auto before = root_version();
  auto n = session_.revoke_links();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(root_version() - before, 2u);
  for (const auto* row : {&a, &b, &c}) {
    EXPECT_TRUE(revoked(*row));
    EXPECT_FALSE(has_entry(*row));
  }
}

// With nothing to revoke, the operation is still submitted once, and the tree is left alone: an
// account that had no root has none afterwards.
TEST_F(SessionRevokeTest, NoSharesStillAsksAndWritesNoRoot) {
  const auto before = plane().request_count("SubmitUserOp");
  auto n = session_.revoke_links();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(plane().request_count("SubmitUserOp") - before, 1u);
  EXPECT_FALSE(plane().root(user_));
}

TEST_F(SessionRevokeTest, AnErrorAnswerRemovesNoEntry) {
  const auto a = my_share(true);
  // The prepared answer takes the place of the real operation, so the share stays unrevoked. The
  // entry must stay as well: if it went first, a failure would leave a live share that the tree no
  // longer lists.
  plane().set_canned("SubmitUserOp", store_proto::ApiResponse::Error{"сбой хранилища"}, 1);
  auto n = session_.revoke_links();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), SessionError::Kind::Internal);
  EXPECT_EQ(n.error().display(), "control plane: сбой хранилища");
  EXPECT_TRUE(has_entry(a));
  EXPECT_FALSE(revoked(a));
}

TEST_F(SessionRevokeTest, MoreThanAThousandSharesArePagedAndAllRevoked) {
  // Entries for a few of them, on both pages; the other rows have none.
  std::vector<store_proto::ShareRow> rows;
  // i % 500 == 0 holds for 0, 500 and 1000, so three of the 1001 shares get an entry. The last of
  // them lies past the first thousand.
  for (int i = 0; i < 1001; ++i) rows.push_back(my_share(i % 500 == 0));
  const auto pages = plane().request_count("ListShares");
  auto n = session_.revoke_links();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1001u);
  // Two list requests for 1001 shares: stopping after the first page would leave the rest live,
  // and the count above would fall short.
  EXPECT_EQ(plane().request_count("ListShares") - pages, 2u);
  // ASSERT stops at the first row that is not revoked, instead of reporting up to 1001 failures.
  for (const auto& row : rows) ASSERT_TRUE(revoked(row));
  for (int i = 0; i < 1001; i += 500) EXPECT_FALSE(has_entry(rows[i]));
}

}  // namespace
}  // namespace cluster_state_testing

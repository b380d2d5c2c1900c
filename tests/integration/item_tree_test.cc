// The remote item tree on the loopback cluster, with two devices of one account: creating,
// moving, changing and deleting items, finding them after the other device changed them, the
// changes the catalogue is fed, and listings written by a hostile device.

#include "cluster_state_fixture.h"

#include <algorithm>
#include <map>
#include <set>

#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/data/transfer.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/trash.h"
#include "store_core/blake3.h"
#include "store_client/state/meta_store.h"
#include "store_client/data/stripes.h"

namespace cluster_state_testing {
namespace {

using store_client::BatchRef;
using store_client::Commits;
using store_client::EpochKeys;
using store_client::ItemChanges;
using store_client::ItemRecord;
using store_client::LocatedEntry;
using store_client::MemoryDirCache;
using store_core::Bytes;
using store_core::EntryKind;
using store_core::Hash;
using store_core::ItemId;
namespace items = store_client::items;
using items::Path;

// 2024-05-01 10:22:33.123 UTC.
constexpr std::uint64_t kNowMs = 1'714'558'953'123;

// Two clients of one account, each with a device key of its own, so a change made through there_
// reaches here_ by way of the control plane and the nodes. Both use wall_, a clock that stands
// still, which lets the tests compare stored trash names and conflict copy names as whole strings.
class ItemTreeTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    // Both devices get a wrap in the key ring, so either client can open the account's keys by
    // itself.
    auto acc = cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key()),
                                                store_proto::PeerId(other_device_.public_key())});
    plane().put_account(acc.account);
    here_ = connect(with_clock(), account_file(), device_);
    there_ = connect(with_clock(), account_file(), other_device_);
  }

  void TearDown() override {
    // The fixture's own references go first; the base class then closes the clients it keeps in
    // clients_.
    here_.reset();
    there_.reset();
    ClusterStateTest::TearDown();
  }

  ClientConfig with_clock() {
    ClientConfig c = config();
    c.wall_clock = wall_;
    // Chunks of at most 256 KiB make the 600 KiB upload further down split into at least three.
    c.min_chunk_size = 64 << 10;
    c.avg_chunk_size = 128 << 10;
    c.max_chunk_size = 256 << 10;
    return c;
  }

  // Asks the control plane directly and not a client, so no client's cache or remembered root
  // plays a part. Empty until the first commit.
  std::optional<Hash> root_dir() {
    auto r = plane().root(user_);
    if (!r) return std::nullopt;
    return r->dir;
  }
  std::uint64_t root_version() {
    auto r = plane().root(user_);
    // Version 0 stands for an account with no root yet.
    return r ? r->version : 0;
  }

  // Content that needs no shards: the tree only keeps its record.
  static items::Upload content(std::uint8_t fill, std::uint32_t length = 100) {
    items::Upload u;
    store_core::Stripe s;
    s.hash.bytes.fill(fill);
    s.k = 8;
    s.m = 6;
    s.shard_len = 64;
    // 8 + 6 = 14, one hash for each shard.
    s.shard_hashes.assign(14, s.hash);
    u.content.stripes.push_back(s);
    store_core::FileKey k;
    // fill sets both the stripe's hash and its key, so contents made with different fills differ
    // in both. The lists of stripes, keys and lengths run in step, here with one element each.
    k.fill(fill);
    u.content.keys.push_back(k);
    u.content.lengths.push_back(length);
    return u;
  }

  ItemRecord mkdir(const std::shared_ptr<Client>& c, const ItemRecord* parent, const Path& parent_path, std::string name) {
    const ItemId pid = parent ? parent->id : ItemId::root();
    const ItemId id = store_client::keys::random_id();
    // No upload means a folder; mkfile passes its content in the same place.
    auto r = run([&]() { return items::create(c, pid, parent_path, id, name, 0, std::nullopt); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ItemRecord{};
  }
  ItemRecord mkfile(const std::shared_ptr<Client>& c, const ItemRecord* parent, const Path& parent_path,
                    std::string name, std::uint8_t fill, store_core::int128 mtime = 1000) {
    const ItemId pid = parent ? parent->id : ItemId::root();
    const ItemId id = store_client::keys::random_id();
    auto r = run([&]() { return items::create(c, pid, parent_path, id, name, mtime, content(fill)); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ItemRecord{};
  }

  std::expected<items::ChangeResult, ClientError> change(const std::shared_ptr<Client>& c, items::ChangeRequest rq) {
    return run([&]() { return items::change(c, rq); });
  }
  // Builds a request that changes nothing yet; the caller adds a name, a parent, a time or
  // content. The expected versions come from the record passed in, so a record taken before the
  // other device's change makes a stale edit, which several tests do on purpose.
  static items::ChangeRequest edit_of(const ItemRecord& r, Path known) {
    items::ChangeRequest rq;
    rq.id = r.id;
    rq.known_path = std::move(known);
    rq.expected = {r.content_version, r.metadata_version};
    rq.device = "HOME-PC";
    return rq;
  }
  // The result tells whether the item is gone for good: false when it went to the trash, true when
  // it was deleted.
  std::expected<bool, ClientError> remove(const std::shared_ptr<Client>& c, const ItemRecord& r, Path known,
                                          bool recursive = false, bool to_trash = true) {
    items::DeleteRequest rq{r.id, std::move(known), std::nullopt, recursive, to_trash};
    return run([&]() { return items::delete_item(c, rq); });
  }
  // Takes the root the control plane holds at the moment of the call, so the lookup sees the other
  // device's last commit. The known path is a hint that may be out of date, wrong or empty.
  std::expected<items::FoundItem, ClientError> find(const std::shared_ptr<Client>& c, const ItemId& id, Path known) {
    const auto root = root_dir();
    return run([&]() { return items::lookup(c, id, known, root); });
  }
  // Unlike find it passes no root, so the client has to learn the present one itself. It answers
  // for folders and for the root as well as for files.
  std::expected<ItemRecord, ClientError> open(const std::shared_ptr<Client>& c, const ItemId& id, Path known) {
    return run([&]() { return items::open_file(c, known, id); });
  }
  // A new cache for each call, so nothing comes from an earlier one. With hide set, the reserved
  // entries of the root are left out.
  std::vector<store_client::ListedEntry> ls(const std::shared_ptr<Client>& c, std::optional<Hash> dir, bool hide) {
    auto cache = std::make_shared<MemoryDirCache>();
    auto r = run([&]() { return items::list_dir(c, cache, dir, hide); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<store_client::ListedEntry>{};
  }
  std::vector<std::string> names_in(std::optional<Hash> dir, bool hide = false) {
    std::vector<std::string> out;
    for (auto& e : ls(here_, dir, hide)) out.push_back(e.name);
    // Sorted, so tests can compare names without relying on the order of a listing.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives what has to change in a catalogue that matches the tree before to make it match the tree
  // after. No tree before stands for an empty catalogue.
  std::expected<ItemChanges, ClientError> diff(std::optional<Hash> before, std::optional<Hash> after,
                                               std::shared_ptr<MemoryDirCache> cache = nullptr) {
    if (!cache) cache = std::make_shared<MemoryDirCache>();
    return run([&]() { return items::list(here_, cache, before, after); });
  }
  std::expected<std::vector<store_client::TrashedEntry>, ClientError> trash() {
    const auto root = root_dir();
    return run([&]() { return items::trash_entries(here_, root); });
  }

  // Stores a listing of raw entries under the current keys, as a hostile device could; gives
  // its hash.
  Hash raw_listing(std::vector<std::tuple<std::string, EntryKind, Hash, ItemId>> entries) {
    // The entries are sealed with the account's real keys, so they open like any other and only
    // what they say can be wrong. The name checks of items::create are not passed through, which
    // lets names such as ".." or a second entry of the same name in.
    auto keys = run([&]() { return there_->epochs().current_keys(); });
    EXPECT_TRUE(keys);
    std::vector<store_core::DirEntry> sealed;
    for (auto& [name, kind, value, id] : entries) {
      sealed.push_back(store_client::keys::seal_entry(*keys, name, kind, value.bytes, {}, id));
    }
    const Bytes blob = store_core::format::encode_dir(store_core::Dir::create(keys->epoch, std::move(sealed)));
    auto h = run([&]() { return there_->meta().put_meta(blob); });
    EXPECT_TRUE(h) << h.error().display();
    return h ? *h : Hash{};
  }
  // Makes `dir` the root listing.
  void commit_root_listing(const Hash& dir) {
    // The step ignores the root it is handed and answers with the fixed hash, so the new listing
    // replaces the whole tree and is not merged into it.
    Commits::ChangeStep step = [dir](std::optional<Hash>, EpochKeys, BatchRef) -> asio::awaitable<std::expected<std::optional<Hash>, ClientError>> {
      co_return std::optional<Hash>(dir);
    };
    static const bool release = false;
    auto r = run([&]() { return there_->commits().commit_root(step, &release); });
    // ASSERT in a helper returns from the helper alone; the test that called it goes on.
    ASSERT_TRUE(r) << r.error().display();
  }

  std::shared_ptr<store_proto::FixedClock> wall_ = std::make_shared<store_proto::FixedClock>(kNowMs);
  store_core::crypto::SigningKey other_device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<Client> here_, there_;
};

std::set<std::string> record_names(const ItemChanges& c) {
  // A set, so it would hide a record reported twice.
  std::set<std::string> out;
  for (auto& r : c.records) out.insert(r.name);
  return out;
}

// ---- create and move ----

TEST_F(ItemTreeTest, CreateRefusesTakenAndReservedNamesAndMovesStayOutOfThemselves) {
  auto a = mkdir(here_, nullptr, {}, "a");
  auto f = mkfile(here_, nullptr, {}, "a.txt", 1);
  EXPECT_FALSE(f.is_dir);
  EXPECT_EQ(f.size, 100u);
  EXPECT_EQ(f.parent, ItemId::root());

  // One id serves both refused calls, as neither leaves an item behind.
  const ItemId id = store_client::keys::random_id();
  auto taken = run([&]() { return items::create(here_, ItemId::root(), Path{}, id, "a.txt", 0, content(2)); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "имя занято: a.txt");
  auto reserved = run([&]() { return items::create(here_, ItemId::root(), Path{}, id, ".trash", 0, std::nullopt); });
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().display(), "недопустимое имя: .trash");
  // The name is reserved in the root only; inside "a" it is an ordinary folder name.
  auto below = mkdir(here_, &a, {"a"}, ".trash");
  EXPECT_EQ(below.parent, a.id);

  auto b = mkdir(here_, &a, {"a"}, "b");
  // This name begins with "a" without lying inside it. A check that compared paths as text and not
  // component by component would refuse the move of "a" into "ab" below.
  auto ab = mkdir(here_, nullptr, {}, "ab");
  struct Case {
    ItemRecord target;
    Path path;
    std::string error;
  };
  // Into its own child and into itself: either would cut the folder off from the root.
  const Case cases[] = {{b, {"a", "b"}, "недопустимый перенос: a"}, {a, {"a"}, "недопустимый перенос: a"}};
  for (const auto& c : cases) {
    auto rq = edit_of(a, {"a"});
    rq.new_parent = items::NewParent{c.target.id, c.path};
    auto r = change(here_, rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  auto rq = edit_of(a, {"a"});
  rq.new_parent = items::NewParent{ab.id, {"ab"}};
  auto moved = change(here_, rq);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->item->parent, ab.id);
  auto found = find(here_, a.id, {"ab", "a"});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->path, (Path{"ab", "a"}));
  EXPECT_EQ(names_in(root_dir(), true), (std::vector<std::string>{"a.txt", "ab"}));
}

// ---- lookup after the other device ----

TEST_F(ItemTreeTest, LookupFollowsTheOtherDevice) {
  auto docs = mkdir(here_, nullptr, {}, "docs");
  auto old = mkdir(here_, nullptr, {}, "old");
  auto f = mkfile(here_, &docs, {"docs"}, "report.txt", 1);

  // Renamed and moved elsewhere: found at the new path under the old hint.
  auto rq = edit_of(f, {"docs", "report.txt"});
  rq.new_name = "final.txt";
  rq.new_parent = items::NewParent{old.id, {"old"}};
  ASSERT_TRUE(change(there_, rq));
  auto moved = open(here_, f.id, {"docs", "report.txt"});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->name, "final.txt");
  EXPECT_EQ(moved->parent, old.id);
  // Renaming and moving leave the content version alone, so an edit of the content prepared before
  // them still counts as current.
  EXPECT_EQ(moved->content_version, f.content_version);
  auto at = find(here_, f.id, {"docs", "report.txt"});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->path, (Path{"old", "final.txt"}));

  // Trashed elsewhere: parent trash, display name, the stored path.
  ASSERT_TRUE(remove(there_, *moved, {"old", "final.txt"}));
  auto trashed = open(here_, f.id, {"old", "final.txt"});
  ASSERT_TRUE(trashed) << trashed.error().display();
  EXPECT_EQ(trashed->parent, ItemId::trash());
  EXPECT_EQ(trashed->name, "final.txt");
  at = find(here_, f.id, {"old", "final.txt"});
  ASSERT_TRUE(at);
  // The path follows from the fixed clock: the day folder is the date of kNowMs, and the stored
  // name is the milliseconds, a counter that starts at 0 and the display name, joined by dashes.
  EXPECT_EQ(at->path, (Path{".trash", "2024-05-01", "1714558953123-0-final.txt"}));

  // Deleted for good: the id's text.
  auto gone = remove(there_, *trashed, at->path);
  ASSERT_TRUE(gone) << gone.error().display();
  // to_trash kept its default here, but an item that already lies in the trash is deleted for
  // good, hence true.
  EXPECT_TRUE(*gone);
  auto missing = open(here_, f.id, {"old", "final.txt"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "нет такого пути: " + f.id.to_string());
  EXPECT_EQ(f.id.to_string().size(), 32u);

  // The root answers without reading anything.
  auto root = open(here_, ItemId::root(), {});
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_dir);
  // The root's blob is the hash of the root listing, the same one the control plane holds.
  EXPECT_EQ(root->blob, *root_dir());
}

TEST_F(ItemTreeTest, LookupEdgeCases) {
  // No root yet: the root still answers, with a zero listing hash.
  auto bare = open(here_, ItemId::root(), {"x"});
  // The hint {"x"} leads nowhere and does no harm: the root is recognised by its id.
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->blob, Hash{});
  EXPECT_EQ(bare->name, "");

  auto a = mkdir(here_, nullptr, {}, "a");
  auto f = mkfile(here_, &a, {"a"}, "f", 1);
  auto g = mkfile(here_, nullptr, {}, "g", 2);
  auto inner = mkfile(here_, &a, {"a"}, "inner", 3);
  struct Case {
    const char* what;
    ItemId id;
    Path hint;
    // An item expected to be found is always f, which is why the loop can compare the parent with
    // "a" for each of them.
    Path path;  // empty: the error text instead
    std::string error;
  };
  // A bad hint must not change the answer: f is found at a/f whether the hint runs through a file,
  // names another item or points into the trash. An id that no item has, and the id of the trash
  // itself, give an error.
  const Case cases[] = {
      {"hint through a file", f.id, {"g", "f"}, {"a", "f"}, ""},
      {"hint of another item", f.id, {"g"}, {"a", "f"}, ""},
      {"hint into the trash", f.id, {".trash", "a", "f"}, {"a", "f"}, ""},
      {"unknown id", ItemId(store_client::keys::random_id()), {"a"}, {}, ""},
      {"the trash id", ItemId::trash(), {}, {}, "нет такого пути: trash"},
  };
  for (const auto& c : cases) {
    auto r = find(here_, c.id, c.hint);
    if (c.path.empty()) {
      ASSERT_FALSE(r) << c.what;
      // An empty error in the table stands for the usual text with the id, which is random and so
      // cannot be written there.
      EXPECT_EQ(r.error().display(), c.error.empty() ? "нет такого пути: " + c.id.to_string() : c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_EQ(r->path, c.path) << c.what;
      EXPECT_EQ(r->parent, a.id) << c.what;
    }
  }
  (void)g;

  // Inside a trashed folder an item keeps its own name and the folder as parent; the folder
  // itself lies in the trash under its display name.
  ASSERT_TRUE(remove(there_, a, {"a"}, true));
  // The old hint a/inner leads nowhere once "a" is in the trash, so the item has to be found by
  // searching there too.
  auto in = open(here_, inner.id, {"a", "inner"});
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_EQ(in->name, "inner");
  EXPECT_EQ(in->parent, a.id);
  auto folder = open(here_, a.id, {"a"});
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(folder->parent, ItemId::trash());
  EXPECT_EQ(folder->name, "a");
  EXPECT_TRUE(folder->is_dir);

  // A rename inside the trash onto a taken stored name.
  auto h = mkfile(here_, nullptr, {}, "b", 4);
  ASSERT_TRUE(remove(here_, h, {"b"}));
  auto rq = edit_of(*folder, {".trash", "2024-05-01", "1714558953123-0-a"});
  // Both items were trashed at the same fixed time, each with counter 0. Renaming "a" keeps its
  // prefix, so it would become 1714558953123-0-b, the stored name that the other item already has.
  rq.new_name = "b";
  auto taken = change(here_, rq);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "имя занято: b");
  // Out of the trash by an ordinary move, under its own name.
  rq.new_name.reset();
  rq.new_parent = items::NewParent{ItemId::root(), {}};
  auto back = change(here_, rq);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->item->parent, ItemId::root());
  // Leaving the trash drops the prefix: 1714558953123-0-a becomes "a" again without a new name in
  // the request.
  EXPECT_EQ(back->item->name, "a");
  // What the folder holds comes back with it: inner still has "a" as its parent and is found
  // without a hint.
  auto again = open(here_, inner.id, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->parent, a.id);
  auto at = find(here_, inner.id, {});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->path, (Path{"a", "inner"}));
}

// ---- real content ----

TEST_F(ItemTreeTest, UploadedContentReadsBackThroughTheItem) {
  const auto upload = [&](const Bytes& data) {
    auto self = here_;
    auto st = run([&]() {
      return self->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {});
    });
    EXPECT_TRUE(st) << st.error().display();
    // When the upload fails an empty builder is returned, because a lambda that returns a value
    // cannot use ASSERT; the failure is already recorded.
    return items::Upload{st ? st->manifest : store_core::ManifestBuilder{}, std::nullopt};
  };
  // Takes the whole way of a reader: fetch the record blob, decode it, open its manifest with the
  // key of the record's epoch, then read the content from offset 0 to the end.
  const auto read_back = [&](const std::shared_ptr<Client>& c, const ItemRecord& r) {
    auto blob = run([&]() { return c->meta().fetch_meta(r.blob); });
    EXPECT_TRUE(blob);
    auto record = store_core::format::decode_file_record(*blob);
    EXPECT_TRUE(record);
    auto manifest = run([&]() { return c->epochs().file_key(*record); });
    EXPECT_TRUE(manifest);
    // Shared with the writer, so the bytes are still reachable here however the writer is passed
    // on. They are appended as they come, so the comparison also covers their order.
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter writer = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto n = run([&]() { return c->stripes().read_file_range(*record, *manifest, 0, std::nullopt, writer); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  };
  Bytes first(600 << 10);
  // The byte taken is bits 13 to 20 of the product, a pattern that repeats only after 2^21 steps.
  // The content has 614,400 bytes, so a lost or swapped chunk shows in the comparison.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  Bytes second = first;
  // The same beginning with 1234 bytes added at the end, as an append would leave the file.
  second.resize(second.size() + 1234, 7);

  const ItemId id = store_client::keys::random_id();
  auto up = upload(first);
  auto made = run([&]() { return items::create(here_, ItemId::root(), Path{}, id, "data.bin", 5, up); });
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->size, first.size());
  auto theirs = open(there_, id, {"data.bin"});
  ASSERT_TRUE(theirs) << theirs.error().display();
  EXPECT_EQ(theirs->content_version, made->content_version);
  EXPECT_EQ(read_back(there_, *theirs), first);

  // New content keeps the old version as the record's history; a stale edit becomes a copy
  // whose content reads back whole.
  auto rq = edit_of(*made, {"data.bin"});
  rq.content = upload(second);
  auto changed = change(here_, rq);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_FALSE(changed->copy);
  EXPECT_EQ(changed->item->size, second.size());
  EXPECT_EQ(read_back(there_, *changed->item), second);
  auto head = run([&]() { return there_->meta().fetch_meta(changed->item->blob); });
  ASSERT_TRUE(head);
  auto head_record = store_core::format::decode_file_record(*head);
  ASSERT_TRUE(head_record && head_record->aux);
  // aux links a record to the version before it: the new record names the blob that create made.
  EXPECT_EQ(*head_record->aux, made->blob.bytes);
  // The request is reused on purpose: it still expects the versions of "made", which the change
  // above has replaced.
  rq.content = upload(first);
  auto copied = change(there_, rq);
  ASSERT_TRUE(copied) << copied.error().display();
  ASSERT_TRUE(copied->copy);
  EXPECT_EQ(read_back(here_, *copied->copy), first);
  EXPECT_EQ(read_back(here_, *copied->item), second);
}

// ---- change ----

TEST_F(ItemTreeTest, ContentChangedElsewhereBecomesNumberedConflictCopies) {
  auto docs = mkdir(here_, nullptr, {}, "docs");
  auto f = mkfile(here_, &docs, {"docs"}, "report.txt", 1);
  auto theirs = edit_of(f, {"docs", "report.txt"});
  // Content 2 is committed first by the other device, so both edits below, built from the old
  // record f, come too late.
  theirs.content = content(2);
  auto first = change(there_, theirs);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_FALSE(first->copy);
  EXPECT_NE(first->item->content_version, f.content_version);

  // Both rounds have the same device name and the same time, so the second finds the first copy's
  // name taken and gets ", 2" inside the brackets. The time is that of kNowMs, with dashes for
  // colons, and the extension stays at the end.
  for (const char* expected : {"report (конфликт, HOME-PC, 2024-05-01 10-22-33).txt",
                               "report (конфликт, HOME-PC, 2024-05-01 10-22-33, 2).txt"}) {
    auto mine = edit_of(f, {"docs", "report.txt"});
    mine.content = content(3);
    auto r = change(here_, mine);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->copy);
    EXPECT_EQ(r->copy->name, expected);
    EXPECT_EQ(r->copy->parent, docs.id);
    // The item stays as the other device left it; this edit lives in the copy alone.
    EXPECT_EQ(r->item->content_version, first->item->content_version);
    auto copy = open(here_, r->copy->id, {"docs", expected});
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(copy->content_version, r->copy->content_version);
  }
}

// Sends one edit again and again while the folders above the file disappear. The copy goes to the
// deepest folder of the known path that still exists: "a" when a/b is gone, the root when "a" is
// gone too, and the root again when no path is known.
TEST_F(ItemTreeTest, ContentForAVanishedItemLandsInTheDeepestFolderLeft) {
  auto a = mkdir(here_, nullptr, {}, "a");
  auto b = mkdir(here_, &a, {"a"}, "b");
  auto c = mkfile(here_, &b, {"a", "b"}, "c.txt", 1);
  // Deleted with its contents and past the trash, so c.txt cannot be found there by its id.
  ASSERT_TRUE(remove(there_, b, {"a", "b"}, true, false));
  const std::string copy_name = "c (конфликт, HOME-PC, 2024-05-01 10-22-33).txt";

  auto rq = edit_of(c, {"a", "b", "c.txt"});
  rq.content = content(2);
  auto r = change(here_, rq);
  ASSERT_TRUE(r) << r.error().display();
  // There is no item left to report, so the copy is the whole result.
  EXPECT_FALSE(r->item);
  ASSERT_TRUE(r->copy);
  EXPECT_EQ(r->copy->name, copy_name);
  EXPECT_EQ(r->copy->parent, a.id);

  ASSERT_TRUE(remove(there_, a, {"a"}, true, false));
  r = change(here_, rq);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->copy->parent, ItemId::root());
  EXPECT_EQ(r->copy->name, copy_name);

  // With no path there is no file name to build the copy's name from, and a fixed text takes its
  // place.
  rq.known_path.clear();
  r = change(here_, rq);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->copy->name, "без имени (конфликт, HOME-PC, 2024-05-01 10-22-33)");
  // The first copy was put into "a" and went when that folder was deleted, so two of the three are
  // left.
  EXPECT_EQ(names_in(root_dir(), true),
            (std::vector<std::string>{copy_name, "без имени (конфликт, HOME-PC, 2024-05-01 10-22-33)"}));
}

// The item is still found by its id, in the trash, but its content there is not replaced. The edit
// is saved as a copy in the folder of the known path, which still exists.
TEST_F(ItemTreeTest, ContentForATrashedItemIsKeptAsACopy) {
  auto docs = mkdir(here_, nullptr, {}, "docs");
  auto f = mkfile(here_, &docs, {"docs"}, "report.txt", 1);
  ASSERT_TRUE(remove(there_, f, {"docs", "report.txt"}));
  auto rq = edit_of(f, {"docs", "report.txt"});
  rq.content = content(2);
  auto r = change(here_, rq);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->item);
  EXPECT_EQ(r->item->parent, ItemId::trash());
  EXPECT_EQ(r->item->content_version, f.content_version);
  ASSERT_TRUE(r->copy);
  EXPECT_EQ(r->copy->parent, docs.id);
  EXPECT_EQ(r->copy->name, "report (конфликт, HOME-PC, 2024-05-01 10-22-33).txt");
  auto copy = open(here_, r->copy->id, {"docs", r->copy->name});
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(copy->content_version, r->copy->content_version);
  EXPECT_NE(copy->content_version, f.content_version);
}

// The two expected versions are judged apart. The rename made the metadata half of the edit stale,
// while the content version still matches; so the content is written in place under the new name,
// no copy is made, and the time in the request is dropped.
TEST_F(ItemTreeTest, AnEditOfAnItemRenamedElsewhereKeepsItsPresentPlace) {
  auto docs = mkdir(here_, nullptr, {}, "docs");
  auto f = mkfile(here_, &docs, {"docs"}, "report.txt", 1, 1000);
  auto theirs = edit_of(f, {"docs", "report.txt"});
  theirs.new_name = "renamed.txt";
  ASSERT_TRUE(change(there_, theirs));

  auto mine = edit_of(f, {"docs", "report.txt"});
  mine.content = content(2);
  mine.new_mtime_ns = 5000;
  auto r = change(here_, mine);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->copy);
  EXPECT_EQ(r->item->name, "renamed.txt");
  EXPECT_EQ(r->item->mtime_ns, 1000);  // the edit's own time is not applied
  auto now = open(here_, f.id, {"docs", "renamed.txt"});
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_EQ(now->content_version, r->item->content_version);
  EXPECT_NE(now->content_version, f.content_version);
  // The root holds only docs, so element 0 is that folder and its blob is the listing to look
  // into. A single name in it shows that no copy was written.
  EXPECT_EQ(names_in(ls(here_, root_dir(), true)[0].blob), (std::vector<std::string>{"renamed.txt"}));
}

TEST_F(ItemTreeTest, NoOpChangeWritesNoRootAndAStaleRenameConflicts) {
  auto f = mkfile(here_, nullptr, {}, "a.txt", 1, 1000);
  const std::uint64_t before = root_version();
  auto same = edit_of(f, {"a.txt"});
  same.new_name = "a.txt";
  same.new_parent = items::NewParent{ItemId::root(), {}};
  // Name, parent and time are all given, but each with the value the item already has, so there is
  // nothing to commit.
  same.new_mtime_ns = 1000;
  auto r = change(here_, same);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r->item, f);
  EXPECT_EQ(root_version(), before);

  // A new time rewrites the record, content kept.
  auto touch = edit_of(f, {"a.txt"});
  touch.new_mtime_ns = 2000;
  auto touched = change(there_, touch);
  ASSERT_TRUE(touched) << touched.error().display();
  EXPECT_EQ(touched->item->mtime_ns, 2000);
  EXPECT_EQ(touched->item->content_version, f.content_version);
  EXPECT_NE(touched->item->blob, f.blob);

  // f is the record from before the new time, so its metadata version is out of date. A stale edit
  // of content is saved as a copy; a stale rename carries nothing to save and fails.
  auto rename = edit_of(f, {"a.txt"});
  rename.new_name = "b.txt";
  auto stale = change(here_, rename);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "конфликт версии: элемент изменился");

  // A case-only rename is another path.
  auto upper = edit_of(*touched->item, {"a.txt"});
  // Built from the touched record, as a request made from f would be refused as stale once more.
  upper.new_name = "A.txt";
  auto renamed = change(here_, upper);
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(names_in(root_dir(), true), (std::vector<std::string>{"A.txt"}));
}

// ---- delete ----

TEST_F(ItemTreeTest, DeleteAndTheTrash) {
  auto a = mkdir(here_, nullptr, {}, "a");
  mkfile(here_, &a, {"a"}, "x.txt", 1);
  // A folder that holds something needs the recursive flag even on its way to the trash.
  auto refused = remove(here_, a, {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "каталог не пуст: a");

  auto trashed = remove(here_, a, {"a"}, true);
  ASSERT_TRUE(trashed) << trashed.error().display();
  EXPECT_FALSE(*trashed);
  // Moving to the trash frees nothing yet, so the root is not marked; the deletion at the end of
  // the test marks it.
  EXPECT_FALSE(plane().root(user_)->release);
  auto listed = trash();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].entry.name, "a");
  EXPECT_EQ((*listed)[0].path, (Path{".trash", "2024-05-01", "1714558953123-0-a"}));
  // The root listing does have a .trash entry now; hide leaves it out.
  EXPECT_TRUE(names_in(root_dir(), true).empty());

  // Renamed inside the trash: the prefix stays.
  auto rq = edit_of(ItemRecord::renamed(a, ItemId::trash(), "a"), {".trash", "2024-05-01", "1714558953123-0-a"});
  // The request has to expect the item as it lies in the trash. ItemRecord::renamed gives that
  // record from the old one, the new parent and the display name, without reading the tree.
  rq.new_name = "b";
  auto in_trash = change(here_, rq);
  ASSERT_TRUE(in_trash) << in_trash.error().display();
  EXPECT_EQ(in_trash->item->name, "b");
  listed = trash();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].path.back(), "1714558953123-0-b");

  // Inside the trash a deletion is for good, and the root says so.
  auto purged = remove(here_, a, (*listed)[0].path);
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_TRUE(*purged);
  EXPECT_TRUE(plane().root(user_)->release);
  listed = trash();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// The clock stands still, so three items of one name are trashed in the same millisecond, by two
// devices and in two ways. The counter in the stored name keeps them apart as -0-, -1- and -2-,
// while each is still shown as same.txt.
TEST_F(ItemTreeTest, SameNamedItemsTrashedInOneMillisecondBothSurvive) {
  auto a = mkdir(here_, nullptr, {}, "a");
  auto b = mkdir(here_, nullptr, {}, "b");
  auto fa = mkfile(here_, &a, {"a"}, "same.txt", 1);
  auto fb = mkfile(here_, &b, {"b"}, "same.txt", 2);
  ASSERT_TRUE(remove(here_, fa, {"a", "same.txt"}));
  ASSERT_TRUE(remove(there_, fb, {"b", "same.txt"}));
  // A move into the trash by a change meets the same clash.
  auto fc = mkfile(here_, &a, {"a"}, "same.txt", 3);
  auto rq = edit_of(fc, {"a", "same.txt"});
  // Only the id of the trash is given; the day folder and the stored name are worked out by the
  // change.
  rq.new_parent = items::NewParent{ItemId::trash(), {}};
  auto moved = change(here_, rq);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->item->parent, ItemId::trash());

  auto listed = trash();
  ASSERT_TRUE(listed);
  // Keyed by stored name, so two items under one name would leave an entry short in the comparison
  // below.
  std::map<std::string, ItemId> stored;
  for (auto& t : *listed) {
    EXPECT_EQ(t.entry.name, "same.txt");
    stored[t.path.back()] = t.entry.id;
  }
  EXPECT_EQ(stored, (std::map<std::string, ItemId>{{"1714558953123-0-same.txt", fa.id},
                                                   {"1714558953123-1-same.txt", fb.id},
                                                   {"1714558953123-2-same.txt", fc.id}}));
  for (const auto* f : {&fa, &fb, &fc}) {
    auto r = open(here_, f->id, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->name, "same.txt");
    EXPECT_EQ(r->content_version, f->content_version);
  }
}

// ---- changes for the catalogue ----

TEST_F(ItemTreeTest, ChangesBetweenTwoTrees) {
  auto a = mkdir(here_, nullptr, {}, "a");
  auto b = mkdir(here_, nullptr, {}, "b");
  auto f = mkfile(here_, &a, {"a"}, "f.txt", 1);
  auto g = mkfile(here_, &a, {"a"}, "g.txt", 2);
  auto d = mkdir(here_, &b, {"b"}, "d");
  auto d1 = mkfile(here_, &d, {"b", "d"}, "1", 3);
  auto d2 = mkfile(here_, &d, {"b", "d"}, "2", 4);
  const auto start = root_dir();

  // An empty catalogue: everything, every folder with no old listing.
  auto all = diff(std::nullopt, start);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(record_names(*all), (std::set<std::string>{"a", "b", "f.txt", "g.txt", "d", "1", "2"}));
  EXPECT_TRUE(all->removed.empty());
  // The root, "a", "b" and "d".
  EXPECT_EQ(all->dirs.size(), 4u);
  for (auto& cd : all->dirs) EXPECT_FALSE(cd.old);

  // A step changes the tree through the other device and states what the comparison of the trees
  // just before and after it must give. The steps run in order on one tree, so each starts from
  // what the last one left.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<ItemRecord> records;  // expected, by id, parent and name
    std::vector<ItemId> removed;
    // A listing contains the hashes of the listings below it, so a change in a folder alters each
    // listing above it as well. That is why the root is in the set of each step that changes
    // something.
    std::set<ItemId> dirs;
  };
  auto move_f = edit_of(f, {"a", "f.txt"});
  move_f.new_parent = items::NewParent{b.id, {"b"}};
  auto rename_g = edit_of(g, {"a", "g.txt"});
  rename_g.new_name = "h.txt";
  // The requests are built before any step runs, so this one has to expect g as the rename will
  // leave it; the renamed record supplies that metadata version.
  auto rewrite_g = edit_of(ItemRecord::renamed(g, a.id, "h.txt"), {"a", "h.txt"});
  rewrite_g.content = content(9);
  std::vector<Step> steps;
  // A moved item is reported once, under its new parent, and not as removed from the old one. Both
  // folders count as changed.
  steps.push_back({"move", [&] { ASSERT_TRUE(change(there_, move_f)); },
                   {ItemRecord::renamed(f, b.id, "f.txt")}, {}, {ItemId::root(), a.id, b.id}});
  steps.push_back({"rename", [&] { ASSERT_TRUE(change(there_, rename_g)); },
                   {ItemRecord::renamed(g, a.id, "h.txt")}, {}, {ItemId::root(), a.id}});
  steps.push_back({"content", [&] { ASSERT_TRUE(change(there_, rewrite_g)); },
                   {ItemRecord::renamed(g, a.id, "h.txt")}, {}, {ItemId::root(), a.id}});
  // f lies in "b" since the first step. Going to the trash is reported as a new parent and not as
  // a removal, and the trash's own folders are not among the changed ones.
  steps.push_back({"into the trash", [&] { ASSERT_TRUE(remove(there_, f, {"b", "f.txt"})); },
                   {ItemRecord::renamed(f, ItemId::trash(), "f.txt")}, {}, {ItemId::root(), b.id}});
  // Each item that is gone is named: the folder and both files in it. The folder itself is not
  // among the changed ones, as it has no new listing.
  steps.push_back({"folder for good", [&] { ASSERT_TRUE(remove(there_, d, {"b", "d"}, true, false)); },
                   {}, {d.id, d1.id, d2.id}, {ItemId::root(), b.id}});
  // The same root hash on both sides gives an empty result.
  steps.push_back({"nothing", [] {}, {}, {}, {}});

  for (auto& s : steps) {
    const auto before = root_dir();
    s.act();
    const auto after = root_dir();
    auto cache = std::make_shared<MemoryDirCache>();
    auto r = diff(before, after, cache);
    ASSERT_TRUE(r) << s.what << ": " << r.error().display();
    ASSERT_EQ(r->records.size(), s.records.size()) << s.what;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      EXPECT_EQ(r->records[i].id, s.records[i].id) << s.what;
      EXPECT_EQ(r->records[i].parent, s.records[i].parent) << s.what;
      EXPECT_EQ(r->records[i].name, s.records[i].name) << s.what;
      EXPECT_EQ(r->records[i].metadata_version, s.records[i].metadata_version) << s.what;
    }
    // The expected record was derived from g and still carries the old content version, so for
    // this step the version is checked by being different.
    if (std::string(s.what) == "content") {
      EXPECT_NE(r->records[0].content_version, g.content_version);
    }
    std::set<ItemId> removed(r->removed.begin(), r->removed.end());
    EXPECT_EQ(removed, std::set<ItemId>(s.removed.begin(), s.removed.end())) << s.what;
    // A set would hide an id reported twice, so the sizes are compared as well.
    EXPECT_EQ(removed.size(), r->removed.size()) << s.what;
    std::set<ItemId> dirs;
    for (auto& cd : r->dirs) {
      dirs.insert(cd.id);
      // These folders exist in both trees, so each has to come with its old listing.
      EXPECT_TRUE(cd.old) << s.what;
    }
    EXPECT_EQ(dirs, s.dirs) << s.what;
    EXPECT_EQ(dirs.size(), r->dirs.size()) << s.what;
  }
}

// A folder that left its place is opened as removed before the folder it moved into, made in
// the same span of versions, is opened as added: what it holds must not stay removed.
TEST_F(ItemTreeTest, AFolderMovedIntoANewFolderKeepsWhatItHolds) {
  // What the comparison must report: each changed item with its parent, and the ids that are
  // really gone.
  struct Expect {
    std::map<ItemId, ItemId> records;  // id -> parent
    std::set<ItemId> removed;
  };
  // The record passed in supplies the expected versions, so it must be the item's present one; the
  // path is where the item lies at that moment.
  const auto move_to = [&](const ItemRecord& r, Path known, const ItemId& to, Path to_path) {
    auto rq = edit_of(r, std::move(known));
    rq.new_parent = items::NewParent{to, std::move(to_path)};
    auto moved = change(there_, rq);
    EXPECT_TRUE(moved) << moved.error().display();
  };
  // Each case builds its folder with one device, marks the tree, then changes it with the other.
  struct Case {
    const char* what;
    // The function fills in before between building the folder and changing it, so the comparison
    // covers only the second part.
    std::function<Expect(std::optional<Hash>& before)> run;
  };
  const Case cases[] = {
      {"unchanged inside",
       [&](std::optional<Hash>& before) {
         auto p = mkdir(here_, nullptr, {}, "p1");
         mkfile(here_, &p, {"p1"}, "x", 1);
         auto s = mkdir(here_, &p, {"p1"}, "s");
         mkfile(here_, &s, {"p1", "s"}, "y", 2);
         before = root_dir();
         auto n = mkdir(there_, nullptr, {}, "n1");
         move_to(p, {"p1"}, n.id, {"n1"});
         // Just the moved folder and the new one: x, s and y have longer paths now, but their
         // parents are the same, so the catalogue has nothing to change for them.
         return Expect{{{p.id, n.id}, {n.id, ItemId::root()}}, {}};
       }},
      {"changed inside",
       [&](std::optional<Hash>& before) {
         auto p = mkdir(here_, nullptr, {}, "p2");
         auto x = mkfile(here_, &p, {"p2"}, "x", 1);
         auto s = mkdir(here_, &p, {"p2"}, "s");
         auto y = mkfile(here_, &s, {"p2", "s"}, "y", 2);
         mkfile(here_, &s, {"p2", "s"}, "w", 3);
         before = root_dir();
         auto n = mkdir(there_, nullptr, {}, "n2");
         move_to(p, {"p2"}, n.id, {"n2"});
         auto rewrite = edit_of(x, {"n2", "p2", "x"});
         rewrite.content = content(7);
         EXPECT_TRUE(change(there_, rewrite));
         // Not to the trash, so y has to come out as removed, in contrast to everything that
         // merely moved.
         EXPECT_TRUE(remove(there_, y, {"n2", "p2", "s", "y"}, false, false));
         auto z = mkfile(there_, &s, {"n2", "p2", "s"}, "z", 4);
         // x is reported for its new content and z as new. s and w are in neither list, because
         // their own entries are as before, although the listing of s has changed.
         return Expect{{{p.id, n.id}, {n.id, ItemId::root()}, {x.id, p.id}, {z.id, s.id}}, {y.id}};
       }},
      {"two levels down, one folder moved on",
       [&](std::optional<Hash>& before) {
         auto p = mkdir(here_, nullptr, {}, "p3");
         auto s = mkdir(here_, &p, {"p3"}, "s");
         mkfile(here_, &s, {"p3", "s"}, "y", 2);
         auto t = mkdir(here_, &p, {"p3"}, "t");
         mkfile(here_, &t, {"p3", "t"}, "w", 3);
         before = root_dir();
         auto n = mkdir(there_, nullptr, {}, "n3");
         auto m = mkdir(there_, &n, {"n3"}, "m");
         move_to(p, {"p3"}, m.id, {"n3", "m"});
         // The record of t from its creation is still current: moving p3 changed the path to t but
         // not its parent, its name or its versions.
         move_to(t, {"n3", "m", "p3", "t"}, ItemId::root(), {});
         return Expect{{{n.id, ItemId::root()}, {m.id, n.id}, {p.id, m.id}, {t.id, ItemId::root()}}, {}};
       }},
  };
  // The cases run on one tree, one after the other, so each uses folder names of its own and marks
  // the tree after the earlier cases' changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Hash> before;
    const Expect want = c.run(before);
    auto r = diff(before, root_dir());
    ASSERT_TRUE(r) << r.error().display();
    std::map<ItemId, ItemId> got;
    for (const auto& rec : r->records) got.emplace(rec.id, rec.parent);
    EXPECT_EQ(got, want.records);
    EXPECT_EQ(r->records.size(), want.records.size());
    EXPECT_EQ(std::set<ItemId>(r->removed.begin(), r->removed.end()), want.removed);
    EXPECT_EQ(r->removed.size(), want.removed.size());
  }
}

// What no node holds counts as an empty listing, so the whole content of "a" is reported as new
// and nothing as removed. The folder "a" is not among the records, since its entry has the same
// id, name and parent in both trees.
TEST_F(ItemTreeTest, AnUnavailableOldListingCountsAsEmpty) {
  auto a = mkdir(here_, nullptr, {}, "a");
  auto x = mkfile(here_, &a, {"a"}, "x", 1);
  auto sub = mkdir(here_, &a, {"a"}, "sub");
  auto y = mkfile(here_, &sub, {"a", "sub"}, "y", 2);
  // The old tree's "a" names a listing no node holds.
  Hash lost;
  lost.bytes.fill(0x5a);
  // The entry has the real id of "a", so the comparison pairs it with the present folder and has
  // to ask for the lost listing.
  const Hash old_root = raw_listing({{"a", EntryKind::Dir, lost, a.id}});
  auto r = diff(old_root, root_dir());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(record_names(*r), (std::set<std::string>{"x", "sub", "y"}));
  EXPECT_TRUE(r->removed.empty());
  std::set<ItemId> dirs;
  for (auto& cd : r->dirs) dirs.insert(cd.id);
  EXPECT_EQ(dirs, (std::set<ItemId>{ItemId::root(), a.id, sub.id}));
  (void)x;
  (void)y;
}

// An old listing that a dead holder may still have is not empty: with a live holder left the
// read passes over the dead one and the removal inside shows; with none, the run fails marked as
// the earlier tree's, so that the caller lists anew.
TEST_F(ItemTreeTest, AnOldListingThatCouldNotBeFetchedIsNotEmpty) {
  auto a = mkdir(here_, nullptr, {}, "a");
  auto x = mkfile(here_, &a, {"a"}, "x", 1);
  mkfile(here_, &a, {"a"}, "y", 2);
  const auto before = root_dir();
  std::optional<Hash> old_a;
  for (const auto& e : ls(here_, before, true))
    if (e.id == a.id) old_a = e.blob;
  ASSERT_TRUE(old_a);
  // Deleted for good, so that with the old listing at hand the comparison must give exactly one
  // removal.
  ASSERT_TRUE(remove(there_, x, {"a", "x"}, false, false));
  const auto after = root_dir();
  std::vector<std::size_t> holding;
  for (std::size_t i = 0; i < kNodes; ++i)
    if (cluster_->node(i).has_blob(*old_a)) holding.push_back(i);
  // The steps below need one holder to go down, one to keep the blob and at least one to drop it.
  ASSERT_GE(holding.size(), 3u);
  // A reader that never saw the old listing, so that it is fetched.
  const auto walk = [&] {
    // Connects anew each time, so the second run cannot use a listing that the first one fetched.
    auto reader = connect(with_clock(), account_file(), device_);
    auto cache = std::make_shared<MemoryDirCache>();
    return run([&]() { return items::list(reader, cache, before, after); });
  };

  // After this, holder 0 has the blob but does not answer, holder 1 answers and has it, and the
  // rest answer that they do not.
  cluster_->node(holding[0]).set_down();
  for (std::size_t i = 2; i < holding.size(); ++i) ASSERT_TRUE(cluster_->node(holding[i]).drop_blob(*old_a));
  auto passed = walk();
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->removed, std::vector<ItemId>{x.id});
  EXPECT_TRUE(passed->records.empty());

  // Now only the node that is down may still have the blob, and its silence does not prove that
  // the blob is gone. Counting the listing as empty would report y as added and lose the removal
  // of x.
  ASSERT_TRUE(cluster_->node(holding[1]).drop_blob(*old_a));
  auto lost = walk();
  ASSERT_FALSE(lost) << "removed " << lost->removed.size() << ", records " << lost->records.size();
  EXPECT_EQ(lost.error().kind(), ClientError::Kind::MetaUnavailable);
  EXPECT_EQ(lost.error().miss(), ClientError::Miss::EarlierTree);
  EXPECT_EQ(lost.error().hash(), *old_a);
  // Brought back, so that the cluster is whole again when the clients are closed.
  ASSERT_TRUE(cluster_->node(holding[0]).set_up());
}

// ---- hostile listings ----

// A folder with entries that pass every cryptographic check and still make no sense: names
// that are no path component, a name twice, an id twice. The rest of the folder is read; every
// reader takes the same entry of a name or an id, and each passed-over entry is logged once.
TEST_F(ItemTreeTest, HostileEntriesArePassedOverAlike) {
  auto f1 = mkfile(here_, nullptr, {}, "f1", 1);
  auto f2 = mkfile(here_, nullptr, {}, "f2", 2);
  const ItemId x = store_client::keys::random_id();
  const ItemId y = store_client::keys::random_id();
  // Of two entries with one name the one with the lower id is shown. The ids are random, so the
  // expected one has to be worked out here.
  const ItemId lo = std::min(x, y);
  using Entry = std::tuple<std::string, EntryKind, Hash, ItemId>;
  // An entry that every way of reading must agree on, identified by name, id and blob together.
  struct Shown {
    std::string name;
    ItemId id;
    Hash blob;
  };
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::vector<Shown> shown;
    // Passed-over entries: looked up by their own id and path they give this.
    std::vector<std::pair<ItemId, std::string>> hidden;
    std::optional<std::string> hidden_found;  // the name they lead to, else NotFound
  };
  std::vector<Case> cases;
  // The length is given because the name contains a zero byte; made from the plain literal, the
  // string would end after x.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", std::string("x\0y", 3), ""}) {
    cases.push_back({"bad name " + store_core::debug_quote(bad),
                     {{bad, EntryKind::File, f1.blob, x}, {"fine", EntryKind::File, f2.blob, y}},
                     {{"fine", y, f2.blob}},
                     {{x, bad}},
                     std::nullopt});
  }
  // The first entry pairs f1 with x and the second f2 with y, so the blob shown follows from which
  // id is lower; the other id must not be found at all.
  cases.push_back({"a name twice",
                   {{"same", EntryKind::File, f1.blob, x}, {"same", EntryKind::File, f2.blob, y}},
                   {{"same", lo, lo == x ? f1.blob : f2.blob}},
                   {{lo == x ? y : x, "same"}},
                   std::nullopt});
  // "one" is shown though "two" was written first, so the order of the input does not decide. The
  // id exists, so asking for it at the path of "two" leads to the entry named "one" and not to an
  // error.
  cases.push_back({"an id twice",
                   {{"two", EntryKind::File, f2.blob, x}, {"one", EntryKind::File, f1.blob, x}},
                   {{"one", x, f1.blob}},
                   {{x, "two"}},
                   "one"});

  // Started before the first of these listings is read: an entry is logged once, so a capture
  // begun later would miss it.
  LogCapture log;
  std::size_t skipped = 0;
  Hash hostile;
  for (const auto& c : cases) {
    const ItemId folder = store_client::keys::random_id();
    hostile = raw_listing(c.entries);
    // Replaces the whole root, so f1 and f2 are no longer in the tree on their own; the entries of
    // this case only borrow their blobs.
    commit_root_listing(raw_listing({{"h", EntryKind::Dir, hostile, folder}}));
    // Five bad names, one double name and one double id each leave out one entry, so the sum ends
    // at 7.
    skipped += c.entries.size() - c.shown.size();

    auto listed = ls(here_, hostile, false);
    ASSERT_EQ(listed.size(), c.shown.size()) << c.what;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].name, c.shown[i].name) << c.what;
      EXPECT_EQ(listed[i].id, c.shown[i].id) << c.what;
      EXPECT_EQ(listed[i].blob, c.shown[i].blob) << c.what;
    }

    // The changes for the catalogue: the folder and what it shows, nothing else.
    auto changes = diff(std::nullopt, root_dir());
    ASSERT_TRUE(changes) << c.what << ": " << changes.error().display();
    std::map<ItemId, ItemRecord> in_folder;
    for (auto& r : changes->records) {
      if (r.parent == folder) in_folder.emplace(r.id, r);
    }
    // The extra one is the folder "h" itself.
    EXPECT_EQ(changes->records.size(), 1 + c.shown.size()) << c.what;
    ASSERT_EQ(in_folder.size(), c.shown.size()) << c.what;
    for (const auto& s : c.shown) {
      ASSERT_TRUE(in_folder.contains(s.id)) << c.what;
      EXPECT_EQ(in_folder[s.id].name, s.name) << c.what;
      EXPECT_EQ(in_folder[s.id].blob, s.blob) << c.what;
    }

    // Lookups by path and by id give the entry shown.
    for (const auto& s : c.shown) {
      // Once by the path and once with no hint at all, where the item has to be searched for; both
      // ways must settle on the same entry.
      for (const Path& hint : {Path{"h", s.name}, Path{}}) {
        auto rec = open(here_, s.id, hint);
        ASSERT_TRUE(rec) << c.what << ": " << rec.error().display();
        EXPECT_EQ(rec->name, s.name) << c.what;
        EXPECT_EQ(rec->blob, s.blob) << c.what;
      }
      // Goes by name alone, with no id to choose by, so it shows which of two entries with one
      // name a walk along the path takes.
      auto walked = run([&]() { return here_->listings().open_entry(root_dir(), {"h", s.name}); });
      ASSERT_TRUE(walked && *walked) << c.what;
      EXPECT_EQ((*walked)->id, s.id) << c.what;
      EXPECT_EQ((*walked)->value, s.blob.bytes) << c.what;
    }
    for (const auto& [id, name] : c.hidden) {
      // The hint is the very path of the entry passed over, so a lookup that trusted the hint
      // without checking would give it away here.
      auto rec = open(here_, id, {"h", name});
      if (c.hidden_found) {
        ASSERT_TRUE(rec) << c.what << ": " << rec.error().display();
        EXPECT_EQ(rec->name, *c.hidden_found) << c.what;
      } else {
        ASSERT_FALSE(rec) << c.what;
        EXPECT_EQ(rec.error().kind(), ClientError::Kind::NotFound) << c.what;
      }
    }
  }
  // One warning for each entry passed over, however often its folder was read.
  EXPECT_EQ(log.count("запись каталога пропущена"), skipped) << log.text();
  EXPECT_EQ(log.count("control plane"), 0u) << log.text();
  const std::string text = log.text();
  EXPECT_NE(text.find(R"(reason="недопустимое имя: \"..\"")"), std::string::npos) << text;
  EXPECT_NE(text.find("reason=\"идентификатор " + x.to_string() + " уже у записи"), std::string::npos) << text;
  // hostile was declared outside the loop for this line: it now holds the folder of the last case,
  // the double id.
  EXPECT_NE(text.find("folder=" + hostile.hex() + " entry="), std::string::npos) << text;

  // The trash: a stored name whose display name is ".." is passed over, its neighbour stays; a
  // 255-byte name stored in 271 bytes is fine.
  Hash empty_value = raw_listing({});
  const std::string long_name(255, 'n');
  // The prefix has 13 digits, a dash, a 0 and a dash, 16 bytes in all; 16 + 255 = 271.
  const std::string long_stored = "1714558953123-0-" + long_name;
  ASSERT_EQ(long_stored.size(), 271u);
  const ItemId long_id = store_client::keys::random_id();
  // "17-0-.." is a proper path component as it stands and becomes ".." only when the prefix is
  // taken off, so the display name needs a check of its own.
  const Hash day = raw_listing({{"17-0-..", EntryKind::File, f1.blob, store_client::keys::random_id()},
                                {long_stored, EntryKind::Dir, empty_value, long_id}});
  const Hash bin = raw_listing({{"2024-05-01", EntryKind::Dir, day, store_client::keys::random_id()}});
  commit_root_listing(raw_listing({{".trash", EntryKind::Dir, bin, store_client::keys::random_id()}}));
  auto listed = trash();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].entry.name, long_name);
  auto rec = open(here_, long_id, {});
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->name, long_name);
  auto changes = diff(std::nullopt, root_dir());
  ASSERT_TRUE(changes) << changes.error().display();
  // Only the item counts as a record; .trash and its day folder are not reported.
  ASSERT_EQ(changes->records.size(), 1u);
  EXPECT_EQ(changes->records[0].id, long_id);
  EXPECT_EQ(log.count("запись каталога пропущена"), skipped + 1) << log.text();
}

// ---- listings ----

TEST_F(ItemTreeTest, ListingsThroughTheCacheAndTheReservedRootEntries) {
  auto cache = std::make_shared<MemoryDirCache>();
  auto none = run([&]() { return items::current_root(here_); });
  ASSERT_TRUE(none);
  // An account without a root is a success with an empty value, not an error.
  EXPECT_FALSE(*none);
  auto empty = run([&]() { return items::list_dir(here_, cache, std::nullopt, true); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With no listing hash there is nothing to look up, so the cache is not even asked.
  EXPECT_EQ(cache->gets(), 0u);

  Hash value;
  // A made-up hash: the listings name these files, but nothing in this test opens their records.
  value.bytes.fill(0x22);
  const Hash nothing = raw_listing({});
  const Hash day1 = raw_listing({{"17-0-a.txt", EntryKind::File, value, store_client::keys::random_id()},
                                 {"18-0-b", EntryKind::Dir, nothing, store_client::keys::random_id()}});
  const Hash day2 = raw_listing({});
  // "loose" lies in the trash outside any day folder and must not be listed; the second day folder
  // is empty and adds nothing.
  const Hash bin = raw_listing({{"2024-05-01", EntryKind::Dir, day1, store_client::keys::random_id()},
                                {"loose", EntryKind::File, value, store_client::keys::random_id()},
                                {"2024-05-02", EntryKind::Dir, day2, store_client::keys::random_id()}});
  // .Trash and .trashx show that a reserved name has to match exactly, in case and in length.
  const Hash root = raw_listing({{".trash", EntryKind::Dir, bin, store_client::keys::random_id()},
                                 {".shares", EntryKind::Dir, nothing, store_client::keys::random_id()},
                                 {".Trash", EntryKind::File, value, store_client::keys::random_id()},
                                 {".trashx", EntryKind::File, value, store_client::keys::random_id()}});
  commit_root_listing(root);
  auto current = run([&]() { return items::current_root(here_); });
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->dir, root);
  EXPECT_EQ((*current)->version, root_version());

  EXPECT_EQ(names_in(root, true), (std::vector<std::string>{".Trash", ".trashx"}));
  EXPECT_EQ(names_in(root, false), (std::vector<std::string>{".Trash", ".shares", ".trash", ".trashx"}));

  // A miss fetches and keeps the blob; the next listing asks no node.
  const std::size_t puts = cache->puts();
  ASSERT_TRUE(run([&]() { return items::list_dir(there_, cache, root, true); }));
  EXPECT_EQ(cache->puts(), puts + 1);
  // Summed over all nodes, as it does not matter which of them would have been asked.
  std::uint64_t gets = 0;
  for (std::size_t i = 0; i < kNodes; ++i) gets += cluster_->node(i).blob_gets();
  auto again = run([&]() { return items::list_dir(there_, cache, root, true); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  std::uint64_t after = 0;
  for (std::size_t i = 0; i < kNodes; ++i) after += cluster_->node(i).blob_gets();
  EXPECT_EQ(after, gets);
  EXPECT_EQ(cache->puts(), puts + 1);

  // The trash: only what lies in day folders, with display names and stored paths.
  auto listed = trash();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  std::map<std::string, Path> by_name;
  for (auto& t : *listed) by_name[t.entry.name] = t.path;
  EXPECT_EQ(by_name["a.txt"], (Path{".trash", "2024-05-01", "17-0-a.txt"}));
  EXPECT_EQ(by_name["b"], (Path{".trash", "2024-05-01", "18-0-b"}));

  // A file named ".trash" is no trash.
  const Hash fake = raw_listing({{".trash", EntryKind::File, value, store_client::keys::random_id()}});
  auto found = run([&]() { return items::find_trash(here_, cache, fake); });
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

// The records are loaded through the other client, and each must stand at the place of its entry.
// Then one entry at a time is given a bad blob, and the call must fail with that entry's error and
// not return a shorter list.
TEST_F(ItemTreeTest, RecordsOfAListingComeInInputOrderOrTheFirstFailure) {
  std::vector<store_client::TreeWrite> writes;
  for (int i = 0; i < 40; ++i) {
    store_client::TreeWrite w;
    w.path = {"big", "f" + std::to_string(i)};
    w.content = content(static_cast<std::uint8_t>(i)).content;
    // The time repeats the number in the name, so a record matched with the wrong entry shows up
    // in the check of mtime_ns below.
    w.mtime = i;
    writes.push_back(std::move(w));
  }
  // The folder "big" was not created beforehand; it comes into being from the paths of the writes.
  ASSERT_TRUE(run([&]() { return here_->commits().update_tree(writes); }));
  const auto top = ls(here_, root_dir(), true);
  ASSERT_EQ(top.size(), 1u);
  std::vector<LocatedEntry> entries;
  // A listed entry does not say which folder it is in, so the folder's id is added for the records
  // to carry as their parent.
  for (auto& e : ls(here_, top[0].blob, false)) entries.push_back({e, top[0].id});
  ASSERT_EQ(entries.size(), 40u);
  auto records = run([&]() { return items::load_records(there_, entries); });
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ((*records)[i].id, entries[i].entry.id);
    EXPECT_EQ((*records)[i].name, entries[i].entry.name);
    EXPECT_EQ((*records)[i].mtime_ns, std::stoi(entries[i].entry.name.substr(1)));
    EXPECT_EQ((*records)[i].parent, top[0].id);
  }

  // Broken record blobs: missing, empty, of another version.
  const Hash lost = [] {
    Hash h;
    h.bytes.fill(0x77);
    return h;
  }();
  const Bytes zero;
  auto empty = run([&]() { return there_->meta().put_meta(zero); });
  ASSERT_TRUE(empty) << empty.error().display();
  // A blob starts with its version number; the 4 here is the one named by the expected error.
  const Bytes v4{4, 0, 0};
  auto old = run([&]() { return there_->meta().put_meta(v4); });
  ASSERT_TRUE(old);
  const std::pair<Hash, std::string> cases[] = {
      {lost, ClientError::meta_unavailable(lost).display()},
      {*empty, ClientError(store_core::CoreError::empty_blob()).display()},
      {*old, ClientError(store_core::CoreError::unsupported_version(4)).display()},
  };
  for (const auto& [blob, text] : cases) {
    // A new copy for each case, so entry 19 is the only broken one, with sound entries before and
    // after it.
    auto broken = entries;
    broken[19].entry.blob = blob;
    auto r = run([&]() { return items::load_entries(here_, broken); });
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), text);
  }
}

}  // namespace
}  // namespace cluster_state_testing

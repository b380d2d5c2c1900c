// The session's content edits, moves, renames and deletions end to end on the loopback cluster:
// one row of outcomes each, the order of the checks, and the trash's names.

#include "session_fixture.h"

#include "store_client/tree/listings.h"

namespace cluster_state_testing {
namespace {

using store_ffi::ChangeOutcome;
using K = SessionError::Kind;

// Milliseconds since the epoch for 2024-03-05 14:00:00.250 UTC. The same moment shows up as
// "2024-03-05 14-00-00" in the conflict names and as the day folder in the trash paths, so the
// three must change together.
const std::string kStamp = "1709647200250";
const Path kDay{".trash", "2024-03-05"};

// Builds the full path of a trashed item from its stored name, which has the form stamp, counter,
// shown name. For example, kStamp + "-0-x" is the item shown as "x".
Path in_trash(const std::string& stored) { return Path{".trash", "2024-03-05", stored}; }

// Wraps the session's change calls so that a test names an item and the change, and the versions
// come from the record it passes. Those records are snapshots: once an item has changed, passing
// the old record again is how a test makes a stale request. To go on from a change, pass the
// returned SessionItem or look the item up again.
class SessionChangeTest : public SessionFixture {
 protected:
  SessionChangeTest() : SessionFixture(kOpsSetup) {}
  // Sends the versions held in r, not the current ones. The first edit with a record replaces the
  // content, and a second with the same record arrives stale.
  store_ffi::Result<ChangeOutcome> edit(const ItemRecord& r, const Bytes& content, std::int64_t mtime = 5000) {
    return edit(r.id.to_string(), cv(r), mv(r), content, mtime);
  }
  // Takes raw ids and versions for targets that have no ItemRecord, such as "root". The content
  // goes to a newly numbered source file per call, so a test that must offer the same file twice
  // has to call update_content itself.
  store_ffi::Result<ChangeOutcome> edit(const std::string& id, Bytes c, Bytes m, const Bytes& content,
                                        std::int64_t mtime = 5000) {
    const auto src = write_file("src-" + std::to_string(++sources_), content);
    return session_.update_content(id, std::move(c), std::move(m), src, mtime);
  }
  store_ffi::Result<SessionItem> move(const ItemRecord& r, std::optional<std::string> parent,
                                      std::optional<std::string> name) {
    return session_.move_item(r.id.to_string(), cv(r), mv(r), std::move(parent), std::move(name));
  }
  // Takes the versions from an earlier answer, which lets moves be chained: the result of one is
  // the input of the next. An empty parent or name leaves that part as it is.
  store_ffi::Result<SessionItem> move(const SessionItem& r, std::optional<std::string> parent,
                                      std::optional<std::string> name) {
    return session_.move_item(r.id, r.content_version, r.metadata_version, std::move(parent),
                                std::move(name));
  }
  store_ffi::Result<void> remove(const ItemRecord& r, bool is_dir = false) {
    return session_.delete_item(r.id.to_string(), cv(r), mv(r), is_dir);
  }
  // Gives the item's path in the tree. If the lookup fails, the failure is recorded and an empty
  // path comes back, so the caller's comparison fails too but the test runs on.
  Path path_of(const ItemId& id) {
    auto f = find(id);
    EXPECT_TRUE(f) << f.error().display();
    return f ? f->path : Path{};
  }
  // Asks for the exact content version in item, so the bytes compared are those of that answer.
  // The target is a new file per call, which keeps earlier downloads from being read by mistake.
  Bytes download(const SessionItem& item) {
    const auto target = dir_ / ("down-" + std::to_string(++sources_));
    auto r = session_.download(item.id, item.content_version, target);
    EXPECT_TRUE(r) << r.error().display();
    return read_file(target);
  }
  // Requests to commit a new root seen by the control plane. Tests take the count before and after
  // a call: an equal count means that the call did not even try to commit.
  std::uint64_t cas_count() { return plane().request_count("CasRoot"); }

  // Shared by edit and download to number their files, so the names never collide within a test.
  // One test also uses it as a random seed.
  int sources_ = 0;
};

TEST_F(SessionChangeTest, VersionsOfAnotherLengthAreRefusedBeforeTheNetwork) {
  const Bytes ok(32, 0);
  const ItemId id = store_client::keys::random_id();
  // One byte below and one above the required 32, so both a lower and an upper bound are needed to
  // pass.
  for (std::size_t n : {31u, 33u}) {
    SCOPED_TRACE(n);
    // The wrong length goes into the content version for the edit and the deletion, and into the
    // metadata version for the move, so both arguments are covered.
    const Bytes bad(n, 0);
    auto e = session_.update_content(id.to_string(), bad, ok, write_file("s", Bytes(10, 1)), 0);
    auto m = session_.move_item(id.to_string(), ok, bad, std::nullopt, "x");
    auto d = session_.delete_item(id.to_string(), bad, ok, false);
    for (const SessionError& err : {e.error(), m.error(), d.error()}) {
      EXPECT_EQ(err.kind(), K::InvalidArgument);
      EXPECT_EQ(err.display(), "версия: нужно 32 байта");
    }
  }
  // The lock file would exist if a call had gone as far as preparing for the network. Its absence
  // shows that the length check comes first.
  EXPECT_FALSE(std::filesystem::exists(data() / session::kNetLock));
}

TEST_F(SessionChangeTest, ContentEditsReplaceOrBecomeConflictCopies) {
  const Bytes first = random_bytes(300'000, 1);
  const Bytes second = random_bytes(200'000, 2);
  // f keeps the versions of the first content for the whole test. The first edit below matches
  // them, the later ones do not.
  const ItemRecord f = mkfile(nullptr, {}, "report.txt", first);

  auto replaced = edit(f, second);
  ASSERT_TRUE(replaced) << replaced.error().display();
  ASSERT_TRUE(replaced->item);
  EXPECT_FALSE(replaced->copy);
  EXPECT_EQ(replaced->item->id, f.id.to_string());
  EXPECT_EQ(replaced->item->size, second.size());
  EXPECT_EQ(replaced->item->mtime_ns, 5000);
  EXPECT_NE(replaced->item->content_version, cv(f));
  EXPECT_TRUE(download(*replaced->item) == second);

  // The versions seen before the edit are stale now: the new content goes beside the item.
  for (const char* name : {"report (конфликт, Mac, 2024-03-05 14-00-00).txt", "report (конфликт, Mac, 2024-03-05 14-00-00, 2).txt"}) {
    SCOPED_TRACE(name);
    // The seed has moved on by the next round, since edit and download both raise sources_: it is
    // 2 in the first round and 4 in the second. The two copies therefore hold different bytes.
    const Bytes third = random_bytes(1000, sources_);
    auto stale = edit(f, third);
    ASSERT_TRUE(stale) << stale.error().display();
    ASSERT_TRUE(stale->item && stale->copy);
    // The stale edit must leave the item exactly as the first edit left it, versions and time
    // included. Only the copy carries the new bytes. The second copy falls in the same second as
    // the first, hence the ", 2" in its name.
    EXPECT_EQ(*stale->item, *replaced->item);
    EXPECT_EQ(stale->copy->name, name);
    EXPECT_EQ(stale->copy->parent, "root");
    EXPECT_TRUE(download(*stale->copy) == third);
  }
}

// An edit sent once more against the versions it replaced (its sender lost the answer) finds
// its own bytes on the server: the item is answered as it is, nothing is committed. Other bytes
// of the same size are still a conflict copy.
TEST_F(SessionChangeTest, AnEditSentAgainAgainstTheVersionsItReplacedIsTheItemNotACopy) {
  const Bytes second = random_bytes(300'000, 2);
  const ItemRecord f = mkfile(nullptr, {}, "report.txt", random_bytes(200'000, 1));
  auto replaced = edit(f, second);
  ASSERT_TRUE(replaced && replaced->item && !replaced->copy);
  // Flips one bit in the middle and keeps the size, so neither the size nor the ends of the file
  // can tell the two apart. Only a comparison of the content can.
  Bytes near = second;
  near[123'456] ^= 1;
  const struct {
    const char* what;
    Bytes content;
    std::int64_t mtime;
    bool copy;
  } cases[] = {
      {"the same bytes", second, 5000, false},
      {"the same bytes at another time", second, 6000, false},
      {"one byte changed", near, 5000, true},
  };
  // The stale record f is sent in each round. In the second case the time 6000 is not applied
  // either: the answer still equals the item with 5000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cas = cas_count();
    auto again = edit(f, c.content, c.mtime);
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_TRUE(again->item);
    EXPECT_EQ(*again->item, *replaced->item);
    EXPECT_EQ(again->copy.has_value(), c.copy);
    if (again->copy) {
      EXPECT_TRUE(download(*again->copy) == c.content);
    }
    // A conflict copy is a new entry and has to be committed, so the count is compared only when
    // no copy was made.
    if (!c.copy) {
      EXPECT_EQ(cas_count(), cas) << "nothing committed";
    }
  }
  EXPECT_TRUE(download(*replaced->item) == second);
}

TEST_F(SessionChangeTest, AnEditOfAnItemGoneElsewhereIsKeptAsACopy) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  const ItemRecord f = mkfile(&a, {"a"}, "gone.txt", random_bytes(1000, 4));
  // Puts the folder and the file into the session's catalogue. After the deletion that is where
  // the old name and parent can still be found, and the copy's place below depends on them.
  remember(a);
  remember(f);
  auto path = session_.run_task(nullptr, [id = f.id](StatePtr st) { return session::catalog_lookup(std::move(st), id); });
  ASSERT_TRUE(path);
  ASSERT_EQ(*path, (Path{"a", "gone.txt"}));
  // The deletion goes through the other device's state, so this session is not told and its
  // catalogue still lists the file at a/gone.txt.
  auto c = other_;
  items::DeleteRequest rq{f.id, {"a", "gone.txt"}, std::nullopt, false, false};
  ASSERT_TRUE(run([&]() { return items::delete_item(c, rq); }));

  const Bytes content = random_bytes(2000, 5);
  auto r = edit(f, content);
  ASSERT_TRUE(r) << r.error().display();
  // There is no item left to report, so only the copy is filled in. It lands in the folder that
  // held the file, under the usual conflict name, and the edited bytes are not lost.
  EXPECT_FALSE(r->item);
  ASSERT_TRUE(r->copy);
  EXPECT_EQ(r->copy->parent, a.id.to_string());
  EXPECT_EQ(r->copy->name, "gone (конфликт, Mac, 2024-03-05 14-00-00).txt");
  EXPECT_TRUE(download(*r->copy) == content);
}

TEST_F(SessionChangeTest, RefusalsOfChanges) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  const ItemRecord b = mkdir(&a, {"a"}, "b");
  const ItemRecord x = mkfile(nullptr, {}, "x", random_bytes(10, 6));
  const ItemRecord y = mkfile(nullptr, {}, "y", random_bytes(10, 7));
  // Taken after the setup, whose own commits would otherwise count. It is compared once, after the
  // root cases, and so covers every refusal up to there.
  const std::uint64_t writes = cas_count();

  auto folder = edit(b, Bytes(10, 1));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), K::InvalidArgument);
  EXPECT_EQ(folder.error().display(), "это каталог: a/b");

  // b lies inside a, so this move would cut the branch off from the root and make a its own
  // descendant.
  auto inside = move(a, b.id.to_string(), std::nullopt);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind(), K::InvalidArgument);
  EXPECT_EQ(inside.error().display(), "недопустимый перенос: a");

  auto taken = move(y, std::nullopt, "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), K::NameTaken);
  EXPECT_EQ(taken.error().display(), "имя занято: x");

  auto no_parent = move(y, "xyz", std::nullopt);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), K::NotFound);
  EXPECT_EQ(no_parent.error().display(), "не найдено: нет такого пути: идентификатор xyz");

  // The root, after the upload of its content (the journal stays) and before any commit.
  const Bytes zero(32, 0);
  auto root = edit("root", zero, zero, random_bytes(1 << 20, 8));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), K::InvalidArgument);
  EXPECT_EQ(root.error().display(), "путь пуст");
  // The one file is the journal of the upload that finished before the refusal. Its presence shows
  // that the root is refused at the commit stage and not before the upload.
  EXPECT_EQ(files_in(data() / "uploads"), 1u);
  auto root_move = session_.move_item("root", zero, zero, std::nullopt, "r");
  ASSERT_FALSE(root_move);
  EXPECT_EQ(root_move.error().display(), "путь пуст");
  EXPECT_EQ(cas_count(), writes);

  // A rename against metadata changed elsewhere, although the content still matches.
  auto renamed = move(x, std::nullopt, "x2");
  // From here on x carries outdated metadata versions, while renamed carries the current ones. The
  // steps below use renamed so that a version conflict cannot hide the refusal they test.
  ASSERT_TRUE(renamed) << renamed.error().display();
  auto stale = move(x, std::nullopt, "x3");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), K::VersionConflict);
  EXPECT_EQ(path_of(x.id), Path{"x2"});

  // In this state a move is refused as over quota even though it adds no content. It is switched
  // off again before the next step, which expects a different error.
  set_delete_only(true);
  auto blocked = move(*renamed, std::nullopt, "x4");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), K::QuotaExceeded);
  EXPECT_EQ(blocked.error(), SessionError::quota_exceeded(true));
  set_delete_only(false);

  cluster::ControlFaults f;
  // Makes the control plane answer 20 commits in a row with a conflict, the number at which the
  // session gives up, as the error text says. Running out of attempts is reported as NoNetwork and
  // not as VersionConflict, because the item itself did not change.
  f.force_conflicts = 20;
  plane().set_faults(0, f);
  auto busy = move(*renamed, std::nullopt, "x5");
  // Cleared before the assertions, so that the path lookup below runs against a plane without
  // faults.
  plane().set_faults(0, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::NoNetwork);
  EXPECT_EQ(busy.error().display(), "нет сети: корень меняется слишком часто: 20 конфликтов CAS подряд");
  EXPECT_EQ(path_of(x.id), Path{"x2"});
}

TEST_F(SessionChangeTest, MoveChecksComeInTheirOrder) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  const ItemRecord b = mkdir(&a, {"a"}, "b");
  const ItemRecord x = mkfile(nullptr, {}, "x", random_bytes(10, 17));
  const ItemRecord y = mkfile(nullptr, {}, "y", random_bytes(10, 18));
  // The first three cases break two rules at once or could reach a later check, and the expected
  // text tells which check answered. In the first one y is a file and "bad/name" is no valid name:
  // the answer must speak of y.
  struct Case {
    const char* name;
    const ItemRecord* item;
    std::optional<std::string> parent;
    std::optional<std::string> new_name;
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"target no folder, before the name", &x, y.id.to_string(), "bad/name", K::InvalidArgument, "не каталог: y"},
      {"into itself, before the name", &a, b.id.to_string(), "bad/name", K::InvalidArgument, "недопустимый перенос: a"},
      {"refused name, before the free-name check", &y, std::nullopt, "..", K::InvalidArgument, "недопустимое имя: .."},
      {"taken name", &y, std::nullopt, "x", K::NameTaken, "имя занято: x"},
  };
  // The root's version must not move over the whole loop, so a refusal leaves no partial write
  // behind.
  const std::uint64_t version = root_version();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = move(*c.item, c.parent, c.new_name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(root_version(), version);

  // Its own name in its own folder: nothing to refuse.
  auto same = move(x, std::nullopt, "x");
  // The name "x" is in use, but by the item itself. A free-name check that did not leave out the
  // moved item would answer NameTaken here.
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->name, "x");
  EXPECT_EQ(path_of(x.id), Path{"x"});
}

TEST_F(SessionChangeTest, MovesIntoWithinAndOutOfTheTrash) {
  const ItemRecord f = mkfile(nullptr, {}, "name.txt", random_bytes(10, 9));
  auto trashed = move(f, "trash", std::nullopt);
  ASSERT_TRUE(trashed) << trashed.error().display();
  EXPECT_EQ(trashed->id, f.id.to_string());
  EXPECT_EQ(trashed->parent, "trash");
  EXPECT_EQ(trashed->name, "name.txt");
  // The answer shows the plain name and the parent "trash", while the tree stores the item in the
  // day folder with the stamp and counter before the name. Both views are checked, since callers
  // see only the first.
  EXPECT_EQ(path_of(f.id), in_trash(kStamp + "-0-name.txt"));

  const std::uint64_t version = root_version();
  auto again = move(*trashed, "trash", std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  // Moving an item to where it already is gives back the same record and writes nothing. A second
  // trashing would otherwise give it a new stored name and new versions.
  EXPECT_EQ(*again, *trashed);
  EXPECT_EQ(root_version(), version);

  // A day later the rename keeps the trashing time in the stored name.
  wall_->set(kTuesday + 86'400'000);
  auto renamed = move(*trashed, std::nullopt, "other.txt");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "other.txt");
  EXPECT_EQ(renamed->parent, "trash");
  // Only the part after the counter changes. The clock now stands a day later, so a stamp or day
  // folder made anew would not match this path.
  EXPECT_EQ(path_of(f.id), in_trash(kStamp + "-0-other.txt"));

  // No name is given, so the restored file takes the shown name, "other.txt", without the stamp
  // and counter.
  auto restored = move(*renamed, "root", std::nullopt);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->parent, "root");
  EXPECT_EQ(restored->name, "other.txt");
  EXPECT_EQ(path_of(f.id), Path{"other.txt"});
  // Three moves later the content version is still that of the upload: moves and renames change
  // the metadata version alone.
  EXPECT_EQ(restored->content_version, cv(f));
}

TEST_F(SessionChangeTest, DeletionsGoIntoTheDayFolderUnderFreeNames) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  const ItemRecord x1 = mkfile(nullptr, {}, "x", random_bytes(10, 10));
  const ItemRecord x2 = mkfile(&a, {"a"}, "x", random_bytes(10, 11));
  ASSERT_TRUE(remove(x1)) << "first";
  // Same name and same clock reading as the first deletion, so the stored names would be equal.
  // The counter goes from 0 to 1 to keep them apart.
  ASSERT_TRUE(remove(x2)) << "second";
  EXPECT_EQ(path_of(x1.id), in_trash(kStamp + "-0-x"));
  EXPECT_EQ(path_of(x2.id), in_trash(kStamp + "-1-x"));
  // Trashed content still takes up space, so the root must not announce any as free. The final
  // deletions in the next test do set this flag.
  EXPECT_FALSE(root()->release);
  auto kept = stat(x1.id);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->content_version, x1.content_version);
  EXPECT_EQ(kept->parent, ItemId::trash());
  EXPECT_EQ(kept->name, "x");

  // Both come back out.
  auto first = session_.lookup_item(x1.id.to_string());
  auto second = session_.lookup_item(x2.id.to_string());
  ASSERT_TRUE(first && second);
  auto back1 = move(*first, "root", std::nullopt);
  ASSERT_TRUE(back1) << back1.error().display();
  auto back2 = move(*second, a.id.to_string(), std::nullopt);
  ASSERT_TRUE(back2) << back2.error().display();
  EXPECT_EQ(path_of(x1.id), Path{"x"});
  EXPECT_EQ(path_of(x2.id), (Path{"a", "x"}));
}

TEST_F(SessionChangeTest, DeletionOutcomes) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  const ItemRecord b = mkdir(&a, {"a"}, "b");
  const ItemRecord inner = mkfile(&b, {"a", "b"}, "inner", random_bytes(10, 12));
  const ItemRecord f = mkfile(nullptr, {}, "f", random_bytes(10, 13));

  // Without is_dir a folder that still has entries is refused. With it, as in the next call, the
  // folder goes to the trash as a whole and inner keeps its place beneath it.
  auto full = remove(b, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), K::DirNotEmpty);
  EXPECT_EQ(full.error().message(), "каталог не пуст: a/b");
  ASSERT_TRUE(remove(b, true));
  EXPECT_EQ(path_of(b.id), in_trash(kStamp + "-0-b"));
  EXPECT_EQ(path_of(inner.id), (Path{".trash", "2024-03-05", kStamp + "-0-b", "inner"}));

  // In the trash: for good, and the root says its space is free.
  auto trashed_b = session_.lookup_item(b.id.to_string());
  ASSERT_TRUE(trashed_b);
  // is_dir is false here and b still holds inner, yet the call succeeds: the refusal of a full
  // folder does not apply to what is already in the trash.
  ASSERT_TRUE(session_.delete_item(trashed_b->id, trashed_b->content_version, trashed_b->metadata_version, false));
  EXPECT_FALSE(find(b.id));
  EXPECT_TRUE(root()->release);

  // Changed elsewhere: refused.
  auto c = other_;
  items::ChangeRequest rn;
  rn.id = f.id;
  rn.known_path = {"f"};
  rn.expected = {f.content_version, f.metadata_version};
  rn.new_name = "g";
  ASSERT_TRUE(run([&]() { return items::change(c, rn); }));
  auto stale = remove(f);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), K::VersionConflict);
  EXPECT_EQ(path_of(f.id), Path{"g"});

  // Gone already: success, nothing written, the record leaves the catalogue.
  ASSERT_TRUE(session_.lookup_item(a.id.to_string()));
  items::DeleteRequest gone{a.id, {"a"}, std::nullopt, true, false};
  ASSERT_TRUE(run([&]() { return items::delete_item(c, gone); }));
  const std::uint64_t writes = cas_count();
  // The caller wanted the folder gone and it is, so this is a success and not NotFound. The equal
  // commit count shows that nothing was written for it.
  ASSERT_TRUE(remove(a, true));
  EXPECT_EQ(cas_count(), writes);
  auto held = session_.run_task(nullptr, [id = a.id](StatePtr st) { return session::catalog_item(std::move(st), id); });
  ASSERT_TRUE(held);
  // Two levels: the lookup itself succeeded, and the optional inside is empty because the record
  // was dropped.
  EXPECT_FALSE(*held);

  // Delete-only: for good, nothing goes into the trash.
  const ItemRecord d = mkfile(nullptr, {}, "d", random_bytes(10, 14));
  set_delete_only(true);
  auto fresh = session_.lookup_item(d.id.to_string());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(remove(d));
  EXPECT_FALSE(find(d.id));
  EXPECT_TRUE(root()->release);
  // Looks for the name d would have been given in the trash. Not finding d by its id is not enough
  // on its own, so the day folder is checked as well.
  auto day = run([&]() { return c->listings().open_entry(root()->dir, Path{".trash", "2024-03-05", kStamp + "-0-d"}); });
  ASSERT_TRUE(day);
  EXPECT_FALSE(*day);
}

TEST_F(SessionChangeTest, AFolderRemadeUnderTheOldNameIsNotTheOldFolder) {
  const ItemRecord old_a = mkdir(nullptr, {}, "A");
  mkfile(&old_a, {"A"}, "keep", random_bytes(10, 15));
  // Brings the old folder into the session's catalogue before the other device replaces it.
  ASSERT_TRUE(session_.lookup_item(old_a.id.to_string()));
  // The other device trashes A and makes a new A with the same versions (same parent, name, time).
  auto c = other_;
  items::DeleteRequest rq{old_a.id, {"A"}, std::nullopt, true, true};
  ASSERT_TRUE(run([&]() { return items::delete_item(c, rq); }));
  const ItemRecord new_a = mkdir(nullptr, {}, "A");
  const ItemRecord child = mkfile(&new_a, {"A"}, "child", random_bytes(10, 16));
  // The test rests on this: with equal metadata versions, a version check would let a change meant
  // for the old folder through to the new one. Only the id tells them apart.
  ASSERT_EQ(mv(new_a), mv(old_a));
  // The stored bytes of the new folder's entry. Comparing them at the end catches any rewrite,
  // even one that leaves the path alone.
  const auto new_blob = find(new_a.id)->entry.value;
  // The catalogue still has the old A at "A", as when the root moved on between its sync and
  // the commit.
  ASSERT_TRUE(session_.lookup_item(new_a.id.to_string()));
  // Must come after the lookup of the new folder, so that the old record is the last one put at
  // "A". The assertions below make sure that the catalogue really is in that state.
  remember(old_a);
  auto stale = session_.run_task(nullptr, [id = old_a.id](StatePtr st) { return session::catalog_lookup(std::move(st), id); });
  ASSERT_TRUE(stale);
  ASSERT_EQ(*stale, Path{"A"});

  (void)move(old_a, std::nullopt, "B");
  (void)remove(old_a, true);
  // What the two calls answered is left open. What counts is that the new folder, its entry and
  // its child were not touched by either of them.
  auto now = find(new_a.id);
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_EQ(now->path, Path{"A"});
  EXPECT_EQ(now->entry.value, new_blob);
  EXPECT_EQ(path_of(child.id), (Path{"A", "child"}));
}


TEST_F(SessionChangeTest, ANewTimeAloneKeepsTheContentAndHoldsOnlyWhileBothVersionsDo) {
  const Bytes data = random_bytes(300'000, 40);
  const ItemRecord f = mkfile(nullptr, {}, "touched.bin", data);
  // Adds up the stores of one kind over the nodes. Comparing the sum before and after a call shows
  // whether content was sent to any of them.
  auto shard_stores = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).stores_of_kind(0);
    return n;
  };
  const auto stores = shard_stores();
  auto touched = session_.set_mtime(f.id.to_string(), cv(f), mv(f), 9'000);
  ASSERT_TRUE(touched) << touched.error().display();
  EXPECT_EQ(touched->mtime_ns, 9'000);
  EXPECT_EQ(touched->content_version, cv(f));
  EXPECT_NE(touched->metadata_version, mv(f));
  EXPECT_EQ(touched->size, data.size());
  EXPECT_EQ(shard_stores(), stores) << "no content sent";
  auto seen = stat(f.id);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->mtime_ns, 9'000) << "the other device sees the new time";
  EXPECT_EQ(seen->content_version, f.content_version);
  EXPECT_TRUE(download(*touched) == data);

  // The other device's new content under the same time: the metadata version is the one just
  // given, the content version is not.
  {
    // The other device replaces the content using the current versions, and sets the time to the
    // same 9'000.
    auto c = other_;
    const Bytes theirs = random_bytes(300'000, 41);
    auto up = run([&]() { return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(theirs), {}); });
    ASSERT_TRUE(up) << up.error().display();
    items::ChangeRequest rq;
    rq.id = f.id;
    rq.known_path = {"touched.bin"};
    rq.expected = {seen->content_version, seen->metadata_version};
    rq.device = "Other";
    rq.content = items::Upload{up->manifest, std::nullopt};
    rq.new_mtime_ns = 9'000;
    auto changed = run([&]() { return items::change(c, rq); });
    ASSERT_TRUE(changed && changed->item) << (changed ? "" : changed.error().display());
    // Needed for the first refused case: the metadata version is equal although the content is
    // new, so a check of the metadata version alone would accept the request.
    ASSERT_EQ(mv(*changed->item), touched->metadata_version);
  }
  const ItemId unknown = store_client::keys::random_id();
  const struct {
    const char* what;
    std::string id;
    Bytes content, metadata;
    K kind;
  } refused[] = {
      {"content changed elsewhere, metadata as given", f.id.to_string(), touched->content_version,
       touched->metadata_version, K::VersionConflict},
      {"a metadata version of before", f.id.to_string(), touched->content_version, mv(f), K::VersionConflict},
      {"an item that is not there", unknown.to_string(), cv(f), mv(f), K::NotFound},
  };
  // The time 12'000 is used nowhere else, so if a refused call had written anything, the last
  // check would see it instead of 9'000.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = session_.set_mtime(c.id, c.content, c.metadata, 12'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
  }
  auto now = stat(f.id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->mtime_ns, 9'000) << "nothing refused was written";
}

TEST_F(SessionChangeTest, ALocalFileIsKnownForTheItemsContentFromItsBytesWithoutAnUpload) {
  // Two segments, uploaded by this session: the other device of this suite cuts smaller ones,
  // which a file cut as this client cuts never matches (it is uploaded as before).
  const Bytes data = random_bytes(9u << 20, 42);
  const auto same = write_file("same", data);
  auto made = session_.create_item("root", "big.bin", same, 1000);
  ASSERT_TRUE(made) << made.error().display();
  const std::string id = made->id;
  const Bytes version = made->content_version;
  const ItemRecord folder = mkdir(nullptr, {}, "folder");
  // The same bytes as big.bin, but stored by the other device in smaller segments. The content is
  // equal and the answer is still false, which costs an upload but no data.
  const ItemRecord theirs = mkfile(nullptr, {}, "theirs.bin", data);
  // One variant keeps the size and differs only in the final byte, so comparing the first segment
  // is not enough. The other is a single byte longer.
  Bytes last = data, longer = data;
  last.back() ^= 1;
  longer.push_back(7);
  const struct {
    const char* what;
    std::string id;
    std::filesystem::path source;
    Bytes content;
    bool holds;
  } cases[] = {
      {"the same bytes", id, same, version, true},
      {"the last byte changed", id, write_file("last", last), version, false},
      {"one byte more", id, write_file("longer", longer), version, false},
      {"another content version", id, same, Bytes(32, 9), false},
      {"a source that is not there", id, dir_ / "missing", version, false},
      {"a folder", folder.id.to_string(), same, cv(folder), false},
      {"the same bytes cut in other segments", theirs.id.to_string(), same, cv(theirs), false},
  };
  auto shard_stores = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).stores_of_kind(0);
    return n;
  };
  const auto stores = shard_stores();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing source or a folder is answered with false and not with an error, so the caller can
    // simply go on to the normal upload. An unknown item, at the end of the test, is an error.
    auto r = session_.holds_content(c.id, c.content, c.source);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.holds);
  }
  EXPECT_EQ(shard_stores(), stores) << "nothing uploaded";
  // The catalogue holds the record of this version: another size is told without the network.
  const auto roots = plane().request_count("GetRoot");
  auto other_size = session_.holds_content(id, version, write_file("longer-again", longer));
  ASSERT_TRUE(other_size) << other_size.error().display();
  EXPECT_FALSE(*other_size);
  EXPECT_EQ(plane().request_count("GetRoot"), roots);
  auto gone = session_.holds_content(store_client::keys::random_id().to_string(), version, same);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::NotFound);
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

TEST_F(SessionChangeTest, ACancelledEditKeepsItsJournalAndTheRetryResumes) {
  // A reference into the session's own state, so the sizes set here apply to both attempts. At 256
  // KiB at most, 4 MiB make at least 16 chunks, which leaves plenty to send after the stop at 1
  // MiB.
  auto& settings = session_.state()->settings;
  settings.min_chunk_size = 64 << 10;
  settings.avg_chunk_size = 128 << 10;
  settings.max_chunk_size = 256 << 10;
  const ItemRecord f = mkfile(nullptr, {}, "big.bin", random_bytes(1000, 20));
  const Bytes content = random_bytes(4 << 20, 21);
  // Written once and passed to both attempts with the same versions and time. The edit helper
  // would write a new file on the second call.
  const auto src = write_file("big-src", content);

  auto cancel = std::make_shared<store_ffi::CancelSignal>();
  // Raises the signal from inside the upload once 1 MiB is reported done. That way the attempt is
  // cut off with some content stored and the rest still to come.
  store_ffi::Progress stop_at_1mib = [cancel](std::uint64_t done, std::uint64_t) {
    if (done >= (1u << 20)) cancel->raise();
  };
  auto r = session_.update_content(f.id.to_string(), cv(f), mv(f), src, 7, stop_at_1mib, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Cancelled);
  // The journal outlives the cancelled attempt, and the retry needs it to know what is already
  // stored.
  EXPECT_EQ(files_in(data() / "uploads"), 1u);

  LogCapture log;
  // The check further down expects a log line not to appear, which proves something only if
  // messages of that level are captured at all.
  store_core::log::set_filter("debug");
  // Guards seen, since progress may be reported from another thread than the one running the test.
  std::mutex mu;
  std::vector<std::uint64_t> seen;
  store_ffi::Progress record = [&](std::uint64_t done, std::uint64_t) {
    std::lock_guard l(mu);
    seen.push_back(done);
  };
  auto again = session_.update_content(f.id.to_string(), cv(f), mv(f), src, 7, record);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(again->item);
  EXPECT_FALSE(again->copy);
  // Also protects the next line: front() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 0u);  // resumed after the stripes the first attempt stored
  EXPECT_EQ(log.count("докачка загрузки bytes=0"), 0u) << log.text();
  EXPECT_EQ(files_in(data() / "uploads"), 0u);  // removed after the commit
  EXPECT_TRUE(download(*again->item) == content);
}

}  // namespace
}  // namespace cluster_state_testing

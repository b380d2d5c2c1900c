/*
 * Tests the state that the sync engine shares: a map from item ids to paths, a status byte and a
 * list of refused names, plus two path helpers that compare by component. Map entries go in
 * through remember, moved and replace_paths and come back through path_of and entries, while id_of
 * answers from the placeholders on disk. Moving or forgetting a folder carries along the entries
 * below it, so several tests put a namesake such as Docs2 beside Docs to prove that a shared text
 * prefix is not enough. No test opens the session.
 */
#include <thread>

#include "fixture.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/context.h"

namespace veltrane::sync {
namespace {

namespace fs = std::filesystem;
using Kind = store_ffi::SessionError::Kind;

// Versions are 32 repeated bytes, with zeros as a folder's content version, so an item can become
// a placeholder without a server. The parent stays unset.
Item item_named(std::string id, std::string name, bool dir) {
  Item i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.is_dir = dir;
  i.content_version.assign(32, dir ? 0 : 1);
  i.metadata_version.assign(32, 2);
  return i;
}

class Context : public testing::RootFixture {
 public:
  Context() : RootFixture("context") {}

  // The base class is built before this member, so root_ and cloud_ are ready when the context
  // takes them.
  SyncContext ctx_{root_, store_ffi::Session(), cloud_, SyncState{}, 42};
};

TEST(ContextPaths, CompareComponentByComponent) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"/r/Docs", "/r/Docs", true},   {"/r/Docs/", "/r/Docs", true}, {"/r//Docs", "/r/Docs", true},
      {"/r/Docs", "/r/docs", false},  {"/r/Docs", "/r/Docs2", false}, {"/r/Docs/a", "/r/Docs", false},
      {"", "", true},
#ifdef _WIN32
      {"C:\\r\\Docs", "c:\\r\\Docs", true}, {"C:\\r\\Docs", "C:\\R\\Docs", false},
#endif
  };
  for (const auto& r : rows) {
    EXPECT_EQ(same_path(r.a, r.b), r.same) << r.a << " vs " << r.b;
    EXPECT_EQ(same_path(r.b, r.a), r.same) << r.b << " vs " << r.a;
  }
  // An empty path means both name the same folder, while an empty optional means the path lies
  // outside. So /r/Docs below /r//Docs gives an empty path, and /r/Docs2/a below /r/Docs gives no
  // value.
  EXPECT_EQ(below("/r/Docs/a/b.txt", "/r/Docs/"), fs::path("a/b.txt"));
  EXPECT_EQ(below("/r/Docs", "/r//Docs"), fs::path());
  EXPECT_FALSE(below("/r/Docs2/a", "/r/Docs"));
  EXPECT_FALSE(below("/r", "/r/Docs"));
}

TEST_F(Context, RootIsAnsweredWithoutTheMap) {
  auto root = ctx_.path_of("root");
  ASSERT_TRUE(root);
  // Native strings are compared because path equality works by element and would accept a doubled
  // separator.
  EXPECT_EQ(root->native(), root_.native());
  EXPECT_FALSE(ctx_.path_of("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(ctx_.entries().empty()) << "the root is never stored";
  EXPECT_EQ(ctx_.id_of(root_), "root");
  EXPECT_EQ(ctx_.id_of(fs::path(root_.string() + "/")), "root") << "a trailing separator";
}

TEST_F(Context, IdOfReadsTheDiskNotTheMap) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto file = cf::create_placeholder(cloud_, root_, item_named(id, "a.txt", false));
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(ctx_.id_of(*file), id) << "not in the map, but a placeholder of ours";
  sync::testing::write_bytes(root_ / "plain.txt", "x");
  // The map entry alone must not yield an id, since this file carries no placeholder identity.
  ctx_.remember("fedcba9876543210fedcba9876543210", root_ / "plain.txt");
  EXPECT_FALSE(ctx_.id_of(root_ / "plain.txt")) << "mapped, but not a placeholder";
  EXPECT_FALSE(ctx_.id_of(root_ / "missing"));
  platform::PlaceholderCreate foreign;
  foreign.name = "foreign";
  foreign.identity = {'o', 't', 'h', 'e', 'r'};
  ASSERT_TRUE(cloud_.create(root_, foreign));
  EXPECT_FALSE(ctx_.id_of(root_ / "foreign"));
}

TEST_F(Context, ForgettingAFolderTakesWhatLiesInsideButNotItsNamesakes) {
  ctx_.remember("docs", root_ / "Docs");
  ctx_.remember("a", root_ / "Docs" / "a.txt");
  ctx_.remember("sub", root_ / "Docs" / "sub/");
  ctx_.remember("b", root_ / "Docs" / "sub" / "b.txt");
  ctx_.remember("docs2", root_ / "Docs2");
  ctx_.remember("c", root_ / "Docs2" / "c.txt");
  // Differs from Docs in case alone, so it must outlive forgetting that folder.
  ctx_.remember("d", root_ / "docs" / "d.txt");

  EXPECT_FALSE(ctx_.forget("unknown"));
  EXPECT_EQ(ctx_.entries().size(), 7u) << "an unknown id changes nothing";

  auto gone = ctx_.forget("docs");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, root_ / "Docs");
  auto left = ctx_.entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c", "d", "docs2"}));
  EXPECT_EQ(ctx_.path_of("c"), root_ / "Docs2" / "c.txt");
}

TEST_F(Context, MovingAFolderReRootsWhatLiesInside) {
  ctx_.remember("a", root_ / "A");
  ctx_.remember("x", root_ / "A" / "x.txt");
  ctx_.remember("y", root_ / "A" / "in" / "y.txt");
  ctx_.remember("z", root_ / "A2" / "z.txt");
  // The trailing separator on the old path must not matter: A/in/y.txt still becomes B/in/y.txt.
  ctx_.moved("a", root_ / "A/", root_ / "B");
  EXPECT_EQ(ctx_.path_of("a"), root_ / "B");
  EXPECT_EQ(ctx_.path_of("x"), root_ / "B" / "x.txt");
  EXPECT_EQ(ctx_.path_of("y"), root_ / "B" / "in" / "y.txt");
  EXPECT_EQ(ctx_.path_of("z"), root_ / "A2" / "z.txt") << "a namesake outside the folder";

  ctx_.moved("new", root_ / "Elsewhere", root_ / "B" / "new.txt");
  EXPECT_EQ(ctx_.path_of("new"), root_ / "B" / "new.txt") << "a missing id is inserted";
  EXPECT_EQ(ctx_.entries().size(), 5u);
}

TEST_F(Context, WhatLiesInAFolderFollowsEveryMoveAndReplacement) {
  // The calls below shift entries between folders one at a time. If the record of what lies where
  // lagged behind a single step, forget would take too much or too little.
  ctx_.replace_paths({{"a", root_ / "A"}, {"x", root_ / "A" / "x.txt"}, {"q", root_ / "Q" / "q.txt"}});
  ctx_.remember("qq", root_ / "Q");
  ctx_.moved("a", root_ / "A", root_ / "B");
  ctx_.remember("q", root_ / "B" / "q.txt");    // moved into B
  ctx_.remember("x", root_ / "C" / "x.txt");    // and out of it
  ctx_.remember("y", root_ / "B" / "in" / "y");  // new inside
  ctx_.remember("b2", root_ / "B2" / "z");      // a namesake beside it

  EXPECT_FALSE(ctx_.forget("gone-already"));
  // Takes a, q and y, which are at or below B by now; x has gone to C and b2 lies beside B.
  EXPECT_EQ(ctx_.forget("a"), root_ / "B");
  auto left = ctx_.entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"b2", "qq", "x"}));
  EXPECT_EQ(ctx_.forget("qq"), root_ / "Q") << "q left Q before";
  EXPECT_EQ(ctx_.entries().size(), 2u);
  // C was never an entry itself, yet x below it follows to D and c is inserted there, so
  // forgetting c takes x too.
  ctx_.moved("c", root_ / "C", root_ / "D");
  EXPECT_EQ(ctx_.path_of("x"), root_ / "D" / "x.txt");
  EXPECT_EQ(ctx_.forget("c"), root_ / "D");
  EXPECT_EQ(ctx_.entries(), (std::vector<std::string>{"b2"}));
}

TEST_F(Context, StatusFollowsTheErrorTable) {
  using namespace engine_status;
  struct Row {
    Kind kind;
    std::optional<std::uint8_t> sets;
  };
  const Row rows[] = {
      {Kind::NoNetwork, OFFLINE},      {Kind::NoSpace, {}},           {Kind::QuotaExceeded, QUOTA_FULL},
      {Kind::NotFound, {}},            {Kind::VersionConflict, {}},   {Kind::NameTaken, {}},
      {Kind::DirNotEmpty, {}},         {Kind::NotSignedIn, SIGNED_OUT}, {Kind::AlreadySignedIn, {}},
      {Kind::WrongPassword, {}},       {Kind::RateLimited, {}},       {Kind::AnchorExpired, {}},
      {Kind::Cancelled, {}},           {Kind::Busy, OFFLINE},         {Kind::Closed, {}},
      {Kind::InvalidArgument, {}},     {Kind::Internal, {}},
  };
  // Runs 17 kinds from four starting states, with a new context per pair so that no earlier status
  // leaks in. A kind without a status keeps the start: NoSpace from QUOTA_FULL stays QUOTA_FULL. A
  // kind with one overwrites it: Busy from SIGNED_OUT gives OFFLINE.
  for (std::uint8_t start : {WORKING, OFFLINE, QUOTA_FULL, SIGNED_OUT}) {
    for (const auto& r : rows) {
      SyncContext ctx(root_, store_ffi::Session(), cloud_, SyncState{}, 1);
      if (start != WORKING) ctx.set_status_from_error(start == OFFLINE      ? Kind::NoNetwork
                                                      : start == QUOTA_FULL ? Kind::QuotaExceeded
                                                                            : Kind::NotSignedIn);
      ASSERT_EQ(ctx.status(), start);
      ctx.set_status_from_error(r.kind);
      EXPECT_EQ(ctx.status(), r.sets.value_or(start)) << static_cast<int>(r.kind) << " from " << int(start);
    }
  }
  EXPECT_EQ(ctx_.status(), WORKING);
  ctx_.set_status_from_error(store_ffi::SessionError::quota_exceeded(true));
  EXPECT_EQ(ctx_.status(), QUOTA_FULL) << "with its delete-only flag too";
}

TEST_F(Context, ClearOfflineTouchesOnlyOffline) {
  using namespace engine_status;
  ctx_.clear_offline();
  EXPECT_EQ(ctx_.status(), WORKING);
  ctx_.set_offline();
  EXPECT_EQ(ctx_.status(), OFFLINE);
  ctx_.clear_offline();
  EXPECT_EQ(ctx_.status(), WORKING);
  for (auto kind : {Kind::QuotaExceeded, Kind::NotSignedIn}) {
    ctx_.set_status_from_error(kind);
    auto held = ctx_.status();
    ctx_.clear_offline();
    EXPECT_EQ(ctx_.status(), held) << "stays until a restart";
    // The offline error overwrites the held status instead of stacking on it, so clearing
    // afterwards ends in WORKING and not in the old status.
    ctx_.set_status_from_error(Kind::Busy);
    EXPECT_EQ(ctx_.status(), OFFLINE) << "an offline error replaces it";
    ctx_.clear_offline();
    EXPECT_EQ(ctx_.status(), WORKING);
  }
}

TEST_F(Context, RefusedNamesAreOncePerPathAndGoWithTheirFolderButNotItsNamesakes) {
  EXPECT_TRUE(ctx_.refuse_name(root_ / "Do:cs"));
  EXPECT_FALSE(ctx_.refuse_name(root_ / "Do:cs/")) << "the same path";
  EXPECT_TRUE(ctx_.refuse_name(root_ / "Do:cs" / "a?.txt"));
  EXPECT_TRUE(ctx_.refuse_name(root_ / "Do:cs2" / "b?.txt"));
  EXPECT_TRUE(ctx_.refuse_name(root_ / "x."));
  EXPECT_EQ(ctx_.refused_count(), 4u);
  // Joining an empty name adds a trailing separator. The folder's refusal and that of a?.txt
  // inside it go, which leaves two of the four.
  ctx_.drop_refused(root_ / "Do:cs" / "");
  EXPECT_EQ(ctx_.refused_names(), (std::vector<fs::path>{root_ / "Do:cs2" / "b?.txt", root_ / "x."}));
  ctx_.drop_refused(root_ / "elsewhere");
  EXPECT_EQ(ctx_.refused_count(), 2u);
  ctx_.drop_refused(root_ / "x.");
  EXPECT_EQ(ctx_.refused_count(), 1u);
  EXPECT_EQ(ctx_.status(), engine_status::WORKING) << "the status byte keeps its meaning";
}

TEST_F(Context, MapOperationsFromManyThreads) {
  std::vector<std::thread> threads;
  // Threads use separate ids and folders, so the result does not depend on timing: each forgets
  // its odd ids and keeps 250 of 500. The entries and status calls make reads meet those writes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
        ctx_.remember(id, root_ / ("d" + std::to_string(t)) / id);
        if (i % 2) ctx_.forget(id);
        (void)ctx_.entries();
        ctx_.set_status_from_error(Kind::NoNetwork);
        ctx_.clear_offline();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx_.entries().size(), 4u * 250u);
  // The even id t0-0 survived, and its move shows that folder lookups still agree with the map
  // after the concurrent writes.
  ctx_.moved("d0", root_ / "d0", root_ / "e0");
  EXPECT_EQ(ctx_.path_of("t0-0"), root_ / "e0" / "t0-0");
}

}  // namespace
}  // namespace veltrane::sync

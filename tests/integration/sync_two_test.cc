// Two engines on one account: this one (A, in the test's process) and a second device's (B, a
// session_child of its own, with its own folder and stand-ins). What either side's user does
// reaches the other's folder; edits and new names made on both sides keep both contents; B killed
// mid folder delete loses no local-only file.

#include "sync_local_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"

namespace cluster_state_testing {
namespace local_thread {
namespace sync_two {

constexpr std::uint32_t kUserPid = 4242;

// The second device's engine in a process of its own. Its lines are read on a thread of their
// own, so that it never waits on a full pipe; the user's commands go to its stdin.
class DeviceB {
 public:
  DeviceB(const fs::path& data, const fs::path& base, const std::string& join, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"local", data.string(), "base=" + base.string(), "remote=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(VELTRANE_SESSION_CHILD, args, join + "\n", true);
    reader_ = std::thread([this] {
      for (;;) {
        auto l = child_->line(std::chrono::steady_clock::now() + 1s);
        if (!l && child_->ended()) return;
        if (!l) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(*l));
        cv_.notify_all();
      }
    });
  }
  ~DeviceB() {
    kill();
    reader_.join();
  }
  DeviceB(const DeviceB&) = delete;
  DeviceB& operator=(const DeviceB&) = delete;

  // True when SIGKILL ended it.
  bool kill() {
    if (killed_) return false;
    killed_ = true;
    return child_->kill();
  }
  // The index of the first line from `from` on that starts with `start`; -1 when none came in
  // time or the child failed first.
  long wait_line(std::string_view start, std::size_t from = 0, std::chrono::seconds limit = 180s) {
    std::unique_lock lock(mu_);
    long at = -1;
    cv_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(start)) {
          at = static_cast<long>(i);
          return true;
        }
        if (lines_[i].starts_with("error ")) return true;
      }
      return false;
    });
    return at;
  }
  // A command of the user's whose answer is not awaited.
  bool send(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    return child_->send(line);
  }
  // The number of lines so far.
  std::size_t seen() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // One command of the user's; its answer, "done" or "refused <text>" ("" when none came).
  std::string command(const std::vector<std::string>& fields) {
    std::size_t from = 0;
    {
      std::lock_guard lock(mu_);
      from = lines_.size();
    }
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    if (!child_->send(line)) return "";
    const auto at = wait_line(fields[0] + " ", from);
    std::lock_guard lock(mu_);
    return at < 0 ? std::string() : lines_[static_cast<std::size_t>(at)].substr(fields[0].size() + 1);
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out = "\nB:";
    for (const auto& l : lines_) out += "\n  " + l;
    return out;
  }

 private:
  std::unique_ptr<Child> child_;
  bool killed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

class SyncTwoTest : public SyncRemoteTest {
 protected:
  // B's device joins the account with A's.
  std::vector<store_proto::PeerId> more_devices() override {
    data_b_ = dir_ / "data-b";
    return device_of(data_b_);
  }
  void SetUp() override {
    SyncRemoteTest::SetUp();
    ASSERT_FALSE(data_b_.empty());
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), data_b_ / session::kAccountKey));
    base_b_ = dir_ / "host-b";
    reader_roots_ = std::make_unique<sim::SyncRoots>(dir_ / "reader");
    reader_ = std::make_unique<sim::CloudFiles>(*reader_roots_);
  }
  void TearDown() override {
    reader_.reset();
    reader_roots_.reset();
    SyncRemoteTest::TearDown();
  }

  fs::path root_b() const { return base_b_ / "home" / "Veltrane"; }
  std::unique_ptr<DeviceB> start_b(const std::vector<std::string>& extra = {}) {
    auto b = std::make_unique<DeviceB>(data_b_, base_b_, plane().join_text(), extra);
    EXPECT_GE(b->wait_line("started"), 0) << b->all();
    return b;
  }
  // Until both engines' first Resume has walked their folders.
  void both_walked(DeviceB& b) {
    ASSERT_GE(b.wait_line("local проход по папке"), 0) << b.all();
    ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 1; }));
  }
  // B's placeholders, read from their attributes on disk.
  std::optional<vsync::cf::PlaceholderFacts> facts_b(const fs::path& p) { return vsync::cf::read_placeholder(*reader_, p); }
  bool names_b(const fs::path& p, const std::string& id) {
    auto f = facts_b(p);
    return f && f->identity.id == id;
  }
  // Both folders hold the item at its current version under its name.
  bool both_hold(const SessionItem& i) {
    const auto want = vsync::PlaceholderIdentity::from_item(i);
    auto a = facts(root() / i.name);
    auto b = facts_b(root_b() / i.name);
    return a && b && a->identity == want && b->identity == want && a->in_sync && b->in_sync;
  }
  // What the users of A and of B read of the file at `rel`, fetched where needed.
  Bytes read_a(const fs::path& rel) {
    auto got = stage_->user.open_read(root() / rel, kUserPid);
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : Bytes{};
  }
  Bytes read_b(DeviceB& b, const fs::path& rel) {
    const auto out = dir_ / ("read-" + std::to_string(++reads_));
    EXPECT_EQ(b.command({"open", (root_b() / rel).string(), out.string()}), "done") << b.all();
    return read_file(out);
  }
  void write_b(const fs::path& rel, const Bytes& content) {
    std::ofstream(root_b() / rel, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  // The server's listing: the session's catalogue is brought up to date first, as no engine
  // of this session may be running to do it.
  std::vector<SessionItem> listing(const std::string& folder) {
    if (!session_.root_anchor()) return {};
    auto page = session_.list_dir(folder);
    return page ? page->items : std::vector<SessionItem>{};
  }
  void nodes(bool up) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      if (up) {
        EXPECT_TRUE(cluster_->node(i).set_up());
      } else {
        cluster_->node(i).set_down();
      }
    }
  }

  fs::path data_b_;
  fs::path base_b_;
  std::unique_ptr<sim::SyncRoots> reader_roots_;
  std::unique_ptr<sim::CloudFiles> reader_;
  int reads_ = 0;
};

TEST_F(SyncTwoTest, WhatOneDevicesUserDoesReachesTheOthersFolder) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);

  // A's user makes a file and a folder with a file in it: B shows them without content.
  const Bytes one = random_bytes(300'000, 1), two = random_bytes(5'000, 2);
  write("one.bin", one);
  write("Docs/two.txt", two);
  std::optional<SessionItem> one_item, two_item, docs;
  ASSERT_TRUE(advance_until([&] {
    one_item = in_sync_item(root() / "one.bin");
    two_item = in_sync_item(root() / "Docs" / "two.txt");
    docs = in_sync_item(root() / "Docs");
    return one_item && two_item && docs;
  })) << log_->all();
  ASSERT_TRUE(eventually(
      [&] {
        return names_b(root_b() / "Docs", docs->id) && names_b(root_b() / "Docs" / "two.txt", two_item->id) &&
               names_b(root_b() / "one.bin", one_item->id);
      },
      180s))
      << b->all();
  EXPECT_EQ(facts_b(root_b() / "one.bin")->on_disk_size, 0) << "dehydrated";
  EXPECT_TRUE(read_b(*b, "one.bin") == one);
  EXPECT_EQ(facts_b(root_b() / "one.bin")->on_disk_size, static_cast<std::int64_t>(one.size()));

  // B's user edits a file pinned on A: A fetches the new content again.
  const auto two_a = root() / "Docs" / "two.txt";
  ASSERT_TRUE(stage_->user.set_pin(two_a, sim::Pin::Pinned));
  const Bytes two_b = random_bytes(8'000, 3);
  ASSERT_EQ(b->command({"write", (root_b() / "Docs" / "two.txt").string(), write_file("two-b.txt", two_b).string()}),
            "done") << b->all();
  const auto old_version = vsync::PlaceholderIdentity::from_item(*two_item).content_version;
  ASSERT_TRUE(eventually(
      [&] {
        auto f = facts(two_a);
        return f && f->in_sync && f->identity.content_version != old_version &&
               f->on_disk_size == static_cast<std::int64_t>(two_b.size());
      },
      180s))
      << b->all() << log_->all();
  EXPECT_TRUE(read_file(two_a) == two_b) << "on disk, not fetched at the open";

  // B's user renames a file, then moves it into the folder.
  const auto& ctx = *slot_.engine->context();
  ASSERT_EQ(b->command({"rename", (root_b() / "one.bin").string(), (root_b() / "uno.bin").string()}), "done") << b->all();
  ASSERT_TRUE(eventually([&] { return ctx.path_of(one_item->id) == root() / "uno.bin"; }, 180s)) << log_->all();
  EXPECT_FALSE(fs::exists(root() / "one.bin"));
  // The next rename starts from the versions the first one left on B's placeholder.
  ASSERT_TRUE(eventually([&] {
    auto f = facts_b(root_b() / "uno.bin");
    return f && f->identity == vsync::PlaceholderIdentity::from_item(item(one_item->id));
  })) << b->all();
  ASSERT_EQ(b->command({"rename", (root_b() / "uno.bin").string(), (root_b() / "Docs" / "uno.bin").string()}), "done") << b->all();
  ASSERT_TRUE(eventually([&] { return ctx.path_of(one_item->id) == root() / "Docs" / "uno.bin"; }, 180s))
      << log_->all();
  EXPECT_TRUE(names(root() / "Docs" / "uno.bin", one_item->id));
  EXPECT_TRUE(read_a("Docs/uno.bin") == one);

  // A's user deletes a file: it goes to the server's trash and from B's folder.
  auto removed = stage_->user.remove(two_a, kUserPid);
  ASSERT_TRUE(removed) << removed.error().display() << log_->all();
  EXPECT_EQ(item(two_item->id).parent, "trash");
  const auto trash = listing("trash");
  EXPECT_TRUE(std::any_of(trash.begin(), trash.end(), [&](const SessionItem& i) { return i.id == two_item->id; }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(root_b() / "Docs" / "two.txt"); }, 180s)) << b->all();
  EXPECT_TRUE(names_b(root_b() / "Docs" / "uno.bin", one_item->id));
}

TEST_F(SyncTwoTest, EditsAndNewNamesOnBothSidesKeepBothContentsInBothFolders) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  write("c.txt", random_bytes(4'000, 10));
  std::optional<SessionItem> c;
  ASSERT_TRUE(advance_until([&] { return (c = in_sync_item(root() / "c.txt")).has_value(); })) << log_->all();
  ASSERT_TRUE(eventually([&] { return names_b(root_b() / "c.txt", c->id); }, 180s)) << b->all();
  read_b(*b, "c.txt");  // fetched, so that B's user can write it with B's engine down

  // Both users edit the file while neither engine runs; both engines start again.
  b.reset();
  slot_.engine.reset();
  ASSERT_TRUE(eventually([] { return local::running() == 0 && remote::running() == 0; }));
  const Bytes mine = random_bytes(6'000, 11), theirs = random_bytes(5'000, 12);
  ASSERT_TRUE(stage_->user.write(root() / "c.txt", 0, mine, kUserPid));
  sim::User b_user{*reader_};
  auto b_wrote = b_user.write(root_b() / "c.txt", 0, theirs, kUserPid);
  ASSERT_TRUE(b_wrote) << b_wrote.error().display();
  start();
  b = start_b();

  // One edit is the item's content, the other a conflict copy beside it, in both folders.
  std::vector<SessionItem> now;
  ASSERT_TRUE(advance_until(
      [&] {
        now = listing("root");
        return now.size() == 2 && std::all_of(now.begin(), now.end(), [&](const auto& i) { return both_hold(i); });
      },
      180s))
      << log_->all() << b->all();
  std::set<std::string> names_now;
  std::vector<Bytes> contents;
  for (const auto& i : now) {
    SCOPED_TRACE(i.name);
    names_now.insert(i.name.starts_with("c (") ? "copy" : i.name);
    const Bytes server = read_back(i);
    EXPECT_TRUE(read_a(i.name) == server);
    EXPECT_TRUE(read_b(*b, i.name) == server);
    contents.push_back(server);
  }
  EXPECT_EQ(names_now, (std::set<std::string>{"c.txt", "copy"}));
  EXPECT_TRUE((contents == std::vector<Bytes>{mine, theirs}) || (contents == std::vector<Bytes>{theirs, mine}));

  // New files of one name on both sides: B's reaches the server first; A's moves aside.
  const Bytes ours = random_bytes(900, 13), bs = random_bytes(700, 14);
  const auto a_txt = write("a.txt", ours);  // waits for its debounce on the test's clock
  const auto held = log_->count("имя занято локальным файлом");
  write_b("a.txt", bs);
  ASSERT_TRUE(eventually([&] { return log_->count("имя занято локальным файлом") > held; }, 180s)) << b->all();
  EXPECT_TRUE(read_file(a_txt) == ours) << "A's own file untouched";
  EXPECT_FALSE(facts(a_txt));
  ASSERT_TRUE(advance_until(
      [&] {
        now = listing("root");
        return now.size() == 4 && std::all_of(now.begin(), now.end(), [&](const auto& i) { return both_hold(i); });
      },
      180s))
      << log_->all() << b->all();
  std::set<std::string> all_names;
  for (const auto& i : now) all_names.insert(i.name);
  ASSERT_TRUE(all_names.count("a.txt") && all_names.count("a (PC).txt")) << ::testing::PrintToString(all_names);
  EXPECT_TRUE(read_a("a.txt") == bs);
  EXPECT_TRUE(read_b(*b, "a.txt") == bs);
  EXPECT_TRUE(read_a("a (PC).txt") == ours);
  EXPECT_TRUE(read_b(*b, "a (PC).txt") == ours);
}

// Real programs replace a file by a new one: an editor writes a temporary file and renames it
// over the file, a backup save moves the file to f~, writes a new f and removes f~. Each save is
// an edit of the item: after 50 of them both folders hold the last text under the file's name, the
// item keeps its id, and nothing moved aside or went to the trash.
TEST_F(SyncTwoTest, AFileThatTakesAPlaceholdersPlaceIsAnEditOfItsItem) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  struct Case {
    const char* what;
    std::string name;
    int saves;
    bool backup;  // f -> f~, new f, rm f~; else a temporary renamed over f
  };
  const Case cases[] = {
      {"an editor's atomic save", "notes.txt", 50, false},
      {"a backup save", "draft.txt", 3, true},
  };
  std::uint8_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = write(c.name, random_bytes(1'000, ++seed));
    std::optional<SessionItem> first;
    ASSERT_TRUE(advance_until([&] { return (first = in_sync_item(p)).has_value(); })) << log_->all();
    Bytes text;
    for (int n = 1; n <= c.saves; ++n) {
      SCOPED_TRACE(n);
      text = random_bytes(1'000 + static_cast<std::size_t>(n % 7) * 13, ++seed);
      if (c.backup) {
        fs::rename(p, root() / (c.name + "~"));
        write(c.name, text);
        fs::remove(root() / (c.name + "~"));
      } else {
        const auto temporary = write("." + c.name + ".swp", text);
        fs::rename(temporary, p);
      }
      ASSERT_TRUE(advance_until([&] {
        auto now = in_sync_item(p);
        return now && now->size == text.size() && read_file(p) == text &&
               vsync::PlaceholderIdentity::from_item(*now) == facts(p)->identity;
      })) << log_->all();
    }
    const auto last = item(first->id);
    EXPECT_EQ(last.name, c.name);
    EXPECT_TRUE(read_back(last) == text);
    ASSERT_TRUE(eventually([&] { return both_hold(last); }, 180s)) << b->all();
    EXPECT_TRUE(read_b(*b, c.name) == text);
  }
  std::set<std::string> names_now;
  for (const auto& i : listing("root")) names_now.insert(i.name);
  EXPECT_EQ(names_now, (std::set<std::string>{"notes.txt", "draft.txt"})) << "no yielded copy";
  EXPECT_TRUE(listing("trash").empty()) << "no trash entry";
  EXPECT_EQ(log_->count("имя занято на сервере"), 0u);
}

// The stand-in cannot stop a program writing into a placeholder whose content is not on disk.
// Its bytes are never wiped on a guess: they go up under a name of this device, and the file's
// name shows the server's version again, which nobody changed.
TEST_F(SyncTwoTest, BytesAProgramWroteIntoAPlaceholderWithoutContentAreKept) {
  start();
  passes(1);
  const Bytes server = random_bytes(50'000, 70), program = random_bytes(20'000, 71);
  const auto made = mkfile(nullptr, {}, "report.txt", server);
  const auto p = root() / "report.txt";
  ASSERT_TRUE(eventually([&] { return names(p, made.id.to_string()); }, 180s)) << log_->all();
  ASSERT_EQ(facts(p)->on_disk_size, 0);
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
  std::optional<SessionItem> kept;
  ASSERT_TRUE(advance_until([&] {
    for (const auto& i : listing("root"))
      if (i.name == "report (PC).txt") kept = i;
    return kept && in_sync_item(root() / "report (PC).txt") && in_sync_item(p);
  })) << log_->all();
  EXPECT_TRUE(read_back(*kept) == program);
  EXPECT_TRUE(read_file(root() / "report (PC).txt") == program);
  const auto still = item(made.id.to_string());
  EXPECT_EQ(vsync::PlaceholderIdentity::from_item(still).content_version,
            vsync::PlaceholderIdentity::from_item(*in_sync_item(p)).content_version);
  EXPECT_TRUE(read_back(still) == server) << "the item is the server's";
  EXPECT_TRUE(read_a("report.txt") == server);
}

// B's hydration of a file is cut off: killed inside a block (its bytes in the file, the stand-in
// not done with them) or after one, and left not in sync as an older stand-in did. After B's
// restart the file opens with the server's current bytes, whether another device changed it
// meanwhile or not. Killed after a block, nothing went up from B. Killed inside one, or left not
// in sync, the file's time is no longer the transfer's and nothing tells a program's bytes from
// the server's: they go up under a name of B's, never as an edit of the item.
TEST_F(SyncTwoTest, AHydrationKilledAnywhereLeavesAFileThatOpensWithTheServersBytes) {
  constexpr std::size_t M = 1 << 20;
  struct Case {
    const char* what;
    std::string fault;
    bool changed;           // another device changes the file before B starts again
    bool left_not_in_sync;  // as the stand-in left such a placeholder before
  };
  const Case cases[] = {
      {"inside the first block", "killat=0", true, false},
      {"inside a middle block", "killat=" + std::to_string(M), true, false},
      {"inside the last block", "killat=" + std::to_string(3 * M), true, false},
      {"after a block", "killafter=" + std::to_string(M), true, false},
      {"inside a block, unchanged elsewhere", "killat=" + std::to_string(M), false, false},
      {"after a block, left not in sync", "killafter=0", true, true},
      {"after a block, left not in sync, unchanged elsewhere", "killafter=0", false, true},
  };
  std::set<std::string> ours;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "cut" + std::to_string(n) + ".bin";
    const Bytes old_bytes = random_bytes(3 * M + 100, static_cast<std::uint8_t>(60 + n));
    const Bytes new_bytes = random_bytes(200'000 + static_cast<std::size_t>(n), static_cast<std::uint8_t>(80 + n));
    ++n;
    const auto made = mkfile(nullptr, {}, name, old_bytes);
    ours.insert(made.id.to_string());
    const auto p = root_b() / name;
    {
      auto b = start_b({c.fault});
      ASSERT_TRUE(eventually([&] { return names_b(p, made.id.to_string()); }, 180s)) << b->all();
      const auto from = b->seen();
      ASSERT_TRUE(b->send({"open", p.string(), (dir_ / ("never-" + name)).string()}));
      ASSERT_GE(b->wait_line("held ", from), 0) << b->all();
      ASSERT_TRUE(b->kill());
    }
    auto cut = facts_b(p);
    ASSERT_TRUE(cut);
    EXPECT_LT(cut->on_disk_size, static_cast<std::int64_t>(old_bytes.size()));
    const bool vouched = c.fault.starts_with("killafter") && !c.left_not_in_sync;
    if (c.fault.starts_with("killafter")) {
      EXPECT_TRUE(cut->in_sync) << "a transfer leaves the in-sync state alone";
    }
    if (c.left_not_in_sync) {
      ASSERT_TRUE(reader_->set_in_sync(p, false));
    }

    auto expected = old_bytes;
    auto version = item(made.id.to_string());
    if (c.changed) {
      const auto source = write_file("new-" + name, new_bytes);
      auto edited = session_.update_content(version.id, version.content_version, version.metadata_version, source, 0);
      ASSERT_TRUE(edited) << edited.error().display();
      version = item(made.id.to_string());
      expected = new_bytes;
    }
    auto b = start_b();
    const auto want = vsync::PlaceholderIdentity::from_item(version);
    ASSERT_TRUE(eventually([&] {
      auto f = facts_b(p);
      return f && f->in_sync && f->identity == want;
    }, 180s)) << b->all();
    // Opened at once: where B's bytes are kept aside, the server's version is still being put
    // back and the copy is on its way up.
    EXPECT_TRUE(read_b(*b, name) == expected);
    if (!vouched) {
      // B's bytes, kept under a name of B's beside the file.
      const auto stem = "cut" + std::to_string(n - 1) + " (";
      std::optional<SessionItem> aside;
      ASSERT_TRUE(eventually([&] {
        for (const auto& i : listing("root"))
          if (i.name.starts_with(stem)) aside = i;
        return aside && names_b(root_b() / aside->name, aside->id);
      }, 180s)) << b->all();
      ours.insert(aside->id);
    }
    // A file B's user writes after the open goes up after anything B's local thread had due.
    const auto mark = "mark" + std::to_string(n) + ".txt";
    write_b(mark, random_bytes(100, static_cast<std::uint8_t>(100 + n)));
    std::optional<SessionItem> marked;
    ASSERT_TRUE(eventually([&] {
      for (const auto& i : listing("root"))
        if (i.name == mark) marked = i;
      return marked && names_b(root_b() / mark, marked->id);
    }, 180s)) << b->all();
    ours.insert(marked->id);
    auto f = facts_b(p);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->in_sync) << "opened, and still in sync";
    EXPECT_EQ(f->identity, want);

    // Nothing of B's went up as the item's: no new version, no copy, no edit started.
    EXPECT_EQ(vsync::PlaceholderIdentity::from_item(item(made.id.to_string())), want);
    std::set<std::string> on_server;
    for (const auto& i : listing("root")) on_server.insert(i.id);
    EXPECT_EQ(on_server, ours);
    EXPECT_EQ(b->all().find("local загрузка правки"), std::string::npos) << b->all();
  }
}

// B's sync folder fills during a hydration (a small tmpfs where the test may mount one, else a
// stand-in write that fails as a full disk does): the open is refused with the status of a full
// disk and the placeholder stays as it was; after a change elsewhere and B's restart the file
// opens with the new bytes, and nothing went up from B.
TEST_F(SyncTwoTest, AFullSyncFolderRefusesTheOpenAsAFullDiskAndKeepsThePlaceholder) {
  constexpr std::size_t M = 1 << 20;
  struct Mount {
    fs::path at;
    ~Mount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } small;
  std::vector<std::string> fault;
  fs::create_directories(root_b());
  if (::mount("tmpfs", root_b().c_str(), "tmpfs", 0, "size=2621440") == 0)
    small.at = root_b();
  else
    fault.push_back("diskfull=" + std::to_string(M));
  const Bytes old_bytes = random_bytes(3 * M + 100, 70), new_bytes = random_bytes(300'000, 71);
  const auto made = mkfile(nullptr, {}, "big.bin", old_bytes);
  const auto p = root_b() / "big.bin";
  {
    auto b = start_b(fault);
    ASSERT_TRUE(eventually([&] { return names_b(p, made.id.to_string()); }, 180s)) << b->all();
    const auto before = facts_b(p);
    ASSERT_TRUE(before);
    const auto answer = b->command({"open", p.string(), (dir_ / "never").string()});
    EXPECT_TRUE(answer.starts_with(fmt::format("refused {:#x} ", platform::status::CLOUD_FILE_INSUFFICIENT_RESOURCES)))
        << answer << (small.at.empty() ? " (stand-in fault)" : " (tmpfs)") << b->all();
    const auto after = facts_b(p);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->in_sync);
    EXPECT_EQ(after->identity, before->identity);
    EXPECT_LT(after->on_disk_size, static_cast<std::int64_t>(old_bytes.size()));
  }
  const auto version = item(made.id.to_string());
  const auto source = write_file("new-big.bin", new_bytes);
  ASSERT_TRUE(session_.update_content(version.id, version.content_version, version.metadata_version, source, 0));
  const auto want = vsync::PlaceholderIdentity::from_item(item(made.id.to_string()));
  auto b = start_b();
  ASSERT_TRUE(eventually([&] {
    auto f = facts_b(p);
    return f && f->in_sync && f->identity == want;
  }, 180s)) << b->all();
  EXPECT_TRUE(read_b(*b, "big.bin") == new_bytes);
  write_b("mark.txt", random_bytes(100, 72));
  ASSERT_TRUE(eventually([&] { return listing("root").size() == 2; }, 180s)) << b->all();
  EXPECT_EQ(vsync::PlaceholderIdentity::from_item(item(made.id.to_string())), want) << "no version from B";
  EXPECT_EQ(b->all().find("local загрузка правки"), std::string::npos) << b->all();
}

// A's user renames one file many times in a row, each rename before the last one's completion
// has rewritten the placeholder, then makes a folder and moves files into it at once, before its
// debounce: every step goes through the first time, and B's folder ends with the last names and
// the same bytes.
TEST_F(SyncTwoTest, QuickRenamesAndMovesIntoAFolderJustMadeGoThroughTheFirstTime) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  const Bytes bytes_r = random_bytes(3'000, 50), bytes_m = random_bytes(2'000, 51);
  write("r0.txt", bytes_r);
  write("m.txt", bytes_m);
  std::optional<SessionItem> r, m;
  ASSERT_TRUE(advance_until([&] {
    r = in_sync_item(root() / "r0.txt");
    m = in_sync_item(root() / "m.txt");
    return r && m;
  })) << log_->all();

  constexpr int kRenames = 200;
  std::vector<std::string> refused;
  std::string name = "r0.txt";
  for (int i = 1; i <= kRenames; ++i) {
    const auto next = "r" + std::to_string(i) + ".txt";
    auto renamed = stage_->user.rename(root() / name, root() / next, kUserPid);
    if (renamed)
      name = next;
    else
      refused.push_back(next + ": " + renamed.error().display());
  }
  EXPECT_EQ(refused.size(), 0u) << "first: " << (refused.empty() ? "" : refused.front()) << log_->warnings();
  EXPECT_EQ(item(r->id).name, name);

  // Nothing moves the clock of A's local thread: the folder goes up at the moves' request.
  fs::create_directory(root() / "New");
  for (const auto& n : {name, std::string("m.txt")}) {
    auto moved = stage_->user.rename(root() / n, root() / "New" / n, kUserPid);
    EXPECT_TRUE(moved) << n << ": " << (moved ? "" : moved.error().display()) << log_->warnings();
  }
  auto folder = in_sync_item(root() / "New");
  ASSERT_TRUE(folder) << log_->all();
  EXPECT_EQ(item(r->id).parent, folder->id);
  EXPECT_EQ(item(m->id).parent, folder->id);

  ASSERT_TRUE(eventually(
      [&] {
        return names_b(root_b() / "New", folder->id) && names_b(root_b() / "New" / name, r->id) &&
               names_b(root_b() / "New" / "m.txt", m->id);
      },
      180s))
      << b->all();
  auto in_b = tree(root_b());
  in_b.erase("desktop.ini");
  EXPECT_EQ(in_b, (std::set<std::string>{"New", "New/" + name, "New/m.txt"}));
  EXPECT_TRUE(read_b(*b, fs::path("New") / name) == bytes_r);
  EXPECT_TRUE(read_b(*b, fs::path("New") / "m.txt") == bytes_m);
  EXPECT_TRUE(names(root() / "New" / name, r->id));
}

// A renames a file, B renames it back: the item has its old versions again. A's user then
// renames it and deletes it: both go through the first time, and both folders follow.
TEST_F(SyncTwoTest, AfterAnotherDeviceRenamesBackThisOneStillRenamesAndDeletes) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  write("foo.txt", random_bytes(2'000, 90));
  std::optional<SessionItem> f;
  ASSERT_TRUE(advance_until([&] { return (f = in_sync_item(root() / "foo.txt")).has_value(); })) << log_->all();
  const auto original = vsync::PlaceholderIdentity::from_item(*f);
  const auto b_shows = [&](const char* name) {
    auto got = facts_b(root_b() / name);
    return got && got->in_sync && got->identity == vsync::PlaceholderIdentity::from_item(item(f->id));
  };
  ASSERT_TRUE(eventually([&] { return b_shows("foo.txt"); }, 180s)) << b->all();

  auto renamed = stage_->user.rename(root() / "foo.txt", root() / "bar.txt", kUserPid);
  ASSERT_TRUE(renamed) << renamed.error().display() << log_->warnings();
  ASSERT_TRUE(eventually([&] { return b_shows("bar.txt"); }, 180s)) << b->all();
  ASSERT_EQ(b->command({"rename", (root_b() / "bar.txt").string(), (root_b() / "foo.txt").string()}), "done")
      << b->all();
  ASSERT_TRUE(eventually([&] {
    auto got = facts(root() / "foo.txt");
    return got && got->identity == original;
  }, 180s)) << "A follows, with the versions the item had before" << log_->all();

  renamed = stage_->user.rename(root() / "foo.txt", root() / "baz.txt", kUserPid);
  ASSERT_TRUE(renamed) << renamed.error().display() << log_->warnings();
  EXPECT_EQ(item(f->id).name, "baz.txt");
  ASSERT_TRUE(eventually([&] { return b_shows("baz.txt"); }, 180s)) << b->all();
  auto in_a = tree(root()), in_b = tree(root_b());
  in_a.erase("desktop.ini");
  in_b.erase("desktop.ini");
  EXPECT_EQ(in_a, (std::set<std::string>{"baz.txt"}));
  EXPECT_EQ(in_b, in_a);

  auto removed = stage_->user.remove(root() / "baz.txt", kUserPid);
  ASSERT_TRUE(removed) << removed.error().display() << log_->warnings();
  EXPECT_EQ(item(f->id).parent, "trash");
  ASSERT_TRUE(eventually([&] { return !fs::exists(root_b() / "baz.txt"); }, 180s)) << b->all();
  EXPECT_FALSE(fs::exists(root() / "baz.txt"));
}

// B is killed while it removes a folder deleted on the server, one entry after another; the file
// written there that never went up stays, and after the restart it goes up into a new folder of
// the same name.
TEST_F(SyncTwoTest, AnEngineKilledMidFolderDeleteLosesNoLocalOnlyFile) {
  const auto folder = mkdir(nullptr, {}, "F");
  std::vector<ItemRecord> files;
  for (std::uint32_t i = 0; i < 12; ++i)
    files.push_back(mkfile(&folder, {"F"}, "f" + std::to_string(i) + ".txt", random_bytes(100, 20 + i)));
  const auto f = root_b() / "F";
  const Bytes mine = random_bytes(3'000, 40);
  {
    // A long debounce: the new file is not uploaded before the kill.
    auto b = start_b({"debounce=600000", "holdremove=4"});
    ASSERT_GE(b->wait_line("local проход по папке"), 0) << b->all();
    for (const auto& r : files) ASSERT_TRUE(names_b(f / r.name, r.id.to_string())) << r.name;
    write_b("F/mine.txt", mine);
    const auto k = item(folder.id.to_string());
    ASSERT_TRUE(session_.delete_item(k.id, k.content_version, k.metadata_version, true));
    ASSERT_GE(b->wait_line("held 4"), 0) << b->all();
    ASSERT_TRUE(b->kill());
  }
  EXPECT_TRUE(read_file(f / "mine.txt") == mine);
  EXPECT_GT(files_in(f), 2u) << "killed with in-sync files still there";

  auto b = start_b();
  std::optional<SessionItem> fresh, up;
  ASSERT_TRUE(eventually(
      [&] {
        fresh.reset();
        up.reset();
        for (const auto& i : listing("root"))
          if (i.name == "F" && i.id != folder.id.to_string()) fresh = i;
        if (!fresh) return false;
        for (const auto& i : listing(fresh->id))
          if (i.name == "mine.txt") up = i;
        return up && names_b(f / "mine.txt", up->id) && files_in(f) == 1;
      },
      180s))
      << b->all() << "\nnew folder: " << (fresh ? fresh->id : "none") << ", file: " << (up ? up->id : "none")
      << ", in B's folder: " << ::testing::PrintToString(tree(f)) << ", placeholder: "
      << (facts_b(f / "mine.txt") ? facts_b(f / "mine.txt")->identity.id : "none");
  EXPECT_TRUE(names_b(f, fresh->id)) << "the kept folder names the new item";
  EXPECT_TRUE(read_back(*up) == mine);
  EXPECT_TRUE(read_file(f / "mine.txt") == mine);
  EXPECT_EQ(item(folder.id.to_string()).parent, "trash");
}

// B is killed after its edit is on the server and before its placeholder took the new versions.
// After the restart the edit is sent against the old versions again, and the server holding the
// same bytes already takes it as the item itself: no conflict copy anywhere, no second commit.
// A touch on A sends the new time and no content; B's placeholder, its bytes fetched, shows that
// time and keeps them.
TEST_F(SyncTwoTest, ATouchOnOneDeviceReachesTheOtherAsTheNewTimeWithoutContent) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  const Bytes content = random_bytes(300'000, 70);
  write("t.bin", content);
  std::optional<SessionItem> t;
  ASSERT_TRUE(advance_until([&] { return (t = in_sync_item(root() / "t.bin")).has_value(); })) << log_->all();
  ASSERT_TRUE(eventually([&] { return names_b(root_b() / "t.bin", t->id); }, 180s)) << b->all();
  ASSERT_TRUE(read_b(*b, "t.bin") == content);
  auto shard_stores = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).stores_of_kind(0);
    return n;
  };
  const auto stores = shard_stores();

  const std::int64_t later = 1'800'000'000'000'000'000;
  const timespec times[2] = {{later / 1'000'000'000, later % 1'000'000'000}, {later / 1'000'000'000, later % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "t.bin").c_str(), times, 0), 0);
  std::optional<SessionItem> now;
  ASSERT_TRUE(advance_until([&] {
    now = in_sync_item(root() / "t.bin");
    return now && now->mtime_ns == later;
  })) << log_->all();
  EXPECT_EQ(now->content_version, t->content_version);
  EXPECT_EQ(log_->count("содержимое прежнее: отправлено только время"), 1u);
  EXPECT_EQ(log_->count("загрузка правки"), 0u);
  EXPECT_EQ(shard_stores(), stores) << "no content sent";

  sim::Files files;
  const auto shown_b = [&] {
    auto a = files.attributes(root_b() / "t.bin", platform::Follow::NoLinks);
    return a ? vsync::cf::unix_ns_from_filetime(a->last_write_time) : 0;
  };
  ASSERT_TRUE(eventually([&] { return both_hold(*now) && shown_b() == later; }, 180s)) << b->all();
  EXPECT_EQ(facts_b(root_b() / "t.bin")->on_disk_size, static_cast<std::int64_t>(content.size())) << "B keeps its bytes";
  EXPECT_TRUE(read_file(root_b() / "t.bin") == content);
}

TEST_F(SyncTwoTest, AnEditKilledBeforeItsInSyncMarkIsNotTurnedIntoAConflictCopy) {
  // On the server before either engine starts: both first passes place it.
  const auto made = mkfile(nullptr, {}, "c.txt", random_bytes(4'000, 50));
  const std::optional<SessionItem> c = item(made.id.to_string());
  start();
  passes(1);
  const auto c_b = root_b() / "c.txt";
  const Bytes edit = random_bytes(7'000, 51);
  SessionItem committed;
  {
    auto b = start_b({"holdsync=" + c_b.string()});
    both_walked(*b);
    ASSERT_TRUE(names(root() / "c.txt", c->id)) << log_->all();
    ASSERT_TRUE(names_b(c_b, c->id)) << b->all();
    ASSERT_EQ(b->command({"write", c_b.string(), write_file("c-b.txt", edit).string()}), "done") << b->all();
    ASSERT_GE(b->wait_line("held sync"), 0) << b->all();
    ASSERT_TRUE(b->kill());
    // The listing brings this session's catalogue up to B's commit.
    ASSERT_TRUE(eventually([&] {
      return !listing("root").empty() && (committed = item(c->id)).content_version != c->content_version;
    })) << "the edit is on the server" << b->all();
  }
  ASSERT_TRUE(read_back(committed) == edit);
  auto left = facts_b(c_b);
  ASSERT_TRUE(left && !left->in_sync && left->identity == vsync::PlaceholderIdentity::from_item(*c))
      << "the kill left the old versions on B's placeholder";
  const auto version = root_version();

  auto b = start_b();
  const auto want = vsync::PlaceholderIdentity::from_item(committed);
  // Both outcomes, the item adopted and the edit sent to a copy, end with this placeholder; a
  // copy is on the server before it.
  ASSERT_TRUE(eventually(
      [&] {
        auto f = facts_b(c_b);
        return f && f->in_sync && f->identity == want;
      },
      180s))
      << b->all();
  const auto now = listing("root");
  ASSERT_EQ(now.size(), 1u) << ::testing::PrintToString(tree(root_b())) << b->all();
  EXPECT_EQ(root_version(), version) << "nothing committed again";
  const auto after = item(c->id);
  EXPECT_EQ(after.content_version, committed.content_version);
  EXPECT_EQ(after.metadata_version, committed.metadata_version);
  EXPECT_EQ(facts_b(c_b)->on_disk_size, static_cast<std::int64_t>(edit.size())) << "B keeps its content";
  EXPECT_TRUE(read_file(c_b) == edit);
  ASSERT_TRUE(eventually([&] { return both_hold(committed); }, 180s)) << log_->all() << b->all();
  EXPECT_TRUE(read_a("c.txt") == edit);
  EXPECT_TRUE(read_b(*b, "c.txt") == edit);
  EXPECT_EQ(tree(root()), (std::set<std::string>{"c.txt", "desktop.ini"}));
  EXPECT_EQ(tree(root_b()), (std::set<std::string>{"c.txt", "desktop.ini"}));
}

// A's user moves and removes files with plain file operations while A's engine is stopped.
// At the start the move reaches the server (B shows the new name) and the removed file is put
// back from the server, logged once; nothing goes to the trash.
TEST_F(SyncTwoTest, AMoveAndARemoveMadeWhileTheEngineWasStoppedAreTakenUpAtStart) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  const Bytes moved_bytes = random_bytes(3'000, 60), removed_bytes = random_bytes(2'000, 61);
  write("m.txt", moved_bytes);
  write("r.txt", removed_bytes);
  fs::create_directory(root() / "Docs");
  std::optional<SessionItem> m, r, docs;
  ASSERT_TRUE(advance_until([&] {
    m = in_sync_item(root() / "m.txt");
    r = in_sync_item(root() / "r.txt");
    docs = in_sync_item(root() / "Docs");
    return m && r && docs;
  })) << log_->all();
  ASSERT_TRUE(eventually([&] { return names_b(root_b() / "m.txt", m->id) && names_b(root_b() / "r.txt", r->id); },
                         180s))
      << b->all();
  // A's stored anchor is past the uploads: at the start the server changed nothing since.
  ASSERT_TRUE(eventually([&] {
    auto now = session_.root_anchor();
    vsync::SyncState current;
    if (now) current.set_anchor(*now);
    return now && vsync::SyncState::load(state_file()).anchor == current.anchor;
  })) << log_->all();

  slot_.engine.reset();
  ASSERT_TRUE(eventually([] { return local::running() == 0 && remote::running() == 0; }));
  fs::rename(root() / "m.txt", root() / "Docs" / "moved.txt");
  fs::remove(root() / "r.txt");
  start();

  ASSERT_TRUE(advance_until([&] {
    const auto now = item(m->id);
    return now.name == "moved.txt" && now.parent == docs->id && fs::exists(root() / "r.txt");
  })) << log_->all();
  ASSERT_TRUE(eventually([&] { return names_b(root_b() / "Docs" / "moved.txt", m->id); }, 180s)) << b->all();
  EXPECT_FALSE(fs::exists(root_b() / "m.txt"));
  EXPECT_TRUE(names(root() / "Docs" / "moved.txt", m->id));
  EXPECT_TRUE(names(root() / "r.txt", r->id));
  EXPECT_TRUE(read_a("r.txt") == removed_bytes);
  EXPECT_TRUE(read_b(*b, "Docs/moved.txt") == moved_bytes);
  EXPECT_EQ(item(r->id).parent, "root");
  EXPECT_TRUE(listing("trash").empty()) << "nothing deleted on a guess";
  ASSERT_EQ(log_->count("заглушка пропала: возвращена с сервера"), 1u) << log_->all();
  EXPECT_EQ(log_->with("заглушка пропала: возвращена с сервера")[0].field("id"), r->id);
  auto in_a = tree(root()), in_b = tree(root_b());
  EXPECT_EQ(in_a, (std::set<std::string>{"Docs", "Docs/moved.txt", "desktop.ini", "r.txt"}));
  EXPECT_EQ(in_b, in_a);
}

// Without interception a mv reaches the engine only as watcher events: a file renamed, a file
// moved into a folder and a folder renamed with a file in it all reach the server and B's folder.
TEST_F(SyncTwoTest, PlainMovesAtRunTimeReachTheOtherDevice) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  write("x.txt", random_bytes(1'000, 62));
  write("y.txt", random_bytes(1'100, 63));
  write("Dir/in.txt", random_bytes(1'200, 64));
  fs::create_directory(root() / "To");
  std::optional<SessionItem> x, y, dir, in, to;
  ASSERT_TRUE(advance_until([&] {
    x = in_sync_item(root() / "x.txt");
    y = in_sync_item(root() / "y.txt");
    dir = in_sync_item(root() / "Dir");
    in = in_sync_item(root() / "Dir" / "in.txt");
    to = in_sync_item(root() / "To");
    return x && y && dir && in && to;
  })) << log_->all();
  ASSERT_TRUE(eventually([&] { return names_b(root_b() / "Dir" / "in.txt", in->id) && names_b(root_b() / "x.txt", x->id); },
                         180s))
      << b->all();

  fs::rename(root() / "x.txt", root() / "x2.txt");
  fs::rename(root() / "y.txt", root() / "To" / "y.txt");
  fs::rename(root() / "Dir", root() / "Dir2");
  ASSERT_TRUE(advance_until([&] {
    return item(x->id).name == "x2.txt" && item(y->id).parent == to->id && item(dir->id).name == "Dir2";
  })) << log_->all();
  ASSERT_TRUE(eventually(
      [&] {
        return names_b(root_b() / "x2.txt", x->id) && names_b(root_b() / "To" / "y.txt", y->id) &&
               names_b(root_b() / "Dir2" / "in.txt", in->id);
      },
      180s))
      << b->all();
  EXPECT_EQ(slot_.engine->context()->path_of(in->id), root() / "Dir2" / "in.txt") << "the map follows the folder";
  EXPECT_EQ(item(in->id).parent, dir->id);
  auto in_a = tree(root()), in_b = tree(root_b());
  EXPECT_EQ(in_a, (std::set<std::string>{"Dir2", "Dir2/in.txt", "To", "To/y.txt", "desktop.ini", "x2.txt"}));
  EXPECT_EQ(in_b, in_a);
  EXPECT_TRUE(listing("trash").empty());
}

// Two names swapped with plain renames (a -> t, b -> a, t -> b), then a.txt edited: the edit lands
// in the item a.txt now holds, and B ends with the same names and contents.
TEST_F(SyncTwoTest, ASwapOfTwoNamesAndAnEditAfterItLandInTheItemsTheFilesHold) {
  start();
  passes(1);
  auto b = start_b();
  both_walked(*b);
  const Bytes first = random_bytes(1'500, 65), second = random_bytes(1'600, 66), edit = random_bytes(1'700, 67);
  write("a.txt", first);
  write("b.txt", second);
  std::optional<SessionItem> a, bi;
  ASSERT_TRUE(advance_until([&] {
    a = in_sync_item(root() / "a.txt");
    bi = in_sync_item(root() / "b.txt");
    return a && bi;
  })) << log_->all();
  ASSERT_TRUE(eventually([&] { return names_b(root_b() / "a.txt", a->id) && names_b(root_b() / "b.txt", bi->id); },
                         180s))
      << b->all();

  fs::rename(root() / "a.txt", root() / "t.txt");
  fs::rename(root() / "b.txt", root() / "a.txt");
  fs::rename(root() / "t.txt", root() / "b.txt");
  write("a.txt", edit);
  ASSERT_TRUE(advance_until([&] {
    const auto now_a = item(a->id), now_b = item(bi->id);
    return now_a.name == "b.txt" && now_b.name == "a.txt" && now_b.size == edit.size() &&
           in_sync_item(root() / "a.txt") && in_sync_item(root() / "b.txt");
  })) << log_->all();
  EXPECT_TRUE(read_back(item(bi->id)) == edit) << "the edit went into the item a.txt holds";
  EXPECT_TRUE(read_back(item(a->id)) == first);
  ASSERT_TRUE(eventually([&] { return both_hold(item(a->id)) && both_hold(item(bi->id)); }, 180s)) << b->all();
  EXPECT_TRUE(read_b(*b, "a.txt") == edit);
  EXPECT_TRUE(read_b(*b, "b.txt") == first);
  const auto now = listing("root");
  EXPECT_EQ(now.size(), 2u) << "no copy, nothing under a passing name";
  EXPECT_TRUE(listing("trash").empty());
}

// mv n.txt z.txt and a new n.txt in one batch, at run time and while the engine is stopped:
// z.txt carries the item's identity, so it is the item's move; the new n.txt is a new item.
TEST_F(SyncTwoTest, AFileMovedAwayAndANewOneInItsPlaceAreAMoveAndANewFile) {
  start();
  passes(1);
  const std::pair<const char*, bool> cases[] = {{"at run time", false}, {"while stopped", true}};
  std::uint8_t seed = 80;
  for (const auto& [what, stopped] : cases) {
    SCOPED_TRACE(what);
    const std::string n = std::string("n-") + (stopped ? "s" : "r") + ".txt";
    const std::string z = std::string("z-") + (stopped ? "s" : "r") + ".txt";
    const Bytes old_text = random_bytes(2'000, ++seed), new_text = random_bytes(2'500, ++seed);
    write(n, old_text);
    std::optional<SessionItem> item_n;
    ASSERT_TRUE(advance_until([&] { return (item_n = in_sync_item(root() / n)).has_value(); })) << log_->all();
    if (stopped) {
      slot_.engine.reset();
      ASSERT_TRUE(eventually([] { return local::running() == 0 && remote::running() == 0; }));
    }
    fs::rename(root() / n, root() / z);
    write(n, new_text);
    if (stopped) start();
    std::optional<SessionItem> fresh;
    ASSERT_TRUE(advance_until([&] {
      fresh = in_sync_item(root() / n);
      return item(item_n->id).name == z && fresh && fresh->id != item_n->id && in_sync_item(root() / z);
    })) << log_->all();
    EXPECT_TRUE(names(root() / z, item_n->id));
    EXPECT_TRUE(read_back(item(item_n->id)) == old_text);
    EXPECT_TRUE(read_back(*fresh) == new_text);
    EXPECT_TRUE(read_file(root() / n) == new_text);
  }
  std::set<std::string> names_now;
  for (const auto& i : listing("root")) names_now.insert(i.name);
  EXPECT_EQ(names_now, (std::set<std::string>{"n-r.txt", "z-r.txt", "n-s.txt", "z-s.txt"})) << "nothing moved aside";
  EXPECT_EQ(log_->count("имя занято на сервере"), 0u);
}

}  // namespace sync_two
}  // namespace local_thread
}  // namespace cluster_state_testing

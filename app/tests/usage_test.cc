/*
 * Checks how storage figures become the JSON state of the usage window, first by calling the
 * rendering and time-parsing functions directly, then by driving the app. The window tests replace
 * the account calls with queued answers and the clock with a fixed time, and hold background jobs
 * until a test releases them. A test gives run a list of steps: one opens the window from the
 * menu, a later one runs the held job, and the state is read in a step after that. The tests also
 * check the log lines and the small file that keeps the time of the last online answer.
 */
#include <deque>
#include <fstream>

#include "app_fixture.h"
#include "held_workers.h"

namespace veltrane::app::testing {
namespace usage_test {

using nlohmann::json;
using store_core::log::Level;
using store_ffi::SessionError;
using store_ffi::Usage;
using store_ffi::UsageSnapshot;
namespace usage = ui::usage;

// The largest 64-bit value. As a quota it means unlimited, and in the parsing table it is the last
// number that still fits.
constexpr std::uint64_t kAll = ~std::uint64_t{0};
// Milliseconds since the epoch, as the fixture's clock reads them and as the time file stores them
// in digits.
constexpr std::uint64_t kNow = 1'700'000'000'123;

std::string size(const ui::Texts& t, std::uint64_t n) { return t.format_size(n); }
// Fills the text under key with a formatted size as its one argument, so expectations follow the
// bundle's wording instead of repeating it.
std::string with(const ui::Texts& t, std::string_view key, std::uint64_t n) {
  const std::string a[] = {size(t, n)};
  return t.text_fmt(key, a);
}

// A case lists only the keys it is about; the total key count at the end covers the rest.
TEST(UsageFigures, RenderRules) {
  const auto t = ui::build_texts(ui::bundle(), 0x09, "veltrane.example");
  struct Case {
    const char* name;
    UsageSnapshot u;
    json expected;  // the keys the case is about
  };
  // Leaves the file counts and flags at their defaults, so each case sets just what it tests. An
  // empty quota means the limit is absent.
  auto base = [](std::uint64_t used, std::optional<std::uint64_t> quota) {
    UsageSnapshot u;
    u.used = used;
    u.quota = quota;
    return u;
  };
  // Use above the limit: 12,000 / 10,000 and 11,000 / 10,000 are both capped at 1.0, and free
  // space is 0 instead of an unsigned subtraction wrapping round. Pending is 12,000 - 11,000 =
  // 1,000.
  UsageSnapshot over = base(12'000, 10'000);
  over.files = 11'000;
  // The plain case: 4 of 10 million gives 0.4, live files 3 of 10 give 0.3, free is 6 million and
  // pending 1 million. The total is set too but makes no filesLine, because the live count takes
  // precedence.
  UsageSnapshot normal = base(4'000'000, 10'000'000);
  normal.files = 3'000'000;
  normal.files_total = 9'000'000;
  // Same numbers, but a stale live count is not shown: liveFraction falls back to the whole used
  // part, 0.4, and the stale notice takes the place of the legend.
  UsageSnapshot stale = normal;
  stale.stale = true;
  // A quota of 0 counts as an unknown limit, so no fraction is computed from it and both stay 0.
  UsageSnapshot uncounted = base(5, 0);
  // With no live count, the total of all files is what filesLine shows.
  UsageSnapshot totals = base(5, std::nullopt);
  totals.files_total = 77'000;
  // Both flags are set, yet there is room for one warning and frozen takes it.
  UsageSnapshot flags = base(5, kAll);
  flags.frozen = flags.delete_only = true;
  flags.shared = 3'000;
  flags.freeing = 2'000;
  UsageSnapshot delete_only = base(5, kAll);
  delete_only.delete_only = true;
  // The live part cannot exceed the used part, so liveFraction is 1,000 / 10,000 = 0.1 and not
  // 0.2.
  UsageSnapshot under_live = base(1'000, 10'000);
  under_live.files = 2'000;  // more than used: nothing pending

  const Case cases[] = {
      {"over the limit",
       over,
       {{"limited", true},
        {"fraction", 1.0},
        {"liveFraction", 1.0},
        {"free", with(t, "usage.free", 0)},
        {"plain", nullptr},
        {"pending", with(t, "usage.pending", 1'000)},
        {"filesLine", nullptr}}},
      {"a usable limit",
       normal,
       {{"limited", true},
        {"fraction", 0.4},
        {"liveFraction", 0.3},
        {"usedOf", "4\u00a0MB used of 10\u00a0MB"},
        {"free", with(t, "usage.free", 6'000'000)},
        {"live", with(t, "usage.files", 3'000'000)},
        {"pending", with(t, "usage.pending", 1'000'000)},
        {"filesLine", nullptr},
        {"shared", nullptr},
        {"freeing", nullptr},
        {"warning", nullptr}}},
      {"stale with live: no legend, the bar's parts equal",
       stale,
       {{"fraction", 0.4}, {"liveFraction", 0.4}, {"live", nullptr}, {"pending", nullptr}, {"filesLine", t.text("usage.stale")}}},
      {"limit 0 is unknown; not counted",
       uncounted,
       {{"limited", false},
        {"fraction", 0},
        {"liveFraction", 0},
        {"usedOf", ""},
        {"free", ""},
        {"plain", with(t, "usage.unknown_limit", 5)},
        {"filesLine", t.text("usage.not_counted")}}},
      {"limit absent is unknown; all files counted",
       totals,
       {{"limited", false}, {"plain", with(t, "usage.unknown_limit", 5)}, {"filesLine", with(t, "usage.files_total", 77'000)}}},
      {"unlimited; frozen wins over delete-only",
       flags,
       {{"limited", false},
        {"plain", "Unlimited. 5\u00a0bytes used."},
        {"warning", t.text("usage.frozen")},
        {"shared", with(t, "usage.shared", 3'000)},
        {"freeing", with(t, "usage.freeing", 2'000)}}},
      {"delete-only alone", delete_only, {{"warning", t.text("usage.delete_only")}}},
      {"live above used", under_live, {{"pending", nullptr}, {"fraction", 0.1}, {"liveFraction", 0.1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = json::object();
    usage::figures(s, c.u, t);
    for (auto& [key, value] : c.expected.items()) {
      ASSERT_TRUE(s.contains(key)) << key;
      // Numbers are compared as doubles because the table mixes the integer 0 with computed
      // fractions.
      if (value.is_number())
        EXPECT_DOUBLE_EQ(s[key].get<double>(), value.get<double>()) << key;
      else
        EXPECT_EQ(s[key], value) << key;
    }
    // All twelve keys are written in every case, with null or an empty value where there is
    // nothing to show.
    EXPECT_EQ(s.size(), 12u);
  }
}

// White space around the number and a single leading plus are accepted; anything else that is not
// a digit refuses the whole text. One past the 64-bit maximum gives nothing rather than wrapping
// to 0.
TEST(UsageFigures, UsageAtText) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"1700000000123", 1'700'000'000'123},
      {" \n+42\t", 42},
      {"0", 0},
      {"18446744073709551615", kAll},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(usage::parse_usage_at(text), expected) << text;
}

// Signs in a device and wires the usage window to scripted answers, held workers and a fixed
// clock.
class UsageWindowTest : public AppFixture {
 protected:
  UsageWindowTest() {
    signed_in();
    // The time file is written into this directory, which has to exist for the write to succeed.
    fs::create_directories(system::app_data_dir(host_));
    tweak_ = [this](Services& s) {
      s.settings.workers = workers_.settings();
      s.usage_calls.usage = [this](const store_ffi::Session&) {
        ++usage_calls_;
        auto r = answers_.front();
        // The last answer stays in the queue and is repeated, so a test lists only the answers
        // that change. The queue must hold at least one before a fetch runs, since front on an
        // empty deque is undefined.
        if (answers_.size() > 1) answers_.pop_front();
        return r;
      };
      s.usage_calls.revoke = [this](const store_ffi::Session&) {
        ++revoke_calls_;
        auto r = revokes_.front();
        if (revokes_.size() > 1) revokes_.pop_front();
        return r;
      };
      s.usage_calls.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)); };
    };
  }
  // Gives null when the window is closed or has no state pending, so tests can call it at any
  // step.
  json state() {
    auto* w = app_->window(WindowKind::Usage);
    return w && w->pending() ? json::parse(*w->pending()) : json();
  }
  void menu() { app_->handle(MenuEvent{std::string(item::kUsage)}); }
  fs::path usage_at() { return system::app_data_dir(host_) / "usage-at"; }
  // Returns the raw bytes, or an empty string when the file is missing.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The file count equals the used figure, so nothing is pending and the live text shows the same
  // number. With the quota of 10,000, a use of 1,000 gives the fraction 0.1.
  static Usage live(std::uint64_t used, std::uint64_t shared = 0, bool offline = false) {
    Usage u;
    u.figures.used = used;
    u.figures.quota = 10'000;
    u.figures.files = used;
    u.figures.shared = shared;
    u.offline = offline;
    return u;
  }

  HeldWorkers workers_;
  std::deque<store_ffi::Result<Usage>> answers_;
  // Tests that do not care about revoking get one successful answer.
  std::deque<store_ffi::Result<std::uint64_t>> revokes_{std::uint64_t{2}};
  // These count every call made, retries included.
  int usage_calls_ = 0, revoke_calls_ = 0;
};

TEST_F(UsageWindowTest, OpensLoadingThenShowsFiguresAndWritesTheTime) {
  answers_ = {live(1'000, 500)};
  json loading, shown;
  std::string written;
  run("--background", {[&] { menu(); },
                       [&] {
                         loading = state();
                         EXPECT_EQ(workers_.held("usage"), 1u);
                         workers_.run("usage");
                         // The time is already on disk as soon as the job has run, a step before
                         // the new state is read.
                         written = read(usage_at());
                       },
                       [&] { shown = state(); }});
  // Before the first figures only the first four keys.
  EXPECT_EQ(loading, json({{"loading", true}, {"error", nullptr}, {"revoking", false}, {"revokeError", nullptr}}));
  EXPECT_EQ(written, std::to_string(kNow));
  EXPECT_EQ(shown["loading"], false);
  EXPECT_EQ(shown["offline"], false);
  EXPECT_EQ(shown["offlineAt"], nullptr);
  EXPECT_EQ(shown["limited"], true);
  EXPECT_DOUBLE_EQ(shown["fraction"].get<double>(), 0.1);
  EXPECT_EQ(shown["shared"], with(texts_, "usage.shared", 500));
  // Four keys of the window itself, the offline pair and the twelve figures make 18.
  EXPECT_EQ(shown.size(), 18u);
}

TEST_F(UsageWindowTest, ShowRefetchesUnlessAFetchRunsAndKeepsTheFigures) {
  // A success, a failure and another success, one for each fetch the steps below let run.
  answers_ = {live(1'000), std::unexpected(SessionError::internal("x")), live(2'000)};
  json refetching, failed, refreshed;
  int focus_before = 0, focus_after = 0;
  run("--background", {[&] { menu(); },
                       [&] {
                         focus_before = views_.find(WindowKind::Usage)->focus_count();
                         menu();  // a fetch runs: only to the front
                         focus_after = views_.find(WindowKind::Usage)->focus_count();
                         // The second menu click added no job while the first was still held.
                         EXPECT_EQ(workers_.held("usage"), 1u);
                         workers_.run("usage");
                       },
                       [&] { menu(); },
                       [&] {
                         refetching = state();
                         workers_.run("usage");
                       },
                       [&] {
                         failed = state();
                         menu();
                       },
                       [&] {
                         EXPECT_EQ(state()["error"], nullptr);  // cleared when the fetch starts
                         workers_.run("usage");
                       },
                       [&] { refreshed = state(); }});
  EXPECT_EQ(focus_after, focus_before + 1);
  EXPECT_EQ(usage_calls_, 3);
  // Loading is true only before the first figures; a later fetch leaves the old ones on screen.
  EXPECT_EQ(refetching["loading"], false);
  EXPECT_EQ(refetching["live"], with(texts_, "usage.files", 1'000));
  EXPECT_EQ(failed["error"], texts_.text("op.failed"));
  // The failed fetch sets the error but leaves the figures of the first answer in place.
  EXPECT_EQ(failed["live"], with(texts_, "usage.files", 1'000));
  EXPECT_EQ(refreshed["live"], with(texts_, "usage.files", 2'000));
  EXPECT_EQ(refreshed["error"], nullptr);
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"квота: Internal"});
}

TEST_F(UsageWindowTest, AFailedFirstFetchShowsItsTextWithNoFigures) {
  answers_ = {std::unexpected(SessionError::quota_exceeded(true))};
  json s;
  run("--background", {[&] { menu(); }, [&] { workers_.run("usage"); }, [&] { s = state(); }});
  EXPECT_EQ(s, json({{"loading", false}, {"error", texts_.text("op.no_space")}, {"revoking", false}, {"revokeError", nullptr}}));
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"квота: QuotaExceeded(deleteOnly)"});
  // Only a successful answer may leave a time behind.
  EXPECT_FALSE(fs::exists(usage_at()));
}

TEST_F(UsageWindowTest, BusyIsAskedThreeTimesAPauseApart) {
  answers_ = {std::unexpected(SessionError::busy()), std::unexpected(SessionError::busy()), std::unexpected(SessionError::busy())};
  json s;
  run("--background", {[&] { menu(); }, [&] { workers_.run("usage"); }, [&] { s = state(); }});
  EXPECT_EQ(usage_calls_, 3);
  // Three calls have two pauses between them, one second each, and none follows the last. Running
  // out of tries shows the same text as a missing network.
  EXPECT_EQ(workers_.pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_EQ(s["error"], texts_.text("op.no_network"));
}

TEST_F(UsageWindowTest, OfflineFiguresTakeTheKeptTime) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    json offline_at;
  } cases[] = {
      {"readable", " +1690000000000\n", 1'690'000'000'000},
      {"not a number", "soon", nullptr},
      {"not UTF-8", "\xff\xfe", nullptr},
      {"missing", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the case before must go first.
    fs::remove(usage_at());
    if (c.file) std::ofstream(usage_at(), std::ios::binary) << *c.file;
    answers_ = {live(1'000, 0, true)};
    json s;
    run("--background", {[&] { menu(); }, [&] { workers_.run("usage"); }, [&] { s = state(); }});
    EXPECT_EQ(s["offline"], true);
    // The kept time goes through the same lenient parsing, so a plus and a newline do no harm. A
    // file that is missing or unreadable as a number gives null, and the offline figures still
    // appear.
    EXPECT_EQ(s["offlineAt"], c.offline_at);
    // Offline answers never write the time.
    if (c.file)
      EXPECT_EQ(read(usage_at()), *c.file);
    else
      EXPECT_FALSE(fs::exists(usage_at()));
  }
}

TEST_F(UsageWindowTest, AnUnwritableTimeIsOnlyADebugLine) {
  // With the directory gone the write fails, which must not keep the figures from the window.
  fs::remove_all(system::app_data_dir(host_));
  answers_ = {live(1'000)};
  json s;
  run("--background", {[&] { menu(); }, [&] { workers_.run("usage"); }, [&] { s = state(); }});
  EXPECT_EQ(s["live"], with(texts_, "usage.files", 1'000));
  auto debug = messages(Level::Debug);
  ASSERT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](auto& m) { return m.starts_with("отметка квоты не записана: "); }),
            1);
}

TEST_F(UsageWindowTest, RevokeRunsOnceAtATimeAndZeroesShared) {
  answers_ = {live(1'000, 700)};
  // The first revoke fails and the second reports three links revoked.
  revokes_ = {std::unexpected(SessionError::no_network("нет")), std::uint64_t{3}};
  json running, failed, done;
  run("--background",
      {[&] { menu(); }, [&] { workers_.run("usage"); }, [&] { page(WindowKind::Usage, R"({"cmd":"revoke"})"); },
       [&] {
         page(WindowKind::Usage, R"({"cmd":"revoke"})");  // ignored while one runs
       },
       [&] {
         running = state();
         // The repeated command started no second job.
         EXPECT_EQ(workers_.held("unshare"), 1u);
         workers_.run("unshare");
       },
       [&] {
         failed = state();
         page(WindowKind::Usage, R"({"cmd":"revoke"})");
       },
       [&] {
         EXPECT_EQ(state()["revokeError"], nullptr);
         workers_.run("unshare");
       },
       [&] { done = state(); }});
  // Three commands were sent but only two reached the account.
  EXPECT_EQ(revoke_calls_, 2);
  EXPECT_EQ(running["revoking"], true);
  EXPECT_EQ(failed["revoking"], false);
  EXPECT_EQ(failed["revokeError"], texts_.text("op.no_network"));
  // A failed revoke leaves the shared figure as it was.
  EXPECT_EQ(failed["shared"], with(texts_, "usage.shared", 700));
  // The only usage answer still says 700 shared, so null here comes from the window clearing the
  // figure itself after success.
  EXPECT_EQ(done["shared"], nullptr);
  EXPECT_EQ(done["revokeError"], nullptr);
  auto info = at(Level::Info);
  auto it = std::find_if(info.begin(), info.end(), [](auto& e) { return e.message == "ссылки отозваны"; });
  ASSERT_NE(it, info.end());
  EXPECT_EQ(it->target, "Veltrane::ui::usage");
  EXPECT_EQ(it->fields, (std::vector<std::pair<std::string, std::string>>{{"revoked", "3"}}));
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"отзыв ссылок: NoNetwork"});
}

TEST_F(UsageWindowTest, PlanOpensTheAccountPageAndCloses) {
  answers_ = {live(1'000)};
  bool open = true;
  run("--background", {[&] { menu(); }, [&] { page(WindowKind::Usage, R"({"cmd":"plan"})"); },
                       [&] { open = app_->window(WindowKind::Usage) != nullptr; }});
  EXPECT_FALSE(open);
  // The page is opened through the shell, whose journal records the launch instead of starting a
  // browser.
  auto l = shell_.journal().entries("launch");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].path, system::site_url(host_) + "/en/account");
}

TEST_F(UsageWindowTest, CommandsAndResultsOfOtherWindows) {
  answers_ = {live(1'000)};
  json after;
  // An unknown command is only logged and leaves the window open, so the close in the next step
  // still has a window to act on.
  run("--background", {[&] { menu(); },
                       [&] { page(WindowKind::Usage, R"({"cmd":"dance"})"); },
                       [&] { page(WindowKind::Usage, R"({"cmd":"close"})"); },
                       [&] {
                         // The closed window's fetch finishes; its answer reaches no new window.
                         workers_.run("usage");
                         menu();
                       },
                       [&] { after = state(); }});
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"место: неизвестная команда dance"});
  // The new window is still waiting for its own fetch, with just the four initial keys, so the old
  // answer of 1,000 was dropped.
  EXPECT_EQ(after["loading"], true);
  EXPECT_EQ(after.size(), 4u);
}

TEST_F(UsageWindowTest, NothingOpensWhileSetupIsOpenOrWithoutAnAccount) {
  // Undoes the sign-in of the fixture's constructor. No answers are queued, because no fetch may
  // start.
  signed_out_device();
  run("--background", {[&] { menu(); }});
  EXPECT_EQ(views_.find(WindowKind::Usage), nullptr);
  EXPECT_EQ(workers_.held("usage"), 0u);
}

TEST_F(UsageWindowTest, AWindowThatCannotOpenIsLogged) {
  run("--background", {[&] {
        // Makes creating the view fail. The fetch must not start then, as no window could show its
        // result.
        views_.fail = true;
        menu();
      }});
  auto errors = messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("окно места не открылось: ")) << errors[0];
  EXPECT_EQ(workers_.held("usage"), 0u);
}

}  // namespace usage_test
}  // namespace veltrane::app::testing

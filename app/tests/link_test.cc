/*
 * Drives the window that saves a handed-over link, from the instance event that opens it to the
 * state its page would receive. The save call is replaced by one that records the link text and
 * answers from a queue, while the work named save-link stays held until a step releases it, so a
 * test can look at the window before and after a save. A run takes a list of steps, and the effect
 * of one step is mostly read in a later one. Checks after the run compare the collected states,
 * the log, the launches and the recorded links.
 */
#include <deque>
#include <fstream>

#include "app_fixture.h"
#include "held_workers.h"

namespace veltrane::app::testing {
namespace link_test {

using nlohmann::json;
using store_core::log::Level;
using store_ffi::SessionError;
using Names = std::vector<std::string>;
namespace link = ui::link;

// The save call receives only the part after the #, so the tests compare links_ with
// store-share:v1:AAAA, without scheme and host.
constexpr std::string_view kAddress = "veltrane://s#store-share:v1:AAAA";

class LinkWindowTest : public AppFixture {
 protected:
  LinkWindowTest() {
    signed_in();
    // The lambda reaches the queue and the record through this when a save happens, so a test body
    // may replace answers_ between runs.
    tweak_ = [this](Services& s) {
      s.settings.workers = workers_.settings();
      s.link_calls.save = [this](const store_ffi::Session&, std::string text) {
        links_.push_back(std::move(text));
        auto r = answers_.front();
        // The last answer is kept and repeats for further calls: one busy entry serves all three
        // attempts in BusyThreeTimes. The queue must hold at least one entry before a save runs,
        // because front() of an empty deque is undefined.
        if (answers_.size() > 1) answers_.pop_front();
        return r;
      };
    };
  }
  // A null json stands for no window or no pending state, so comparing it with an expected object
  // fails the test instead of dereferencing nothing.
  json state() {
    auto* w = app_->window(WindowKind::Link);
    return w && w->pending() ? json::parse(*w->pending()) : json();
  }
  void hand_over(std::string_view address = kAddress) { app_->handle(InstanceEvent{std::string(address)}); }
  // The name is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  void command(std::string_view cmd) { page(WindowKind::Link, R"({"cmd":")" + std::string(cmd) + R"("})"); }
  std::vector<sim::JournalEntry> launches_() { return shell_.journal().entries("launch"); }
  fs::path root() { return system::sync_root_dir(host_); }

  HeldWorkers workers_;
  std::deque<link::Outcome> answers_{Names{"report.pdf"}};
  std::vector<std::string> links_;
};

// One name gets a title of its own, while zero and several share the counted title. The body keeps
// the order of the answer: c, a, b 2 stays unsorted.
TEST_F(LinkWindowTest, SavedStates) {
  struct Case {
    const char* name;
    Names names;
    json expected;
  } cases[] = {
      {"one", {"report.pdf"}, {{"state", "saved"}, {"title", "File saved to Veltrane"}, {"body", "report.pdf"}}},
      {"three in order", {"c", "a", "b 2"}, {{"state", "saved"}, {"title", "Files saved: 3"}, {"body", "c, a, b 2"}}},
      {"none", {}, {{"state", "saved"}, {"title", "Files saved: 0"}, {"body", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = {c.names};
    json working, saved;
    // The first count is taken once the window is open and the second after the result arrived, so
    // the difference of one is the focus given by the finished save, not by the opening.
    int focus_before = 0, focus_after = 0;
    run("--background", {[&] { hand_over(); },
                         [&] {
                           working = state();
                           focus_before = views_.find(WindowKind::Link)->focus_count();
                           workers_.run("save-link");
                         },
                         [&] {
                           saved = state();
                           focus_after = views_.find(WindowKind::Link)->focus_count();
                         }});
    EXPECT_EQ(working, json({{"state", "working"}}));
    EXPECT_EQ(saved, c.expected);
    EXPECT_EQ(focus_after, focus_before + 1);
    auto info = at(Level::Info);
    // Stops here when nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back().message, "ссылка сохранена");
    EXPECT_EQ(info.back().fields, (std::vector<std::pair<std::string, std::string>>{{"files", std::to_string(c.names.size())}}));
  }
  // links_ grows across the runs of one fixture, so three entries for three cases also show that
  // no case saved twice.
  EXPECT_EQ(links_, std::vector<std::string>(3, "store-share:v1:AAAA"));
}

// Retry is sent in three states but acts only in the failed one. The first save and that one retry
// make the two recorded links; the retries while working and after success add none.
TEST_F(LinkWindowTest, FailedThenRetry) {
  answers_ = {std::unexpected(SessionError::not_found("ссылка store-share:v1:AAAA истекла")), Names{"x.txt"}};
  json failed, again, saved;
  run("--background", {[&] { hand_over(); },
                       [&] {
                         command("retry");  // working: nothing
                         EXPECT_EQ(workers_.held("save-link"), 1u);
                         workers_.run("save-link");
                       },
                       [&] {
                         failed = state();
                         command("retry");
                       },
                       [&] {
                         // The failure text is gone as soon as the retry starts, before its save
                         // has run.
                         again = state();
                         workers_.run("save-link");
                       },
                       [&] {
                         saved = state();
                         command("retry");  // saved: nothing, stays open
                       },
                       [&] { EXPECT_NE(app_->window(WindowKind::Link), nullptr); }});
  EXPECT_EQ(failed, json({{"state", "failed"}, {"title", texts_.text("link.failed")}, {"body", texts_.text("op.invalid_link")}}));
  EXPECT_EQ(again, json({{"state", "working"}}));
  EXPECT_EQ(saved["state"], "saved");
  EXPECT_EQ(links_.size(), 2u);
  EXPECT_EQ(workers_.held("save-link"), 0u);
  // The kind alone: the message can carry the link.
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"сохранение ссылки: NotFound"});
}

// A link that can never work says so; what may pass says what to wait for.
TEST_F(LinkWindowTest, FailureTexts) {
  struct Case {
    const char* name;
    SessionError error;
    // Key of the body text; the title is link.failed in each row.
    const char* key;
  } cases[] = {
      {"does not parse", SessionError::invalid_argument("ссылка: не base64url"), "op.invalid_link"},
      {"refused by the control plane", SessionError::not_found("control plane: share отозван"), "op.invalid_link"},
      {"no network", SessionError::no_network("нет ответа"), "op.no_network"},
      {"anything else", SessionError::internal("control plane: GetShare: Ok"), "op.failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = {std::unexpected(c.error)};
    json failed;
    run("--background", {[&] { hand_over(); }, [&] { workers_.run("save-link"); }, [&] { failed = state(); }});
    EXPECT_EQ(failed, json({{"state", "failed"}, {"title", texts_.text("link.failed")}, {"body", texts_.text(c.key)}}));
  }
}

// One release of the held work covers the whole series: three calls with a one-second pause
// between them, hence two pauses. When the last attempt is busy too, the body is the no-network
// text.
TEST_F(LinkWindowTest, BusyThreeTimes) {
  answers_ = {std::unexpected(SessionError::busy())};
  json s;
  run("--background", {[&] { hand_over(); }, [&] { workers_.run("save-link"); }, [&] { s = state(); }});
  EXPECT_EQ(links_.size(), 3u);
  EXPECT_EQ(workers_.pauses(), (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1))));
  EXPECT_EQ(s["body"], texts_.text("op.no_network"));
}

// Only the first saved name is considered: with report.pdf and b, Explorer selects report.pdf. The
// other rows open the sync folder itself, and the window closes in either case.
TEST_F(LinkWindowTest, RevealSelectsOnlyAUsableNameInsideTheFolder) {
  struct Case {
    const char* name;
    std::optional<Names> names;  // none: still saving
    bool file_there;
    std::string selected;  // the path Explorer selects, else the folder opens
  } cases[] = {
      {"in the folder", Names{"report.pdf", "b"}, true, "report.pdf"},
      {"not there yet: its folder", Names{"later.pdf"}, false, ""},
      {"a name with a separator", Names{"..\\x"}, false, ""},
      {"a parent name", Names{".."}, false, ""},
      {"a slash", Names{"../../evil"}, false, ""},
      {"none saved", Names{}, false, ""},
      {"still saving", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal outlives a run, and the check below expects exactly one launch per case.
    shell_.journal().clear();
    if (c.names) answers_ = {*c.names};
    if (c.file_there) std::ofstream(root() / c.names->front()) << "x";
    bool open = true;
    std::vector<std::function<void()>> steps{[&] { hand_over(); }};
    // Without names the save is never released, so the reveal command meets a window that is still
    // working.
    if (c.names) steps.push_back([&] { workers_.run("save-link"); });
    steps.push_back([&] { command("reveal"); });
    steps.push_back([&] { open = app_->window(WindowKind::Link) != nullptr; });
    run("--background", steps);
    EXPECT_FALSE(open);
    auto l = launches_();
    ASSERT_EQ(l.size(), 1u);
    if (!c.selected.empty()) {
      EXPECT_TRUE(l[0].path.ends_with("explorer.exe")) << l[0].path;
      EXPECT_EQ(l[0].text, "/select,\"" + system::text_of(root() / c.selected) + "\"");
    } else {
      EXPECT_EQ(l[0].path, system::text_of(root())) << l[0].path;
      EXPECT_EQ(l[0].flags, 0u);  // no parameters
    }
    // The still-saving case leaves its save held. This releases what remains under that name and
    // ends when run reports that nothing was left.
    while (workers_.run("save-link")) {
    }
  }
}

// The BBBB link arrives during a save: it focuses the window and is dropped, so it never appears
// in links_. The CCCC link arrives after the save and gets a new window with a new id.
TEST_F(LinkWindowTest, ASecondLinkWhileSavingOnlyFocusesAndAfterwardsReplaces) {
  answers_ = {Names{"first"}, Names{"second"}};
  int focus_before = 0, focus_after = 0;
  ui::WindowId first = 0, second = 0;
  json replaced;
  run("--background", {[&] { hand_over(); },
                       [&] {
                         first = app_->window(WindowKind::Link)->id();
                         focus_before = views_.find(WindowKind::Link)->focus_count();
                         hand_over("veltrane://s#store-share:v1:BBBB");
                         focus_after = views_.find(WindowKind::Link)->focus_count();
                         EXPECT_EQ(workers_.held("save-link"), 1u);
                         workers_.run("save-link");
                       },
                       [&] { hand_over("veltrane://s#store-share:v1:CCCC"); },
                       [&] {
                         second = app_->window(WindowKind::Link)->id();
                         replaced = state();
                       }});
  EXPECT_EQ(focus_after, focus_before + 1);
  EXPECT_NE(first, second);
  EXPECT_EQ(replaced, json({{"state", "working"}}));
  // One open view means that the finished window was replaced, not joined by a second one.
  EXPECT_EQ(views_.open_count(), 1u);
  EXPECT_EQ(links_, (std::vector<std::string>{"store-share:v1:AAAA"}));
  // This is the save for CCCC, still held, which is why links_ lacks it.
  EXPECT_EQ(workers_.held("save-link"), 1u);
}

// The old save is released only after the second window has opened, so its result arrives while a
// window of the same kind exists. The state must stay working: a result belongs to the window that
// asked for it, not to the kind.
TEST_F(LinkWindowTest, AResultOfAClosedWindowNeverShowsInTheNext) {
  answers_ = {Names{"old"}, Names{"new"}};
  json next;
  run("--background", {[&] { hand_over(); }, [&] { command("close"); },
                       [&] {
                         hand_over("veltrane://s#store-share:v1:BBBB");
                         workers_.run("save-link");  // the closed window's save
                       },
                       [&] { next = state(); }});
  EXPECT_EQ(next, json({{"state", "working"}}));
}

TEST_F(LinkWindowTest, NothingOpensWithSetupOpenOrWithoutAccountAndAFailedWindowIsLogged) {
  signed_out_device();
  run("--background", {[&] { hand_over(); }});
  EXPECT_EQ(views_.find(WindowKind::Link), nullptr);
  EXPECT_EQ(views_.find(WindowKind::Setup) != nullptr, true);
  signed_in();
  run("--background", {[&] {
        // Set inside the step, after the App has started, so that the failure hits the opening of
        // the link window.
        views_.fail = true;
        hand_over();
      }});
  auto errors = messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("окно ссылки не открылось: ")) << errors[0];
  // Covers both runs: no save is called or queued when no window opened.
  EXPECT_TRUE(links_.empty());
  EXPECT_EQ(workers_.held("save-link"), 0u);
}

// An unknown command leaves the state as it was and is logged with its name.
TEST_F(LinkWindowTest, UnknownCommandsAreLogged) {
  run("--background", {[&] { hand_over(); }, [&] { command("jump"); },
                       [&] { EXPECT_EQ(state(), json({{"state", "working"}})); }});
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"ссылка: неизвестная команда jump"});
}

}  // namespace link_test
}  // namespace veltrane::app::testing

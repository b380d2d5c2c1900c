/*
 * Drives the whole App through the fixture and checks what a user would notice: which windows
 * open, whether the folder is launched, what is logged and how the program ends. Most tests pick a
 * device state, pass run() a list of steps, and copy what they see into locals from inside a step,
 * because windows and engine may be gone once the loop ends. An action and the check of its effect
 * usually sit in separate steps, so that work posted by the action is done before the check. Logs,
 * the shell journal and the window counter carry over between runs within one test, so tests with
 * several runs clear them or take a baseline.
 */
#include "app_fixture.h"

namespace veltrane::app::testing {
namespace {

using store_core::log::Level;
using K = store_ffi::SessionError::Kind;

// Only an empty or blank argument opens the folder, and only with an account: the tab and spaces
// count as no argument and give one launch, while --background and a share address give none.
// Without an account the setup window opens even in the background.
TEST_F(AppFixture, StartCases) {
  struct Case {
    const char* name;
    std::string argument;
    bool account;
    bool syncing;
    std::size_t launches;
    bool setup;
  } cases[] = {
      {"background, signed in", "--background", true, true, 0, false},
      {"no argument, signed in", "", true, true, 1, false},
      {"spaces, signed in", "  \t ", true, true, 1, false},
      {"share address, signed in", "veltrane://s#store-share:v1:AAAA", true, true, 0, false},
      {"not signed in", "", false, false, 0, true},
      {"background, not signed in", "--background", false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account_ = c.account;
    opened_ = store_ffi::Session();
    // The journal outlives each App, so launches from the previous case would be counted again.
    shell_.journal().clear();
    // reset starts at the value the test rejects, so a step that never ran cannot pass for a good
    // result.
    bool syncing = false, setup = false, reset = true;
    run(c.argument, {[&] {
          syncing = app_->syncing();
          setup = views_.find(WindowKind::Setup) != nullptr;
          reset = app_->setup_reset();
        }});
    EXPECT_EQ(syncing, c.syncing);
    EXPECT_EQ(launches(), c.launches);
    EXPECT_EQ(setup, c.setup);
    EXPECT_FALSE(reset);
    // The path is looked at only when a launch is expected, since l[0] does not exist otherwise.
    if (c.launches) {
      auto l = shell_.journal().entries("launch");
      EXPECT_EQ(l[0].path, system::sync_root_dir(host_).string());
    }
    // One loop per App.
  }
}

// Even a background start opens the window when the store fails. Each of the three errors has to
// reach the page as its own text, next to one common log line.
TEST_F(AppFixture, StoreFailuresOpenTheSetupWindowOnItsFailureScreen) {
  struct Case {
    const char* name;
    store::StoreError error;
    std::string key;
  } cases[] = {
      {"no bundle", store::StoreError::no_bundle(), "error.no_bundle"},
      {"bad bundle", store::StoreError::bad_bundle(), "error.bad_bundle"},
      {"failed", store::StoreError::failed(store_ffi::SessionError::no_space("диск")), std::string(ui::error_key(K::NoSpace))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened_ = std::unexpected(c.error);
    std::vector<std::string> scripts;
    // Error lines add up over the cases, so each case is checked for exactly one more than before.
    auto errors_before = messages(Level::Error).size();
    // The page reports ready in the first step, and the second reads the scripts sent in answer.
    // Exactly one is expected, so an extra state update fails the test too.
    run("--background", {[&] { page(WindowKind::Setup, R"({"cmd":"ready"})"); },
                         [&] { scripts = views_.find(WindowKind::Setup)->scripts(); }});
    auto errors = messages(Level::Error);
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back(), "настройки подключения не приняты");
    ASSERT_EQ(scripts.size(), 1u);
    // nlohmann::json keeps object keys sorted and dump() writes no spaces, so the whole script can
    // be compared as a string. A field added to the state has to be added here as well.
    nlohmann::json state{{"browser", false}, {"clearPassword", false}, {"failure", texts_.text(c.key)},
                         {"message", nullptr}, {"min", 12},          {"reset", false},
                         {"screen", "broken"}, {"working", false}};
    EXPECT_EQ(scripts[0], "app.receive(" + state.dump() + ")");
    // Both sides of the comparison above use the same lookup, so a key without a text that merely
    // came back unchanged would pass there. This line catches that.
    EXPECT_NE(texts_.text(c.key), c.key);
  }
}

// With no account there is nothing to keep running for, so closing the setup window quits the App.
// The second step is already queued behind the close, and it must not run.
TEST_F(AppFixture, ClosingTheSetupBeforeSigningInEndsTheProgram) {
  signed_out_device();
  bool after_close = false;
  run("", {[&] { views_.find(WindowKind::Setup)->user_close(); }, [&] { after_close = true; }});
  EXPECT_FALSE(after_close);  // the loop ended with the close
  EXPECT_TRUE(app_->quitting());
  auto infos = messages(Level::Info);
  // Stops here on a short log, because size() - 2 would wrap around on an unsigned size.
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos[infos.size() - 2], "настройка не закончена: выход");
  EXPECT_EQ(infos.back(), "выход");
}

// Goes through app::run() instead of the fixture's run(), so no step ends the loop. The Quitting
// wrapper supplies the end by clicking the tray's quit item.
TEST_F(AppFixture, RunReturnsSuccessAfterQuit) {
  signed_in();
  auto s = services();
  struct Quitting : platform::EventLoopWrapper {
    using EventLoopWrapper::EventLoopWrapper;
    sim::Tray* tray = nullptr;
    void run(platform::Task on_start, platform::Task on_wake) override {
      EventLoopWrapper::run(
          [on_start, this] {
            on_start();
            // Posted after on_start returns, so the click is handled by the running loop and not
            // in the middle of the start.
            proxy()->post([this] { tray->click_menu("quit"); });
          },
          on_wake);
    }
  } quitting(*loop_);
  quitting.tray = &tray_;
  // The loop is fixed when Services is built, so a second one is made around the wrapper and the
  // callbacks are copied across. A callback added to services() that the App needs must be copied
  // here too.
  Services with{quitting, views_, display_, host_, texts_, s.make_tray};
  with.open_store = s.open_store;
  with.has_account = s.has_account;
  with.start_sync = s.start_sync;
  with.shutdown_session = s.shutdown_session;
  EXPECT_TRUE(app::run("--background", with));
  auto infos = messages(Level::Info);
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos.front(), "запуск");
  EXPECT_EQ(order_.capture->at(Level::Info).front().fields.at(0).first, "version");
  EXPECT_EQ(order_.capture->at(Level::Info).front().fields.at(0).second, "0.1.0");
  EXPECT_EQ(infos.back(), "выход");
}

// Fixes the teardown order: the exit line, then the windows in the order they were opened, the
// engine, the tray, and the session last. The App object itself still exists when run() returns,
// so all of this has to come from quitting and not from its destructor.
TEST_F(AppFixture, QuitOrder) {
  signed_in();
  run("--background", {[&] { tray_.click_menu("usage"); }, [&] { tray_.click_menu("invite"); },
                       [&] {
                         // A failure here leaves only this lambda, so quit is not clicked, and the
                         // fixture ends the loop after the last step.
                         ASSERT_EQ(views_.open_count(), 2u);
                         // Drops what was recorded during the start, so the list begins with the
                         // click on quit.
                         order_.seen.clear();
                         tray_.click_menu("quit");
                       }});
  EXPECT_EQ(order_.list(), (std::vector<std::string>{"log выход", "closed Usage", "closed Invite", "engine stopped",
                                                     "tray dropped", "session shut down"}));
  // The weak reference has expired, so nothing holds the sync context after the quit.
  EXPECT_FALSE(context());
}

TEST_F(AppFixture, ShowFocusesSetupElseOpensSetupElseTheFolder) {
  // Not signed in: the setup window is open and comes to the front.
  signed_out_device();
  int focus = 0;
  run("--background", {[&] { tray_.click_menu("open"); }, [&] { focus = views_.find(WindowKind::Setup)->focus_count(); }});
  // One focus comes with the opening and one with the click. The single open below shows that the
  // same window was reused.
  EXPECT_EQ(focus, 2);
  EXPECT_EQ(views_.opens, 1);
  EXPECT_EQ(launches(), 0u);
}

// Of the five clicks, two launch the folder: the menu item and the single left click with its flag
// true. The same click with false, the double click and the right click add nothing. A failed
// start gives the same count, and no setup window opens in its place.
TEST_F(AppFixture, ShowOpensTheFolderWhileSyncingOrAfterAFailedStart) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    signed_in();
    engine_fails_ = fails;
    shell_.journal().clear();
    run("--background", {[&] { tray_.click_menu("open"); },
                         // A left button going up shows too; nothing else does.
                         [&] { tray_.click({platform::TrayClick::Kind::Single, platform::TrayClick::Button::Left, true}); },
                         [&] { tray_.click({platform::TrayClick::Kind::Single, platform::TrayClick::Button::Left, false}); },
                         [&] { tray_.click({platform::TrayClick::Kind::Double, platform::TrayClick::Button::Left, true}); },
                         [&] { tray_.click({platform::TrayClick::Kind::Single, platform::TrayClick::Button::Right, true}); }});
    EXPECT_EQ(launches(), 2u);
    EXPECT_EQ(views_.opens, 0);
  }
}

// Covers the last choice of the show action. stop_sync() removes the engine without marking the
// start as failed, so the folder is not launched, and setup opens without the reset mode.
TEST_F(AppFixture, ShowOpensSetupWhenNoEngineRunsAndTheStartDidNotFail) {
  // Signed in, then the engine stopped for a reset: no engine, no failed start, no setup window.
  signed_in();
  bool setup = false, reset = true;
  run("--background", {[&] {
                         app_->stop_sync();
                         tray_.click({platform::TrayClick::Kind::Single, platform::TrayClick::Button::Left, true});
                       },
                       [&] {
                         setup = views_.find(WindowKind::Setup) != nullptr;
                         reset = app_->setup_reset();
                       }});
  EXPECT_TRUE(setup);
  EXPECT_FALSE(reset);
  EXPECT_EQ(launches(), 0u);
}

// The same menu item is clicked twice. The first time the engine has reported no problem, so setup
// opens as usual; the second time the status is NotSignedIn and setup opens as a reset.
TEST_F(AppFixture, SignInItemResetsOnlyWhenTheEngineReportsSignedOut) {
  signed_in();
  bool first = true, second = false;
  // Setup is closed in between so that the second click opens a new window. The engine is running,
  // so this close does not end the program, and context() still gives the context in the next
  // step.
  run("--background", {[&] { tray_.click_menu("sign_in"); }, [&] { first = app_->setup_reset(); },
                       [&] { views_.find(WindowKind::Setup)->user_close(); },
                       [&] {
                         context()->set_status_from_error(K::NotSignedIn);
                         tray_.click_menu("sign_in");
                       },
                       [&] { second = app_->setup_reset(); }});
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

// Three clicks open two windows. The second click on usage only raises the focus count from one to
// two.
TEST_F(AppFixture, UsageAndInviteNeedAnAccountAndNoSetupWindow) {
  // Signed in: the stubs open, and a second click brings the open one forward.
  signed_in();
  int usage_focus = 0;
  run("--background", {[&] { tray_.click_menu("usage"); }, [&] { tray_.click_menu("invite"); },
                       [&] { tray_.click_menu("usage"); },
                       [&] { usage_focus = views_.find(WindowKind::Usage)->focus_count(); }});
  EXPECT_EQ(views_.opens, 2);
  EXPECT_EQ(usage_focus, 2);
}

TEST_F(AppFixture, UsageAndInviteDoNothingWhileSetupIsOpenOrWithoutAccount) {
  signed_out_device();
  run("--background", {[&] { tray_.click_menu("usage"); }, [&] { tray_.click_menu("invite"); },
                       [&] { views_.find(WindowKind::Setup)->page_post(R"({"cmd":"noop"})"); }});
  // The one open is the setup window from the start. The step before posts to it, so it was still
  // there after both clicks.
  EXPECT_EQ(views_.opens, 1);
  // Without a setup window but still without an account (the engine failed to start).
  signed_in();
  account_ = true;
  // The account exists at the start, so no setup window opens, and the first step then takes it
  // away. That leaves the missing account as the only thing holding the clicks back.
  engine_fails_ = true;
  // The counter belongs to the views, which outlive the run, so the setup window from above has to
  // be taken out.
  views_.opens = 0;
  run("--background", {[&] { account_ = false; }, [&] { tray_.click_menu("usage"); }, [&] { tray_.click_menu("invite"); }});
  EXPECT_EQ(views_.opens, 0);
}

// The exact list also shows that nothing else was logged as an error and that the second click was
// still handled after the first one failed.
TEST_F(AppFixture, AWindowThatCannotOpenIsLogged) {
  signed_in();
  views_.fail = true;
  run("--background", {[&] { tray_.click_menu("usage"); }, [&] { tray_.click_menu("invite"); }});
  EXPECT_EQ(messages(Level::Error), (std::vector<std::string>{"окно места не открылось: окно не создано",
                                                              "окно приглашения не открылось: окно не создано"}));
}

// set_offline() changes the status without redrawing the tray. The icon is still 1 after the menu
// click and becomes 2 only after the page's command, even though that command is a noop.
TEST_F(AppFixture, AMenuClickDoesNotRefreshTheTrayAHandledCommandDoes) {
  signed_in();
  int after_menu = 0, after_command = 0;
  run("--background", {[&] {
                         context()->set_offline();
                         tray_.click_menu("usage");
                       },
                       [&] { after_menu = tray_.icon(); },
                       [&] { page(WindowKind::Usage, R"({"cmd":"noop"})"); },
                       [&] { after_command = tray_.icon(); }});
  EXPECT_EQ(after_menu, 1);
  EXPECT_EQ(after_command, 2);
}

// The counterpart to closing setup without an account: here the engine is running, so the App
// stays. The loop is ended by the fixture after the last step, which is why no exit line may
// appear.
TEST_F(AppFixture, ClosingTheLastWindowWhileSyncingKeepsTheProgramInTheTray) {
  signed_in();
  bool still = false;
  run("--background", {[&] { tray_.click_menu("usage"); }, [&] { page(WindowKind::Usage, R"({"cmd":"close"})"); },
                       [&] { still = !app_->quitting() && views_.open_count() == 0; }});
  EXPECT_TRUE(still);
  auto infos = messages(Level::Info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "выход"), 0);
}

// Events carry the id of the window they were meant for, and a reopened window gets a new id. Late
// events with the old id must neither close the new window nor reach it, although the kind is the
// same.
TEST_F(AppFixture, MessagesAndClosesForAClosedOrEarlierWindowAreDropped) {
  signed_in();
  ui::WindowId first = 0, second = 0;
  bool open_after = false, target_first = true;
  run("--background",
      {[&] { tray_.click_menu("usage"); }, [&] { first = app_->window(WindowKind::Usage)->id(); },
       [&] { page(WindowKind::Usage, R"({"cmd":"close"})"); }, [&] { tray_.click_menu("usage"); },
       [&] {
         second = app_->window(WindowKind::Usage)->id();
         // What the first window left queued arrives late.
         app_->post(IpcEvent{WindowKind::Usage, first, R"({"cmd":"close"})"});
         app_->post(CloseEvent{WindowKind::Usage, first});
         app_->post(UsageResult{first, ui::usage::Fetched{std::unexpected(store_ffi::SessionError::closed())}});
       },
       [&] {
         open_after = app_->window(WindowKind::Usage) != nullptr;
         target_first = app_->target(WindowKind::Usage, first) != nullptr;
       },
       [&] { app_->post(CloseEvent{WindowKind::Usage, second}); }});
  EXPECT_NE(first, second);
  EXPECT_TRUE(open_after);
  EXPECT_FALSE(target_first);
  EXPECT_FALSE(app_->window(WindowKind::Usage));
}

// The account check throws from inside a menu click. The exception must not leave the loop: it is
// logged, the App is marked as panicked, and the queued second step never runs.
TEST_F(AppFixture, APanicOnTheMainThreadIsLoggedAndEndsTheRun) {
  signed_in();
  bool after = false;
  run("--background", {[&] {
                         throw_in_account_ = true;
                         tray_.click_menu("usage");
                       },
                       [&] { after = true; }});
  EXPECT_TRUE(app_->panicked());
  EXPECT_FALSE(after);
  auto errors = messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // The error line names only the thread. The exception's own text appears at debug level, which
  // is captured because the fixture sets that filter.
  EXPECT_EQ(errors[0], "сбой: main");
  EXPECT_EQ(messages(Level::Debug).back(), "сбой: сбой в проверке");
}

}  // namespace
}  // namespace veltrane::app::testing

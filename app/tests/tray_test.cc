/*
 * Checks how the state of sync becomes what the notification area shows, first in the plain
 * functions and then through the running App. tray_state() reduces the engine's status, a failed
 * start and the held-back names to one number, and apply_state() turns a change of that number
 * into an icon, a tooltip and menu items, remembering it in last_state. The App tests prepare the
 * account and the tray faults before the run, because the tray is made inside it. Their steps then
 * change the sync status and call refresh_tray() on the loop, and what must be seen midway is
 * copied to locals that are checked after the run.
 */
#include "app_fixture.h"

namespace veltrane::app::testing {
namespace {

using store_core::log::Level;
using K = store_ffi::SessionError::Kind;

// Keeps the menu's order. The entry before "quit" has an empty id and stays in the result as "",
// so its place is checked too.
std::vector<std::string> ids(const std::vector<platform::MenuItem>& menu) {
  std::vector<std::string> out;
  for (auto& m : menu) out.push_back(m.id);
  return out;
}

// Gives nullptr when the id is not in the menu. The pointer refers into the menu's list, so read
// it before the menu changes.
const platform::MenuItem* item_of(const sim::Tray& t, std::string_view id) {
  for (auto& m : t.menu())
    if (m.id == id) return &m;
  return nullptr;
}

// The wrapper works on tray_ itself, so a test reads there what the AppTray did. The texts are
// built for 0x09, which gives the English wording the tests compare with.
class TrayStates : public ::testing::Test {
 protected:
  sim::Tray tray_;
  ui::Texts texts_ = ui::build_texts(ui::bundle(), 0x09, "veltrane.example");
  std::optional<AppTray> make() { return create_tray(std::make_unique<platform::TrayWrapper>(tray_), texts_); }
};

// A new tray already has an icon and a full menu, but last_state is kNoState, so the first state
// applied counts as a change, even state 0.
TEST_F(TrayStates, ConstructionShowsTheNormalIconAndTheMenuWithoutSignIn) {
  auto t = make();
  ASSERT_TRUE(t);
  EXPECT_EQ(tray_.icon(), 1);
  EXPECT_EQ(tray_.tooltip(), "Veltrane");
  EXPECT_EQ(ids(tray_.menu()), (std::vector<std::string>{"open", "usage", "invite", "", "quit"}));
  for (auto& m : tray_.menu()) EXPECT_TRUE(m.enabled) << m.id;
  EXPECT_EQ(item_of(tray_, "open")->text, "Open Veltrane Folder");
  EXPECT_EQ(item_of(tray_, "quit")->text, "Quit Veltrane");
  EXPECT_EQ(t->last_state, kNoState);
  EXPECT_FALSE(t->sign_in_shown);
}

TEST_F(TrayStates, EachStateHasItsIconTooltipAndMenu) {
  struct Case {
    TrayState state;
    int icon;
    std::string tooltip;
    bool account_items;
    // States 0 and 4 both have the item but with different words, so moving between them has to
    // change the text and not only keep the item.
    std::string sign_in;  // "" when not in the menu
  } cases[] = {
      {0, 3, "Veltrane: sign in to connect the folder", false, "Set Up Veltrane…"},
      {1, 1, "Veltrane: files are up to date", true, ""},
      {2, 2, "Veltrane: no connection, changes will upload later", true, ""},
      {3, 3, "Veltrane storage is full", true, ""},
      {4, 3, "This computer is signed out of your account and files are not syncing. Open Veltrane to sign in again.",
       true, "Sign In Again…"},
      {5, 3, "Veltrane: the folder isn't connected. Restart Veltrane.", false, ""},
      {6, 3, "Veltrane: some files can't sync: their names aren't allowed on Windows", true, ""},
  };
  // From a fresh tray and from every other state.
  for (const auto& c : cases) {
    // The starts are no state, 0, 1, 4 and 5. Of these 0 and 4 show the sign-in item and the
    // others do not, so the item is added, removed, kept and renamed. Seven targets and five
    // starts, less the four equal pairs, make 31 changes.
    for (TrayState from : {kNoState, TrayState{0}, TrayState{1}, TrayState{4}, TrayState{5}}) {
      // Applying the same state again does nothing, which has its own test.
      if (from == c.state) continue;
      SCOPED_TRACE(::testing::Message() << int(from) << " -> " << int(c.state));
      // A new tray for each pair, so nothing is left over from the pair before.
      sim::Tray fresh;
      auto t = create_tray(std::make_unique<platform::TrayWrapper>(fresh), texts_);
      if (from != kNoState) apply_state(*t, from, texts_);
      apply_state(*t, c.state, texts_);
      EXPECT_EQ(t->last_state, c.state);
      EXPECT_EQ(fresh.icon(), c.icon);
      EXPECT_EQ(fresh.tooltip(), c.tooltip);
      // These two items need a connected account: they are off in states 0 and 5 and come back on
      // when the state leaves them.
      EXPECT_EQ(item_of(fresh, "usage")->enabled, c.account_items);
      EXPECT_EQ(item_of(fresh, "invite")->enabled, c.account_items);
      EXPECT_TRUE(item_of(fresh, "open")->enabled);
      EXPECT_TRUE(item_of(fresh, "quit")->enabled);
      EXPECT_EQ(t->sign_in_shown, !c.sign_in.empty());
      if (c.sign_in.empty()) {
        EXPECT_EQ(ids(fresh.menu()), (std::vector<std::string>{"open", "usage", "invite", "", "quit"}));
      } else {
        EXPECT_EQ(ids(fresh.menu()), (std::vector<std::string>{"sign_in", "open", "usage", "invite", "", "quit"}));
        EXPECT_EQ(fresh.menu()[0].text, c.sign_in);
        EXPECT_TRUE(fresh.menu()[0].enabled);
      }
    }
  }
}

// Without an engine status the result is 0, or 5 when the start failed. With one it is the status
// plus one, so status 2 gives state 3. Held-back names replace only state 1, and their number
// makes no difference: 1 and 40 give the same.
TEST(TrayStateOf, TheEngineStatusOrHeldBackNamesOrTheStart) {
  struct Case {
    std::optional<std::uint8_t> status;
    bool failed;
    std::size_t refused;
    TrayState state;
  } cases[] = {
      {std::nullopt, false, 0, 0}, {std::nullopt, true, 0, 5}, {std::uint8_t{0}, false, 0, 1},
      {std::uint8_t{1}, false, 0, 2}, {std::uint8_t{2}, false, 0, 3}, {std::uint8_t{3}, false, 0, 4},
      // Held-back names show only while the engine otherwise works.
      {std::uint8_t{0}, false, 1, kNamesRefused}, {std::uint8_t{0}, false, 40, kNamesRefused},
      {std::uint8_t{1}, false, 2, 2}, {std::uint8_t{2}, false, 2, 3}, {std::uint8_t{3}, false, 2, 4},
  };
  for (const auto& c : cases) {
    // -1 in the trace stands for no engine status.
    SCOPED_TRACE(::testing::Message() << (c.status ? int(*c.status) : -1) << " " << c.failed << " " << c.refused);
    EXPECT_EQ(tray_state(c.status, c.failed, c.refused), c.state);
  }
}

TEST_F(TrayStates, TheSameStateTouchesNothing) {
  auto t = make();
  apply_state(*t, 0, texts_);
  // Counted after the first apply, which does change the tray. The five repeats must leave the
  // journal at this length.
  const auto calls = tray_.journal().entries().size();
  for (int i = 0; i < 5; ++i) apply_state(*t, 0, texts_);
  EXPECT_EQ(tray_.journal().entries().size(), calls);
}

// The limit is 127 UTF-16 units. Longer text keeps at most 126 units and gets an ellipsis, which
// is one unit itself.
TEST(Tooltip, CutToTheNotificationAreasLimitAtACharacterBoundary) {
  const std::string ascii127(127, 'a');
  EXPECT_EQ(fit_tooltip(ascii127), ascii127);
  // 128 units are one too many: 126 letters and the ellipsis make 127 again.
  EXPECT_EQ(fit_tooltip(ascii127 + "b"), std::string(126, 'a') + "…");
  // Cyrillic letters are one unit each, two bytes.
  std::string cyr;
  // 129 letters are 258 bytes but 129 units. A cut that counted bytes would keep only about half
  // of what is expected here.
  for (int i = 0; i < 129; ++i) cyr += "ж";
  std::string cut;
  for (int i = 0; i < 126; ++i) cut += "ж";
  EXPECT_EQ(fit_tooltip(cyr), cut + "…");
  // A character outside the basic plane is two units and never split.
  const std::string tail = std::string(125, 'a') + "\xF0\x9F\x98\x80" + "bb";
  // The text has 125 + 2 + 2 = 129 units. Only one unit is left after the 125 letters, half of the
  // emoji, so the emoji goes as a whole and the result is 126 units long.
  EXPECT_EQ(fit_tooltip(tail), std::string(125, 'a') + "…");
  // 125 + 2 is exactly 127, so nothing is cut.
  EXPECT_EQ(fit_tooltip(std::string(125, 'a') + "\xF0\x9F\x98\x80"), std::string(125, 'a') + "\xF0\x9F\x98\x80");
  // The longest translated text fits after the cut.
  for (std::uint16_t lang : {0x09, 0x19, 0x0A, 0x0C}) {
    auto texts = ui::build_texts(ui::bundle(), lang, "veltrane.example");
    auto tip = fit_tooltip(texts.text("tray.signed_out"));
    std::size_t units = 0;
    // Counts UTF-16 units from UTF-8 bytes. A continuation byte (10xxxxxx) adds nothing, the first
    // byte of a four-byte character (0xF0 >> 3 is 0x1E) adds two, and other bytes add one. So "ж",
    // bytes D0 B6, counts 1 + 0.
    for (unsigned char ch : tip) units += (ch & 0xC0) != 0x80 ? ((ch >> 3) == 0x1E ? 2 : 1) : 0;
    EXPECT_LE(units, 127u) << lang;
  }
}

TEST_F(AppFixture, TheFirstRefreshAppliesAndUnchangedTicksTouchNothing) {
  signed_out_device();
  // With a tick of one millisecond the 25 ticks awaited below pass quickly. It is set before the
  // App is made.
  tick_ = std::chrono::milliseconds(1);
  services_.emplace(services());
  app_ = std::make_unique<App>(*services_, "--background");
  // The loop gets its own thread, so this one can watch the tick count from outside. The quit is
  // posted to the loop, and the join comes before the tray is read.
  std::thread loop([this] { loop_->run([this] { app_->on_start(); }, [this] { app_->on_wake(); }); });
  ASSERT_TRUE(veltrane::testing::eventually([this] { return app_->ticks() >= 25; }));
  loop_->proxy()->post([this] { loop_->quit(); });
  loop.join();
  // Creation and the first refresh to state 0 account for the whole list: two items are switched
  // off and the sign-in item is inserted. A call made by a later tick would make it longer.
  EXPECT_EQ(tray_calls(), (std::vector<std::string>{"tray.create", "tray.icon", "tray.tooltip", "tray.item", "tray.item",
                                                    "tray.insert"}));
  EXPECT_EQ(tray_.icon(), 3);
}

TEST_F(AppFixture, AFailedTrayIsLoggedAndTheRefreshStillChecksForSigningOut) {
  signed_in();
  fail_create_ = true;
  // Stays -1 if the last step never ran, which the final check would then catch.
  int opens_after_close = -1;
  // Setup must open through refresh_tray() even with no tray to show the state. After the user
  // closes it, two more refreshes must not open it again, so the count is still 1.
  run("--background", {[&] {
                         context()->set_status_from_error(K::NotSignedIn);
                         app_->refresh_tray();
                       },
                       [&] { app_->refresh_tray(); },
                       [&] { views_.find(WindowKind::Setup)->user_close(); },
                       [&] {
                         app_->refresh_tray();
                         app_->refresh_tray();
                         opens_after_close = views_.opens;
                       }});
  EXPECT_FALSE(app_->tray());
  auto errors = messages(Level::Error);
  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "значок в трее не создан: нет области уведомлений");
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"нужен вход: устройство снято с аккаунта"});
  EXPECT_TRUE(app_->setup_reset());
  EXPECT_EQ(opens_after_close, 1);
  // Menu events cannot come from a tray that is not there.
  EXPECT_FALSE(app_->quitting());
}

// The same course as with a failed tray, now with one present. The refreshes after the first find
// the sign-out already reported, so there is one warning and one opening, while the menu goes on
// offering the sign-in item after setup is closed.
TEST_F(AppFixture, SignedOutWarnsOnceAndOpensSetupOnceWithReset) {
  signed_in();
  std::vector<int> icons;
  run("--background", {[&] {
                         context()->set_status_from_error(K::NotSignedIn);
                         app_->refresh_tray();
                         icons.push_back(tray_.icon());
                       },
                       [&] { app_->refresh_tray(); }, [&] { views_.find(WindowKind::Setup)->user_close(); },
                       [&] {
                         app_->refresh_tray();
                         app_->refresh_tray();
                       }});
  EXPECT_EQ(icons, std::vector<int>{3});
  EXPECT_EQ(views_.opens, 1);
  EXPECT_TRUE(app_->setup_reset());
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"нужен вход: устройство снято с аккаунта"});
  EXPECT_EQ(tray_.menu()[0].id, "sign_in");
  EXPECT_EQ(tray_.menu()[0].text, "Sign In Again…");
}

TEST_F(AppFixture, FailedTrayChangesAreLoggedAndTheNewStateKept) {
  struct Case {
    const char* name;
    // A pointer to member, so that each case names the one fault flag it switches on.
    bool FaultyTray::*fault;
    std::vector<std::string> warns;  // over the first refresh and a change to offline
  } cases[] = {
      {"icon", &FaultyTray::fail_icon, {"значок не сменился: нет ресурса", "значок не сменился: нет ресурса"}},
      {"tooltip", &FaultyTray::fail_tooltip, {"подсказка не сменилась: подсказка", "подсказка не сменилась: подсказка"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in();
    // Handed over before the run, so the fault is already there for the first refresh.
    tray_faults_ = [&](FaultyTray& t) { t.*c.fault = true; };
    TrayState last = 0;
    // The log keeps growing over both cases, so only the warnings after this mark belong to the
    // current one.
    const auto before = messages(Level::Warn).size();
    run("--background", {[&] { app_->refresh_tray(); },
                         [&] {
                           context()->set_offline();
                           app_->refresh_tray();
                           // No third warning comes from this refresh. The failed change was still
                           // recorded as state 2, so there is nothing new to apply and no retry.
                           app_->refresh_tray();
                           last = app_->tray()->last_state;
                         }});
    auto warns = messages(Level::Warn);
    EXPECT_EQ(std::vector<std::string>(warns.begin() + static_cast<std::ptrdiff_t>(before), warns.end()), c.warns);
    EXPECT_EQ(last, 2);
  }
}

// Picture 1 is asked for at creation and again for state 1, picture 2 for offline, which gives the
// errors 1, 1, 2. They are logged as errors, while a change that fails is logged as a warning.
TEST_F(AppFixture, AnIconGroupThatDoesNotLoadIsAnErrorApartFromAFailedChange) {
  signed_in();
  tray_faults_ = [](FaultyTray& t) { t.missing_groups = {1, 2}; };
  bool kept = false;
  run("--background", {[&] {
                         kept = app_->tray().has_value();
                         app_->refresh_tray();
                       },
                       [&] {
                         context()->set_offline();
                         app_->refresh_tray();
                       }});
  EXPECT_TRUE(kept) << "the icon is made without its picture";
  EXPECT_EQ(messages(Level::Error), (std::vector<std::string>{"значок 1 не загружен: имя ресурса не найдено (1814)",
                                                              "значок 1 не загружен: имя ресурса не найдено (1814)",
                                                              "значок 2 не загружен: имя ресурса не найдено (1814)"}));
  EXPECT_TRUE(messages(Level::Warn).empty()) << "the change itself did not fail";
  // Still 0, because neither of the two pictures could be set.
  EXPECT_EQ(tray_.icon(), 0);
}

// A name the other devices cannot hold is never uploaded: the tray says so instead of "up to
// date", gives way to offline, and goes back once the name is made usable.
TEST_F(AppFixture, HeldBackNamesShowUntilTheyAreGoneAndOfflineSaysMore) {
  signed_in();
  struct Seen {
    int icon;
    std::string tooltip;
    bool usage;
  };
  std::vector<Seen> seen;
  // Refreshes first and then records, so each entry shows the tray as it is after the change just
  // made.
  const auto look = [&] {
    app_->refresh_tray();
    seen.push_back({tray_.icon(), tray_.tooltip(), item_of(tray_, "usage")->enabled});
  };
  run("--background", {[&] {
                         look();
                         auto ctx = context();
                         // Windows does not allow a colon in a file name, so this name is held
                         // back.
                         ctx->refuse_name(ctx->root() / "time 10:30.txt");
                         look();
                         ctx->set_offline();
                         look();
                         // The name was not refused again, so the held-back state must return by
                         // itself when the connection does.
                         ctx->clear_offline();
                         look();
                         // Has to be the same path that was refused above. With no held-back name
                         // left the tray goes back to "up to date".
                         ctx->drop_refused(ctx->root() / "time 10:30.txt");
                         look();
                       }});
  const std::string ok = "Veltrane: files are up to date";
  const std::string refused = "Veltrane: some files can't sync: their names aren't allowed on Windows";
  const std::string offline = "Veltrane: no connection, changes will upload later";
  ASSERT_EQ(seen.size(), 5u);
  // One entry for each look: up to date, held back, offline, held back, up to date.
  const std::vector<std::pair<int, std::string>> want = {{1, ok}, {3, refused}, {2, offline}, {3, refused}, {1, ok}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].icon, want[i].first);
    EXPECT_EQ(seen[i].tooltip, want[i].second);
    EXPECT_TRUE(seen[i].usage);
  }
  EXPECT_EQ(tray_.menu()[0].id, "open") << "no sign-in item";
}

TEST_F(AppFixture, AFailedInsertLeavesTheSignInItemOut) {
  signed_out_device();
  tray_faults_ = [](FaultyTray& t) { t.fail_insert = true; };
  // Starts as true, so the check for false proves that the step ran.
  bool shown = true;
  run("--background", {[&] {
                         app_->refresh_tray();
                         shown = app_->tray()->sign_in_shown;
                       }});
  EXPECT_FALSE(shown);
  // sign_in_shown follows what is really in the menu, not what the state asks for: the insert
  // failed, so the item is not counted.
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"пункт входа не добавлен: вставка"});
  EXPECT_EQ(tray_.menu()[0].id, "open");
}

TEST_F(AppFixture, AFailedRemoveKeepsTheSignInItemCounted) {
  signed_in();
  bool shown = false;
  run("--background", {[&] {
                         context()->set_status_from_error(K::NotSignedIn);
                         app_->refresh_tray();
                       },
                       [&] {
                         // Switched on only now, when the first step has already added the sign-in
                         // item. Busy then moves the state away from signed out, which asks for
                         // the item to be removed.
                         faulty_->fail_remove = true;
                         context()->set_status_from_error(K::Busy);
                         app_->refresh_tray();
                         shown = app_->tray()->sign_in_shown;
                       }});
  // The item is still in the menu, so it must stay counted as shown.
  EXPECT_TRUE(shown);
  EXPECT_EQ(messages(Level::Warn),
            (std::vector<std::string>{"нужен вход: устройство снято с аккаунта", "пункт входа не убран: удаление"}));
  EXPECT_EQ(tray_.menu()[0].id, "sign_in");
  // The icon has moved on to offline although the removal failed, so one failed change does not
  // hold back the others.
  EXPECT_EQ(tray_.icon(), 2);
}

}  // namespace
}  // namespace veltrane::app::testing

/*
 * Drives the invitation window through a running app: a menu event opens it, page commands act on
 * it, and its JSON state is read back between steps. The call that creates an invitation is
 * replaced by a queue of prepared answers, and its worker is held until a step runs it, so a test
 * can look at the window before and after the result. Each list given to run() is ordered, and a
 * change made in one step is generally read in a later one. Log entries are checked along with the
 * state, since failures must show in both.
 */
#include <deque>

#include "app_fixture.h"
#include "held_workers.h"

namespace veltrane::app::testing {
namespace invite_test {

using nlohmann::json;
using store_core::log::Level;
using store_ffi::Invitation;
using store_ffi::SessionError;
namespace invite = ui::invite;

// By default a 2 by 2 matrix, stored row by row, with the top-left and bottom-right modules dark.
Invitation invitation(std::string text = "store-invite:v3:AAAA") {
  return Invitation{std::move(text), {1, 0, 0, 1}, 2};
}

class InviteWindowTest : public AppFixture {
 protected:
  InviteWindowTest() {
    signed_in();
    tweak_ = [this](Services& s) {
      s.settings.workers = workers_.settings();
      s.invite_calls.create = [this](const store_ffi::Session&) {
        ++calls_;
        // The last answer is never removed, so a single entry serves any number of calls; the Busy
        // test relies on this. The queue must not be empty, as front() would then be undefined.
        auto r = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        return r;
      };
    };
  }
  // Gives a null JSON value when the window is not open or has no state pending, so comparing a
  // field then fails instead of crashing on a missing window.
  json state() {
    auto* w = app_->window(WindowKind::Invite);
    return w && w->pending() ? json::parse(*w->pending()) : json();
  }
  void menu() { app_->handle(MenuEvent{std::string(item::kInvite)}); }
  void copy() { page(WindowKind::Invite, R"({"cmd":"copy"})"); }
  // The "?" keeps a clipboard without readable text apart from one that holds an empty string,
  // which the loading test expects.
  std::string clipboard() { return recorded_clipboard_.text().value_or("?"); }

  HeldWorkers workers_;
  std::deque<invite::Outcome> answers_{invitation()};
  int calls_ = 0;
};

TEST_F(InviteWindowTest, QrDrawing) {
  const std::uint8_t top_left[] = {1, 0, 0, 0};
  // The drawing adds a margin of four modules on each side: 2 + 8 gives the viewBox of 10, and the
  // module at row 0, column 0 lands at 4,4.
  EXPECT_EQ(invite::qr_svg(top_left, 2),
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#fff"/>)"
            R"(<path d="M4 4h1v1h-1z" fill="#000"/></svg>)");
  // Any nonzero byte is dark; rows before columns.
  const std::uint8_t two[] = {0, 7, 0, 0, 0, 0, 0, 0, 255};
  // Index 1 is row 0, column 1, drawn at 5,4; index 8 is row 2, column 2, drawn at 6,6. The side
  // is 3 + 8 = 11.
  auto svg = invite::qr_svg(two, 3);
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find(R"(d="M5 4h1v1h-1zM6 6h1v1h-1z")"), std::string::npos);
  const auto tag = svg->substr(0, svg->find('>'));
  EXPECT_EQ(tag.find("width"), std::string::npos) << tag;  // the page's style sizes it
  EXPECT_EQ(tag.find("height"), std::string::npos) << tag;
  EXPECT_NE(svg->find(R"(viewBox="0 0 11 11")"), std::string::npos);
  EXPECT_EQ(messages(Level::Error).size(), 0u);

  // Side 2 needs four modules, so three are refused. Side 0 is refused even with an empty matrix,
  // where the count would match. Each refusal logs one error.
  const std::vector<std::uint8_t> three(3, 1), empty;
  EXPECT_FALSE(invite::qr_svg(three, 2));
  EXPECT_FALSE(invite::qr_svg(empty, 0));
  EXPECT_FALSE(invite::qr_svg(top_left, 0));
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>(3, "QR приглашения неверного размера"));
}

TEST_F(InviteWindowTest, LoadingThenTheCodeAndCopy) {
  json loading, shown, copied;
  std::string before_result;
  run("--background", {[&] { menu(); },
                       [&] {
                         loading = state();
                         copy();  // nothing to copy yet
                       },
                       [&] {
                         // The copy sent while loading must leave both the clipboard and the
                         // window's state untouched.
                         before_result = clipboard();
                         EXPECT_EQ(state(), loading);
                         workers_.run("invite");
                       },
                       [&] {
                         shown = state();
                         copy();
                       },
                       [&] { copy(); },
                       [&] { copied = state(); }});
  EXPECT_EQ(loading, json({{"loading", true}, {"error", nullptr}, {"svg", nullptr}, {"payload", nullptr}, {"copied", false}}));
  EXPECT_EQ(before_result, "");
  EXPECT_EQ(shown["loading"], false);
  EXPECT_EQ(shown["payload"], "store-invite:v3:AAAA");
  EXPECT_EQ(shown["svg"], *invite::qr_svg(invitation().modules, 2));
  EXPECT_EQ(shown["copied"], false);
  EXPECT_EQ(copied["copied"], true);
  EXPECT_EQ(clipboard(), "store-invite:v3:AAAA");
  // Copying twice reuses the invitation already shown; only opening the window asks for one.
  EXPECT_EQ(calls_, 1);
  // The text is never logged.
  for (auto& e : order_.capture->events())
    EXPECT_EQ(e.message.find("store-invite"), std::string::npos) << e.message;
  EXPECT_EQ(messages(Level::Info).back(), "приглашение создано");
}

// The flag stays false after a first failure, turns true on a success, and stays true when a later
// copy fails. Each of the two failures logs its own warning.
TEST_F(InviteWindowTest, AFailedCopyKeepsCopiedAsItWas) {
  json first_failed, after;
  run("--background", {[&] { menu(); }, [&] { workers_.run("invite"); },
                       [&] {
                         clipboard_.fail = true;
                         copy();
                       },
                       [&] {
                         first_failed = state();
                         clipboard_.fail = false;
                         copy();
                       },
                       [&] {
                         clipboard_.fail = true;
                         copy();
                       },
                       [&] { after = state(); }});
  EXPECT_EQ(first_failed["copied"], false);
  EXPECT_EQ(after["copied"], true);
  auto warns = messages(Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("строка приглашения не скопирована: ")) << warns[0];
  EXPECT_NE(warns[0].find("буфер обмена занят"), std::string::npos);
}

// The window shows a general sentence followed by one for the kind of error; only the network
// error here has its own, the other two share "op.failed". The log line carries the kind alone,
// without the detail given to the error.
TEST_F(InviteWindowTest, FailuresShowTheOperationText) {
  struct Case {
    SessionError error;
    std::string key;
    std::string logged;
  } cases[] = {
      {SessionError::no_network("нет"), "op.no_network", "приглашение: NoNetwork"},
      {SessionError::wrong_password(), "op.failed", "приглашение: WrongPassword"},
      {SessionError::internal("qr"), "op.failed", "приглашение: Internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    answers_ = {std::unexpected(c.error)};
    json s;
    // The log is kept across the loop's runs, so each case counts from where the previous one
    // ended.
    auto errors_before = messages(Level::Error).size();
    run("--background", {[&] { menu(); }, [&] { workers_.run("invite"); }, [&] { s = state(); }});
    EXPECT_EQ(s, json({{"loading", false},
                       {"error", texts_.text("invite.failed") + " " + texts_.text(c.key)},
                       {"svg", nullptr},
                       {"payload", nullptr},
                       {"copied", false}}));
    auto errors = messages(Level::Error);
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back(), c.logged);
  }
}

// The one queued Busy repeats: three calls with two one-second pauses between them, recorded and
// not slept. The window then shows the network text, not a separate one for Busy.
TEST_F(InviteWindowTest, BusyThreeTimesAPauseApart) {
  answers_ = {std::unexpected(SessionError::busy())};
  json s;
  run("--background", {[&] { menu(); }, [&] { workers_.run("invite"); }, [&] { s = state(); }});
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(workers_.pauses(), (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1))));
  EXPECT_EQ(s["error"], texts_.text("invite.failed") + " " + texts_.text("op.no_network"));
}

TEST_F(InviteWindowTest, AnUnusableMatrixStillShowsTheText) {
  // Three modules cannot fill a side of 2, so no picture is drawn, yet the text remains available.
  answers_ = {Invitation{"store-invite:v3:BB", {1, 1, 1}, 2}};
  json s;
  run("--background", {[&] { menu(); }, [&] { workers_.run("invite"); }, [&] { s = state(); }, [&] { s = state(); }});
  EXPECT_EQ(s["svg"], nullptr);
  EXPECT_EQ(s["payload"], "store-invite:v3:BB");
  // Drawn once, not on every render.
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"QR приглашения неверного размера"});
}

TEST_F(InviteWindowTest, TheMenuWhileOpenOnlyFocuses) {
  int focus_before = 0, focus_after = 0;
  run("--background", {[&] { menu(); },
                       [&] {
                         focus_before = views_.find(WindowKind::Invite)->focus_count();
                         menu();
                         // Read in the same step as the menu event, so the focus must happen
                         // before handle() returns.
                         focus_after = views_.find(WindowKind::Invite)->focus_count();
                       },
                       [&] { page(WindowKind::Invite, R"({"cmd":"wave"})"); }});
  EXPECT_EQ(focus_after, focus_before + 1);
  EXPECT_EQ(workers_.held("invite"), 1u);
  EXPECT_EQ(views_.opens, 1);
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"приглашение: неизвестная команда wave"});
}

// The second menu event opens a new window while the first one's worker is still held. run() takes
// the oldest worker, so the late result belongs to the closed window; the new window must stay
// loading, with its own worker still waiting.
TEST_F(InviteWindowTest, ClosedWindowsDropTheirResult) {
  json next;
  run("--background", {[&] { menu(); }, [&] { page(WindowKind::Invite, R"({"cmd":"close"})"); },
                       [&] {
                         menu();
                         workers_.run("invite");  // the first window's worker
                       },
                       [&] { next = state(); }});
  EXPECT_EQ(next["loading"], true);
  EXPECT_EQ(workers_.held("invite"), 1u);
}

TEST_F(InviteWindowTest, NothingWhileSetupIsOpenOrWithoutAnAccountOrWhenTheWindowFails) {
  signed_out_device();
  run("--background", {[&] { menu(); }});
  EXPECT_EQ(views_.find(WindowKind::Invite), nullptr);
  signed_in();
  run("--background", {[&] {
        views_.fail = true;
        menu();
      }});
  auto errors = messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("окно приглашения не открылось: ")) << errors[0];
  // Covers both runs: neither the signed-out device nor the window that failed to open may start a
  // worker.
  EXPECT_EQ(workers_.held("invite"), 0u);
}

}  // namespace invite_test
}  // namespace veltrane::app::testing

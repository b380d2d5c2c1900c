// The setup window on the App's stand-ins with account calls the test answers: its transition
// table, the site's answers, the password rules, the reset, and its arguments.

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "setup_steps.h"
#include "veltrane/app/args.h"

namespace veltrane::app::setup_test {

using namespace veltrane::app::testing;
using nlohmann::json;
using store_core::log::Level;
using store_ffi::SessionError;
using K = SessionError::Kind;
namespace setup = ui::setup;

// Prepare and create answer this user unless a test queues something else, so it shows up both in
// the address opened in the browser and in the "sign_in" entries of the call list.
const std::string kUser = std::string(64, 'a');

// The account calls: each answers what the test queued (success by default), and the prepare
// call can be held until the test lets it go.
struct FakeAccount {
  // Guards hold, returned and calls, which the loop and the worker threads both touch. Setup also
  // takes it for slept_ and for the "unregister" entry.
  std::mutex mu;
  std::condition_variable cv;
  // While true, prepare, create and sign_in block after they have been recorded. sign_out ignores
  // it.
  bool hold = false;
  // Counts create and sign_in once they are past the hold. Prepare is not counted, so a test that
  // signs in and creates one account waits for 1, not 2.
  int returned = 0;  // account calls that have answered
  // One line per call in order of arrival, with the arguments in it, for example "create G1
  // abcdefghijkl". Comparing the whole list checks order, arguments and the absence of extra calls
  // at once.
  std::vector<std::string> calls;
  std::vector<store_ffi::Result<std::string>> prepare_answers, account_answers;
  std::vector<store_ffi::Result<bool>> sign_out_answers;

  // Takes queued answers first in, first out, and gives the fallback once the queue is empty. A
  // single queued error therefore fails the first try and lets the second succeed. The caller
  // holds mu.
  template <class T>
  T next(std::vector<T>& answers, T fallback) {
    if (answers.empty()) return fallback;
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  // Waking the waiters when hold goes on is harmless: each checks the flag again and keeps
  // waiting.
  void set_hold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    cv.notify_all();
  }
  void release() { set_hold(false); }
  // Called with the lock held: a held call waits here.
  void wait(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return !hold; });
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The lambdas keep a pointer to this object, so it has to outlive every call made through the
  // Account it returns.
  setup::Account account() {
    setup::Account a;
    a.prepare = [this](const store_ffi::Session&) {
      std::unique_lock lock(mu);
      // Recorded before the wait, so a held call is already in the list while the worker is stuck
      // in it.
      calls.push_back("prepare");
      wait(lock);
      return next(prepare_answers, store_ffi::Result<std::string>(kUser));
    };
    a.create = [this](const store_ffi::Session&, std::string grant, std::string password) {
      std::unique_lock lock(mu);
      calls.push_back("create " + grant + " " + password);
      wait(lock);
      ++returned;
      return next(account_answers, store_ffi::Result<std::string>(kUser));
    };
    a.sign_in = [this](const store_ffi::Session&, std::string user, std::string password) {
      std::unique_lock lock(mu);
      calls.push_back("sign_in " + user + " " + password);
      wait(lock);
      ++returned;
      return next(account_answers, store_ffi::Result<std::string>(user));
    };
    a.sign_out = [this](const store_ffi::Session&) {
      std::lock_guard lock(mu);
      calls.push_back("sign_out");
      return next(sign_out_answers, store_ffi::Result<bool>(true));
    };
    return a;
  }
};

// Each test hands drive() a list of steps that run on the loop, then checks what is left in app_,
// the fake and the journal after the loop has ended. site_state_ carries the value made by the
// latest Sign In from one step to a later one.
class Setup : public SetupSteps {
 protected:
  // Done in the constructor so that a SetUp() in a derived fixture, which runs later, can replace
  // the signed-out device with a signed-in one.
  Setup() {
    signed_out_device();
    env_.set("VELTRANE_SITE", "https://veltrane.example/");
  }

  // Builds a fresh App and loop each time, so table tests can call it once per row. The old App
  // goes first, before the loop it was made with is replaced. app_ stays alive after the return,
  // which lets tests look at it once the loop has ended.
  void drive(std::string argument, std::vector<Step> steps) {
    app_.reset();
    loop_ = std::make_unique<sim::EventLoop>();
    services_.emplace(services());
    services_->account = fake_.account();
    // Pauses between retries are written down instead of slept, so a test can check their lengths
    // without waiting for them.
    services_->settings.workers.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(fake_.mu);
      slept_.push_back(d);
    };
    // Goes into the same list as the account calls, so that a test can check that roots are
    // unregistered before the sign-out.
    services_->unregister_roots = [this] {
      std::lock_guard lock(fake_.mu);
      fake_.calls.push_back("unregister");
    };
    app_ = std::make_unique<App>(*services_, std::move(argument));
    run_steps(std::move(steps), std::chrono::seconds(30));
  }

  // The "existing" screen needs just the password: tests there send an empty second field and no
  // tick.
  Step submit(const std::string& password, const std::string& again, bool understood) {
    return cmd({{"cmd", "submit"}, {"password", password}, {"again", again}, {"understood", understood}});
  }
  // The query is fixed when the step list is built, so it suits answers that need no real "state".
  // That value does not exist until a Sign In has run.
  Step answer(const std::string& query) {
    return act([this, query] { app_->handle(InstanceEvent{"veltrane://auth?" + query}); });
  }
  // The site's answers to the latest Sign In, read when the step runs.
  Step grant() {
    return act([this] { app_->handle(InstanceEvent{"veltrane://auth?state=" + site_state_ + "&grant=G1"}); });
  }
  Step user() {
    return act([this] { app_->handle(InstanceEvent{"veltrane://auth?state=" + site_state_ + "&user=" + kUser}); });
  }
  Step hold(bool on) {
    return act([this, on] { fake_.set_hold(on); });
  }
  // Runs once and counts as done even if an expectation in it fails, so the later steps still run.
  // Anything that takes time needs idle() or a polling step before it.
  Step check(std::function<void()> f) { return act(std::move(f)); }
  // Sign In, and the browser opened with the address's "state".
  std::vector<Step> signed_in_at_site() {
    // The "state" is read after idle(), because it is there to dereference only when preparing has
    // succeeded.
    return {cmd({{"cmd", "signin"}}), idle(), act([this] { site_state_ = *app_->setup()->expected_state(); })};
  }

  // Valid only while the setup window exists. Steps that run after a finished setup test
  // app_->setup() for null instead.
  setup::SetupWindow& win() { return *app_->setup(); }
  std::string screen() { return state()["screen"]; }
  std::string launched() {
    auto e = shell_.journal().entries("launch");
    return e.empty() ? "" : e.back().path;
  }
  // The number of scripts sent to the page so far. An equal count before and after a step shows
  // that the page was not redrawn.
  std::size_t states() { return views_.find(WindowKind::Setup)->scripts().size(); }
  std::vector<json> sent_states() {
    std::vector<json> out;
    // Each script has the form app.receive(JSON). The prefix is 12 characters and the closing
    // bracket one more, hence 13: "app.receive({})" has 15 characters, and substr(12, 2) leaves
    // "{}".
    for (auto& s : views_.find(WindowKind::Setup)->scripts())
      out.push_back(json::parse(s.substr(std::string("app.receive(").size(), s.size() - 13)));
    return out;
  }

  FakeAccount fake_;
  std::vector<std::chrono::milliseconds> slept_;
  std::string site_state_;
};

// Lets a test write signed_in_at_site() + its own steps. The order of the two lists is the order
// in which they run.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Setup, SignInPreparesOpensTheSiteAndTheGrantLeadsToANewAccount) {
  std::string address;
  drive("", {cmd({{"cmd", "ready"}}), cmd({{"cmd", "signin"}}), check([&] {
               EXPECT_TRUE(win().working());
               EXPECT_EQ(state()["working"], true);
             }),
             idle(), check([&] {
               address = launched();
               EXPECT_EQ(state()["browser"], true);
               EXPECT_EQ(screen(), "welcome");
             }),
             act([&] { site_state_ = *win().expected_state(); })});
  const std::string prefix = "https://veltrane.example/en/connect?user=" + kUser + "&state=";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  const auto rest = address.substr(prefix.size());
  // Fatal on purpose: with fewer than 32 characters the substr(32) below would throw instead of
  // reporting a failed check.
  ASSERT_GE(rest.size(), 32u);
  const auto state_text = rest.substr(0, 32);
  // Finding no other character means that all 32 are lowercase hex digits.
  EXPECT_EQ(state_text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(state_text, site_state_);
  EXPECT_TRUE(rest.substr(32).starts_with("&device=")) << rest;
  EXPECT_EQ(fake_.list(), std::vector<std::string>{"prepare"});
}

TEST_F(Setup, NewAccountFromTheGrantThenSyncStartsAndTheFolderOpens) {
  // Also shows that letters outside ASCII reach the create call unchanged, since the call list is
  // compared with this same string.
  const std::string cyrillic = "абвгдежзийкл";  // 12 letters, 24 bytes
  std::size_t launches_before = 0;
  // The address comes with spaces before it and a newline after it, and is still accepted. After
  // the submit, a step polls until the window is gone, because the account call ends on a worker.
  drive("", signed_in_at_site() +
                std::vector<Step>{
                    act([&] { app_->handle(InstanceEvent{"  veltrane://auth?state=" + site_state_ + "&grant=G1\n"}); }),
                    check([&] {
                      EXPECT_EQ(screen(), "new");
                      EXPECT_FALSE(win().expected_state());
                      EXPECT_EQ(state()["browser"], false);
                      // Taken after the browser was opened for Sign In, so the one extra launch
                      // counted later can only be the folder.
                      launches_before = launches();
                    }),
                    submit(cyrillic, cyrillic, true), check([&] { EXPECT_EQ(screen(), "connecting"); }),
                    [&] { return !app_->setup(); },
                    check([&] {
                      EXPECT_TRUE(app_->syncing());
                      EXPECT_FALSE(views_.find(WindowKind::Setup));
                      EXPECT_EQ(launches(), launches_before + 1) << "the folder opened";
                    }),
                });
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"prepare", "create G1 " + cyrillic}));
  EXPECT_EQ(messages(Level::Info).back(), "настройка завершена");
}

TEST_F(Setup, TransitionsOfTheWelcomeScreen) {
  // Each row: what the site answers after Sign In, and what the window shows then.
  struct Row {
    const char* name;
    // A function and not a fixed string, because each row runs its own Sign In and must build the
    // query around the "state" that run produced.
    std::function<std::string(const std::string& state)> query;
    std::string screen;
    // Follows whether the "state" matched, not whether the answer was useful. In the "neither" row
    // the state is right and the grant is only blanks after decoding, so the wait ends although an
    // error is shown.
    bool accepted;  // expected_state cleared and browser off
    std::optional<std::string> message;
    // A wrong "state" is logged. With the parameter given twice the first value decides, so
    // "state=x&state=<right>" is refused and the reverse order is accepted.
    std::vector<std::string> warnings;
  } rows[] = {
      {"grant", [](auto& s) { return "state=" + s + "&grant=G"; }, "new", true, std::nullopt, {}},
      {"user", [](auto& s) { return "state=" + s + "&user=" + kUser; }, "existing", true, std::nullopt, {}},
      {"grant and user", [](auto& s) { return "user=U&state=" + s + "&grant=G"; }, "new", true, std::nullopt, {}},
      {"neither", [](auto& s) { return "state=" + s + "&grant=+%20"; }, "welcome", true, "error.site_failed", {}},
      {"plus before state", [](auto& s) { return "state=+" + s + "&grant=G"; }, "new", true, std::nullopt, {}},
      {"space before state", [](auto& s) { return "state=%20" + s + "&grant=G"; }, "new", true, std::nullopt, {}},
      {"state twice, first right", [](auto& s) { return "state=" + s + "&state=x&grant=G"; }, "new", true,
       std::nullopt, {}},
      {"state twice, first wrong", [](auto& s) { return "state=x&state=" + s + "&grant=G"; }, "welcome", false,
       "error.site_failed", {"ответ сайта отвергнут"}},
      {"no state", [](auto&) { return std::string("grant=G"); }, "welcome", false, "error.site_failed",
       {"ответ сайта отвергнут"}},
      {"state as a name only", [](auto& s) { return s + "&grant=G"; }, "welcome", false, "error.site_failed",
       {"ответ сайта отвергнут"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Warnings of earlier rows are still in the journal, so each row compares only those added
    // after this count.
    auto warnings_before = messages(Level::Warn).size();
    drive("", signed_in_at_site() + std::vector<Step>{act([&] {
                                                          app_->handle(InstanceEvent{"veltrane://auth?" +
                                                                                     row.query(site_state_)});
                                                        }),
                                                        check([&] {
                                                          EXPECT_EQ(screen(), row.screen);
                                                          EXPECT_EQ(!win().expected_state(), row.accepted);
                                                          EXPECT_EQ(state()["browser"], !row.accepted);
                                                          if (row.message)
                                                            EXPECT_EQ(state()["message"], texts_.text(*row.message));
                                                          else
                                                            EXPECT_TRUE(state()["message"].is_null());
                                                        })});
    auto warnings = messages(Level::Warn);
    EXPECT_EQ(std::vector<std::string>(warnings.begin() + warnings_before, warnings.end()), row.warnings);
  }
}

// Three untimely answers get three different warnings: no Sign In begun, a prepare call still
// running, and a "state" already replaced by a newer one. Only the last of them changes the page.
TEST_F(Setup, AnswersBeforeSignInWhilePreparingAndForAnEarlierSignIn) {
  std::string first_state;
  std::size_t before = 0;
  drive("", {cmd({{"cmd", "ready"}}), check([&] { before = states(); }), answer("state=x&grant=G"), check([&] {
               EXPECT_EQ(messages(Level::Warn).back(), "ответ сайта без начатого входа");
               EXPECT_EQ(states(), before) << "not redrawn";
             }),
             cmd({{"cmd", "signin"}}), idle(), act([&] { first_state = *win().expected_state(); }),
             // Sign In again while the first waits: the new "state" replaces the old.
             hold(true), cmd({{"cmd", "signin"}}), check([&] {
               // The second prepare is held here, so the window is busy. Even the "state" that was
               // valid a moment ago is turned away without a redraw.
               before = states();
               app_->handle(InstanceEvent{"veltrane://auth?state=" + first_state + "&grant=G"});
               EXPECT_EQ(messages(Level::Warn).back(), "ответ сайта не ко времени");
               EXPECT_EQ(states(), before) << "not redrawn";
             }),
             hold(false), idle(), check([&] {
               EXPECT_NE(*win().expected_state(), first_state);
               // Counted again because the second Sign In has sent states of its own. The refused
               // answer must add exactly one, the state with the message.
               before = states();
               app_->handle(InstanceEvent{"veltrane://auth?state=" + first_state + "&grant=G"});
               EXPECT_EQ(messages(Level::Warn).back(), "ответ сайта отвергнут");
               EXPECT_EQ(state()["message"], texts_.text("error.site_failed"));
               EXPECT_EQ(state()["browser"], true) << "the note stays";
               EXPECT_EQ(states(), before + 1);
               // A refused answer does not use up the Sign In: the right one is still accepted
               // afterwards, and it clears the message.
               app_->handle(InstanceEvent{"veltrane://auth?state=" + *win().expected_state() + "&grant=G"});
               EXPECT_EQ(screen(), "new");
               EXPECT_TRUE(state()["message"].is_null());
             })});
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"prepare", "prepare"}));
}

TEST_F(Setup, TheSiteAnswerBeforeSignInChangesNothing) {
  std::size_t before = 0;
  drive("", {cmd({{"cmd", "ready"}}), check([&] { before = states(); }), answer("state=x&grant=G"),
             check([&] { EXPECT_EQ(states(), before) << "not redrawn"; })});
}

// Each refused row breaks a single rule and keeps the others. The row of 6 Cyrillic letters has 12
// bytes, so a length counted in bytes would wrongly let it through.
TEST_F(Setup, PasswordRulesOfTheNewScreen) {
  const std::string twelve = "abcdefghijkl";
  const struct {
    const char* name;
    std::string password, again;
    bool understood;
    bool starts;
  } cases[] = {
      {"11 characters", "abcdefghijk", "abcdefghijk", true, false},
      {"unticked", twelve, twelve, false, false},
      {"fields differ", twelve, twelve + "x", true, false},
      {"6 Cyrillic letters (12 bytes)", "абвгде", "абвгде", true, false},
      {"12 with a tick and equal", twelve, twelve, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lives through all rows, so its list is emptied to count the calls of this row
    // alone.
    fake_.calls.clear();
    std::size_t before = 0;
    // The last step ends at once for a refused password. For an accepted one it waits until the
    // window closes, so that create has answered before the calls are counted.
    drive("", signed_in_at_site() + std::vector<Step>{cmd({{"cmd", "ready"}}), grant(), check([&] { before = states(); }),
                                                        submit(c.password, c.again, c.understood),
                                                        check([&] {
                                                          EXPECT_EQ(screen(), c.starts ? "connecting" : "new");
                                                          // A refused submit sends nothing to the page, not
                                                          // even a message. An accepted one sends the
                                                          // "connecting" state.
                                                          EXPECT_EQ(states(), before + (c.starts ? 1 : 0));
                                                        }),
                                                        [&] { return !c.starts || !app_->setup(); }});
    // Prepare alone when refused, prepare and create when accepted.
    EXPECT_EQ(fake_.list().size(), c.starts ? 2u : 1u);
  }
}

TEST_F(Setup, ExistingAccountWrongPasswordClearsTheFieldOnceAndKeepsTheUser) {
  // One error is queued, so "wrong" gets it and "right" falls through to the default success. The
  // empty submit before them must not use it up, and the call list confirms that it made no call.
  fake_.account_answers = {std::unexpected(SessionError::wrong_password())};
  drive("", signed_in_at_site() +
                std::vector<Step>{user(),
                                  check([&] { EXPECT_EQ(screen(), "existing"); }),
                                  submit("", "", false), check([&] { EXPECT_EQ(screen(), "existing"); }),
                                  submit("wrong", "", false), idle(), check([&] {
                                    auto s = state();
                                    EXPECT_EQ(s["screen"], "existing");
                                    EXPECT_EQ(s["message"], texts_.text("error.wrong_password"));
                                    EXPECT_EQ(s["clearPassword"], true);
                                    EXPECT_EQ(messages(Level::Error).back(), "настройка: WrongPassword");
                                  }),
                                  submit("right", "", false), [&] { return !app_->setup(); }});
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"prepare", "sign_in " + kUser + " wrong", "sign_in " + kUser + " right"}));
}

TEST_F(Setup, BackFromNewAndExistingAndAFailedCreate) {
  // Waits in the queue until the first create: the two visits that end with Back make no account
  // call that could take it.
  fake_.account_answers = {std::unexpected(SessionError::invalid_argument("чужой грант"))};
  const std::string pw = "abcdefghijkl";
  // Every Back ends on "welcome", so each round needs a new Sign In and a fresh "state": three
  // prepare calls in all. The Back sent while create is held must change nothing.
  drive("", signed_in_at_site() +
                std::vector<Step>{cmd({{"cmd", "ready"}}), user(), cmd({{"cmd", "back"}}), check([&] {
                                    EXPECT_EQ(screen(), "welcome");
                                    EXPECT_EQ(state()["clearPassword"], true);
                                    EXPECT_FALSE(win().expected_state()) << "the accepted answer cleared it";
                                    EXPECT_EQ(state()["browser"], false);
                                  }),
                                  cmd({{"cmd", "signin"}}), idle(), act([&] { site_state_ = *win().expected_state(); }),
                                  grant(), cmd({{"cmd", "back"}}), check([&] {
                                    EXPECT_EQ(screen(), "welcome");
                                    EXPECT_EQ(state()["clearPassword"], true);
                                  }),
                                  cmd({{"cmd", "signin"}}), idle(), act([&] { site_state_ = *win().expected_state(); }),
                                  grant(), hold(true), submit(pw, pw, true), cmd({{"cmd", "back"}}),
                                  check([&] { EXPECT_EQ(screen(), "connecting") << "back while connecting"; }),
                                  hold(false), idle(), check([&] {
                                    auto s = state();
                                    EXPECT_EQ(s["screen"], "new");
                                    // Unlike a wrong password or Back, a failed create leaves the
                                    // typed password in place for the next try.
                                    EXPECT_EQ(s["clearPassword"], false);
                                    EXPECT_EQ(s["message"], texts_.text("error.invalid"));
                                    EXPECT_EQ(messages(Level::Error).back(), "настройка: InvalidArgument");
                                  }),
                                  submit(pw, pw, true), [&] { return !app_->setup(); }});
  // The grant was kept for the second try.
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"prepare", "prepare", "prepare", "create G1 " + pw,
                                                    "create G1 " + pw}));
}

TEST_F(Setup, ClearPasswordIsTrueInExactlyOneStateAfterBack) {
  // The Sign In after Back sends further states, which would repeat the flag if it were not
  // dropped after one use.
  drive("", signed_in_at_site() + std::vector<Step>{cmd({{"cmd", "ready"}}), grant(),
                                                      cmd({{"cmd", "back"}}), cmd({{"cmd", "signin"}}), idle()});
  int trues = 0;
  for (auto& s : sent_states()) trues += s["clearPassword"] == true;
  EXPECT_EQ(trues, 1);
}

TEST_F(Setup, CloseWhileConnectingDropsTheLateResult) {
  const std::string pw = "abcdefghijkl";
  // Create is still held when the last step closes the window, so the loop ends with a worker
  // waiting.
  drive("", signed_in_at_site() + std::vector<Step>{grant(), hold(true), submit(pw, pw, true), cmd({{"cmd", "close"}})});
  EXPECT_FALSE(app_->setup());
  EXPECT_EQ(messages(Level::Info).back(), "выход");
  // Let go only after the loop has ended, which makes the success late. The wait below makes sure
  // that create has got past the hold before syncing is checked.
  fake_.release();
  ASSERT_TRUE(veltrane::testing::eventually([&] {
    std::lock_guard lock(fake_.mu);
    return fake_.returned == 1;
  }));
  EXPECT_FALSE(app_->syncing());
}

TEST_F(Setup, WithoutASessionOrOnBrokenOnlyCloseCounts) {
  // Must come before drive(), which builds the App on this failed store.
  store_failed(store::StoreError::no_bundle());
  std::size_t before = 0;
  drive("", {cmd({{"cmd", "ready"}}), check([&] {
               EXPECT_EQ(screen(), "broken");
               before = states();
             }),
             cmd({{"cmd", "signin"}}), cmd({{"cmd", "back"}}), submit("abcdefghijkl", "abcdefghijkl", true),
             check([&] { EXPECT_EQ(states(), before); }), cmd({{"cmd", "close"}})});
  EXPECT_TRUE(fake_.list().empty());
  EXPECT_EQ(messages(Level::Info).back(), "выход");
}

TEST_F(Setup, AnUnknownCommandIsLogged) {
  drive("", {cmd({{"cmd", "dance"}})});
  EXPECT_EQ(messages(Level::Warn).back(), "настройка: неизвестная команда dance");
}

TEST_F(Setup, PreparingFailsWithAlreadySignedIn) {
  // Without a prepared user there is no address to open: no "state" is kept and no browser is
  // launched.
  fake_.prepare_answers = {std::unexpected(SessionError::already_signed_in())};
  drive("", {cmd({{"cmd", "signin"}}), idle(), check([&] {
               EXPECT_EQ(screen(), "welcome");
               EXPECT_EQ(state()["message"], texts_.text("error.already_signed_in"));
               EXPECT_FALSE(win().expected_state());
               EXPECT_EQ(messages(Level::Error).back(), "вход: AlreadySignedIn");
             })});
  EXPECT_EQ(launches(), 0u);
}

TEST_F(Setup, ASiteSettingThatDoesNotParse) {
  // Replaces the good address set by the constructor. No prepare error is queued, so the failure
  // comes from the setting.
  env_.set("VELTRANE_SITE", "not a site");
  drive("", {cmd({{"cmd", "signin"}}), idle(), check([&] {
               EXPECT_EQ(state()["message"], texts_.text("error.invalid"));
               EXPECT_FALSE(win().expected_state());
               EXPECT_EQ(state()["browser"], false);
             })});
  EXPECT_EQ(messages(Level::Error).back(), "вход на сайте не начат");
  EXPECT_EQ(launches(), 0u);
}

// The device that the account signed out: reset mode.
class Reset : public Setup {
 protected:
  // Leaves a signed-in device with a folder and a sync state file on disk, the things a reset has
  // to deal with.
  void SetUp() override {
    signed_in();
    root_ = system::sync_root_dir(host_);
    fs::create_directories(root_);
    // The file shows afterwards whether the folder was moved whole or deleted.
    std::ofstream(root_ / "never uploaded.txt") << "kept";
    fs::create_directories(system::sync_state_path(host_).parent_path());
    std::ofstream(system::sync_state_path(host_)) << "{}";
  }
  std::vector<Step> reset_run() {
    return {act([&] { app_->open_setup(true); }), cmd({{"cmd", "signin"}}), idle()};
  }
  fs::path root_;
};

TEST_F(Reset, TheResetUnregistersSignsOutDeletesTheStateAndMovesTheFolderAside) {
  // Takes the first name the reset would choose, so the folder has to go to "Veltrane (old 2)".
  fs::create_directories(root_.parent_path() / "Veltrane (old)");
  drive("--background", {act([&] { app_->open_setup(true); }), check([&] {
                           EXPECT_EQ(state()["reset"], true);
                         }),
                         cmd({{"cmd", "signin"}}), idle(), check([&] {
                           EXPECT_FALSE(app_->syncing()) << "stopped for the reset";
                           EXPECT_EQ(state()["reset"], false);
                           EXPECT_TRUE(win().reset_done());
                           EXPECT_EQ(state()["browser"], true);
                         }),
                         cmd({{"cmd", "signin"}}), idle()});
  // The first Sign In runs the reset and then prepares. The second finds the reset done and only
  // prepares.
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"unregister", "sign_out", "prepare", "prepare"}))
      << "the second Sign In does not reset again";
  EXPECT_FALSE(fs::exists(system::sync_state_path(host_)));
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::exists(root_.parent_path() / "Veltrane (old 2)" / "never uploaded.txt"));
  auto infos = messages(Level::Info);
  for (auto m : {"синхронизация остановлена для сброса", "прежняя папка сохранена рядом", "устройство сброшено"})
    EXPECT_NE(std::find(infos.begin(), infos.end(), m), infos.end()) << m;
}

TEST_F(Reset, SignedOutByTheAccountTheSetupOpensInResetModeAndTheFolderGoesAside) {
  // The tray is refreshed twice with the same error, and the exact list of warnings below has a
  // single entry, so the second refresh adds none.
  drive("--background", {act([&] {
                           context()->set_status_from_error(K::NotSignedIn);
                           app_->refresh_tray();
                           app_->refresh_tray();
                         }),
                         check([&] {
                           ASSERT_TRUE(app_->setup());
                           EXPECT_EQ(state()["reset"], true);
                         }),
                         cmd({{"cmd", "signin"}}), idle()});
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"нужен вход: устройство снято с аккаунта"});
  EXPECT_TRUE(fs::exists(root_.parent_path() / "Veltrane (old)" / "never uploaded.txt"));
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"unregister", "sign_out", "prepare"}));
}

TEST_F(Reset, ASignOutBusyThreeTimesEndsTheJobAndTheNextSignInRepeatsIt) {
  // Three busy answers use up all the tries of one job. The next Sign In finds the queue empty and
  // gets the default success.
  fake_.sign_out_answers = {std::unexpected(SessionError::busy()), std::unexpected(SessionError::busy()),
                            std::unexpected(SessionError::busy())};
  drive("--background", reset_run() + std::vector<Step>{check([&] {
                            EXPECT_EQ(state()["message"], texts_.text("error.busy"));
                            EXPECT_EQ(state()["reset"], true) << "the subtitle still says signed out";
                            EXPECT_FALSE(win().reset_done());
                            // The sign-out comes before the folder is moved, so a failed one
                            // leaves the folder where it was.
                            EXPECT_TRUE(fs::exists(root_));
                          }),
                          cmd({{"cmd", "signin"}}), idle()});
  // The first job gives "unregister" and three "sign_out". The second starts over from
  // "unregister" and gets through to "prepare".
  EXPECT_EQ(fake_.list(), (std::vector<std::string>{"unregister", "sign_out", "sign_out", "sign_out", "unregister",
                                                    "sign_out", "prepare"}));
  // Three tries have two pauses between them, and none follows the last.
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  EXPECT_EQ(messages(Level::Error).front(), "вход: Busy");
}

TEST_F(Reset, WithoutAFolderNothingIsSaidOfIt) {
  // Undoes part of SetUp(). A missing folder or state file is no error: the reset still finishes,
  // without a warning.
  fs::remove_all(root_);
  fs::remove(system::sync_state_path(host_));
  drive("--background", reset_run());
  auto all = messages(Level::Info);
  auto warns = messages(Level::Warn);
  EXPECT_EQ(std::find(all.begin(), all.end(), "прежняя папка сохранена рядом"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "устройство сброшено"), all.end());
  // front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(warns.empty()) << warns.front();
}

TEST_F(Setup, OpenSetupClosesTheOtherWindowsAndOnlyFocusesAnOpenOne) {
  signed_in();
  int focus = 0;
  drive("--background",
        {act([&] { tray_.click_menu("usage"); }), act([&] { tray_.click_menu("invite"); }),
         act([&] { app_->handle(InstanceEvent{"veltrane://s#store-share:v1:abc"}); }), check([&] {
           EXPECT_EQ(views_.open_count(), 3u);
           app_->open_setup(false);
           EXPECT_EQ(views_.open_count(), 1u);
           ASSERT_TRUE(views_.find(WindowKind::Setup));
           focus = views_.find(WindowKind::Setup)->focus_count();
           // Asks for reset mode while the window is already open without it. The call brings one
           // more focus and no change of mode.
           app_->open_setup(true);
           EXPECT_EQ(views_.find(WindowKind::Setup)->focus_count(), focus + 1);
           EXPECT_FALSE(app_->setup_reset()) << "the open window keeps its mode";
         })});
}

// The share is taken from the part after "#", percent-encoded or not, and not from the query. The
// scheme may be in capitals, but "S" in place of "s" after it is refused.
TEST_F(Setup, ArgumentsOfTheApp) {
  signed_in();
  const struct {
    std::string arg;
    std::optional<std::string> warning;
    bool link;
  } cases[] = {
      {"veltrane://auth?state=x", "ответ сайта без окна настройки", false},
      {"  --background  ", std::nullopt, false},
      {"veltrane://s#store-share:v1:%zz", "ссылка без store-share", false},
      {"veltrane://s?store-share:v1:abc", "ссылка без store-share", false},
      {"veltrane://s#store-share%3Av1%3Aabc", std::nullopt, true},
      {"VELTRANE://s#store-share:v1:abc", std::nullopt, true},
      {"veltrane://S#store-share:v1:abc", "адрес не разобран", false},
      {"https://veltrane.example/", "адрес чужой схемы", false},
      {"no address", "аргумент запуска не адрес", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto before = messages(Level::Warn).size();
    bool link = false;
    // The link window is looked up while the loop still runs, and the result is kept for the check
    // after it.
    drive("--background", {act([&] { app_->handle(InstanceEvent{c.arg}); }),
                           check([&] { link = views_.find(WindowKind::Link) != nullptr; })});
    auto warns = messages(Level::Warn);
    if (c.warning) {
      // Fatal, so that back() is not called on an empty list and an older row's warning is not
      // taken for this one's.
      ASSERT_EQ(warns.size(), before + 1);
      EXPECT_EQ(warns.back(), *c.warning);
    } else {
      EXPECT_EQ(warns.size(), before);
    }
    EXPECT_EQ(link, c.link);
    EXPECT_FALSE(views_.find(WindowKind::Setup)) << "nothing opened";
  }
}

}  // namespace veltrane::app::setup_test

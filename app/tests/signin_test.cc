// Sign-in end to end: the App of this process on the stand-ins with the real engine start, the
// loopback cluster as the account service, the test as the web site, and the real program as
// the later copy that hands the site's answer over.

#include <sys/wait.h>

#include <fstream>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "setup_steps.h"
#include "sim/child.h"
#include "store_core/bytes.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "veltrane/sync/host.h"
#include "veltrane/sync/local.h"

namespace veltrane::app::signin_test {

using namespace veltrane::app::testing;
using nlohmann::json;
using store_core::log::Level;

// Wraps a string in single quotes for the POSIX shell. A quote inside it closes the text, adds an
// escaped quote and opens the text again, so a'b becomes 'a'\''b'. Without this the & and ? of a
// sign-in link would be read by the shell.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Fixture that puts a real App, a loopback cluster and the setup page steps together. The cluster
// and the session exist from construction; the App itself is made only by drive().
class SignIn : public SetupSteps {
 protected:
  // The session is opened in this device's data folder with the control plane's own join text, so
  // sign-in talks to the loopback cluster. VELTRANE_SITE is set before the App exists, and the
  // browser address is later checked against it.
  SignIn() {
    control_ = cluster::attach_control_plane(cluster_);
    plane_ = &cluster::control_plane_of(*control_);
    auto session = store_ffi::Session::open(system::data_dir(host_), plane_->join_text());
    EXPECT_TRUE(session) << session.error().display();
    if (session) opened_ = *session;
    env_.set("VELTRANE_SITE", "https://veltrane.example");
  }
  // The listener is closed before the folder under its channel is removed. It is null when drive()
  // never became the first copy.
  ~SignIn() override {
    if (listener_) listener_->close();
    fs::remove_all(runtime_);
  }

  // Builds the App, makes this process the first copy, then runs the steps with a limit of 60
  // seconds. The order matters: the listener has to be in place before a step starts the real
  // program.
  void drive(std::vector<Step> steps) {
    services_.emplace(services());
    services_->has_account = [](const store_ffi::Session& s) { return s.has_account(); };
    // The program's own engine start, on this test's stand-ins.
    services_->start_sync = [this](const store_ffi::Session& session, sync::EngineSlot& slot) {
      sync::Services s{sync_host_, cf_, {}, {}};
      sync::local::LocalDeps local;
      local.watcher = &watcher_;
      local.files = &files_;
      s.local = sync::local::starter(local);
      sync::start(&session, s, slot);
    };
    services_->shutdown_session = [](const store_ffi::Session& s) { s.shutdown(); };
    app_ = std::make_unique<App>(*services_, "");
    // This process is the first copy; the real program finds it through the shared folder.
    auto acquired = instance::acquire(channel_, "", [this](std::string text) {
      // The argument may arrive on another thread, so it is only posted here and the App sees it
      // as an InstanceEvent on the loop. The result of the post goes back to the listener as its
      // answer.
      return loop_->proxy()->post([this, text = std::move(text)] { app_->post(InstanceEvent{text}); });
    });
    // A failure here leaves drive() before the steps run, but the calling test goes on to its own
    // checks.
    ASSERT_TRUE(acquired && acquired->outcome == instance::Outcome::First);
    listener_ = acquired->listener;
    run_steps(std::move(steps), std::chrono::seconds(60));
  }

  // The site: a grant for the "user" of the sign-in address the browser was given.
  std::string grant_for(const std::string& address) {
    auto u = url::parse(address);
    EXPECT_TRUE(u);
    // The address carries the key as 64 hex digits, which is 32 bytes. A missing parameter turns
    // into "" and fails the size check below.
    auto user = store_core::from_hex(ui::setup::query_param(*u, "user").value_or(""));
    EXPECT_TRUE(user && user->size() == 32);
    store_proto::PublicKey key{};
    std::copy(user->begin(), user->end(), key.begin());
    const auto grant = plane_->issue_grant(key);
    // base64url has no '+' or '/', which could change their meaning inside the link's query.
    return std::string(store_proto::kGrantPrefix) +
           store_proto::base64url_encode(store_proto::encode_versioned(grant));
  }
  // The real program with one argument; its exit code and log.
  std::pair<int, std::string> program(const std::string& argument) {
    const auto local = base_ / "later" / "Local";
    // env -i drops the test's own environment, so the program sees just what is named here. Its
    // LOCALAPPDATA is separate, which keeps its logs apart from this process, while the shared
    // XDG_RUNTIME_DIR is how it finds the first copy.
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + quoted(base_.string()) +
                            " LOCALAPPDATA=" + quoted(local.string()) +
                            " USERPROFILE=" + quoted((base_ / "home").string()) +
                            " VELTRANE_SIM_STATE=" + quoted((base_ / "roots").string()) +
                            " XDG_RUNTIME_DIR=" + quoted(runtime_.string()) + " VELTRANE_UI=sim " +
                            quoted(VELTRANE_EXE) + " " + quoted(argument) + " </dev/null";
    // Blocks the calling thread until the program has ended, so its log files are complete when
    // they are read.
    const int status = std::system(cmd.c_str());
    std::string log;
    std::error_code ec;
    // With the error code overload a log folder that was never made gives an empty log instead of
    // an exception.
    for (auto& e : fs::directory_iterator(local / "Veltrane" / "logs", ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      log += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The status is a wait status, so the exit code has to be taken out of it. Real exit codes are
    // 0 to 255, so -1 can only mean there was no normal exit.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log};
  }

  // Declared ahead of the control plane attached to it, so it is destroyed after it.
  cluster::Cluster cluster_{cluster::ClusterOptions{}};
  std::shared_ptr<cluster::ControlPlaneComponent> control_;
  // Not owned: taken from control_, which has to stay alive as long as this is used.
  cluster::ControlPlane* plane_ = nullptr;
  sync::Host sync_host_{host_, roots_, sync::local_disk()};
  sim::Watcher watcher_;
  // Must stay above channel_, whose initializer reads it. Mode 0700 keeps the folder to this user.
  fs::path runtime_ = platform::child::open_dir(0700);
  sim::InstanceChannel channel_{runtime_};
  std::shared_ptr<platform::InstanceListener> listener_;
};

TEST_F(SignIn, ANewAccountFromTheSiteStartsSyncAndQuitEndsTheRun) {
  // Twelve Cyrillic letters, 24 bytes in UTF-8, so the password also travels through the page's
  // JSON as text outside ASCII.
  const std::string password = "абвгдежзийкл";
  std::string address;
  std::pair<int, std::string> later;
  std::size_t launches_before = 0;
  drive({[&] { return views_.find(WindowKind::Setup) != nullptr; }, cmd({{"cmd", "ready"}}), cmd({{"cmd", "signin"}}),
         idle(), act([&] {
           auto e = shell_.journal().entries("launch");
           ASSERT_FALSE(e.empty());
           // The newest launch is the browser being sent to the site; its "user" is what the grant
           // has to be made for.
           address = e.back().path;
           // The link must bring back the state that setup is waiting for, so it is read from the
           // App rather than made up.
           const auto state = *app_->setup()->expected_state();
           // Run while the loop waits here: the first copy's thread takes the argument meanwhile.
           later = program("veltrane://auth?state=" + state + "&grant=" + grant_for(address));
         }),
         [&] { return app_->setup() && state()["screen"] == "new"; },
         act([&] {
           // Counted after the browser launch, so that one cannot pass for the folder being
           // opened.
           launches_before = launches();
           page(WindowKind::Setup,
                json{{"cmd", "submit"}, {"password", password}, {"again", password}, {"understood", true}}.dump());
         }),
         [&] { return !app_->setup(); },
         [&] { return app_->tray() && app_->tray()->last_state == 1; },
         act([&] { tray_.click_menu("quit"); })});
  ASSERT_TRUE(address.starts_with("https://veltrane.example/en/connect?user=")) << address;
  EXPECT_NE(address.find("&device="), std::string::npos);
  EXPECT_EQ(later.first, 0) << later.second;
  // The later copy must hand its argument over and leave, not sign in by itself.
  EXPECT_NE(later.second.find("уже запущено: аргумент передан"), std::string::npos) << later.second;
  EXPECT_TRUE(app_->quitting());
  EXPECT_GE(launches(), launches_before + 1) << "the folder opened";
  auto infos = messages(Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "настройка завершена"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "выход"), infos.end());
  EXPECT_TRUE(registry_.value(std::string(system::kSchemeKey), "URL Protocol")) << "scheme registered";
  auto run = registry_.value(std::string(system::kRunKey), "Veltrane");
  ASSERT_TRUE(run) << "autostart on";
  // The closing quote before the switch shows that the program's path is quoted in the autostart
  // command.
  EXPECT_TRUE(run->text.ends_with("\" --background")) << run->text;
}

}  // namespace veltrane::app::signin_test

namespace veltrane::app::signin_test {

// The event goes straight to the App, with no second program. "zz" is not hex, so it cannot be an
// account id, yet the link still leads to the password screen; the error comes with the submit,
// which stays on that screen and asks for the password field to be cleared.
TEST_F(SignIn, AUserTextThatIsNoAccountIdIsInvalidAtOnce) {
  drive({[&] { return views_.find(WindowKind::Setup) != nullptr; }, cmd({{"cmd", "signin"}}), idle(), act([&] {
           app_->handle(InstanceEvent{"veltrane://auth?state=" + *app_->setup()->expected_state() + "&user=zz"});
         }),
         cmd({{"cmd", "submit"}, {"password", "пароль"}}), idle(), act([&] {
           auto s = state();
           EXPECT_EQ(s["screen"], "existing");
           EXPECT_EQ(s["message"], texts_.text("error.invalid"));
           EXPECT_EQ(s["clearPassword"], true);
         })});
  EXPECT_EQ(messages(Level::Error).back(), "настройка: InvalidArgument");
}

}  // namespace veltrane::app::signin_test

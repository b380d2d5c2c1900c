// The paths a user meets every week, on the real parts only: this process's App on the stand-ins,
// the real session and both threads of the real engine over the loopback cluster, whose nodes
// and control plane inject the faults. A second device of the account (a session of its own)
// looks at what reached the server.

#include <fstream>

#include <signal.h>
#include <sys/wait.h>

#include "cluster/child_process.h"
#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "cluster_client.h"
#include "setup_steps.h"
#include "sim/child.h"
#include "store_client/state/account.h"
#include "store_client/account/escrow.h"
#include "store_client/account/keys.h"
#include "store_core/bytes.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/host.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/remote.h"

namespace veltrane::app::real_paths_test {

using namespace veltrane::app::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using store_core::log::Level;
namespace escrow = store_client::escrow;

constexpr std::size_t kPathNodes = 14;
constexpr escrow::Params kQuickArgon{8, 1, 1};
constexpr std::string_view kPassword = "верный пароль";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class RealPaths : public SetupSteps {
 protected:
  RealPaths() {
    cluster::ControlPlaneOptions cp;
    cp.followers = 0;
    control_ = cluster::attach_control_plane(cluster_, cp);
    plane_ = &cluster::control_plane_of(*control_);
    fs::create_directories(system::app_data_dir(host_));
    auto s = store_ffi::Session::open(system::data_dir(host_), plane_->join_text(), options());
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return;
    }
    tune(*s);
    opened_ = *s;
    auto c = store_ffi::Session::open(base_ / "checker", plane_->join_text(), options());
    if (!c) {
      ADD_FAILURE() << c.error().display();
      return;
    }
    tune(*c);
    checker_.emplace(std::move(*c));
    const auto mine = store_ffi::testing::device_key(*opened_);
    const auto theirs = store_ffi::testing::device_key(*checker_);
    EXPECT_TRUE(mine && theirs);
    if (!mine || !theirs) return;
    device_ = store_proto::PeerId(mine->public_key());
    plane_->put_account(
        cluster::make_account(user_, 1,
                              {device_, store_proto::PeerId(theirs->public_key()),
                               store_proto::PeerId(helper_device_.public_key())},
                              master_)
            .account);
    EXPECT_TRUE(write_key(base_ / "checker"));
    tick_ = 200ms;
  }
  ~RealPaths() override {
    // What the engine and the App said, when a step never finished.
    if (::testing::Test::HasFailure())
      for (auto level : {Level::Info, Level::Warn, Level::Error})
        for (const auto& e : at(level)) {
          std::string line = e.target + ": " + e.message;
          for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
          std::fprintf(stderr, "%s\n", line.c_str());
        }
    // The App's engine and every session go before the cluster they talk to.
    app_.reset();
    if (checker_) checker_->shutdown();
    checker_.reset();
    if (opened_) opened_->shutdown();
    opened_ = std::unexpected(store::StoreError::no_bundle());
    expect_sessions_gone();
  }

  static store_ffi::SessionOptions options() {
    store_ffi::SessionOptions o;
    o.lock_limit = 300ms;
    o.root_poll = 100ms;
    o.escrow = kQuickArgon;
    return o;
  }
  // A silent node costs seconds, not the default minutes.
  static void tune(store_ffi::Session& s) {
    auto& st = store_ffi::testing::client_settings(s);
    st.connect_timeout = 1s;
    st.node_timeout = 2s;
    st.api.call_deadline = 3s;
    st.api.connect_limit = 1s;
    st.api.stream_limit = 1s;
    st.api.backoff_step = 5ms;
  }
  bool write_key(const fs::path& data_dir) {
    store_client::AccountFile file;
    file.user = user_;
    file.master = master_;
    return static_cast<bool>(store_client::keys::write_account_file(file, data_dir / store_ffi::data_files::kAccountKey));
  }
  // This device signed in already, as after an earlier setup.
  void signed_in_here() { EXPECT_TRUE(write_key(system::data_dir(host_))); }

  // The password escrow, stored by the account key as the account's creation does.
  void put_escrow(std::string_view password) {
    auto client = connect_to_cluster(cluster_, *plane_, user_, master_, helper_device_);
    ASSERT_TRUE(client);
    auto sealed = escrow::seal(master_, store_core::as_bytes(password), user_, kQuickArgon, 1);
    ASSERT_TRUE(sealed) << sealed.error().display();
    const store_proto::UserOp op = store_proto::UserOp::SetEscrow{std::move(*sealed)};
    const auto key = store_core::crypto::account_signing_key(master_);
    auto r = cluster_.run([&]() { return store_client::account::submit(client, key, op); });
    EXPECT_TRUE(r) << r.error().display();
    auto closing = std::move(client);
    cluster_.run([closing]() mutable { return store_client::Client::close(std::move(closing)); });
  }

  // The App on the loop with the program's own engine start (local and remote threads) and the
  // program's own account check and session shutdown.
  void drive(std::string argument, std::vector<Step> steps) {
    services_.emplace(services());
    services_->has_account = [](const store_ffi::Session& s) { return s.has_account(); };
    services_->start_sync = [this](const store_ffi::Session& s, sync::EngineSlot& slot) {
      sync::Services engine{sync_host_, cf_, {}, {}, timings()};
      sync::local::LocalDeps local;
      local.watcher = &watcher_;
      local.files = &files_;
      engine.local = sync::local::starter(local);
      sync::remote::RemoteDeps remote;
      remote.files = &files_;
      engine.remote = sync::remote::spawner(remote);
      sync::start(&s, engine, slot);
    };
    services_->shutdown_session = [](const store_ffi::Session& s) { s.shutdown(); };
    app_ = std::make_unique<App>(*services_, std::move(argument));
    run_steps(std::move(steps), 120s);
  }
  static sync::SyncTimings timings() {
    sync::SyncTimings t;
    t.debounce = 50ms;
    t.changed_retry = 100ms;
    t.retry = 300ms;
    t.deferral = 1s;
    t.first_pass_retry = 300ms;
    t.long_poll = 1s;
    t.poll_error = 300ms;
    t.signed_out = 500ms;
    t.unreached = 300ms;
    t.delta_retry = 300ms;
    return t;
  }

  // The tray as the refresh leaves it. The loop runs its timer only when no task waits, and a
  // step not done yet is always queued again: each try lets the due tick run first, as an idle
  // loop would.
  Step tray_is(TrayState s) {
    return [this, s] {
      app_->on_wake();
      return app_->tray() && app_->tray()->last_state == s;
    };
  }
  fs::path root() { return system::sync_root_dir(host_); }
  json window_state(WindowKind kind) {
    auto* w = app_->window(kind);
    return w && w->pending() ? json::parse(*w->pending()) : json();
  }

  // Every node answers Usage with this user's figures: `used` shard bytes each, under `quota`.
  void usage_is(std::uint64_t used, std::uint64_t quota) {
    for (std::size_t i = 0; i < kPathNodes; ++i) {
      store_proto::UserUsage u;
      u.user = user_;
      u.data = used;
      if (i == 0) u.quota = quota;
      store_proto::NodeUsage n;
      n.users = {u};
      cluster_.node(i).set_usage_answer(store_proto::CtlResponse::Usage{std::move(n)});
    }
  }

  // The names and contents under the server's top folder ("/" for a folder), as the other
  // device reads them.
  std::map<std::string, std::string> on_server(const std::string& folder = "root", const std::string& prefix = "") {
    std::map<std::string, std::string> out;
    // The catalogue answers a listing from what it holds: bring it up to the server's root.
    if (folder == "root")
      if (auto anchor = checker_->root_anchor()) (void)checker_->changes(*anchor);
    auto page = checker_->list_dir(folder);
    if (!page) return out;
    for (const auto& item : page->items) {
      const auto name = prefix + item.name;
      if (item.is_dir) {
        out[name] = "/";
        out.merge(on_server(item.id, name + "/"));
        continue;
      }
      const auto target = base_ / "fetched";
      auto got = checker_->download(item.id, std::nullopt, target);
      if (got) out[name] = file_text(target);
    }
    return out;
  }
  // Sign-in from the welcome screen up to the existing-account screen, the site naming this
  // account.
  std::vector<Step> to_existing() {
    return {[&] { return views_.find(WindowKind::Setup) != nullptr; }, cmd({{"cmd", "ready"}}), cmd({{"cmd", "signin"}}),
            idle(), act([&] {
              app_->handle(InstanceEvent{"veltrane://auth?state=" + app_->setup()->expected_state().value_or("") +
                                         "&user=" + store_core::to_hex(user_)});
            }),
            [&] { return state()["screen"] == "existing"; }};
  }
  Step server_has(std::map<std::string, std::string> files) {
    return [this, files] {
      auto now = on_server();
      for (const auto& [name, text] : files)
        if (!now.contains(name) || now[name] != text) return false;
      return true;
    };
  }

  cluster::Cluster cluster_{quorum_cluster(kPathNodes)};
  std::shared_ptr<cluster::ControlPlaneComponent> control_;
  cluster::ControlPlane* plane_ = nullptr;
  store_core::crypto::Key master_ = store_core::crypto::random_array<32>();
  store_proto::PublicKey user_ = store_core::crypto::account_signing_key(master_).public_key();
  store_proto::PeerId device_;
  store_core::crypto::SigningKey helper_device_ = store_core::crypto::SigningKey::generate();
  std::optional<store_ffi::Session> checker_;
  sync::Host sync_host_{host_, roots_, sync::local_disk()};
  sim::Watcher watcher_;
};

std::vector<Step> operator+(std::vector<Step> a, std::vector<Step> b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

// A wrong password is refused with the field cleared and nothing written; the right one signs
// this device in, starts the engine, and a file written into the folder reaches the server.
TEST_F(RealPaths, SignInToAnExistingAccountWithAWrongThenTheRightPassword) {
  put_escrow(kPassword);
  json wrong;
  bool key_after_wrong = true, syncing_after_wrong = true;
  drive("", to_existing() + std::vector<Step>{
                                cmd({{"cmd", "submit"}, {"password", "неверный пароль"}}), idle(), act([&] {
                                  wrong = state();
                                  key_after_wrong = fs::exists(system::data_dir(host_) / store_ffi::data_files::kAccountKey);
                                  syncing_after_wrong = app_->syncing();
                                }),
                                cmd({{"cmd", "submit"}, {"password", std::string(kPassword)}}),
                                [&] { return !app_->setup(); }, [&] { return app_->syncing(); }, tray_is(1),
                                act([&] { write_text(root() / "заметка.txt", "с этого устройства"); }),
                                server_has({{"заметка.txt", "с этого устройства"}}),
                                act([&] { tray_.click_menu("quit"); })});
  EXPECT_EQ(wrong["screen"], "existing");
  EXPECT_EQ(wrong["message"], texts_.text("error.wrong_password"));
  EXPECT_EQ(wrong["clearPassword"], true);
  EXPECT_FALSE(key_after_wrong);
  EXPECT_FALSE(syncing_after_wrong);
  auto errors = messages(Level::Error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "настройка: WrongPassword"), errors.end());
  auto key = store_client::keys::read_account_file(system::data_dir(host_) / store_ffi::data_files::kAccountKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->master);
  EXPECT_EQ(*key->master, master_);
}

// Every storage node down: the tray turns offline, nothing written meanwhile reaches the root;
// once they are back the same engine uploads all of it.
TEST_F(RealPaths, StorageNodesDownThenBackUploadsWhatWasWrittenMeanwhile) {
  signed_in_here();
  std::optional<store_proto::Root> before, during;
  drive("--background",
        {[&] { return app_->syncing(); }, tray_is(1), act([&] { write_text(root() / "до.txt", "раньше"); }),
         server_has({{"до.txt", "раньше"}}), act([&] {
           before = plane_->root(user_);
           for (std::size_t i = 0; i < kPathNodes; ++i) cluster_.node(i).set_down();
           write_text(root() / "a.txt", "пока узлов нет");
           fs::create_directories(root() / "папка");
           write_text(root() / "папка" / "b.txt", "и это");
         }),
         tray_is(2), act([&] {
           during = plane_->root(user_);
           for (std::size_t i = 0; i < kPathNodes; ++i) EXPECT_TRUE(cluster_.node(i).set_up()) << i;
         }),
         server_has({{"до.txt", "раньше"}, {"a.txt", "пока узлов нет"}, {"папка", "/"}, {"папка/b.txt", "и это"}}),
         tray_is(1)});
  ASSERT_TRUE(before && during);
  EXPECT_EQ(during->version, before->version) << "nothing committed while the nodes were down";
}

// A name this device can hold and the others cannot never goes up, and the tray says so instead
// of up to date; renamed to a usable name it goes up and the tray is up to date again.
TEST_F(RealPaths, ANameTheOtherDevicesCannotHoldShowsInTheTrayUntilItIsRenamed) {
  signed_in_here();
  bool uploaded_while_refused = true;
  drive("--background",
        {[&] { return app_->syncing(); }, tray_is(1), act([&] {
           write_text(root() / "time 10:30.txt", "в полдень");
           write_text(root() / "рядом.txt", "годится");
         }),
         server_has({{"рядом.txt", "годится"}}), tray_is(kNamesRefused), act([&] {
           uploaded_while_refused = on_server().contains("time 10:30.txt");
           fs::rename(root() / "time 10:30.txt", root() / "time-1030.txt");
         }),
         server_has({{"time-1030.txt", "в полдень"}}), tray_is(1)});
  EXPECT_FALSE(uploaded_while_refused);
  EXPECT_EQ(on_server(),
            (std::map<std::string, std::string>{{"time-1030.txt", "в полдень"}, {"рядом.txt", "годится"}}));
}

// Another device removes this one: the engine meets the real refusal, the tray shows signed
// out and the setup window opens for a reset; the reset moves the folder aside, and signing in
// again brings the account's files back into a new one.
TEST_F(RealPaths, RemovedByAnotherDeviceResetsAndSigningInBringsTheFilesBack) {
  signed_in_here();
  put_escrow(kPassword);
  const auto aside = system::old_folder_name(root(), host_);
  json opened;
  drive("--background",
        std::vector<Step>{[&] { return app_->syncing(); }, tray_is(1),
                          act([&] { write_text(root() / "общий.txt", "на сервере"); }),
                          server_has({{"общий.txt", "на сервере"}}),
                          act([&] { plane_->set_device(device_, user_, false); }), tray_is(4),
                          [&] { return views_.find(WindowKind::Setup) != nullptr; }, act([&] { opened = state(); })} +
            to_existing() +
            std::vector<Step>{cmd({{"cmd", "submit"}, {"password", std::string(kPassword)}}),
                              [&] { return !app_->setup(); }, [&] { return app_->syncing(); }, tray_is(1),
                              [&] { return fs::exists(root() / "общий.txt"); }});
  EXPECT_EQ(opened["reset"], true) << opened.dump();
  auto infos = messages(Level::Info);
  for (const char* line : {"синхронизация остановлена для сброса", "прежняя папка сохранена рядом"})
    EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
  EXPECT_EQ(file_text(aside / "общий.txt"), "на сервере");
  EXPECT_TRUE(fs::exists(root() / "общий.txt"));
}

// The account's space runs out: the nodes refuse every store, the tray shows storage full and
// the usage window the full figures; once space is freed the same engine uploads what waited.
TEST_F(RealPaths, QuotaFullThenFreedUploadsWhatWaited) {
  signed_in_here();
  // 14 nodes, k 8: 1,000,000 shard bytes a node count as 8,000,000.
  usage_is(1'000'000, 8'000'000);
  json full, freed;
  drive("--background",
        {[&] { return app_->syncing(); }, tray_is(1), act([&] {
           const store_proto::CtlResponse refused = store_proto::CtlResponse::QuotaExceeded{{}, 8'000'000, 8'000'000};
           for (std::size_t i = 0; i < kPathNodes; ++i) cluster_.node(i).script_always(refused);
           write_text(root() / "большой.txt", "места нет");
         }),
         tray_is(3), act([&] { tray_.click_menu(std::string(item::kUsage)); }),
         [&] { return window_state(WindowKind::Usage).value("loading", true) == false; },
         act([&] {
           full = window_state(WindowKind::Usage);
           usage_is(1'000'000, 16'000'000);
           for (std::size_t i = 0; i < kPathNodes; ++i) cluster_.node(i).clear_script();
         }),
         server_has({{"большой.txt", "места нет"}}), act([&] { tray_.click_menu(std::string(item::kUsage)); }),
         [&] {
           auto s = window_state(WindowKind::Usage);
           return s.value("loading", true) == false && s.value("fraction", 1.0) < 1.0;
         },
         act([&] { freed = window_state(WindowKind::Usage); })});
  EXPECT_EQ(full["limited"], true) << full.dump();
  EXPECT_EQ(full["fraction"], 1.0);
  EXPECT_EQ(full["offline"], false);
  EXPECT_EQ(freed["fraction"], 0.5) << freed.dump();
  auto warns = messages(Level::Warn);
  EXPECT_NE(std::find(warns.begin(), warns.end(), "не записано: отложено"), warns.end());
}

// Pin and free up space as the file manager does it, the attribute change reaching the engine
// through the folder's watcher: the pinned folder's file (put there by the other device) is
// fetched, the freed file loses its content, and neither sends anything to the server.
TEST_F(RealPaths, PinAndFreeUpSpaceFromTheFileManagerUploadNothing) {
  signed_in_here();
  const std::string photo(200'000, 'p'), report = "отчёт с этого устройства";
  const auto pinned = root() / "альбом" / "фото.jpg", freed = root() / "отчёт.txt";
  auto on_disk = [this](const fs::path& p) {
    auto info = cf_.read(p);
    return info ? info->on_disk_size : std::int64_t{-1};
  };
  auto uploads = [this] {
    auto infos = messages(Level::Info);
    return std::count(infos.begin(), infos.end(), "файл загружен");
  };
  sim::User user(cf_);
  std::optional<store_proto::Root> before;
  std::ptrdiff_t uploads_before = 0;
  drive("--background",
        {[&] { return app_->syncing(); }, tray_is(1), act([&] {
           write_text(root() / "отчёт.txt", report);
           auto folder = checker_->create_item("root", "альбом", std::nullopt, 0);
           ASSERT_TRUE(folder) << folder.error().display();
           write_text(base_ / "photo", photo);
           auto made = checker_->create_item(folder->id, "фото.jpg", base_ / "photo", 0);
           ASSERT_TRUE(made) << made.error().display();
         }),
         server_has({{"отчёт.txt", report}}), [&] { return fs::exists(pinned) && on_disk(pinned) == 0; },
         [&] { return on_disk(freed) == static_cast<std::int64_t>(report.size()); }, act([&] {
           before = plane_->root(user_);
           uploads_before = uploads();
           ASSERT_TRUE(user.set_pin(root() / "альбом", sim::Pin::Pinned));
           ASSERT_TRUE(user.set_pin(freed, sim::Pin::Unpinned));
         }),
         [&] { return on_disk(pinned) == static_cast<std::int64_t>(photo.size()); },
         [&] { return on_disk(freed) == 0; }});
  EXPECT_EQ(file_text(pinned), photo);
  ASSERT_TRUE(before);
  auto after = plane_->root(user_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->version, before->version);
  EXPECT_EQ(uploads(), uploads_before);
}

// The real program on this device's folders with a short tray refresh, its tray driven through
// standard input.
std::unique_ptr<cluster::Child> start_program(const fs::path& base, const fs::path& runtime, const std::string& join) {
  std::vector<std::string> args{"-i",
                                "PATH=/usr/bin:/bin",
                                "HOME=" + base.string(),
                                "LOCALAPPDATA=" + (base / "Local").string(),
                                "USERPROFILE=" + (base / "home").string(),
                                "VELTRANE_SIM_STATE=" + (base / "program-roots").string(),
                                "XDG_RUNTIME_DIR=" + runtime.string(),
                                "VELTRANE_UI=sim",
                                "VELTRANE_TICK_MS=200",
                                std::string(system::kJoinVariable) + "=" + join,
                                VELTRANE_EXE,
                                "--background"};
  return std::make_unique<cluster::Child>("/usr/bin/env", args, "", true);
}
// The exit status once the process has ended, none at the deadline.
std::optional<int> exit_code(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::yield();
  }
}

// Quit with the engine and the session running: the program ends with 0 within the budget and
// nothing of it is left; a file written a moment before is uploaded by the next start.
TEST_F(RealPaths, QuitOfTheRealProgramEndsCleanlyAndTheNextStartUploadsTheLastFile) {
  signed_in_here();
  opened_->shutdown();
  const fs::path runtime = platform::child::open_dir(0700);
  auto wait_until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return done();
  };
  auto has = [this](std::map<std::string, std::string> files) { return server_has(std::move(files))(); };
  auto first = start_program(base_, runtime, plane_->join_text());
  ASSERT_TRUE(wait_until([&] { return fs::exists(root()); }));
  write_text(root() / "первый.txt", "до выхода");
  ASSERT_TRUE(wait_until([&] { return has({{"первый.txt", "до выхода"}}); }));
  write_text(root() / "последний.txt", "за миг до выхода");
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(first->send("menu quit"));
  const auto code = exit_code(first->pid(), quit_at + 5s);
  ASSERT_TRUE(code) << "still running 5 s after Quit";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(::kill(first->pid(), 0), 0) << "the process is gone";

  auto second = start_program(base_, runtime, plane_->join_text());
  EXPECT_TRUE(wait_until([&] { return has({{"последний.txt", "за миг до выхода"}}); }));
  ASSERT_TRUE(second->send("menu quit"));
  const auto again = exit_code(second->pid(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  fs::remove_all(runtime);
}

}  // namespace veltrane::app::real_paths_test

// The usage, invitation and link windows of this process's App over a real session on the loopback
// cluster: the storage nodes script the usage figures, a second device takes the invitation, a
// second account's share link comes in through the real program, and another process holds
// "net.lock". Workers run when a step says so, on the loop's thread, with Busy pauses recorded.

#include <sys/wait.h>

#include <deque>
#include <fstream>
#include <future>
#include <limits>

#include "cluster/child_process.h"
#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "cluster/link_share.h"
#include "cluster_client.h"
#include "held_workers.h"
#include "setup_steps.h"
#include "sim/child.h"
#include "store_client/account/keys.h"
#include "store_client/data/transfer.h"
#include "store_client/state/epochs.h"
#include "store_core/bytes.h"
#include "store_core/record.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/host.h"
#include "veltrane/sync/remote.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/commits.h"
#include "store_client/data/stripes.h"

namespace veltrane::app::cluster_windows_test {

using namespace veltrane::app::testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kNodes = 14;
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ClusterWindows : public SetupSteps {
 protected:
  ClusterWindows() {
    cluster::ControlPlaneOptions cp;
    cp.followers = 0;
    control_ = cluster::attach_control_plane(cluster_, cp);
    plane_ = &cluster::control_plane_of(*control_);
    fs::create_directories(system::app_data_dir(host_));
    // Three tries for "net.lock" held elsewhere take a second, not half a minute; the engine
    // reads the root often enough to see a saved link in the folder at once.
    store_ffi::SessionOptions o;
    o.lock_limit = std::chrono::milliseconds(300);
    o.root_poll = std::chrono::milliseconds(200);
    auto s = store_ffi::Session::open(system::data_dir(host_), plane_->join_text(), o);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return;
    }
    tune(*s);
    auto device = store_ffi::testing::device_key(*s);
    EXPECT_TRUE(device);
    if (!device) return;
    plane_->put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device->public_key()),
                                                         store_proto::PeerId(mine_device_.public_key())})
                            .account);
    store_client::AccountFile file;
    file.user = user_;
    file.master = master_;
    EXPECT_TRUE(store_client::keys::write_account_file(file, system::data_dir(host_) / store_ffi::data_files::kAccountKey));
    opened_ = *s;
    account_ = true;
    tweak_ = [this](Services& services) { services.settings.workers = workers_.settings(); };
  }
  ~ClusterWindows() override {
    if (listener_) listener_->close();
    // The App's engine and every session go before the cluster they talk to.
    app_.reset();
    for (auto& s : others_) s.shutdown();
    others_.clear();
    if (opened_) opened_->shutdown();
    opened_ = std::unexpected(store::StoreError::no_bundle());
    expect_sessions_gone();
    for (auto* client : {&owner_, &mine_})
      if (*client) {
        auto c = std::move(*client);
        cluster_.run([c]() mutable { return store_client::Client::close(std::move(c)); });
      }
    fs::remove_all(runtime_);
  }

  // Short waits: a silent node costs seconds, not the default minutes.
  static void tune(store_ffi::Session& s) {
    auto& st = store_ffi::testing::client_settings(s);
    st.connect_timeout = 2s;
    st.node_timeout = 3s;
    st.api.call_deadline = 5s;
    st.api.connect_limit = 2s;
    st.api.stream_limit = 2s;
    st.api.backoff_step = 5ms;
  }

  // Runs the App on the loop with this process as the first copy; each step is tried again,
  // after what it posted, until it answers true.
  void drive(std::vector<Step> steps) {
    services_.emplace(services());
    if (real_engine_)
      services_->start_sync = [this](const store_ffi::Session& s, sync::EngineSlot& slot) {
        sync::Services engine{sync_host_, cf_, {}, {}};
        sync::remote::RemoteDeps remote;
        remote.files = &files_;
        engine.remote = sync::remote::spawner(remote);
        sync::start(&s, engine, slot);
      };
    app_ = std::make_unique<App>(*services_, "--background");
    auto acquired = instance::acquire(channel_, "", [this](std::string text) {
      return loop_->proxy()->post([this, text = std::move(text)] { app_->post(InstanceEvent{text}); });
    });
    ASSERT_TRUE(acquired && acquired->outcome == instance::Outcome::First);
    listener_ = acquired->listener;
    // Generous: a loaded machine, silent nodes and a real program in between.
    run_steps(std::move(steps), 180s);
  }
  Step menu(std::string_view id) {
    return act([this, id] { app_->handle(MenuEvent{std::string(id)}); });
  }
  Step work(std::string_view name) {
    return [this, name] { return workers_.run(std::string(name)); };
  }
  json state(WindowKind kind) {
    auto* w = app_->window(kind);
    return w && w->pending() ? json::parse(*w->pending()) : json();
  }
  std::string with(std::string_view key, std::uint64_t n) {
    const std::string a[] = {texts_.format_size(n)};
    return texts_.text_fmt(key, a);
  }

  // Every node answers Usage with this user's entry shaped per node.
  void usage_answers(const std::function<void(std::size_t, store_proto::UserUsage&)>& shape) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      store_proto::UserUsage u;
      u.user = user_;
      shape(i, u);
      store_proto::NodeUsage n;
      n.users = {u};
      cluster_.node(i).set_usage_answer(store_proto::CtlResponse::Usage{std::move(n)});
    }
  }

  // A fresh device's session on a folder of its own.
  store_ffi::Session& device(const std::string& name) {
    auto s = store_ffi::Session::open(base_ / name, plane_->join_text());
    EXPECT_TRUE(s) << s.error().display();
    tune(*s);
    others_.push_back(std::move(*s));
    return others_.back();
  }

  std::shared_ptr<store_client::Client> connect(const store_proto::PublicKey& user, const store_core::crypto::Key& master,
                                               const store_core::crypto::SigningKey& device) {
    return connect_to_cluster(cluster_, *plane_, user, master, device);
  }

  // Stores the content as a file record of `client`'s account of `size` bytes as listed: the
  // record's hash and its file key.
  std::pair<store_proto::Bytes32, store_core::FileKey> store_file(const std::shared_ptr<store_client::Client>& client,
                                                                  const std::string& name, const store_core::Bytes& data,
                                                                  std::uint64_t size) {
    auto up = cluster_.run([&]() {
      return client->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {});
    });
    EXPECT_TRUE(up) << up.error().display();
    auto keys = cluster_.run([&]() { return client->epochs().current_keys(); });
    EXPECT_TRUE(keys);
    auto record = store_core::FileRecord::create(std::move(up->manifest), keys->epoch, keys->meta, name, size,
                                                 std::nullopt, std::nullopt);
    store_core::FileId file_id;
    std::copy_n(record.manifest.begin(), file_id.size(), file_id.begin());
    auto blob = cluster_.run([&]() { return client->nodes().encode_meta(record); });
    EXPECT_TRUE(blob);
    auto hash = cluster_.run([&]() { return client->meta().put_meta(std::move(*blob)); });
    EXPECT_TRUE(hash) << hash.error().display();
    return {hash->bytes, store_core::file::file_key(keys->meta, file_id)};
  }

  // Account B's link share of these files, registered with the control plane.
  cluster::LinkShare link_of(const std::vector<std::pair<std::string, store_core::Bytes>>& files) {
    if (!owner_) {
      plane_->put_account(cluster::make_account(owner_user_, 1, {store_proto::PeerId(owner_device_.public_key())}).account);
      owner_ = connect(owner_user_, owner_master_, owner_device_);
    }
    std::vector<store_proto::Bytes32> manifests;
    std::vector<store_core::ShareBundleEntry> entries;
    for (const auto& [name, data] : files) {
      auto [hash, key] = store_file(owner_, name, data, data.size());
      entries.push_back({name, static_cast<std::uint32_t>(manifests.size()), key});
      manifests.push_back(hash);
    }
    auto link = cluster::make_link_share(owner_user_, std::move(manifests), std::move(entries), plane_->control_nodes(),
                                         plane_->cluster_key().public_key());
    plane_->put_share(link.row);
    return link;
  }

  // A link share of this account whose kept copy of `size` bytes lies under ".shares" (written by
  // this account's other device).
  store_proto::ShareRow my_share(std::size_t size) {
    if (!mine_) mine_ = connect(user_, master_, mine_device_);
    auto link = cluster::make_link_share(user_, {}, {}, plane_->control_nodes(), plane_->cluster_key().public_key());
    plane_->put_share(link.row);
    auto [hash, key] = store_file(mine_, "copy", store_core::Bytes(size, 7), size);
    (void)key;
    std::vector<std::string> names{".shares", store_core::to_hex(link.row.id)};
    store_client::Commits::PathChangeFn put = [hash](std::optional<store_client::OpenedEntry>, store_client::BatchRef) {
      return put_value(hash);
    };
    auto c = mine_;
    auto r = cluster_.run([&]() { return c->commits().commit_path(names, put); });
    EXPECT_TRUE(r) << r.error().display();
    return link.row;
  }
  static asio::awaitable<std::expected<store_client::Commits::PathChange, store_client::ClientError>> put_value(
      store_proto::Bytes32 value) {
    co_return store_client::Commits::PathChange(value);
  }

  // The real program started with one argument, as the browser would; its exit code and log.
  std::pair<int, std::string> program(const std::string& argument) {
    const auto local = base_ / "later" / "Local";
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + quoted(base_.string()) +
                            " LOCALAPPDATA=" + quoted(local.string()) +
                            " USERPROFILE=" + quoted((base_ / "home").string()) +
                            " VELTRANE_SIM_STATE=" + quoted((base_ / "later-roots").string()) +
                            " XDG_RUNTIME_DIR=" + quoted(runtime_.string()) + " VELTRANE_UI=sim " +
                            quoted(VELTRANE_EXE) + " " + quoted(argument) + " </dev/null";
    const int status = std::system(cmd.c_str());
    std::string log;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(local / "Veltrane" / "logs", ec)) log += read(e.path());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log};
  }

  cluster::Cluster cluster_{quorum_cluster(kNodes)};
  std::shared_ptr<cluster::ControlPlaneComponent> control_;
  cluster::ControlPlane* plane_ = nullptr;
  store_core::crypto::Key master_ = store_core::crypto::random_array<32>();
  store_proto::PublicKey user_ = store_core::crypto::account_signing_key(master_).public_key();
  store_core::crypto::Key owner_master_ = store_core::crypto::random_array<32>();
  store_proto::PublicKey owner_user_ = store_core::crypto::account_signing_key(owner_master_).public_key();
  store_core::crypto::SigningKey owner_device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<store_client::Client> owner_;
  store_core::crypto::SigningKey mine_device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<store_client::Client> mine_;
  std::deque<store_ffi::Session> others_;
  HeldWorkers workers_;
  bool real_engine_ = false;
  sync::Host sync_host_{host_, roots_, sync::local_disk()};
  fs::path runtime_ = platform::child::open_dir(0700);
  sim::InstanceChannel channel_{runtime_};
  std::shared_ptr<platform::InstanceListener> listener_;
};

// The figures the nodes give, through the session, as the window's state: the edge cases one
// after another in one open window (the menu while it is open fetches again).
TEST_F(ClusterWindows, UsageFiguresFromTheNodes) {
  // 14 nodes, k 8 and m 6: a node's 1,000,000 shard bytes count as 8/14 of it.
  constexpr std::uint64_t kData = 1'000'000, kUsed = 8'000'000;
  using Shape = std::function<void(std::size_t, store_proto::UserUsage&)>;
  struct Case {
    const char* name;
    Shape shape;
    json expected;  // the keys the case is about
    std::function<void()> before = {};
  };
  const Shape some = [](std::size_t, store_proto::UserUsage& u) { u.data = kData; };
  auto and_then = [&](Shape more) {
    return [some, more](std::size_t i, store_proto::UserUsage& u) {
      some(i, u);
      more(i, u);
    };
  };
  const std::vector<Case> cases = {
      {"over the limit",
       and_then([](std::size_t i, store_proto::UserUsage& u) {
         if (i == 0) u.quota = 4'000'000;
         u.logical = 6'000'000;
       }),
       {{"limited", true}, {"fraction", 1.0}, {"liveFraction", 1.0}, {"free", with("usage.free", 0)},
        {"live", with("usage.files", 6'000'000)}, {"pending", with("usage.pending", kUsed - 6'000'000)},
        {"filesLine", nullptr}, {"shared", nullptr}, {"warning", nullptr}}},
      {"a usable limit",
       and_then([](std::size_t i, store_proto::UserUsage& u) {
         if (i == 5) u.quota = 16'000'000;
         u.logical = 2'000'000;
       }),
       {{"limited", true}, {"fraction", 0.5}, {"liveFraction", 0.125}, {"free", with("usage.free", 8'000'000)},
        {"pending", with("usage.pending", 6'000'000)}}},
      {"unlimited",
       and_then([](std::size_t, store_proto::UserUsage& u) { u.quota = kAll; }),
       {{"limited", false}, {"fraction", 0}, {"usedOf", ""}, {"free", ""}, {"plain", with("usage.unlimited", kUsed)}}},
      {"a limit of 0 is unknown; not counted",
       and_then([](std::size_t, store_proto::UserUsage& u) { u.quota = 0; }),
       {{"limited", false}, {"plain", with("usage.unknown_limit", kUsed)}, {"live", nullptr}, {"pending", nullptr},
        {"filesLine", texts_.text("usage.not_counted")}}},
      {"no limit is unknown", some, {{"limited", false}, {"plain", with("usage.unknown_limit", kUsed)}}},
      {"stale: the live part is the used part, no legend",
       and_then([](std::size_t i, store_proto::UserUsage& u) {
         if (i == 0) u.quota = 10'000'000;
         u.logical = 3'000'000;  // no version, and the tree has one since the item below
       }),
       {{"limited", true}, {"fraction", 0.8}, {"liveFraction", 0.8}, {"live", nullptr}, {"pending", nullptr},
        {"filesLine", texts_.text("usage.stale")}},
       [this] {
         auto made = opened_->create_item("root", "d", std::nullopt, 0);
         ASSERT_TRUE(made) << made.error().display();
       }},
      {"frozen wins over delete-only",
       and_then([](std::size_t i, store_proto::UserUsage& u) {
         u.frozen = i == 9;
         u.delete_only = i == 10;
         u.freeing = 7'000;
       }),
       {{"warning", texts_.text("usage.frozen")}, {"freeing", with("usage.freeing", 7'000u * 8)}}},
      {"delete-only alone",
       and_then([](std::size_t i, store_proto::UserUsage& u) { u.delete_only = i == 3; }),
       {{"warning", texts_.text("usage.delete_only")}, {"freeing", nullptr}}},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) {
    steps.push_back(act([&] {
      if (c.before) c.before();
      usage_answers(c.shape);
    }));
    steps.push_back(menu(item::kUsage));
    steps.push_back(work(ui::worker::kUsage));
    steps.push_back(act([&] {
      SCOPED_TRACE(c.name);
      const auto s = state(WindowKind::Usage);
      EXPECT_EQ(s["loading"], false);
      EXPECT_EQ(s["error"], nullptr);
      EXPECT_EQ(s["offline"], false);
      for (auto& [key, value] : c.expected.items()) {
        ASSERT_TRUE(s.contains(key)) << key;
        if (value.is_number())
          EXPECT_NEAR(s[key].get<double>(), value.get<double>(), 1e-9) << key;
        else
          EXPECT_EQ(s[key], value) << key;
      }
    }));
  }
  drive(std::move(steps));
  EXPECT_EQ(workers_.held(std::string(ui::worker::kUsage)), 0u);
}

// Nodes out of reach: the last figures saved, with the time of the last live answer, which the
// offline answer leaves as it was.
TEST_F(ClusterWindows, UsageOfflineShowsTheSavedFiguresAndTheirTime) {
  usage_answers([](std::size_t i, store_proto::UserUsage& u) {
    u.data = 1'000'000;
    if (i == 0) u.quota = 16'000'000;
  });
  const auto at = system::app_data_dir(host_) / "usage-at";
  std::string written, after;
  json live, offline;
  drive({menu(item::kUsage), work(ui::worker::kUsage), act([&] {
           live = state(WindowKind::Usage);
           written = read(at);
           for (std::size_t i = 0; i < kNodes; ++i) cluster_.node(i).set_black_hole();
         }),
         menu(item::kUsage), work(ui::worker::kUsage), act([&] {
           offline = state(WindowKind::Usage);
           after = read(at);
         })});
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(live["offline"], false);
  EXPECT_EQ(live["offlineAt"], nullptr);
  EXPECT_EQ(offline["error"], nullptr);
  EXPECT_EQ(offline["offline"], true);
  EXPECT_EQ(offline["offlineAt"], std::stoull(written));
  EXPECT_EQ(offline["usedOf"], live["usedOf"]);
  EXPECT_EQ(offline["fraction"], 0.5);
  EXPECT_EQ(after, written);
}

// What this account's share links keep, from its ".shares" folder: the line and Revoke Links;
// revoking shows no line and the control plane has the link revoked.
TEST_F(ClusterWindows, UsageSharedLineAndRevoke) {
  const auto row = my_share(5'000);
  usage_answers([](std::size_t, store_proto::UserUsage& u) { u.data = 1'000'000; });
  json shown, revoking, revoked, again;
  drive({menu(item::kUsage), work(ui::worker::kUsage), act([&] {
           shown = state(WindowKind::Usage);
           page(WindowKind::Usage, R"({"cmd":"revoke"})");
         }),
         // A second one while it runs is ignored.
         act([&] { page(WindowKind::Usage, R"({"cmd":"revoke"})"); }), act([&] {
           revoking = state(WindowKind::Usage);
           EXPECT_EQ(workers_.held(std::string(ui::worker::kUnshare)), 1u);
         }),
         work(ui::worker::kUnshare), act([&] { revoked = state(WindowKind::Usage); }), menu(item::kUsage),
         work(ui::worker::kUsage), act([&] { again = state(WindowKind::Usage); })});
  EXPECT_EQ(shown["shared"], with("usage.shared", 5'000));
  EXPECT_EQ(revoking["revoking"], true);
  EXPECT_EQ(revoked["revoking"], false);
  EXPECT_EQ(revoked["revokeError"], nullptr);
  EXPECT_EQ(revoked["shared"], nullptr);
  EXPECT_EQ(again["shared"], nullptr) << "the nodes' figures after the revoke";
  auto share = plane_->share(row.owner, row.id);
  ASSERT_TRUE(share);
  EXPECT_TRUE(share->revoked_ms.has_value());
}

// Another process holds "net.lock": three Busy answers, then the failure; once it has gone, a new
// window makes an invitation that joins a second device once and is refused the second time.
TEST_F(ClusterWindows, InvitationBusyThenJoinsOneDeviceOnce) {
  auto holder = std::make_unique<cluster::Child>(
      VELTRANE_SESSION_CHILD, std::vector<std::string>{"hold", system::data_dir(host_).string()}, plane_->join_text() + "\n");
  ASSERT_EQ(holder->line(std::chrono::steady_clock::now() + 60s), std::optional<std::string>("ready"));
  json busy, shown;
  std::optional<store_ffi::Result<std::string>> joined, again;
  drive({menu(item::kInvite), work(ui::worker::kInvite), act([&] {
           busy = state(WindowKind::Invite);
           holder.reset();
           page(WindowKind::Invite, R"({"cmd":"close"})");
         }),
         [&] { return !app_->invite(); }, menu(item::kInvite), work(ui::worker::kInvite), act([&] {
           shown = state(WindowKind::Invite);
           if (!shown["payload"].is_string()) return;
           const std::string text = shown["payload"];
           joined = device("second").sign_in(store_ffi::InviteSignIn{text});
           again = device("third").sign_in(store_ffi::InviteSignIn{text});
         })});
  EXPECT_EQ(busy["error"], texts_.text("invite.failed") + " " +
                               texts_.text(ui::op_key(store_ffi::SessionError::Kind::Busy)));
  EXPECT_EQ(busy["payload"], nullptr);
  EXPECT_EQ(workers_.pauses(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
  ASSERT_TRUE(shown["payload"].is_string()) << shown.dump();
  EXPECT_TRUE(shown["svg"].is_string());
  ASSERT_TRUE(joined && again);
  ASSERT_TRUE(*joined) << joined->error().display();
  EXPECT_EQ(**joined, store_core::to_hex(user_));
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().message(), "control plane: приглашение уже использовано");
  EXPECT_FALSE(fs::exists(base_ / "third" / store_ffi::data_files::kAccountKey));
}

// Account B's link through a later copy of the real program: saved on arrival, shown by name,
// placed in the folder by the engine, and read back byte for byte.
TEST_F(ClusterWindows, AShareLinkFromAnotherAccountIsSavedShownAndHydrates) {
  real_engine_ = true;
  const auto data = [] {
    store_core::Bytes b(300'000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    return b;
  }();
  const auto link = link_of({{"отчёт.pdf", data}});
  std::string address = "veltrane://s#";
  for (char c : link.text) address += c == ':' ? std::string("%3A") : std::string(1, c);
  std::pair<int, std::string> later;
  json saved;
  const auto placed = system::sync_root_dir(host_) / "отчёт.pdf";
  std::future<platform::Result<void>> hydrating;
  std::string before;
  drive({[&] { return app_->syncing(); }, act([&] { later = program(address); }),
         [&] { return app_->link() != nullptr; }, work(ui::worker::kSaveLink),
         act([&] { saved = state(WindowKind::Link); }),
         [&] { return fs::exists(placed); },
         act([&] {
           before = read(placed);
           hydrating = std::async(std::launch::async, [&] { return cf_.hydrate(placed); });
         }),
         [&] { return hydrating.wait_for(0s) == std::future_status::ready; },
         act([&] { tray_.click_menu("quit"); })});
  EXPECT_EQ(later.first, 0) << later.second;
  EXPECT_NE(later.second.find("уже запущено: аргумент передан"), std::string::npos) << later.second;
  EXPECT_EQ(saved["state"], "saved") << saved.dump();
  EXPECT_EQ(saved["title"], "File saved to Veltrane");
  EXPECT_EQ(saved["body"], "отчёт.pdf");
  // A placeholder until it is opened: no bytes of the file yet.
  EXPECT_NE(before, std::string(data.begin(), data.end()));
  ASSERT_TRUE(hydrating.valid());
  auto hydrated = hydrating.get();
  ASSERT_TRUE(hydrated) << hydrated.error().display();
  const auto bytes = read(placed);
  EXPECT_TRUE(bytes == std::string(data.begin(), data.end())) << bytes.size();
}

}  // namespace veltrane::app::cluster_windows_test

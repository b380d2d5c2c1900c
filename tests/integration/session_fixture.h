#pragma once

// A signed-in session on a temporary data folder over the loopback cluster, and a client of the
// same account standing for another device that makes and reads items for it. A suite picks the
// chunk sizes of either side and whether both read a fixed wall clock.

#include "cluster_state_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "runtime/call.h"
#include "feed.h"
#include "session_items.h"
#include "session_ops.h"
#include "runtime/session_state.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_core/format.h"
#include "store_ffi/session.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace cluster_state_testing {

namespace items = store_client::items;
namespace session = store_ffi::session;
using store_core::Bytes;
using store_core::ItemId;
using store_ffi::ItemRecord;
using store_ffi::Result;
using store_ffi::SessionError;
using store_ffi::SessionItem;
using store_ffi::StatePtr;
using Path = std::vector<std::string>;

// 2024-03-05 14:00:00.250 UTC
inline constexpr std::uint64_t kTuesday = 1'709'647'200'250;

struct ChunkSizes {
  std::uint64_t min = 0;
  std::uint64_t avg = 0;
  std::uint64_t max = 0;
};
// Small segments, so that a few MiB make several of them.
inline constexpr ChunkSizes kSessionChunks{256 << 10, 512 << 10, 1 << 20};
inline constexpr ChunkSizes kOtherChunks{64 << 10, 128 << 10, 256 << 10};

// What a suite sets up differently: the chunk sizes of the session and of the other device
// (none: the client's defaults), a fixed wall clock both read (none: the system's), and whether
// the other device is connected before each test (suites that count requests connect their own).
struct SessionSetup {
  std::optional<ChunkSizes> session_chunks;
  std::optional<ChunkSizes> other_chunks;
  std::optional<std::uint64_t> wall_ms;
  bool other_device = true;
};

inline asio::awaitable<Result<std::shared_ptr<Client>>> client_op(StatePtr st) { co_return co_await session::network_up(st); }

inline asio::awaitable<Result<bool>> set_delete_only_op(StatePtr st, bool on) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  (*c)->nodes().set_delete_only(on);
  co_return true;
}

// The record into the catalogue as a write of this device leaves it there.
inline asio::awaitable<Result<bool>> put_catalog_record(StatePtr st, ItemRecord record) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  auto synced = co_await session::ensure_synced(st, *c);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  std::vector<ItemRecord> one{std::move(record)};
  auto put = co_await session::catalog_items(st, std::move(one));
  if (!put) co_return std::unexpected(std::move(put).error());
  co_return true;
}

class SessionFixture : public ClusterStateTest {
 protected:
  explicit SessionFixture(SessionSetup setup) : setup_(setup) {
    if (setup_.wall_ms) wall_ = std::make_shared<store_proto::FixedClock>(*setup_.wall_ms);
  }

  void SetUp() override {
    ClusterStateTest::SetUp();
    char tmpl[] = "/tmp/vses-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both devices in the account; the session's key is made by reading it.
    open_session();
    auto dk = session::read_device_key(*session_.state());
    ASSERT_TRUE(dk) << dk.error().display();
    std::vector<store_proto::PeerId> devices{store_proto::PeerId(device_.public_key()),
                                             store_proto::PeerId(dk->public_key())};
    for (const auto& more : more_devices()) devices.push_back(more);
    plane().put_account(cluster::make_account(user_, 1, devices).account);
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), data() / session::kAccountKey));
    if (!setup_.other_device) return;
    other_ = connect(other_config(), account_file(), device_);
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    close_session();
    other_.reset();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Further devices of the account, asked for once dir_ is made (a suite with sessions of its own).
  virtual std::vector<store_proto::PeerId> more_devices() { return {}; }
  // The device of a session opened once on `data`, whose key is made by reading it; none when that
  // failed (reported).
  std::vector<store_proto::PeerId> device_of(const std::filesystem::path& data) {
    auto s = store_ffi::Session::open(data, plane().join_text());
    EXPECT_TRUE(s) << s.error().display();
    if (!s) return {};
    auto dk = session::read_device_key(*s->state());
    s->shutdown();
    EXPECT_TRUE(dk) << dk.error().display();
    if (!dk) return {};
    return {store_proto::PeerId(dk->public_key())};
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  void open_session() {
    auto s = store_ffi::Session::open(data(), plane().join_text());
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
    auto& settings = session_.state()->settings;
    if (setup_.session_chunks) set_chunks(settings, *setup_.session_chunks);
    if (wall_) settings.wall_clock = wall_;
  }
  void close_session() {
    session_.shutdown();
    session_ = store_ffi::Session();
  }
  // The session closed and opened again on the same data with these options, and nothing else
  // of the fixture's settings.
  void reopen_session(const store_ffi::SessionOptions& options) {
    close_session();
    auto s = store_ffi::Session::open(data(), plane().join_text(), options);
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
  }
  // The other device's settings.
  ClientConfig other_config() {
    ClientConfig c = config();
    if (setup_.other_chunks) set_chunks(c, *setup_.other_chunks);
    if (wall_) c.wall_clock = wall_;
    return c;
  }
  // The session's running client.
  std::shared_ptr<Client> session_client() {
    auto c = session_.run_task(nullptr, [](StatePtr st) { return client_op(std::move(st)); });
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  }

  std::uint64_t root_version() {
    auto r = plane().root(user_);
    return r ? r->version : 0;
  }
  std::optional<store_proto::Root> root() { return plane().root(user_); }

  // ---- items through the session ----
  Result<SessionItem> create_dir(const std::string& parent, const std::string& name) {
    return session_.create_item(parent, name, std::nullopt, 0);
  }
  Result<SessionItem> create_file(const std::string& parent, const std::string& name,
                                  const std::filesystem::path& source, std::int64_t mtime_ns = 0) {
    return session_.create_item(parent, name, source, mtime_ns);
  }
  void remember(const ItemRecord& r) {
    auto put = session_.run_task(nullptr, [r](StatePtr st) { return put_catalog_record(std::move(st), r); });
    ASSERT_TRUE(put) << put.error().display();
  }
  void set_delete_only(bool on) {
    auto r = session_.run_task(nullptr, [on](StatePtr st) { return set_delete_only_op(std::move(st), on); });
    ASSERT_TRUE(r) << r.error().display();
  }

  // ---- items through the other device ----
  ItemRecord mkdir(const ItemRecord* parent, const Path& parent_path, std::string name) {
    const ItemId pid = parent ? parent->id : ItemId::root();
    const ItemId id = store_client::keys::random_id();
    auto c = other_;
    auto r = run([&]() { return items::create(c, pid, parent_path, id, name, 0, std::nullopt); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ItemRecord{};
  }
  // A file whose content is stored on the nodes.
  ItemRecord mkfile(const ItemRecord* parent, const Path& parent_path, std::string name, const Bytes& data) {
    auto c = other_;
    auto up = run([&]() { return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}); });
    EXPECT_TRUE(up) << up.error().display();
    items::Upload u{up ? up->manifest : store_core::ManifestBuilder{}, std::nullopt};
    const ItemId pid = parent ? parent->id : ItemId::root();
    const ItemId id = store_client::keys::random_id();
    auto r = run([&]() { return items::create(c, pid, parent_path, id, name, 1000, u); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ItemRecord{};
  }
  std::expected<items::FoundItem, ClientError> find(const ItemId& id, Path known = {}) {
    auto c = other_;
    const auto r = root();
    std::optional<store_core::Hash> dir;
    if (r) dir = r->dir;
    return run([&]() { return items::lookup(c, id, known, dir); });
  }
  std::expected<ItemRecord, ClientError> stat(const ItemId& id) {
    auto c = other_;
    return run([&]() { return items::open_file(c, Path{}, id); });
  }
  // Reads a file of the current tree through the other device.
  Bytes read_back(const SessionItem& item) {
    auto id = ItemId::from_text(item.id);
    EXPECT_TRUE(id);
    auto record = run([&]() { return items::open_file(other_, {}, *id); });
    EXPECT_TRUE(record) << record.error().display();
    if (!record) return {};
    auto blob = run([&]() { return other_->meta().fetch_meta(record->blob); });
    EXPECT_TRUE(blob) << blob.error().display();
    if (!blob) return {};
    auto file = store_core::format::decode_file_record(*blob);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto manifest = run([&]() { return other_->epochs().file_key(*file); });
    EXPECT_TRUE(manifest) << manifest.error().display();
    if (!manifest) return {};
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter writer = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto n = run([&]() { return other_->stripes().read_file_range(*file, *manifest, 0, std::nullopt, writer); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  }

  static Bytes cv(const ItemRecord& r) { return Bytes(r.content_version.bytes.begin(), r.content_version.bytes.end()); }
  static Bytes mv(const ItemRecord& r) { return Bytes(r.metadata_version.bytes.begin(), r.metadata_version.bytes.end()); }

  // ---- local files ----
  std::filesystem::path write_file(const std::string& name, const Bytes& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }
  static Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t files_in(const std::filesystem::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  const SessionSetup setup_;
  std::filesystem::path dir_;
  store_ffi::Session session_;
  std::shared_ptr<store_proto::FixedClock> wall_;
  std::shared_ptr<Client> other_;

 private:
  static void set_chunks(ClientConfig& c, const ChunkSizes& sizes) {
    c.min_chunk_size = sizes.min;
    c.avg_chunk_size = sizes.avg;
    c.max_chunk_size = sizes.max;
  }
};

// The suites of creating and listing items: small segments on the session's side.
inline constexpr SessionSetup kItemsSetup{kSessionChunks, std::nullopt, std::nullopt};
// The suites of changing, fetching and trashing items: small segments on the other device's
// side, and the fixed clock.
inline constexpr SessionSetup kOpsSetup{std::nullopt, kOtherChunks, kTuesday};
// The session alone, with the client's defaults.
inline constexpr SessionSetup kSessionOnly{std::nullopt, std::nullopt, std::nullopt, false};

}  // namespace cluster_state_testing

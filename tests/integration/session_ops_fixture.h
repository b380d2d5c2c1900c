/*
 * Sets up and tears down a session and a second client on one account, and gives tests the calls
 * to drive them. SetUp opens the session first, because the account needs the public key the
 * session keeps in its data directory; the account is then put on the control plane and the second
 * client connects with it. Items made through the second client change the server only, so the
 * session's catalogue learns of them by a sync or through remember. Both sides share one settable
 * clock, so moving it moves time for both.
 */
#pragma once

// A session on the loopback cluster with an account of two devices: the session's, and a
// second client ("the other device") that makes items for it. Both read a fixed wall clock.

#include "cluster_state_fixture.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "store_client/item_tree.h"
#include "store_client/keys.h"
#include "store_ffi/feed.h"
#include "store_ffi/session.h"
#include "store_ffi/session_ops.h"

namespace cluster_state_testing {

namespace items = store_client::items;
namespace session = store_ffi::session;
using store_core::Bytes;
using store_core::ItemId;
using store_ffi::ItemRecord;
using store_ffi::SessionError;
using store_ffi::SessionItem;
using store_ffi::StatePtr;
using Path = std::vector<std::string>;

// 2024-03-05 14:00:00.250 UTC
inline constexpr std::uint64_t kTuesday = 1'709'647'200'250;

inline asio::awaitable<store_ffi::Result<bool>> set_delete_only_op(StatePtr st, bool on) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  (*c)->set_delete_only(on);
  co_return true;
}

// The record into the catalogue as a write of this device leaves it there.
inline asio::awaitable<store_ffi::Result<bool>> put_catalog_record(StatePtr st, ItemRecord record) {
  // The sync comes before the put, so the record lands on a catalogue already brought up to the
  // current root. With any step failed, the later ones are skipped and its error is returned.
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  auto synced = co_await session::ensure_synced(st, *c);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  std::vector<ItemRecord> one{std::move(record)};
  auto put = co_await session::catalog_items(st, std::move(one));
  if (!put) co_return std::unexpected(std::move(put).error());
  co_return true;
}

class SessionOpsTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    open_session();
    // Needs the open session: the device key is read through its state, and the account must list
    // that device beside device_ for both to act as the same user.
    auto dk = session::read_device_key(*session_.state());
    ASSERT_TRUE(dk);
    auto acc = cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key()),
                                                store_proto::PeerId(dk->public_key())});
    plane().put_account(acc.account);
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), data() / session::kAccountKey));
    other_ = connect(with_clock(), account_file(), device_);
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    // The session and the second client go while the cluster they talk to still stands, and the
    // directory goes last, after the session has let go of its files in it.
    close_session();
    other_.reset();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  // Also used to reopen after close_session: the data directory stays, so what the catalogue
  // stored is there again. The clock is set on each open because it belongs to the new state.
  void open_session() {
    auto s = store_ffi::Session::open(data(), plane().join_text());
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
    session_.state()->settings.wall_clock = wall_;
  }
  void close_session() {
    session_.shutdown();
    session_ = store_ffi::Session();
  }

  ClientConfig with_clock() {
    ClientConfig c = config();
    c.wall_clock = wall_;
    // Chunks of 64 to 256 KiB keep test files small: content of 300 KiB already takes at least two
    // chunks.
    c.min_chunk_size = 64 << 10;
    c.avg_chunk_size = 128 << 10;
    c.max_chunk_size = 256 << 10;
    return c;
  }

  // Gives 0 when the user has no root yet.
  std::uint64_t root_version() {
    auto r = plane().root(user_);
    return r ? r->version : 0;
  }
  std::optional<store_proto::Root> root() { return plane().root(user_); }

  // A null parent means the root, with an empty parent_path. Otherwise parent_path holds the names
  // from the root down to and including the parent, as {"d"} for a child of "d". A failure is
  // reported and an empty record returned, so the test goes on.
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
    // The content is uploaded first, and the item is then created from the manifest this returns.
    auto c = other_;
    auto up = run([&]() { return c->upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}); });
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

  static Bytes cv(const ItemRecord& r) { return Bytes(r.content_version.bytes.begin(), r.content_version.bytes.end()); }
  static Bytes mv(const ItemRecord& r) { return Bytes(r.metadata_version.bytes.begin(), r.metadata_version.bytes.end()); }

  std::filesystem::path write_file(const std::string& name, const Bytes& bytes) {
    auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // A file that cannot be opened reads as empty bytes, the same as an empty file.
  static Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Counts the direct entries, subfolders included. A missing folder sets the error code and
  // counts as 0.
  std::size_t files_in(const std::filesystem::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  void remember(const ItemRecord& r) {
    auto put = session_.run_task(nullptr, [r](StatePtr st) { return put_catalog_record(std::move(st), r); });
    ASSERT_TRUE(put) << put.error().display();
  }
  void set_delete_only(bool on) {
    auto r = session_.run_task(nullptr, [on](StatePtr st) { return set_delete_only_op(std::move(st), on); });
    ASSERT_TRUE(r) << r.error().display();
  }

  std::filesystem::path dir_;
  store_ffi::Session session_;
  std::shared_ptr<store_proto::FixedClock> wall_ = std::make_shared<store_proto::FixedClock>(kTuesday);
  std::shared_ptr<Client> other_;
};

}  // namespace cluster_state_testing

/*
 * Gives each test two views of one account. Items are created through the session, while read_back
 * and root_version look through the second client, so a test sees what was really committed and
 * not what the session believes. SetUp has a fixed order: the device key is read first because the
 * account must list it, the account file is written next, and only then is the session opened.
 * Helpers record failures with EXPECT and return an empty value, so callers still have to check
 * what they get.
 */
#pragma once

// A signed-in session on a temporary data folder over the loopback cluster, and a client of the
// same account standing for another device. For the tests of creating and listing items.

#include "cluster_state_fixture.h"

#include <stdlib.h>

#include <fstream>

#include "store_client/item_tree.h"
#include "store_client/keys.h"
#include "store_core/format.h"
#include "store_ffi/session.h"
#include "store_ffi/session_items.h"

namespace cluster_state_testing {

using store_core::Bytes;
using store_core::ItemId;
using store_ffi::Result;
using store_ffi::SessionError;
using store_ffi::SessionItem;
using store_ffi::StatePtr;
namespace items = store_client::items;
namespace session = store_ffi::session;

// Takes the state by value, so the coroutine frame keeps it alive across suspension after the
// calling lambda has returned.
inline asio::awaitable<Result<std::shared_ptr<Client>>> client_op(StatePtr st) { co_return co_await session::network_up(st); }

class SessionItemsTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    char tmpl[] = "/tmp/vitXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both devices in the account; the session's key is made by reading it.
    std::filesystem::create_directories(data());
    // Uses the folder the session will open, so the key listed in the account below is the one the
    // session finds there.
    state_for_keys_.data_dir = data();
    auto key = session::read_device_key(state_for_keys_);
    ASSERT_TRUE(key) << key.error().display();
    plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key()),
                                                         store_proto::PeerId(key->public_key())})
                            .account);
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), data() / session::kAccountKey));
    open_session();
    other_ = connect();
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    // The session and the client go before the cluster they talk to, and the folder goes last.
    close_session();
    other_.reset();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  // Small segments, so that a few MiB make several of them.
  void open_session() {
    auto s = store_ffi::Session::open(data(), plane().join_text());
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
    auto& settings = session_.state()->settings;
    // Chunks of 256 KiB, 512 KiB and 1 MiB: with that maximum, a 3 MiB file needs at least three.
    settings.min_chunk_size = 256 << 10;
    settings.avg_chunk_size = 512 << 10;
    settings.max_chunk_size = 1 << 20;
  }
  void close_session() {
    session_.shutdown();
    session_ = store_ffi::Session();
  }
  // The session's running client.
  std::shared_ptr<Client> session_client() {
    auto c = session_.run_task(nullptr, [](StatePtr st) { return client_op(std::move(st)); });
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  }

  std::filesystem::path write_file(const std::string& name, const Bytes& content) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }

  Result<SessionItem> create_dir(const std::string& parent, const std::string& name) {
    return session_.create_item(parent, name, std::nullopt, 0);
  }
  Result<SessionItem> create_file(const std::string& parent, const std::string& name,
                                  const std::filesystem::path& source, std::int64_t mtime_ns = 0) {
    return session_.create_item(parent, name, source.string(), mtime_ns);
  }

  // Reads a file of the current tree through the other device.
  Bytes read_back(const SessionItem& item) {
    auto id = ItemId::from_text(item.id);
    EXPECT_TRUE(id);
    auto record = run([&]() { return items::open_file(other_, {}, *id); });
    EXPECT_TRUE(record) << record.error().display();
    if (!record) return {};
    auto blob = run([&]() { return other_->fetch_meta(record->blob); });
    EXPECT_TRUE(blob) << blob.error().display();
    if (!blob) return {};
    auto file = store_core::format::decode_file_record(*blob);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto manifest = run([&]() { return other_->file_key(*file); });
    EXPECT_TRUE(manifest) << manifest.error().display();
    if (!manifest) return {};
    // Shared, because the writer may be copied: every copy appends to the same buffer.
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter writer = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    // Offset 0 with no length reads the whole file.
    auto n = run([&]() { return other_->read_file_range(*file, *manifest, 0, std::nullopt, writer); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  }

  std::uint64_t root_version() {
    auto r = run([&]() { return items::current_root(other_); });
    EXPECT_TRUE(r) << r.error().display();
    // 0 stands for an account without a root and also for a failed read, which the line above has
    // reported.
    return r && *r ? (*r)->version : 0;
  }

  std::filesystem::path dir_;
  store_ffi::SessionState state_for_keys_;
  store_ffi::Session session_;
  std::shared_ptr<Client> other_;
};

}  // namespace cluster_state_testing

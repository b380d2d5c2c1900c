// Shares between two accounts on the loopback cluster: the owner's files sealed into a share
// for the recipient's device, fetched and read back by the recipient.

#include "cluster_state_fixture.h"
#include "net_fixture.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <sys/stat.h>

#include "store_client/state/account.h"
#include "store_client/share/share.h"
#include "store_client/data/transfer.h"
#include "store_client/state/epochs.h"
#include "store_client/state/roots.h"
#include "store_core/record.h"
#include "store_proto/util.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/listings.h"
#include "store_client/data/stripes.h"

namespace cluster_state_testing {
namespace {

namespace share = store_client::share;
namespace fsys = std::filesystem;
using store_client::Commits;
using store_client::OpenedShare;
using store_core::Bytes;

// Each byte is the low eight bits of one draw from a generator whose sequence the standard fixes.
// The same seed gives the same content on every run, and different seeds keep the files of a test
// apart.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A file that cannot be opened reads as empty, so a caller expecting empty content has to check
// the operation's own result first.
Bytes read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A file the owner stores and shares: its content, and the packed range when it is packed.
struct SharedFile {
  std::string name;
  // The whole stored blob, even when only a part of it is the file.
  Bytes data;
  // Offset and length inside data: {1000, 700} makes bytes 1000 up to, but not including, 1700 the
  // file's content.
  std::optional<store_core::PackedRange> packed;
};

// Sets up two accounts with one device each and the steps that carry a file from one to the other.
// The owner uploads content and stores a record, the record's hash and key go into a sealed
// bundle, and the row is put straight into the control plane. The recipient then fetches the row,
// opens its key with the device key and reads through the opened share. Both clients are made on
// first use, so a test can put its own in place before that.
class ShareTest : public ClusterStateTest {
 protected:
  // This stands in for the base setup instead of calling it, because each node gets a domain of
  // its own here. The base teardown is still used.
  void SetUp() override {
    cluster::ClusterOptions o;
    o.nodes = kNodes;
    for (std::size_t i = 0; i < kNodes; ++i) o.domains.push_back("d" + std::to_string(i));
    cluster_ = std::make_unique<cluster::Cluster>(o);
    cluster::ControlPlaneOptions cp;
    // With no followers the leader is the whole control plane, so a fault set on the leader meets
    // every request.
    cp.followers = 0;
    plane_component_ = cluster::attach_control_plane(*cluster_, cp);
    master_ = store_core::crypto::random_array<32>();
    // The account's public key is derived from the master key, and a client is later given both,
    // so they have to come from the same master.
    user_ = store_core::crypto::account_signing_key(master_).public_key();
    recipient_master_ = store_core::crypto::random_array<32>();
    recipient_ = store_core::crypto::account_signing_key(recipient_master_).public_key();
    plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key())}).account);
    plane().put_account(
        cluster::make_account(recipient_, 0, {store_proto::PeerId(recipient_device_.public_key())}).account);
    // mkdtemp fills in the member array, which is why the template is not a literal.
    dir_ = fsys::path(::mkdtemp(tmpl_));
  }

  // The error code form of remove_all does not throw when something cannot be removed, so the
  // clients below are still released.
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(dir_, ec);
    // The clients go down with the cluster's runtime, not after it.
    owner_.reset();
    recipient_client_.reset();
    ClusterStateTest::TearDown();
  }

  // With chunks of at most 1 MiB, the 3 MiB files of these tests are cut into at least three, so
  // they cover content of several stripes.
  ClientConfig small_chunks() {
    auto c = config();
    c.min_chunk_size = 256 << 10;
    c.avg_chunk_size = 512 << 10;
    c.max_chunk_size = 1 << 20;
    return c;
  }

  // A client already placed in owner_ is returned as it is. A fixture or test that needs other
  // settings assigns the member before the first call.
  std::shared_ptr<Client> owner() {
    if (!owner_) owner_ = connect(small_chunks(), account_file(), device_);
    return owner_;
  }
  // The recipient connects with its own master and device, so it holds none of the owner's account
  // keys and depends on what the share gives it.
  std::shared_ptr<Client> recipient() {
    if (!recipient_client_) {
      AccountFile f;
      f.user = recipient_;
      f.master = recipient_master_;
      recipient_client_ = connect(small_chunks(), f, recipient_device_);
    }
    return recipient_client_;
  }

  // Uploads the file through the owner and stores its record; gives the record's hash and the
  // key that opens its manifest.
  std::pair<store_proto::Bytes32, store_core::FileKey> store_file(const SharedFile& f) {
    auto c = owner();
    auto up = run([&]() {
      return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(f.data), {});
    });
    EXPECT_TRUE(up) << up.error().display();
    auto keys = run([&]() { return c->epochs().current_keys(); });
    EXPECT_TRUE(keys);
    // The record is sealed with the metadata key of the current epoch. The uploaded manifest is
    // moved into it and must not be used from up afterwards.
    auto record = store_core::FileRecord::create(std::move(up->manifest), keys->epoch, keys->meta, f.name, 1234,
                                                 std::nullopt, f.packed);
    store_core::FileId file_id;
    // The sealed manifest begins with the file id, and the file key is derived from the metadata
    // key and that id. Handing out this one key opens this one manifest without giving away the
    // metadata key.
    std::copy_n(record.manifest.begin(), file_id.size(), file_id.begin());
    auto blob = run([&]() { return c->nodes().encode_meta(record); });
    EXPECT_TRUE(blob);
    return {put_blob(*blob), store_core::file::file_key(keys->meta, file_id)};
  }

  // The bytes are stored as they come, without being parsed, which lets tests store altered
  // records and even an empty blob. The plain hash it returns fits both a share's manifest list
  // and a tree entry's value.
  store_proto::Bytes32 put_blob(Bytes blob) {
    auto c = owner();
    auto h = run([&]() { return c->meta().put_meta(std::move(blob)); });
    EXPECT_TRUE(h) << h.error().display();
    return h->bytes;
  }

  // Seals a share of the given records for the recipient's device and stores its row.
  store_proto::ShareRow make_share(std::vector<store_proto::Bytes32> manifests,
                                   std::vector<store_core::ShareBundleEntry> entries) {
    store_proto::ShareRow row;
    row.owner = user_;
    // The id and the manifest list have to be final before anything is sealed, because both seals
    // below are bound to the id and the bundle's seal to the list as well.
    row.id = store_core::crypto::random_array<32>();
    row.mode = store_proto::ShareMode::Snapshot;
    row.manifests = std::move(manifests);
    // Two layers: the bundle is sealed under a fresh random key, and that key is sealed to the
    // recipient's device. The row itself carries no readable key.
    const auto share_key = store_core::crypto::random_array<32>();
    store_core::ShareBundle bundle{"Отпуск", 1, std::move(entries)};
    // The associated data ties the bundle to this owner, id and manifest list. A bundle moved into
    // another row, or a list changed after sealing, would no longer open.
    row.sealed = store_core::crypto::seal(share_key, store_core::encode_to_vec(bundle),
                                          share::bundle_ad(row.owner, row.id, row.manifests));
    const store_proto::PeerId device(recipient_device_.public_key());
    store_proto::ShareTarget::User to;
    to.recipient = recipient_;
    // The device's signing key is converted to its X25519 form for the sealing. The associated
    // data names owner, recipient and share, so the sealed key cannot be reused in another share.
    to.keys.push_back(
        {device, *store_core::crypto::seal_to(*device.to_x25519(), share_key, share::key_ad(user_, recipient_, row.id))});
    row.to = std::move(to);
    // The row goes directly into the control plane, so a test may store shares that the client's
    // own calls might not produce.
    plane().put_share(row);
    return row;
  }

  store_proto::ShareRow share_files(const std::vector<SharedFile>& files) {
    std::vector<store_proto::Bytes32> manifests;
    std::vector<store_core::ShareBundleEntry> entries;
    for (const auto& f : files) {
      auto [hash, key] = store_file(f);
      // The index is read before the hash is pushed, so it is the place the hash is about to take:
      // the first file gets 0, the second 1.
      entries.push_back({f.name, static_cast<std::uint32_t>(manifests.size()), key});
      manifests.push_back(hash);
    }
    return make_share(std::move(manifests), std::move(entries));
  }

  std::expected<store_proto::ShareRow, ClientError> get(const store_proto::ShareRow& row) {
    auto c = recipient();
    return run([&]() { return share::get_share(c->api(), recipient_device_, row.owner, row.id); });
  }

  // What the recipient's device opens.
  OpenedShare open(const store_proto::ShareRow& row) {
    // get creates the recipient's client if there is none yet, which is why recipient_client_ can
    // be used directly in the lines after it.
    auto fetched = get(row);
    EXPECT_TRUE(fetched) << fetched.error().display();
    // First the device opens the share key, then the share key opens the bundle. The row is moved
    // in the second step, so the key has to be taken from it before.
    auto key = share::device_share_key(recipient_client_->device_id(), recipient_device_, *fetched);
    EXPECT_TRUE(key) << key.error().display();
    auto opened = share::open_share(recipient_client_, std::move(*fetched), *key, false);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  std::expected<void, ClientError> download(const OpenedShare& s, const std::string& name, const fsys::path& target) {
    return run([&]() { return share::download_file(s, name, target); });
  }

  // Looks directly in the folder where the downloads of these tests have their targets, at names
  // with the part file prefix. An empty list means that no unfinished download was left behind.
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".store-part-")) out.push_back(e.path().filename().string());
    return out;
  }

  store_core::crypto::Key recipient_master_{};
  store_proto::PublicKey recipient_{};
  // Made anew for each test, so a share sealed in one test cannot be opened in another.
  store_core::crypto::SigningKey recipient_device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<Client> owner_;
  std::shared_ptr<Client> recipient_client_;
  char tmpl_[32] = "/tmp/vshXXXXXX";
  fsys::path dir_;
};

TEST_F(ShareTest, GetShareAnswers) {
  // A share with no files is enough here, since only the row's answers are compared.
  const auto row = make_share({}, {});
  auto got = get(row);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->id, row.id);

  // The owner's own device may read it too; a stranger's key may not.
  auto own = run([&]() { return share::get_share(owner()->api(), device_, row.owner, row.id); });
  EXPECT_TRUE(own) << own.error().display();
  const auto stranger = store_core::crypto::SigningKey::generate();
  // The stranger asks through the owner's connection, so the refusal follows from the signing key
  // and not from the client. The answer reads as not found, which does not tell the stranger that
  // the share exists.
  auto refused = run([&]() { return share::get_share(owner()->api(), stranger, row.owner, row.id); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::rejected("share не найден"));

  plane().revoke_share(row.owner, row.id, 5);
  auto revoked = get(row);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), ClientError::rejected("share отозван"));

  // One prepared reply of a kind that does not belong to this request. The client has to turn it
  // into an error naming the request and the reply instead of giving back an empty row.
  plane().set_canned("GetShare", store_proto::ApiResponse::Ok{}, 1);
  auto odd = get(row);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), ClientError::rejected("GetShare: Ok"));

  cluster::ControlFaults silent;
  // This comes last because the control plane stays silent from here on.
  silent.silent = true;
  plane().set_faults(plane().leader(), silent);
  auto gone = get(row);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ClientError::Kind::ControlPlane);
}

TEST_F(ShareTest, ListSharesFollowsPages) {
  // The set is ordered by id, and with a single owner the listing is expected in that same order,
  // so the two can be walked side by side.
  std::set<store_proto::Bytes32> ids;
  for (int i = 0; i < 1500; ++i) {
    store_proto::ShareRow row;
    row.owner = user_;
    row.id = store_core::crypto::random_array<32>();
    row.to = store_proto::ShareTarget::Link{};
    // The id is noted before the row is moved away.
    ids.insert(row.id);
    plane().put_share(std::move(row));
  }
  auto c = owner();
  auto rows = run([&]() { return share::list_shares(c, 0); });
  ASSERT_TRUE(rows) << rows.error().display();
  // The 1500 rows come in two answers, the second one fetched with the cursor that ended the
  // first.
  EXPECT_EQ(plane().request_count("ListShares"), 2u);
  ASSERT_EQ(rows->size(), ids.size());
  auto want = ids.begin();
  for (const auto& r : *rows) EXPECT_EQ(r.id, *want++);

  // A page that names a cursor already followed ends the listing.
  store_proto::ApiResponse::Shares looping;
  // Both prepared answers name the same cursor. The first time it is followed, the second time it
  // is recognised and the listing fails, so a faulty server cannot keep the client asking forever.
  looping.next = std::pair{user_, *ids.begin()};
  plane().set_canned("ListShares", looping, 2);
  auto loop = run([&]() { return share::list_shares(c, 0); });
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), ClientError::rejected("ListShares: курсор повторяется"));
}

TEST_F(ShareTest, OpenManifestReadsOnlyRecordsItCanOpen) {
  const SharedFile a{"a.txt", random_bytes(1000, 1), std::nullopt};
  auto [a_hash, a_key] = store_file(a);
  auto [b_hash, b_key] = store_file({"b.txt", random_bytes(10, 2), std::nullopt});
  auto blob = run([&]() { return owner()->meta().fetch_meta(store_core::Hash(a_hash)); });
  ASSERT_TRUE(blob);
  // The first byte of a stored record is its format version; the copies below differ from the good
  // record in that byte alone.
  ASSERT_EQ((*blob)[0], store_core::kStoreRecordVersion);
  Bytes v4 = *blob, v6 = *blob;
  v4[0] = 4;
  v6[0] = 6;
  auto v4_hash = put_blob(v4);
  auto v6_hash = put_blob(v6);
  auto empty_hash = put_blob({});
  store_core::FileKey wrong = b_key;
  // One flipped bit in an otherwise right key: the record is sound and only the decryption can
  // fail.
  wrong[0] ^= 1;
  // The number in each entry is an index into the manifest list, so "v4" with index 2 leads to
  // v4_hash. The altered copies carry the good key, which leaves the version or the empty blob as
  // the sole cause of their errors.
  const auto row = make_share({a_hash, b_hash, v4_hash, v6_hash, empty_hash}, {{"name", 0, a_key},
                                                                             {"bad-key", 1, wrong},
                                                                             {"v4", 2, a_key},
                                                                             {"v6", 3, a_key},
                                                                             {"empty", 4, a_key}});
  auto opened = open(row);

  struct Case {
    const char* name;
    std::optional<std::string> error;
  };
  // Slashes around a name are dropped: "/name/" finds "name", and the error for "missing/" shows
  // it without the slash.
  const Case cases[] = {
      {"/name/", std::nullopt},
      {"name", std::nullopt},
      {"v4", "формат: неподдерживаемая версия формата 4"},
      {"v6", "формат: неподдерживаемая версия формата 6"},
      {"empty", "формат: пустой блоб"},
      {"missing/", "нет такого пути: missing"},
  };
  for (const auto& c : cases) {
    auto r = run([&]() { return share::open_manifest(opened, c.name); });
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->second.size(), a.data.size());
      // The name inside the record is the owner's file name, while the lookup went by the bundle's
      // entry name. The two need not agree.
      EXPECT_EQ(r->second.name, "a.txt");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
    }
  }
  auto bad = run([&]() { return share::open_manifest(opened, "bad-key"); });
  ASSERT_FALSE(bad);
  // This entry is checked apart from the table because the kind of the error matters here: the
  // failure must be one of decryption and not of version.
  ASSERT_EQ(bad.error().kind(), ClientError::Kind::Format);
  EXPECT_EQ(bad.error().core_error()->kind(), store_core::CoreError::Kind::Decrypt);
  // The bad entry leaves the others readable.
  EXPECT_TRUE(run([&]() { return share::open_manifest(opened, "name"); }));
}

TEST_F(ShareTest, DownloadWritesWholeContentOrNothing) {
  const Bytes packed_blob = random_bytes(5000, 3);
  // The list covers content with no bytes, a small file, a range inside a larger blob and a file
  // that spans several chunks.
  const std::vector<SharedFile> files = {
      {"empty", {}, std::nullopt},
      {"small.bin", random_bytes(2000, 4), std::nullopt},
      {"packed", packed_blob, store_core::PackedRange{1000, 700}},
      {"big.bin", random_bytes(3u << 20, 5), std::nullopt},
  };
  auto opened = open(share_files(files));
  for (const auto& f : files) {
    const fsys::path target = dir_ / (f.name + ".out");
    auto r = download(opened, f.name, target);
    ASSERT_TRUE(r) << f.name << ": " << r.error().display();
    // For the packed file 700 of the 5000 stored bytes are expected, those from 1000 up to 1700.
    // Writing the whole blob would hand over bytes that belong to something else.
    const Bytes want = f.packed ? Bytes(f.data.begin() + 1000, f.data.begin() + 1700) : f.data;
    EXPECT_TRUE(read_all(target) == want) << f.name;
  }
  EXPECT_TRUE(part_files().empty());

  // A missing entry leaves an existing target as it was, and no part file.
  const fsys::path target = dir_ / "kept";
  { std::ofstream(target) << "old"; }
  auto missing = download(opened, "nope", target);
  ASSERT_FALSE(missing);
  // Comparing the text of the old target with what is there afterwards shows that the target is
  // not opened for writing until the content is complete.
  EXPECT_EQ(missing.error(), ClientError::not_found("nope"));
  EXPECT_EQ(read_all(target), Bytes({'o', 'l', 'd'}));
  EXPECT_TRUE(part_files().empty());

  // Every node stalls in its answers: the read fails, the target is untouched, no part file.
  cluster::NodeFaults stall;
  stall.stall_after = 100;
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_faults(stall);
  auto stalled = download(opened, "big.bin", target);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(read_all(target), Bytes({'o', 'l', 'd'}));
  EXPECT_TRUE(part_files().empty());

  // A target in a missing folder fails before anything is fetched.
  auto no_dir = download(opened, "small.bin", dir_ / "no" / "such");
  ASSERT_FALSE(no_dir);
  // The nodes are still stalled at this point, so an attempt to fetch would fail in another way.
  // An error of kind Io shows that the folder was tried first.
  EXPECT_EQ(no_dir.error().kind(), ClientError::Kind::Io);
}

// Counts what is read from it.
class CountingSource final : public store_core::ByteSource {
 public:
  explicit CountingSource(Bytes data, std::shared_ptr<std::atomic<int>> reads)
      : data_(std::move(data)), span_(data_), reads_(std::move(reads)) {}
  std::expected<std::size_t, store_core::IoError> read(std::span<std::uint8_t> out) override {
    // Calls are counted rather than bytes, so a read that returns nothing also shows.
    reads_->fetch_add(1);
    return span_.read(out);
  }

 private:
  // Declared before span_ because members are initialised in this order, and span_ has to view the
  // bytes after they have been moved in here.
  Bytes data_;
  store_core::SpanSource span_;
  // Shared with the test, since the source itself is handed over to the upload and is gone when
  // the count is looked at.
  std::shared_ptr<std::atomic<int>> reads_;
};

// Adds the recipient's side of saving: paths are looked up in a client's tree, records and content
// are read back, and the nodes' counters are summed. Tests take such a sum before and after a step
// and compare the difference, because earlier steps have already moved the counters.
class ShareSaveTest : public ShareTest {
 protected:
  // An entry that does not exist gives an empty result without failing the test, while a missing
  // root or a failed lookup is reported here.
  std::optional<store_client::OpenedEntry> entry_at(Client& c, std::vector<std::string> names) {
    auto root = run([&]() { return c.roots().get_root(true); });
    EXPECT_TRUE(root && *root);
    if (!root || !*root) return std::nullopt;
    auto e = run([&]() { return c.listings().open_entry((*root)->dir, names); });
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : std::nullopt;
  }
  store_core::FileRecord record_at(Client& c, std::vector<std::string> names) {
    auto e = entry_at(c, std::move(names));
    EXPECT_TRUE(e);
    auto blob = run([&]() { return c.meta().fetch_meta(store_core::Hash(e->value)); });
    EXPECT_TRUE(blob);
    // The first byte is the format version and does not belong to the serialized record, so it is
    // skipped.
    return *store_core::FileRecord::deserialize(store_core::ByteSpan(*blob).subspan(1));
  }
  // The manifest is opened with the client's own epoch keys and not with a share key. Content read
  // this way shows that the saved record belongs to the recipient and no longer depends on the
  // share.
  Bytes content_at(Client& c, std::vector<std::string> names) {
    auto record = record_at(c, std::move(names));
    auto manifest = run([&]() { return c.epochs().file_key(record); });
    EXPECT_TRUE(manifest) << manifest.error().display();
    auto sink = std::make_shared<Bytes>();
    store_client::RangeWriter w = [sink](store_core::ByteSpan b) -> std::expected<void, store_core::IoError> {
      sink->insert(sink->end(), b.begin(), b.end());
      return {};
    };
    auto n = run([&]() { return c.stripes().read_file_range(record, *manifest, 0, std::nullopt, w); });
    EXPECT_TRUE(n) << n.error().display();
    return *sink;
  }
  std::expected<void, ClientError> save(const OpenedShare& s, const std::string& name, const std::string& dest) {
    auto c = recipient();
    return run([&]() { return share::save_file(c, s, name, dest); });
  }
  std::expected<void, ClientError> put(Client& c, const std::string& path, Bytes data,
                                       std::shared_ptr<std::atomic<int>> reads) {
    // The upload works through a shared pointer of its own, so the client stays alive while the
    // call runs.
    auto self = c.shared_from_this();
    std::unique_ptr<store_core::ByteSource> src = std::make_unique<CountingSource>(std::move(data), reads);
    return run([&]() { return self->put_file(path, std::move(src), 77); });
  }
  // Every blob some node holds.
  std::map<store_core::Hash, Bytes> held_blobs() {
    // Each node may hold a different part of the blobs, so all are visited and one copy is kept
    // per hash. A hash whose bytes cannot be read from one node may still be filled in from
    // another.
    std::map<store_core::Hash, Bytes> out;
    for (std::size_t i = 0; i < kNodes; ++i)
      for (const auto& h : cluster_->node(i).held())
        if (!out.contains(h))
          if (auto b = cluster_->node(i).blob(h)) out.emplace(h, std::move(*b));
    return out;
  }
  // The counter is passed as a pointer to a member function, so one loop serves all of the nodes'
  // counters.
  std::uint64_t sum(std::uint64_t (cluster::StorageNode::*f)() const) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += (cluster_->node(i).*f)();
    return n;
  }
};

TEST_F(ShareSaveTest, PutFileChecksBeforeReading) {
  auto c = recipient();
  auto reads = std::make_shared<std::atomic<int>>(0);
  const Bytes data = random_bytes(3000, 9);
  // The "." segment is dropped, and the missing folder is created on the way. The table below
  // relies on that folder for its "/Photos" case.
  ASSERT_TRUE(put(*c, "/Photos/./a.jpg", data, reads));
  EXPECT_TRUE(content_at(*c, {"Photos", "a.jpg"}) == data);

  struct Case {
    const char* path;
    bool delete_only;
    std::string error;
  };
  // "/a/../b" appears twice to fix the order of the checks: normally the path is refused, but in
  // delete-only mode that error comes first.
  const Case cases[] = {
      {"/", false, "путь пуст"},
      {"/./", false, "путь пуст"},
      {"/a/../b", false, "нет такого пути: /a/../b"},
      {"/Photos", false, "это каталог: Photos"},
      {"/a/../b", true, ClientError::delete_only().display()},
      {"/ok", true, ClientError::delete_only().display()},
  };
  for (const auto& k : cases) {
    // Set for every case, also to false, so the mode of one case does not carry over into the
    // next.
    c->nodes().set_delete_only(k.delete_only);
    reads->store(0);
    auto r = put(*c, k.path, data, reads);
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().display(), k.error) << k.path;
    // Only the folder case gets as far as the upload.
    if (std::string_view(k.path) != "/Photos") {
      EXPECT_EQ(reads->load(), 0) << k.path;
    }
  }
}

TEST_F(ShareSaveTest, ByReferenceStoresNoContent) {
  const SharedFile big{"big.bin", random_bytes(3u << 20, 11), std::nullopt};
  auto row = share_files({big});
  // Read through the owner before anything is saved, this is the reference for the stripes the
  // recipient's record has to point at.
  const auto shared_record = [&] {
    auto blob = run([&]() { return owner()->meta().fetch_meta(store_core::Hash(row.manifests[0])); });
    return *store_core::FileRecord::deserialize(store_core::ByteSpan(*blob).subspan(1));
  }();
  // With a single stripe the counts below could not show that saving covers more than the first
  // one.
  ASSERT_GE(shared_record.stripes.size(), 2u);
  auto opened = open(row);
  auto c = recipient();

  // The record itself is read once; the content never is.
  ASSERT_TRUE(run([&]() { return share::open_manifest(opened, "big.bin"); }));
  // These counts are taken after the manifest has been opened, so that reading the record does not
  // show up as a fetch by the save.
  const auto pulls = sum(&cluster::StorageNode::pulls);
  const auto meta_stores = sum(&cluster::StorageNode::meta_stores);
  const auto gets = sum(&cluster::StorageNode::blob_gets);
  const auto held = sum(&cluster::StorageNode::held_stores);
  ASSERT_TRUE(save(opened, "big.bin", "/Photos/big.bin"));
  EXPECT_LE(sum(&cluster::StorageNode::pulls) - pulls, sum(&cluster::StorageNode::meta_stores) - meta_stores)
      << "only metadata is pulled: every shard was held already";
  // Fourteen shards for each stripe are answered as already held. A file of three stripes, for
  // example, gives at least 42 such answers.
  EXPECT_GE(sum(&cluster::StorageNode::held_stores) - held, shared_record.stripes.size() * 14);
  EXPECT_EQ(sum(&cluster::StorageNode::blob_gets), gets) << "no shard byte is fetched";
  const auto first = record_at(*c, {"Photos", "big.bin"});
  EXPECT_EQ(first.stripes, shared_record.stripes);
  // Nothing was at this path before, so the record names no previous version.
  EXPECT_FALSE(first.aux);
  EXPECT_TRUE(content_at(*c, {"Photos", "big.bin"}) == big.data);

  // Saved again over itself: the old record becomes the new one's previous version.
  const auto old_value = entry_at(*c, {"Photos", "big.bin"})->value;
  ASSERT_TRUE(save(opened, "big.bin", "Photos/big.bin"));
  const auto second = record_at(*c, {"Photos", "big.bin"});
  ASSERT_TRUE(second.aux);
  EXPECT_EQ(*second.aux, old_value);
  // The stripes are the same but the manifest is sealed anew, so the two records differ even for
  // equal content.
  EXPECT_NE(second.manifest, first.manifest);

  // Refusals: nothing stored for a path that names nothing, a folder is never replaced.
  const auto stores = sum(&cluster::StorageNode::stores);
  auto empty = save(opened, "big.bin", "/");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ClientError::empty_path());
  EXPECT_EQ(sum(&cluster::StorageNode::stores), stores);
  auto parent = save(opened, "big.bin", "/a/../b");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().display(), "нет такого пути: /a/../b");
  auto folder = save(opened, "big.bin", "/Photos");
  ASSERT_FALSE(folder);
  // The path is shown here as it was given, with its slash, whereas put_file shows the same folder
  // without it.
  EXPECT_EQ(folder.error().display(), "это каталог: /Photos");

  // One lost swap: each attempt seals a record of its own under a fresh file id (never one id
  // for two seals), and the retry's record is the one the tree reaches.
  const auto held_before = held_blobs();
  cluster::ControlFaults once;
  once.force_conflicts = 1;
  plane().set_faults(plane().leader(), once);
  ASSERT_TRUE(save(opened, "big.bin", "/again.bin"));
  EXPECT_EQ(record_at(*c, {"again.bin"}).stripes, shared_record.stripes);
  std::vector<std::pair<store_core::Hash, store_core::FileRecord>> sealed;
  for (const auto& [hash, blob] : held_blobs()) {
    if (held_before.contains(hash)) continue;
    // Shards and other metadata do not decode as file records and are passed over. Comparing the
    // stripes then leaves the records made for this content.
    auto r = store_core::format::decode_file_record(blob);
    if (r && r->stripes == shared_record.stripes) sealed.emplace_back(hash, std::move(*r));
  }
  // The attempt that lost its swap had already stored its record, which stays on the nodes beside
  // the one that won.
  ASSERT_EQ(sealed.size(), 2u);
  // The file id is the first 16 bytes of the sealed manifest.
  const auto file_id = [](const store_core::FileRecord& r) { return Bytes(r.manifest.begin(), r.manifest.begin() + 16); };
  EXPECT_NE(file_id(sealed[0].second), file_id(sealed[1].second));
  // The blobs come out ordered by hash, which says nothing about time. The earliest moment at
  // which any node stored a record tells which attempt came first.
  const auto first_stored = [&](const store_core::Hash& h) {
    std::optional<std::chrono::steady_clock::time_point> t;
    for (std::size_t i = 0; i < kNodes; ++i)
      if (auto at = cluster_->node(i).store_time(h); at && (!t || *at < *t)) t = at;
    return *t;
  };
  if (first_stored(sealed[1].first) < first_stored(sealed[0].first)) std::swap(sealed[0], sealed[1]);
  EXPECT_EQ(entry_at(*c, {"again.bin"})->value, sealed[1].first.bytes) << "the second attempt's record";

  cluster::ControlFaults always;
  // As many conflicts as the save makes attempts: all 20 lose, and the error gives that number
  // instead of the save trying on without end.
  always.force_conflicts = 20;
  plane().set_faults(plane().leader(), always);
  auto busy = save(opened, "big.bin", "/busy.bin");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "корень меняется слишком часто: 20 конфликтов CAS подряд");
}

TEST_F(ShareSaveTest, PackedFileGoesThroughPrivateCopy) {
  const Bytes blob = random_bytes(4000, 13);
  auto row = share_files({{"packed", blob, store_core::PackedRange{500, 1500}}});
  // A folder used for nothing else, so that its being empty is proof that no copy was left.
  const fsys::path parts = dir_ / "parts";
  fsys::create_directory(parts);
  AccountFile f;
  f.user = recipient_;
  f.master = recipient_master_;
  auto cfg = small_chunks();
  cfg.parts_dir = parts;
  // Placed in the member before recipient() is first called, otherwise the client would be made
  // without the parts folder.
  recipient_client_ = connect(cfg, f, recipient_device_);
  auto opened = open(row);
  auto c = recipient();

  ASSERT_TRUE(save(opened, "packed", "/docs/p.bin"));
  // The range starts at 500 and is 1500 long, so bytes 500 up to 2000 are saved and the rest of
  // the 4000 byte blob stays out.
  EXPECT_TRUE(content_at(*c, {"docs", "p.bin"}) == Bytes(blob.begin() + 500, blob.begin() + 2000));
  EXPECT_TRUE(fsys::is_empty(parts));

  // A failed upload removes the copy too.
  c->nodes().set_delete_only(true);
  auto refused = save(opened, "packed", "/docs/q.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::delete_only());
  EXPECT_TRUE(fsys::is_empty(parts));
}

// A copy way call abandoned while it downloads: the plain-text files in the parts folder are
// private while they exist and gone once the call has ended.
TEST_F(ShareSaveTest, AbandonedCopyLeavesNoPlainText) {
  const Bytes blob = random_bytes(4000, 14);
  auto row = share_files({{"packed", blob, store_core::PackedRange{500, 1500}}});
  const fsys::path parts = dir_ / "parts";
  fsys::create_directory(parts);
  AccountFile f;
  f.user = recipient_;
  f.master = recipient_master_;
  auto cfg = small_chunks();
  cfg.parts_dir = parts;
  recipient_client_ = connect(cfg, f, recipient_device_);
  auto opened = open(row);
  auto c = recipient();
  // The record and the registry are at hand, so only the content read meets the stall.
  ASSERT_TRUE(run([&]() { return share::open_manifest(opened, "packed"); }));
  ASSERT_TRUE(run([&]() { return c->nodes().load_registry(); }));
  cluster::NodeFaults stall;
  // With 0 the nodes stall from the start of an answer, so the download stays open until it is
  // cancelled and its files can be looked at.
  stall.stall_after = 0;
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_faults(stall);

  const auto files = [&] {
    std::vector<fsys::path> out;
    for (const auto& e : fsys::directory_iterator(parts)) out.push_back(e.path());
    return out;
  };
  asio::cancellation_signal cancel;
  // A cancellation signal must not be fired while the coroutine runs on another thread. Both the
  // coroutine and the emit further down go through this strand, which keeps them apart.
  auto strand = asio::make_strand(cluster_->executor());
  auto done = asio::co_spawn(strand, share::save_file(c, opened, "packed", "/docs/p.bin"),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The temporary copy and the part file the download fills.
  ASSERT_TRUE(net_testing::eventually([&] { return files().size() == 2; }, 30s));
  for (const auto& p : files()) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Mode 0600 lets the owning user alone read or write the plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // Starts as true because a cancelled call may end in an exception instead of an error value, and
  // either of them counts as failed.
  bool failed = true;
  try {
    failed = !done.get();
  } catch (const std::system_error&) {
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(fsys::is_empty(parts));
}

// A separate function with its value as a parameter, so the value lives in the coroutine's own
// frame. In a lambda coroutine a capture would live in the lambda object and could be gone when
// the coroutine resumes.
asio::awaitable<std::expected<Commits::PathChange, ClientError>> put_value(store_proto::Bytes32 value) {
  co_return Commits::PathChange(value);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, so each character goes through unsigned char first.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

// The owner's ".shares", written from two devices of the owner.
class ShareFolderTest : public ShareSaveTest {
 protected:
  // The clients' wall clock stands still at this time in milliseconds, so an expiry can be set to
  // exactly now or one millisecond later.
  static constexpr std::uint64_t kNow = 1'700'000'000'000;

  void SetUp() override {
    ShareSaveTest::SetUp();
    // The account is put again with both devices before either of the clocked clients connects.
    // The base setup knows the first device only.
    plane().put_account(cluster::make_account(user_, 1,
                                              {store_proto::PeerId(device_.public_key()),
                                               store_proto::PeerId(second_device_.public_key())})
                            .account);
    // Assigned here so that owner() returns this client and does not make one that runs on the
    // real clock.
    owner_ = connect(clocked(), account_file(), device_);
  }

  ClientConfig clocked() {
    auto c = small_chunks();
    c.wall_clock = wall_;
    return c;
  }
  std::shared_ptr<Client> second() {
    if (!second_) second_ = connect(clocked(), account_file(), second_device_);
    return second_;
  }
  void TearDown() override {
    // Released before the base teardown, like the other clients, while the cluster still runs.
    second_.reset();
    ShareSaveTest::TearDown();
  }

  // Makes `value` the file entry at `names` of the client's tree.
  void place(Client& c, std::vector<std::string> names, store_proto::Bytes32 value) {
    auto self = c.shared_from_this();
    // The change ignores what is at the path and gives the same value each time it is called, so
    // it replaces an entry as well as it creates one. Missing parent folders, ".shares" among
    // them, come into being with the commit.
    Commits::PathChangeFn change = [value](std::optional<store_client::OpenedEntry>, store_client::BatchRef) {
      return put_value(value);
    };
    auto r = run([&]() { return self->commits().commit_path(names, change); });
    ASSERT_TRUE(r) << r.error().display();
  }
  // A folder is made by putting a small file into it.
  void folder(Client& c, const std::string& name) {
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto r = put(c, "/.shares/" + name + "/copy.bin", random_bytes(10, 23), reads);
    ASSERT_TRUE(r) << r.error().display();
  }
  // A record of the owner's to point file entries at.
  store_proto::Bytes32 some_file() {
    // Stored once and then reused, since these tests care about the entries' names and not about
    // their content. All entries placed with it share one value and a size of 3000.
    if (!file_) file_ = store_file({"copy", random_bytes(3000, 21), std::nullopt}).first;
    return *file_;
  }

  // The row has no manifests and nothing sealed. Pruning looks at the owner, the id, the expiry
  // and the revocation, so no more is needed.
  store_proto::ShareRow share_row(const store_proto::PublicKey& owner, bool link) {
    store_proto::ShareRow row;
    row.owner = owner;
    row.id = store_core::crypto::random_array<32>();
    if (link) {
      row.to = store_proto::ShareTarget::Link{};
    } else {
      store_proto::ShareTarget::User to;
      to.recipient = recipient_;
      row.to = std::move(to);
    }
    return row;
  }

  std::expected<std::vector<store_client::ShareFolderEntry>, ClientError> listing(std::shared_ptr<Client> c) {
    return run([&]() { return share::list_folder(c); });
  }
  // The number returned is that of the entries this call itself removed.
  std::expected<std::uint64_t, ClientError> prune(std::shared_ptr<Client> c) {
    return run([&]() { return share::sync_list(c); });
  }
  std::vector<std::string> names(std::shared_ptr<Client> c) {
    std::vector<std::string> out;
    auto rows = listing(std::move(c));
    EXPECT_TRUE(rows) << rows.error().display();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.name);
    return out;
  }

  // One clock object for both owner clients, so they agree on which shares have expired.
  std::shared_ptr<store_proto::FixedClock> wall_ = std::make_shared<store_proto::FixedClock>(kNow);
  store_core::crypto::SigningKey second_device_ = store_core::crypto::SigningKey::generate();
  std::shared_ptr<Client> second_;
  std::optional<store_proto::Bytes32> file_;
};

TEST_F(ShareFolderTest, ListingGivesSortedRowsWithSizes) {
  auto c = owner();
  auto none = listing(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ClientError::not_found("/.shares"));
  // Without a ".shares" folder the listing fails but pruning succeeds with 0, because there is
  // nothing to remove. It also sends no request for the share list.
  auto nothing = prune(c);
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_EQ(*nothing, 0u);
  EXPECT_EQ(plane().request_count("ListShares"), 0u);

  const auto packed = store_file({"packed", random_bytes(5000, 22), store_core::PackedRange{100, 700}}).first;
  place(*c, {".shares", "ab"}, some_file());
  place(*c, {".shares", "a"}, packed);
  folder(*c, "B");
  place(*c, {".shares", "é"}, some_file());
  auto rows = listing(c);
  ASSERT_TRUE(rows) << rows.error().display();
  struct Want {
    std::string name;
    std::optional<std::uint64_t> size;
    std::uint8_t kind;
  };
  // By bytes: "B" (0x42) before "a", a proper prefix first, "é" (0xC3 0xA9) last.
  const std::vector<Want> want = {{"B", std::nullopt, 1}, {"a", 700, 0}, {"ab", 3000, 0}, {"é", 3000, 0}};
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.name, want[i].name);
    EXPECT_EQ(row.size, want[i].size) << want[i].name;
    EXPECT_EQ(row.kind, want[i].kind) << want[i].name;
    auto e = entry_at(*c, {".shares", want[i].name});
    ASSERT_TRUE(e) << want[i].name;
    EXPECT_EQ(row.value, e->value) << want[i].name;
    EXPECT_EQ(row.id, e->id) << want[i].name;
    // An entry with no extra bytes is listed as having none at all, not as having an empty value.
    EXPECT_EQ(row.extra, e->extra.empty() ? std::nullopt : std::optional<Bytes>(e->extra)) << want[i].name;
  }

  // One entry that does not open fails the whole listing, and so the pruning.
  auto blob = run([&]() { return c->meta().fetch_meta(store_core::Hash(some_file())); });
  ASSERT_TRUE(blob);
  (*blob)[0] = 4;
  place(*c, {".shares", "zz"}, put_blob(*blob));
  auto bad = listing(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "формат: неподдерживаемая версия формата 4");
  auto bad_prune = prune(c);
  ASSERT_FALSE(bad_prune);
  EXPECT_EQ(bad_prune.error().display(), "формат: неподдерживаемая версия формата 4");

  // ".shares" as a file (in the recipient's tree) is no folder of shares.
  auto r = recipient();
  // The recipient's tree is used because the owner's already has ".shares" as a folder.
  place(*r, {".shares"}, some_file());
  auto file = listing(r);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "не каталог: /.shares");
  auto file_prune = prune(r);
  ASSERT_FALSE(file_prune);
  EXPECT_EQ(file_prune.error().display(), "не каталог: /.shares");
  // Still no request: pruning reads the folder before it asks for the shares, so a folder that
  // cannot be read ends it early.
  EXPECT_EQ(plane().request_count("ListShares"), 0u);
}

TEST_F(ShareFolderTest, PruningKeepsOnlyLiveShares) {
  auto c = owner();
  auto live = share_row(user_, false);
  auto link = share_row(user_, true);
  // Expires one millisecond after the fixed clock, so it is still live; the next one expires
  // exactly at the clock's time and already counts as expired.
  link.expires_ms = kNow + 1;
  auto expired = share_row(user_, true);
  expired.expires_ms = kNow;
  auto revoked = share_row(user_, false);
  revoked.revoked_ms = 5;
  // This share is live but belongs to the other account, so an entry with its id is not one of the
  // owner's shares.
  const auto others = share_row(recipient_, false);
  for (const auto& row : {live, link, expired, revoked, others}) plane().put_share(row);
  // Two rows a page spread the owner's four rows over two answers. A pruning that read the first
  // page alone could take a live share for a dead one.
  plane().set_share_pages(2);
  const auto hex = [](const store_proto::ShareRow& row) { return store_core::to_hex(row.id); };

  folder(*c, hex(live));
  place(*c, {".shares", hex(link)}, some_file());
  place(*c, {".shares", hex(expired)}, some_file());
  folder(*c, hex(revoked));
  // The same id in capitals is another name: entries are matched by their exact lower case hex, so
  // this one goes although the share is live.
  place(*c, {".shares", upper(hex(live))}, some_file());
  place(*c, {".shares", "notes"}, some_file());
  place(*c, {".shares", hex(others)}, some_file());

  auto removed = prune(c);
  ASSERT_TRUE(removed) << removed.error().display();
  // Five of the seven go: the expired share, the revoked one, the name in capitals, "notes" and
  // the other account's share.
  EXPECT_EQ(*removed, 5u);
  EXPECT_EQ(plane().request_count("ListShares"), 2u) << "the user's four rows, two a page";
  auto kept = std::vector<std::string>{hex(live), hex(link)};
  // The ids are random, so the expected names are sorted to match the order of the listing.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(c), kept);

  // Revoking every link leaves the share addressed to a user.
  auto revoke = run([&]() {
    return store_client::account::submit(c, store_core::crypto::account_signing_key(master_),
                                         store_proto::UserOp::RevokeLinks{});
  });
  ASSERT_TRUE(revoke) << revoke.error().display();
  // The operation reaches shares given out as links and sets their revocation time; the next
  // pruning then finds one more entry to remove.
  EXPECT_TRUE(plane().share(user_, link.id)->revoked_ms);
  EXPECT_FALSE(plane().share(user_, live.id)->revoked_ms);
  removed = prune(c);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names(c), std::vector<std::string>{hex(live)});

  // No live share at all: every entry goes, and an empty folder asks for no share list.
  plane().revoke_share(user_, live.id, 7);
  removed = prune(c);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 1u);
  auto empty = listing(c);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  // The folder still exists but is empty, so the count must not move during the next pruning.
  const auto asked = plane().request_count("ListShares");
  removed = prune(c);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(plane().request_count("ListShares"), asked);
}

TEST_F(ShareFolderTest, TwoDevicesRemoveEachEntryOnce) {
  auto a = owner();
  auto b = second();
  // Well-formed ids that no share row carries, so each entry made with them is due for removal.
  const auto dead = [] { return store_core::to_hex(store_core::crypto::random_array<32>()); };
  for (int i = 0; i < 3; ++i) place(*a, {".shares", dead()}, some_file());
  // The root is kept as it is before the second device prunes, to be served again later as an
  // outdated answer.
  auto seen = run([&]() { return a->roots().get_root(true); });
  ASSERT_TRUE(seen && *seen);

  // The second device prunes between the first one's listing and its removals: the first finds
  // each entry gone and counts none.
  auto by_b = prune(b);
  ASSERT_TRUE(by_b) << by_b.error().display();
  EXPECT_EQ(*by_b, 3u);
  // The next root request gets the old root, once. The first device lists three entries that are
  // already gone and meets the present tree when it tries to remove them.
  plane().serve_root(**seen, 1);
  const auto asked = plane().request_count("ListShares");
  auto by_a = prune(a);
  ASSERT_TRUE(by_a) << by_a.error().display();
  EXPECT_EQ(*by_a, 0u);
  EXPECT_EQ(plane().request_count("ListShares"), asked + 1) << "the first device listed the old entries";

  // Both at once: every entry is counted by exactly one of them.
  for (int i = 0; i < 4; ++i) place(*a, {".shares", dead()}, some_file());
  // Both are started without waiting for either, so their commits can collide. An entry that the
  // other device removed first is not counted, so the split may be 4 and 0 or 2 and 2, but the sum
  // stays 4.
  auto one = asio::co_spawn(cluster_->executor(), share::sync_list(a), asio::use_future);
  auto two = asio::co_spawn(cluster_->executor(), share::sync_list(b), asio::use_future);
  // The wait has a limit, so two prunings that block each other fail the test instead of hanging
  // it.
  ASSERT_EQ(one.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(60s), std::future_status::ready);
  auto n1 = one.get();
  auto n2 = two.get();
  ASSERT_TRUE(n1) << n1.error().display();
  ASSERT_TRUE(n2) << n2.error().display();
  EXPECT_EQ(*n1 + *n2, 4u);
  EXPECT_TRUE(names(a).empty());
}

}  // namespace
}  // namespace cluster_state_testing

// The session's resumable download and item lookup on the loopback cluster.

#include "session_fixture.h"

#include "child_process.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <thread>

#include "store_client/fs/file.h"
#include "store_client/data/part_file.h"
#include "store_client/state/meta_store.h"
#include "store_core/file.h"

namespace cluster_state_testing {
namespace {

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct Recorder {
  std::mutex mu;
  Calls calls;
  store_ffi::Progress fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard l(mu);
      calls.emplace_back(done, total);
    };
  }
};

Bytes le8(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

Bytes flipped(Bytes b) {
  for (auto& x : b) x = static_cast<std::uint8_t>(~x);
  return b;
}

// The bytes of the regular files directly in `folder`.
std::uint64_t bytes_in_folder(const std::filesystem::path& folder) {
  std::uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// A folder on another volume: a tmpfs of `size` bytes where this process may mount one, else a
// folder here with move_file told to copy as it does across volumes (and `full` simulated by the
// copy's first block failing with ENOSPC, a small volume by a copy's block failing so once the
// folder holds more than `size`, when `size_limited`).
struct OtherVolume {
  std::filesystem::path path;
  std::uint64_t size;
  bool size_limited;
  bool mounted = false;
  OtherVolume(std::filesystem::path at, std::uint64_t bytes, bool full, bool limited = false)
      : path(std::move(at)), size(bytes), size_limited(limited) {
    std::filesystem::create_directories(path);
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted) return;
    store_client::fs::MoveSeam seam;
    seam.always_copy = true;
    if (full) {
      seam.after_block = [](std::uint64_t) -> std::expected<void, store_core::IoError> {
        return std::unexpected(store_core::IoError::from_errno(ENOSPC));
      };
    } else if (size_limited) {
      seam.after_block = [folder = path, limit = size](std::uint64_t) -> std::expected<void, store_core::IoError> {
        if (bytes_in_folder(folder) > limit) return std::unexpected(store_core::IoError::from_errno(ENOSPC));
        return {};
      };
    }
    store_client::fs::set_move_seam(std::move(seam));
  }
  ~OtherVolume() {
    store_client::fs::set_move_seam({});
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // What the child is told so that it copies as this process does.
  std::vector<std::string> child_args() const {
    if (mounted) return {};
    if (size_limited) return {"copy=1", "quota=" + std::to_string(size)};
    return {"copy=1"};
  }
  // The ".store-part-" files a copy passes through.
  std::size_t copies() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path))
      if (e.path().filename().string().rfind(".store-part-", 0) == 0) ++n;
    return n;
  }
  // The folder's names other than the ".store-part-" leftovers of a copy cut short.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".store-part-", 0) != 0) out.insert(n);
    }
    return out;
  }
};

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SessionDownloadTest : public SessionFixture {
 protected:
  SessionDownloadTest() : SessionFixture(kOpsSetup) {}
  std::filesystem::path parts() const { return data() / "parts"; }
  std::filesystem::path part_of(const ItemRecord& r) const { return parts() / (r.blob.hex() + ".part"); }
  std::filesystem::path len_of(const ItemRecord& r) const { return parts() / (r.blob.hex() + ".len"); }
  std::uint64_t range_gets() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).range_gets();
    return n;
  }
  store_ffi::Result<SessionItem> download(const ItemRecord& r, const std::filesystem::path& target, Recorder* rec,
                                          std::optional<Bytes> expected = std::nullopt) {
    return session_.download(r.id.to_string(), std::move(expected), target, rec ? rec->fn() : nullptr);
  }
};

TEST_F(SessionDownloadTest, ResumesFromTheConfirmedLength) {
  const Bytes content = random_bytes((1 << 20) + 777, 25);
  const std::uint64_t size = content.size();
  const ItemRecord file = mkfile(nullptr, {}, "big.bin", content);
  const Bytes garbage = flipped(content);
  // What the part file held before `from`, then the content.
  const auto expected = [&](const std::optional<Bytes>& part, std::uint64_t from) {
    Bytes b;
    if (part) b.assign(part->begin(), part->begin() + static_cast<std::ptrdiff_t>(from));
    b.insert(b.end(), content.begin() + static_cast<std::ptrdiff_t>(from), content.end());
    return b;
  };
  Bytes whole_plus = content;
  whole_plus.resize(size + 100, 9);

  struct Case {
    const char* name;
    std::optional<Bytes> part;
    std::optional<Bytes> len;
    std::uint64_t resume;
  };
  const std::uint64_t half = size / 2 + 123;
  const std::uint64_t third = size / 3;
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, std::nullopt, 0},
      {"confirmed half of a longer part", garbage, le8(half), half},
      {"length file of 7 bytes", garbage, Bytes(7, 1), 0},
      {"length file of 9 bytes", garbage, Bytes(9, 1), 0},
      {"length above the part", Bytes(garbage.begin(), garbage.begin() + third), le8(half), third},
      {"length above the content", whole_plus, le8(size + 50), size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(parts());
    if (c.part) write_file("p", *c.part), std::filesystem::rename(dir_ / "p", part_of(file));
    if (c.len) write_file("l", *c.len), std::filesystem::rename(dir_ / "l", len_of(file));
    const std::uint64_t gets = range_gets();
    Recorder rec;
    const auto target = dir_ / "out.bin";
    auto r = download(file, target, &rec);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, file.id.to_string());
    EXPECT_EQ(r->size, size);
    // Bytes before the resume point are never fetched again: they stay what the part file held.
    EXPECT_TRUE(read_file(target) == expected(c.part, c.resume));
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.front(), std::make_pair(c.resume, size));
    EXPECT_EQ(rec.calls.back(), std::make_pair(size, size));
    EXPECT_TRUE(std::is_sorted(rec.calls.begin(), rec.calls.end()));
    if (c.resume == size) {
      EXPECT_EQ(rec.calls.size(), 1u);
      EXPECT_EQ(range_gets(), gets);
    } else {
      EXPECT_GT(range_gets(), gets);
    }
    EXPECT_EQ(files_in(parts()), 0u);
  }
}

// A reader of the part file while the download runs: every report names bytes that are there.
TEST_F(SessionDownloadTest, TheWatchSeesThePartFileFillFromItsStart) {
  const Bytes content = random_bytes((2 << 20) + 333, 27);
  const std::uint64_t size = content.size();
  const ItemRecord file = mkfile(nullptr, {}, "watched.bin", content);
  const std::uint64_t resume = size / 3;
  std::filesystem::create_directories(parts());
  write_file("p", Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(resume)));
  std::filesystem::rename(dir_ / "p", part_of(file));
  write_file("l", le8(resume));
  std::filesystem::rename(dir_ / "l", len_of(file));

  struct Seen {
    std::filesystem::path part;
    std::uint64_t written;
    std::uint64_t total;
    bool there;  // the part file's first `written` bytes were the content's at the report
  };
  std::mutex mu;
  std::vector<Seen> seen;
  store_ffi::PartWatch watch = [&](const store_ffi::PartWritten& w) {
    const Bytes now = read_file(w.part);
    const bool there = now.size() >= w.written && w.written <= size &&
                       std::equal(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(w.written), now.begin());
    std::lock_guard l(mu);
    seen.push_back({w.part, w.written, w.total, there});
  };
  const auto target = dir_ / "watched.out";
  auto r = session_.download(file.id.to_string(), std::nullopt, target, {}, nullptr, watch);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(read_file(target) == content);
  ASSERT_GE(seen.size(), 3u) << "small segments: several reports";
  EXPECT_EQ(seen.front().written, resume);
  EXPECT_EQ(seen.back().written, size);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].part, part_of(file));
    EXPECT_EQ(seen[i].total, size);
    EXPECT_TRUE(seen[i].there);
    if (i > 0) {
      EXPECT_GE(seen[i].written, seen[i - 1].written);
    }
  }
}

// A caller that takes the content from memory gets the whole file from its first byte, in order:
// what an earlier attempt left in the part file is read back from it (here bytes of its own, so
// that it shows), the rest as the download checks it, and all of it is what the target holds.
TEST_F(SessionDownloadTest, TheSinkGetsTheWholeFileFromItsStartAsTheTargetHoldsIt) {
  const Bytes content = random_bytes((2 << 20) + 777, 28);
  const std::uint64_t size = content.size();
  struct Case {
    const char* name;
    std::uint64_t resume;
  };
  const std::vector<Case> cases = {{"a first attempt", 0}, {"a third left", size / 3}, {"all there", size}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemRecord file = mkfile(nullptr, {}, "sunk " + std::to_string(++n) + ".bin", content);
    Bytes expected = content;
    if (c.resume > 0) {
      for (std::uint64_t i = 0; i < c.resume; ++i) expected[i] = static_cast<std::uint8_t>(content[i] ^ 0x5A);
      std::filesystem::create_directories(parts());
      write_file("p", Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.resume)));
      std::filesystem::rename(dir_ / "p", part_of(file));
      write_file("l", le8(c.resume));
      std::filesystem::rename(dir_ / "l", len_of(file));
    }
    std::mutex mu;
    Bytes sunk;
    bool in_order = true;
    store_ffi::ContentSink sink = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
      std::lock_guard l(mu);
      in_order = in_order && offset == sunk.size();
      sunk.insert(sunk.end(), bytes.begin(), bytes.end());
    };
    const auto target = dir_ / "sunk.out";
    std::filesystem::remove(target);
    auto r = session_.download(file.id.to_string(), std::nullopt, target, {}, nullptr, {}, sink);
    ASSERT_TRUE(r) << r.error().display();
    const Bytes on_disk = read_file(target);
    EXPECT_TRUE(on_disk == expected) << "the part file's bytes are kept";
    std::lock_guard l(mu);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(sunk == on_disk) << sunk.size() << " bytes handed on";
  }
}

// The data path's speed is the benchmark's; a few MiB in small segments show the resume.
TEST_F(SessionDownloadTest, AKilledDownloadResumesFromItsLengthFile) {
  const Bytes content = random_bytes(3 << 20, 26);
  const std::uint64_t size = content.size();
  const ItemRecord file = mkfile(nullptr, {}, "killed.bin", content);
  const auto target = dir_ / "killed.out";
  std::uint64_t held = 0;
  {
    // The fixture's session has not brought its network up: the child takes the folder's lock.
    Child child(VELTRANE_SESSION_CHILD,
                {"download", data().string(), "id=" + file.id.to_string(), "target=" + target.string(), "hold=3"},
                plane().join_text() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().rfind("held ", 0) != 0) {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(lines);
      lines.push_back(*l);
    }
    held = std::stoull(lines.back().substr(5));
    ASSERT_TRUE(child.kill());
  }
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, size);
  EXPECT_EQ(store_client::fs::stored_length(len_of(file)), held);
  EXPECT_FALSE(std::filesystem::exists(target));
  // A confirmed byte marked, and an unconfirmed tail: the marker must survive, the tail must go.
  {
    Bytes part = read_file(part_of(file));
    ASSERT_GE(part.size(), held);
    part[0] ^= 0xFF;
    part.resize(held + 5000, 0xEE);
    write_file("p", part);
    std::filesystem::rename(dir_ / "p", part_of(file));
  }
  Recorder rec;
  auto r = download(file, target, &rec);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_FALSE(rec.calls.empty());
  EXPECT_EQ(rec.calls.front(), std::make_pair(held, size));
  Bytes expected = content;
  expected[0] ^= 0xFF;
  EXPECT_TRUE(read_file(target) == expected);
  EXPECT_EQ(files_in(parts()), 0u);
}

// A download onto another volume copies beside the target and renames: killed mid-copy, the
// target still holds the user's earlier file, and nothing partial is under its name.
TEST_F(SessionDownloadTest, ACrossVolumeDownloadKilledMidCopyKeepsTheOldTarget) {
  OtherVolume volume(dir_ / "volume", 64 << 20, false);
  const Bytes content = random_bytes(3 << 20, 27);
  const ItemRecord file = mkfile(nullptr, {}, "across.bin", content);
  const auto target = volume.path / "across.bin";
  const Bytes earlier = random_bytes(10'000, 28);
  ASSERT_TRUE(store_client::fs::write_atomic(target, earlier));
  {
    std::vector<std::string> args{"download", data().string(), "id=" + file.id.to_string(), "target=" + target.string(),
                                  "copyhold=1"};
    for (auto& a : volume.child_args()) args.push_back(a);
    Child child(VELTRANE_SESSION_CHILD, args, plane().join_text() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().rfind("copied ", 0) != 0) {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(lines);
      lines.push_back(*l);
    }
    ASSERT_LT(std::stoull(lines.back().substr(7)), content.size());
    ASSERT_TRUE(child.kill());
  }
  EXPECT_TRUE(read_file(target) == earlier);
  EXPECT_EQ(volume.names(), (std::set<std::string>{"across.bin"}));
  // The part file stays whole for the next attempt, which only moves it.
  EXPECT_EQ(store_client::fs::stored_length(len_of(file)), content.size());
  const std::uint64_t gets = range_gets();
  auto again = download(file, target, nullptr);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(range_gets(), gets);
  EXPECT_TRUE(read_file(target) == content);
  EXPECT_EQ(files_in(parts()), 0u);
}

// Downloads killed at each block of their copy onto a small volume: every attempt's copy takes
// the place of the one the kill before left, and the download that runs to the end has room.
TEST_F(SessionDownloadTest, KilledCopiesOntoASmallVolumeLeaveNoneBehind) {
  constexpr std::size_t kBlocks = 14;  // the copy moves 1 MiB blocks
  const Bytes content = random_bytes(((kBlocks - 1) << 20) + 4321, 41);
  // Room for the target and one copy, short of two copies.
  OtherVolume volume(dir_ / "small", 24 << 20, false, true);
  const ItemRecord file = mkfile(nullptr, {}, "small.bin", content);
  const auto target = volume.path / "small.bin";
  const Bytes earlier = random_bytes(100'000, 42);
  ASSERT_TRUE(store_client::fs::write_atomic(target, earlier));
  for (std::size_t block = 1; block <= kBlocks; ++block) {
    SCOPED_TRACE("killed after block " + std::to_string(block));
    std::vector<std::string> args{"download", data().string(), "id=" + file.id.to_string(), "target=" + target.string(),
                                  "copyhold=" + std::to_string(block)};
    for (auto& a : volume.child_args()) args.push_back(a);
    Child child(VELTRANE_SESSION_CHILD, args, plane().join_text() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> lines;
    std::size_t copied = 0;
    while (copied < block) {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(lines);
      lines.push_back(*l);
      ASSERT_NE(l->rfind("error ", 0), 0u) << *l;
      if (l->rfind("copied ", 0) == 0) ++copied;
    }
    ASSERT_TRUE(child.kill());
    EXPECT_TRUE(read_file(target) == earlier);
    EXPECT_EQ(volume.copies(), 1u);
  }
  auto last = download(file, target, nullptr);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_TRUE(read_file(target) == content);
  EXPECT_EQ(volume.copies(), 0u);
  EXPECT_EQ(volume.names(), (std::set<std::string>{"small.bin"}));
  EXPECT_EQ(files_in(parts()), 0u);
}

TEST_F(SessionDownloadTest, AFullTargetVolumeIsNoSpaceAndKeepsTheOldTarget) {
  OtherVolume volume(dir_ / "full", 1 << 20, true);
  const Bytes content = random_bytes(3 << 20, 29);
  const ItemRecord file = mkfile(nullptr, {}, "big.bin", content);
  const auto target = volume.path / "big.bin";
  const Bytes earlier = random_bytes(100'000, 30);
  ASSERT_TRUE(store_client::fs::write_atomic(target, earlier));
  auto r = download(file, target, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::NoSpace) << r.error().debug();
  EXPECT_EQ(r.error().display().rfind("нет места: " + target.string() + ": ", 0), 0u) << r.error().display();
  EXPECT_TRUE(read_file(target) == earlier);
  EXPECT_EQ(volume.names(), (std::set<std::string>{"big.bin"}));
  EXPECT_EQ(files_in(volume.path), 1u);
  // Both files kept: room made, the next attempt only moves the part file.
  EXPECT_EQ(files_in(parts()), 2u);
}

// A download's failures at its target name the target the caller gave, not the part file, on
// one volume and across volumes; the part file stays for the next attempt.
TEST_F(SessionDownloadTest, FailuresAtTheTargetNameIt) {
  const Bytes content = random_bytes(200'000, 31);
  const ItemRecord file = mkfile(nullptr, {}, "named.bin", content);
  for (bool across : {false, true}) {
    std::optional<OtherVolume> volume;
    std::filesystem::path folder = dir_;
    if (across) {
      volume.emplace(dir_ / "other", 16 << 20, false);
      folder = volume->path;
    }
    std::filesystem::create_directories(folder / "taken");
    struct Case {
      const char* what;
      std::filesystem::path target;
      SessionError::Kind kind;
      std::string text;
    };
    const Case cases[] = {
        {"a folder in its place", folder / "taken", SessionError::Kind::Internal,
         (folder / "taken").string() + ": Is a directory (os error 21)"},
        {"its folder missing", folder / "missing" / "named.bin", SessionError::Kind::NotFound,
         "не найдено: " + (folder / "missing" / "named.bin").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (across ? ", across volumes" : ""));
      auto r = download(file, c.target, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
      EXPECT_EQ(r.error().display(), c.text);
      EXPECT_EQ(files_in(parts()), 2u);
    }
    auto ok = download(file, folder / "named.bin", nullptr);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_TRUE(read_file(folder / "named.bin") == content);
  }
}

// Everything the session keeps in its data folder is the owner's alone; a downloaded file is
// what any new file of the user's is.
TEST_F(SessionDownloadTest, TheDataFolderIsTheOwnersAlone) {
  // Small segments, read at the network's bring-up: the cancelled upload below stops early.
  session_.state()->settings.min_chunk_size = 256 << 10;
  session_.state()->settings.avg_chunk_size = 512 << 10;
  session_.state()->settings.max_chunk_size = 1 << 20;
  const mode_t old_mask = ::umask(027);
  const Bytes content = random_bytes(2 << 20, 32);
  const ItemRecord file = mkfile(nullptr, {}, "plain.bin", content);
  auto out = download(file, dir_ / "out.bin", nullptr);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(mode_of(dir_ / "out.bin"), 0640u);
  // A part file and its length left by a download that could not finish.
  const ItemRecord other = mkfile(nullptr, {}, "other.bin", random_bytes(300'000, 33));
  ASSERT_FALSE(download(other, dir_ / "missing" / "other.bin", nullptr));
  // A journal left by a cancelled upload.
  const auto source = write_file("source.bin", random_bytes(3 << 20, 34));
  auto cancel = std::make_shared<store_ffi::CancelSignal>();
  store_ffi::CreateRequest request;
  request.parent = ItemId::root();
  request.name = "up.bin";
  request.source = source;
  request.upload.after_record = [cancel](std::size_t n) -> std::expected<void, store_core::IoError> {
    if (n == 1) cancel->raise();
    return {};
  };
  auto cancelled = store_ffi::detail::run_on_workers(session_, cancel, [request](StatePtr st) {
    return session::create_item(st, request);
  });
  ASSERT_FALSE(cancelled);
  ASSERT_TRUE(session_.create_item("root", "small.bin", write_file("small", Bytes(10, 1)), 0));
  ASSERT_TRUE(session_.list_dir("root"));
  ASSERT_TRUE(session_.root_anchor());
  session_.shutdown();
  ::umask(old_mask);
  // The take-down ends on the runtime's own thread after shutdown returns; the store's database
  // closes (and its log file goes) with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store_ffi::Runtime::live() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(store_ffi::Runtime::live(), 0u);

  std::set<std::string> seen;
  EXPECT_EQ(mode_of(data()), 0700u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(data())) {
    const auto rel = std::filesystem::relative(e.path(), data()).string();
    seen.insert(rel.substr(0, rel.find('/')));
    // The runtime's threads finish after shutdown returns: the blob store's close may still
    // take its write-ahead log away while the walk passes.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 && errno == ENOENT) continue;
    EXPECT_EQ(st.st_mode & 07777, e.is_directory() ? 0700u : 0600u) << rel;
  }
  // The session did touch all of them.
  for (const char* name : {"account.key", "device.key", "net.lock", "catalog.db", "catalog.lock", "spool", "parts", "uploads"})
    EXPECT_TRUE(seen.contains(name)) << name << " " << ::testing::PrintToString(seen);
  EXPECT_EQ(files_in(data() / "parts"), 2u);
  EXPECT_EQ(files_in(data() / "uploads"), 1u);
}

TEST_F(SessionDownloadTest, EmptyFilesFoldersVersionsAndDamagedRecords) {
  const ItemRecord empty = mkfile(nullptr, {}, "empty", Bytes{});
  Recorder rec;
  const std::uint64_t gets = range_gets();
  auto e = download(empty, dir_ / "empty.out", &rec, store_ffi::Bytes(cv(empty)));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(rec.calls, (Calls{{0, 0}}));
  EXPECT_EQ(range_gets(), gets);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "empty.out"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "empty.out"), 0u);

  std::filesystem::remove_all(parts());
  const ItemRecord folder = mkdir(nullptr, {}, "folder");
  auto d = download(folder, dir_ / "folder.out", nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), SessionError::Kind::InvalidArgument);
  EXPECT_EQ(d.error().display(), "это каталог: folder");
  EXPECT_FALSE(std::filesystem::exists(parts()));

  const ItemRecord small = mkfile(nullptr, {}, "small", random_bytes(5000, 3));
  Bytes wrong = cv(small);
  wrong[0] ^= 1;
  Bytes short_v = cv(small);
  short_v.pop_back();
  Bytes long_v = cv(small);
  long_v.push_back(0);
  for (const Bytes& v : {wrong, short_v, long_v}) {
    auto r = download(small, dir_ / "small.out", nullptr, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SessionError::Kind::VersionConflict) << v.size();
  }
  EXPECT_FALSE(std::filesystem::exists(parts()));

  // A record blob of format version 4, as the catalogue knows it.
  Bytes v4{4, 1, 2, 3};
  auto c = other_;
  auto hash = run([&]() { return c->meta().put_meta(v4); });
  ASSERT_TRUE(hash) << hash.error().display();
  ItemRecord damaged = small;
  damaged.blob = *hash;
  auto put = session_.run_task(nullptr, [damaged](StatePtr st) { return put_catalog_record(std::move(st), damaged); });
  ASSERT_TRUE(put) << put.error().display();
  auto bad = download(damaged, dir_ / "damaged.out", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SessionError::Kind::Internal);
  EXPECT_EQ(bad.error().display(), ClientError::format(store_core::CoreError::unsupported_version(4)).display());
}

TEST_F(SessionDownloadTest, TwoDownloadsOfOneContentAtOnceBothComplete) {
  const Bytes content = random_bytes(900'000, 8);
  const ItemRecord file = mkfile(nullptr, {}, "shared.bin", content);
  std::vector<store_ffi::Result<SessionItem>> results(2, std::unexpected(SessionError::closed()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { results[i] = download(file, dir_ / ("copy" + std::to_string(i)), nullptr); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().display();
    EXPECT_TRUE(read_file(dir_ / ("copy" + std::to_string(i))) == content) << i;
  }
  EXPECT_EQ(files_in(parts()), 0u);
}

TEST_F(SessionDownloadTest, LookupPrefersTheCatalogueAndStoresNoRemoteFind) {
  const ItemRecord a = mkdir(nullptr, {}, "a");
  auto first = session_.lookup_item(a.id.to_string());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->name, "a");

  // Made on the other device after the last sync: found through the sync, so it is stored.
  const ItemRecord b = mkdir(&a, {"a"}, "b");
  auto second = session_.lookup_item(b.id.to_string());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->parent, a.id.to_string());
  auto held = session_.run_task(nullptr, [id = b.id](StatePtr st) { return session::catalog_item(std::move(st), id); });
  ASSERT_TRUE(held && *held);

  const ItemId unknown = store_client::keys::random_id();
  auto none = session_.lookup_item(unknown.to_string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), SessionError::Kind::NotFound);
  auto absent = session_.run_task(nullptr, [unknown](StatePtr st) { return session::catalog_item(std::move(st), unknown); });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Without an account (and with no "net.lock") a catalogue item is still answered.
  close_session();
  std::filesystem::remove(data() / session::kAccountKey);
  std::filesystem::remove(data() / session::kNetLock);
  open_session();
  auto offline = session_.lookup_item(b.id.to_string());
  ASSERT_TRUE(offline) << offline.error().display();
  EXPECT_EQ(offline->name, "b");
  EXPECT_FALSE(std::filesystem::exists(data() / session::kNetLock));
  auto gone = session_.lookup_item(unknown.to_string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), SessionError::Kind::NotSignedIn);
}

}  // namespace
}  // namespace cluster_state_testing

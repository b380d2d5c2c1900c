/*
 * Checks the binary form of placeholder identities and the JSON file that holds the sync state.
 * Bad input never surfaces as an error: an identity parses to none, and a state file loads as the
 * default state. Saving writes a temporary file beside the target and then renames it over the
 * target, so a failure at either step keeps the old state. The later tests put links, pipes and
 * folders in place of those files, and run the calls on a separate thread because a pipe could
 * block them forever.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include "capture.h"
#include "veltrane/sync/sync.h"

namespace veltrane::sync {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::fresh_dir;
using veltrane::testing::ScopedCapture;

constexpr const char* kHexId = "0123456789abcdef0123456789abcdef";

// Content bytes count up from 1 and metadata bytes from 0xA0, so a byte's value tells both its
// field and its position. version_len lets a test supply versions shorter or longer than 32 bytes.
Item item(std::string id, std::size_t version_len = 32) {
  Item i;
  i.id = std::move(id);
  for (std::size_t k = 0; k < version_len; ++k) {
    i.content_version.push_back(static_cast<std::uint8_t>(k + 1));
    i.metadata_version.push_back(static_cast<std::uint8_t>(0xA0 + k));
  }
  return i;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The size is 4 magic bytes, 1 length byte, the id, and two versions of 32 bytes: 4 + 1 + 4 + 64 =
// 73 for "root". The id starts at offset 5, the content version at 9 and the metadata version at
// 41. A 32-character id gives 101.
TEST(PlaceholderIdentity, BlobLayoutAndLengths) {
  auto root = PlaceholderIdentity::from_item(item("root"));
  auto blob = root.encode();
  ASSERT_EQ(blob.size(), 73u);
  // The explicit length keeps the trailing zero byte. Built from the literal alone, the string
  // would end after three characters.
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), std::string("VT1\0", 4));
  EXPECT_EQ(blob[4], 4);
  EXPECT_EQ(std::string(blob.begin() + 5, blob.begin() + 9), "root");
  EXPECT_EQ(blob[9], 1) << "content version follows the id";
  EXPECT_EQ(blob[9 + 31], 32);
  EXPECT_EQ(blob[41], 0xA0) << "metadata version last";
  EXPECT_EQ(blob[72], 0xA0 + 31);
  EXPECT_EQ(PlaceholderIdentity::parse(blob), root);

  auto hex = PlaceholderIdentity::from_item(item(kHexId));
  EXPECT_EQ(hex.encode().size(), 101u);
  EXPECT_EQ(PlaceholderIdentity::parse(hex.encode()), hex);
}

// Short versions are filled with zeros and long ones cut, which keeps the blob size dependent on
// the id alone. Versions that agree in their first 32 bytes therefore give the same identity.
TEST(PlaceholderIdentity, VersionsAreKeptAsThirtyTwoBytes) {
  auto shorter = PlaceholderIdentity::from_item(item("trash", 3));
  EXPECT_EQ(shorter.content_version[2], 3);
  EXPECT_EQ(shorter.content_version[3], 0);
  EXPECT_EQ(shorter.metadata_version[31], 0);
  auto longer = PlaceholderIdentity::from_item(item(kHexId, 40));
  EXPECT_EQ(longer.content_version[31], 32);
  EXPECT_EQ(longer.encode().size(), 101u);
}

TEST(PlaceholderIdentity, MalformedOrForeignBlobsParseToNone) {
  auto good = PlaceholderIdentity::from_item(item(kHexId)).encode();
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  auto magic = good;
  magic[2] = '2';
  auto zero = good;
  zero[3] = 1;
  auto not_utf8 = good;
  not_utf8[5] = 0xFF;
  auto upper = good;
  // Offset 15 is the id's character 10, the first 'a' of kHexId. The id would still be valid hex,
  // but only lower case is accepted.
  upper[15] = 'A';
  PlaceholderIdentity other;
  // encode() does not check the id, so a well-formed blob can be built around an unacceptable one.
  // parse() is where it is refused.
  other.id = "hello";
  PlaceholderIdentity empty_id;
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"four bytes", {'V', 'T', '1', 0}},
      {"one byte too many", longer},
      {"one byte short", shorter},
      {"wrong magic", magic},
      {"no zero after the magic", zero},
      {"id not UTF-8", not_utf8},
      {"upper-case hex id", upper},
      {"text that is no item id", other.encode()},
      {"empty id", empty_id.encode()},
      {"nothing", {}},
  };
  for (auto& [what, blob] : cases) EXPECT_EQ(PlaceholderIdentity::parse(blob), std::nullopt) << what;
}

TEST(SyncState, AnchorText) {
  SyncState s;
  // An absent anchor and an empty one are different states: the first gives no bytes at all, the
  // second an empty vector, and the difference survives in the JSON as null against "".
  EXPECT_EQ(s.anchor_bytes(), std::nullopt) << "absent";
  s.set_anchor({});
  EXPECT_EQ(s.anchor, "");
  EXPECT_EQ(s.anchor_bytes(), std::vector<std::uint8_t>{});
  EXPECT_NE(s.serialize().find("\"anchor\": \"\","), std::string::npos);
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  s.set_anchor(bytes);
  EXPECT_EQ(s.anchor, "00ab0f");
  EXPECT_EQ(s.anchor_bytes(), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));

  // set_anchor writes lower case, but decoding takes either case. An odd number of characters or
  // any non-hex character gives none. The non-ASCII case is two bytes long, so it passes a length
  // check and must fail on its digits.
  const std::pair<const char*, std::optional<std::vector<std::uint8_t>>> cases[] = {
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0A", std::vector<std::uint8_t>{10}},
      {"fF", std::vector<std::uint8_t>{0xFF}},
      {"0g", std::nullopt},
      {"\xC3\xA9", std::nullopt},  // two bytes of one non-ASCII character
      {"0 ", std::nullopt},
  };
  for (auto& [text, want] : cases) {
    s.anchor = text;
    EXPECT_EQ(s.anchor_bytes(), want) << text;
  }
}

TEST(SyncState, LoadCases) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<SyncState> want;  // none: the default state
  };
  const SyncState both{"00ff", 17};
  // Missing members keep their defaults, and unknown ones are skipped whole, so an "anchor" nested
  // inside "x" is not picked up. Repeating a name is an error only for the two known members. The
  // array form needs exactly two elements, anchor first. The purge time must be a plain unsigned
  // integer: 18446744073709551615 fits 64 bits, and one more is refused.
  const Case cases[] = {
      {"as written", "{\n  \"anchor\": \"00ff\",\n  \"trash_purged_at\": 17\n}", both},
      {"null anchor", R"({"anchor": null, "trash_purged_at": 5})", SyncState{std::nullopt, 5}},
      {"only the purge time", R"({"trash_purged_at": 9})", SyncState{std::nullopt, 9}},
      {"only the anchor", R"({"anchor": "ab"})", SyncState{"ab", 0}},
      {"empty object", "{}", SyncState{}},
      {"members in the other order", R"({"trash_purged_at": 17, "anchor": "00ff"})", both},
      {"unknown members of any shape",
       R"({"x": [1, {"anchor": 3}], "anchor": "00ff", "y": {"trash_purged_at": -1}, "trash_purged_at": 17, "z": 1.5})",
       both},
      {"an unknown member twice", R"({"x": 1, "x": 2, "trash_purged_at": 3})", SyncState{std::nullopt, 3}},
      {"white space after the value", "{\"trash_purged_at\": 4} \t\r\n", SyncState{std::nullopt, 4}},
      {"largest purge time", R"({"trash_purged_at": 18446744073709551615})", SyncState{std::nullopt, UINT64_MAX}},
      {"array form", R"(["00ff", 17])", both},
      {"array form with null", "[null, 2]", SyncState{std::nullopt, 2}},
      {"text after the closing brace", R"({"trash_purged_at": 4} x)", std::nullopt},
      {"a second object after the first", R"({"trash_purged_at": 4}{})", std::nullopt},
      {"negative purge time", R"({"trash_purged_at": -1})", std::nullopt},
      {"fractional purge time", R"({"trash_purged_at": 1.5})", std::nullopt},
      {"purge time with an exponent", R"({"trash_purged_at": 1e3})", std::nullopt},
      {"purge time above 2^64-1", R"({"trash_purged_at": 18446744073709551616})", std::nullopt},
      {"purge time as text", R"({"trash_purged_at": "4"})", std::nullopt},
      {"anchor a number", R"({"anchor": 12})", std::nullopt},
      {"anchor an object", R"({"anchor": {}})", std::nullopt},
      {"duplicate anchor", R"({"anchor": "ab", "anchor": "cd"})", std::nullopt},
      {"duplicate purge time", R"({"trash_purged_at": 1, "trash_purged_at": 1})", std::nullopt},
      {"array of one", R"(["ab"])", std::nullopt},
      {"array of three", R"(["ab", 1, 2])", std::nullopt},
      {"array with the purge time first", R"([1, "ab"])", std::nullopt},
      {"a bare string", R"("ab")", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"trash_purged_at\": 4}", std::nullopt},
      {"cut short", R"({"anchor": "ab")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"lone surrogate escape", R"({"anchor": "\ud800"})", std::nullopt},
  };
  auto dir = fresh_dir("load");
  for (auto& c : cases) {
    auto file = dir / "sync.json";
    write_text(file, c.text);
    // One bad member discards the whole file: with a valid anchor given twice, for example, the
    // result is the default state and not the first anchor.
    EXPECT_EQ(SyncState::load(file), c.want.value_or(SyncState{})) << c.what;
  }
  EXPECT_EQ(SyncState::load(dir / "missing.json"), SyncState{});
}

TEST(SyncState, SaveWritesTheFileByteForByte) {
  ScopedCapture capture;
  auto file = fresh_dir("save") / "sync.json";
  SyncState s{"00ff", 17};
  s.save(file);
  // The comparison fixes the two-space indent, the member order and the absence of a final
  // newline.
  EXPECT_EQ(read_text(file), "{\n  \"anchor\": \"00ff\",\n  \"trash_purged_at\": 17\n}");
  EXPECT_FALSE(fs::exists(file.parent_path() / "sync.json.tmp"));
  EXPECT_EQ(SyncState::load(file), s);

  SyncState{std::nullopt, UINT64_MAX}.save(file);
  EXPECT_EQ(read_text(file), "{\n  \"anchor\": null,\n  \"trash_purged_at\": 18446744073709551615\n}");
  // An anchor read from a file may hold anything; it is written back as valid JSON.
  SyncState odd{"a\"b\\\n", 0};
  odd.save(file);
  EXPECT_EQ(SyncState::load(file), odd);
  EXPECT_TRUE(capture.sink->events().empty());
}

// Passes calls on to the wrapped disk unless a flag is set. An injected failure returns before the
// wrapped call, so the real file system is not touched by that step.
struct FailingDisk : DiskWrapper {
  using DiskWrapper::DiskWrapper;
  bool fail_write = false, fail_replace = false;
  platform::Result<void> write(const fs::path& p, std::span<const std::uint8_t> d) override {
    if (fail_write) return std::unexpected(platform::Error::system(28, "файл не записан"));
    return DiskWrapper::write(p, d);
  }
  platform::Result<void> replace(const fs::path& a, const fs::path& b) override {
    if (fail_replace) return std::unexpected(platform::Error::system(13, "файл не переименован"));
    return DiskWrapper::replace(a, b);
  }
};

TEST(SyncState, FailedSaveKeepsTheOldFileAndIsLogged) {
  auto dir = fresh_dir("fail");
  auto file = dir / "sync.json";
  SyncState{"01", 1}.save(file);
  auto before = read_text(file);

  // The rename round gets as far as writing the temporary file, while the write round stops before
  // it. The target must keep its old text in both.
  for (bool rename_fails : {true, false}) {
    SCOPED_TRACE(rename_fails ? "rename fails" : "write fails");
    ScopedCapture capture;
    FailingDisk disk(local_disk());
    disk.fail_replace = rename_fails;
    disk.fail_write = !rename_fails;
    SyncState{"02", 2}.save(file, disk);
    EXPECT_EQ(read_text(file), before);
    auto warns = capture.sink->at(store_core::log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "Veltrane::sync");
    EXPECT_EQ(warns[0].message, "состояние синхронизации не записано");
    EXPECT_TRUE(warns[0].fields.empty());
    if (rename_fails) {
      // After a failed rename the complete new text stays in the temporary file. It is removed
      // here so that the next round starts without it.
      EXPECT_EQ(read_text(dir / "sync.json.tmp"), SyncState({"02", 2}).serialize());
      fs::remove(dir / "sync.json.tmp");
    }
  }
}

// Runs `call` on a thread of its own. When it has not ended in time, `unblock` (which gives a
// descriptor to close afterwards) lets it end, and the answer is false.
bool state_call_ends(std::function<void()> call, std::function<int()> unblock) {
  // The async policy forces a real thread. Under the default policy the call might be deferred,
  // and wait_for would then report that at once instead of waiting.
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  int fd = unblock();
  // The descriptor stays open until the call has ended, because closing the read end earlier could
  // make the released writer fail on a pipe without a reader.
  done.wait();
  if (fd >= 0) ::close(fd);
  return false;
}

// The user's files beside the data folder, which nothing planted in it may reach.
std::map<std::string, std::string> outside_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_text(e.path());
  return out;
}

TEST(SyncState, SaveNeverWritesThroughWhatSitsInTheTemporaryFilesPlace) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmp, const fs::path& outside)> plant;
    bool saved;
  };
  // Links and pipes give way to a regular file, and the save succeeds. A folder that holds
  // something is not cleared away, so that save gives up with a warning. The dangling link matters
  // because writing through it would create new.doc outside the data folder.
  const Case cases[] = {
      {"a link to a file", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o / "thesis.doc", t); }, true},
      {"a link to a folder", [](const fs::path& t, const fs::path& o) { fs::create_directory_symlink(o, t); }, true},
      {"a dangling link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o / "new.doc", t); }, true},
      {"a pipe", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }, true},
      {"a folder with a file", [](const fs::path& t, const fs::path&) {
         fs::create_directory(t);
         write_text(t / "inside", "kept");
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto base = fresh_dir("planted-tmp");
    auto outside = base / "Documents";
    fs::create_directories(outside);
    write_text(outside / "thesis.doc", std::string(2'000, 'w'));
    const auto before = outside_files(outside);
    auto file = base / "Local" / "sync.json";
    fs::create_directories(file.parent_path());
    auto tmp = file.parent_path() / "sync.json.tmp";
    c.plant(tmp, outside);
    ScopedCapture capture;
    SyncState s{"abcd", 9};
    // A save that opened the pipe for writing would wait for a reader. Opening the read end
    // without blocking succeeds at once and releases it.
    EXPECT_TRUE(state_call_ends([&] { s.save(file); }, [&] { return ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK); }));
    EXPECT_EQ(outside_files(outside), before);
    EXPECT_FALSE(fs::exists(outside / "new.doc"));
    if (c.saved) {
      EXPECT_EQ(read_text(file), s.serialize());
      // symlink_status looks at the entry itself. Renaming a planted link into place would
      // therefore fail here, and a leftover dangling link would be seen by the next check, where a
      // plain exists() would miss it.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
      EXPECT_TRUE(capture.sink->events().empty());
    } else {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(read_text(tmp / "inside"), "kept");
      EXPECT_EQ(capture.sink->at(store_core::log::Level::Warn).size(), 1u);
    }
  }
}

TEST(SyncState, LoadReadsOnlyARegularFileOfBoundedSize) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    bool warned;
  };
  const Case cases[] = {
      {"a link to a state file", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "other.json", f); }, false},
      {"a pipe", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
      {"a file past the bound", [](const fs::path& f, const fs::path&) {
         // The front of the file is a readable state, so returning it would show that the size
         // bound had been ignored.
         write_text(f, R"({"anchor": "ab", "trash_purged_at": 3})");
         fs::resize_file(f, kDiskReadMax + 1);  // sparse: nothing is written
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto base = fresh_dir("planted-state");
    auto outside = base / "Documents";
    fs::create_directories(outside);
    // The link's target holds a valid state, so a load that followed the link would return "ab"
    // and 3 instead of the default.
    write_text(outside / "other.json", R"({"anchor": "ab", "trash_purged_at": 3})");
    auto file = base / "sync.json";
    c.plant(file, outside);
    ScopedCapture capture;
    // Starts from a value other than the default, so the later comparison proves that load really
    // returned the default state.
    SyncState loaded{"ff", 1};
    EXPECT_TRUE(state_call_ends([&] { loaded = SyncState::load(file); },
                                [&] {
                                  // A writer that comes and goes: the waiting read then ends.
                                  ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
                                  return -1;
                                }));
    EXPECT_EQ(loaded, SyncState{}) << "the default state";
    auto warns = capture.sink->at(store_core::log::Level::Warn);
    // Something other than a regular file is passed over silently. Only the oversized file is
    // reported.
    if (c.warned) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].target, "Veltrane::sync");
      EXPECT_EQ(warns[0].message, "состояние синхронизации не прочитано: файл слишком велик");
    } else {
      EXPECT_TRUE(capture.sink->events().empty());
    }
  }
  // What the bound lets through is read.
  auto file = fresh_dir("at-bound") / "sync.json";
  // Trailing spaces are allowed white space, so they enlarge the file to 1022 bytes without
  // changing its value.
  write_text(file, R"({"trash_purged_at": 4})" + std::string(1000, ' '));
  EXPECT_EQ(SyncState::load(file), (SyncState{std::nullopt, 4}));
}

}  // namespace
}  // namespace veltrane::sync

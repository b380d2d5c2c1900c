/*
 * Tests the helpers that keep the device key on disk, copy keys, parse endpoint ids and relay
 * URLs, read the clock and trim Unicode white space. The key tests share a fixture that gives each
 * test a folder of its own, and they check both the returned key and what is left on disk. The
 * parsing and clock tests mostly run tables of inputs. Error texts are compared literally, so
 * rewording a message in the library means changing it here too.
 */
#include "store_proto/util.h"

#include <fstream>

#include <gtest/gtest.h>

#include "clock.h"
#include "device_key.h"
#include "store_core/error.h"
#include "store_proto/lib.h"
#include "test_util.h"

#ifdef _WIN32
#include <process.h>
// The macro replaces the bare token, so calls written ::getpid() become ::_getpid() on Windows.
#define getpid _getpid
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace store_proto {
namespace {

namespace fs = std::filesystem;
using store_core::Bytes;
using store_core::full_text;

// The folder name joins the test's name and the process id, so tests running in parallel processes
// don't touch each other's files.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("store_proto_key_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    // A run that died before TearDown may have left a folder under the same name and process id;
    // its files would change what the test sees.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as empty, so callers check the size or compare the content.
  static Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static void write(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Must match the temporary name the library uses, the path plus ".tmp" and the process id. If
  // the two drift apart, the checks that no temporary file remains would pass without testing
  // anything.
  static std::string tmp_name(const fs::path& p) { return p.string() + ".tmp" + std::to_string(::getpid()); }

  fs::path dir_;
};

TEST_F(KeyFile, CreatedOnceThenLoaded) {
  // Neither "a" nor "b" exists yet, so this also checks that missing parent folders are created.
  const fs::path path = dir_ / "a" / "b" / "device.key";
  auto first = util::load_or_create_key(path);
  ASSERT_TRUE(first.has_value()) << full_text(first.error());
  const Bytes stored = read(path);
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), first->seed().begin()));
  EXPECT_FALSE(fs::exists(tmp_name(path)));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the secret seed, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto second = util::load_or_create_key(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key(), first->public_key());
  // Another file gets another key.
  auto other = util::load_or_create_key(dir_ / "other.key");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->public_key(), first->public_key());
}

TEST_F(KeyFile, WrongLengthIsRefusedAndKept) {
  // An empty file, one byte to either side of the required 32, and a large file. The message must
  // give the full length, 100000 for the last, and the file must stay untouched so that a damaged
  // key is never silently replaced.
  for (std::size_t len : {0u, 31u, 33u, 100000u}) {
    const fs::path path = dir_ / ("k" + std::to_string(len));
    const Bytes content(len, 7);
    write(path, content);
    auto r = util::load_or_create_key(path);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(full_text(r.error()), "ключ " + path.string() + ": ожидается 32 байта, в файле " + std::to_string(len));
    EXPECT_EQ(read(path), content);
  }
}

TEST_F(KeyFile, StaleTemporaryFileIsReplaced) {
  const fs::path path = dir_ / "device.key";
  // 100 bytes, longer than a key: if old content survived under the new key, the size check below
  // would fail.
  write(tmp_name(path), Bytes(100, 1));
  auto r = util::load_or_create_key(path);
  ASSERT_TRUE(r.has_value()) << full_text(r.error());
  EXPECT_EQ(read(path).size(), 32u);
  EXPECT_FALSE(fs::exists(tmp_name(path)));
}

TEST_F(KeyFile, AKeyThatAppearedMeanwhileIsKept) {
  const fs::path path = dir_ / "device.key";
  const auto theirs = test::key_from(9);
  write(path, Bytes(theirs.seed().begin(), theirs.seed().end()));
  store_core::crypto::Key mine;
  mine.fill(3);
  // Called directly to skip the load step, as if another process had created the file between the
  // load and the creation. The existing key must win: the result carries the key from the file,
  // not `mine`, and the file keeps its bytes.
  auto r = util::create_key_file(path, mine);
  ASSERT_TRUE(r.has_value()) << full_text(r.error());
  EXPECT_EQ(r->public_key(), theirs.public_key());
  EXPECT_EQ(read(path), Bytes(theirs.seed().begin(), theirs.seed().end()));
  EXPECT_FALSE(fs::exists(tmp_name(path)));
}

TEST_F(KeyFile, Failures) {
  // Unreadable for another reason than absence: the path is a folder.
  const fs::path folder = dir_ / "folder.key";
  fs::create_directories(folder);
  auto unreadable = util::load_or_create_key(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "чтение ключа " + folder.string());
  EXPECT_NE(unreadable.error().os_code(), 0);
  EXPECT_TRUE(fs::is_directory(folder));

  // No file name.
  const fs::path nameless = dir_ / "sub" / "";
  // The path ends in a separator, so its file name is empty. The message names the write step, so
  // the attempt got past reading.
  auto no_name = util::load_or_create_key(nameless);
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(full_text(no_name.error()), "запись ключа " + nameless.string() + ": у пути ключа нет имени файла");

  // A file where a folder is expected fails the read, not the creation.
  write(dir_ / "plain", Bytes{1});
  auto not_dir = util::load_or_create_key(dir_ / "plain" / "device.key");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "чтение ключа " + (dir_ / "plain" / "device.key").string());

#ifdef __linux__
  // The parent folder cannot be created: the bare system error, no message of its own.
  auto no_parent = util::load_or_create_key("/proc/store_proto_missing/k/device.key");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_NE(no_parent.error().os_code(), 0);
  EXPECT_EQ(no_parent.error().message(), std::error_code(no_parent.error().os_code(), std::system_category()).message());
  // causes() appends to the vector, so it starts out empty and stays so when the error has no
  // chain.
  std::vector<std::string> none;
  no_parent.error().causes(none);
  EXPECT_TRUE(none.empty());
#endif

  // The temporary file cannot be created (its name is taken by a folder that cannot be removed).
  const fs::path blocked = dir_ / "blocked.key";
  // The file inside keeps the folder from being removed by a plain, non-recursive delete.
  fs::create_directories(tmp_name(blocked));
  write(fs::path(tmp_name(blocked)) / "inside", Bytes{1});
  auto no_tmp = util::load_or_create_key(blocked);
  ASSERT_FALSE(no_tmp.has_value());
  EXPECT_EQ(no_tmp.error().message(), "запись ключа " + blocked.string());
  std::vector<std::string> causes;
  no_tmp.error().causes(causes);
  EXPECT_EQ(causes.size(), 1u);
  // A failed attempt must leave nothing at the final path, or the next load would find a broken
  // key there.
  EXPECT_FALSE(fs::exists(blocked));
}

TEST(CopySecretKey, IndependentEqualKey) {
  const auto original = test::key_from(5);
  auto copy = lib::copy_secret_key(original);
  EXPECT_EQ(copy.public_key(), original.public_key());
  EXPECT_EQ(copy.seed(), original.seed());
  const Bytes msg = {1, 2, 3};
  // Ed25519 signatures are deterministic, so equal keys give equal signatures for the same
  // message.
  EXPECT_EQ(copy.sign(msg), original.sign(msg));
}

// RFC 4648 base32 without padding, for building test inputs.
std::string base32(store_core::ByteSpan data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Old bits shift out of the top harmlessly: at most 4 bits wait from the previous byte, so no
  // more than 12 are ever needed.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  // Left-over bits go to the top of the last character with zeros below. For 32 bytes, 256 bits
  // make 51 full characters and 1 spare bit, shifted left by 4, so the last character is 'A' (0)
  // or 'Q' (16).
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

TEST(ParseEndpointId, AcceptedForms) {
  const auto id = test::peer(4);
  const std::string b32 = base32(id.bytes);
  ASSERT_EQ(b32.size(), 52u);
  std::string lower = b32;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mixed = b32;
  // Lowers every second character, so both cases occur in one text.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
  for (const std::string& text : {id.hex(), b32, lower, mixed}) {
    auto r = util::parse_endpoint_id(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << full_text(r.error());
    EXPECT_EQ(*r, id);
  }
}

TEST(ParseEndpointId, Refusals) {
  const auto id = test::peer(4);
  // Base32 is accepted in either case, but hex only in lower case.
  std::string upper = id.hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string non_point_hex = store_core::to_hex(test::non_point());
  const std::string non_point_b32 = base32(test::non_point());
  for (const std::string& text :
       {upper, id.hex().substr(1), id.hex() + "0", non_point_hex, non_point_b32, std::string("")}) {
    auto r = util::parse_endpoint_id(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "ключ " + text);
    std::vector<std::string> causes;
    r.error().causes(causes);
    // The message quotes the input, and the single cause below it holds the reason.
    EXPECT_EQ(causes.size(), 1u) << text;
  }
  // A base32 text whose unused bits are not zero.
  std::string b32 = base32(id.bytes);
  // The last character is 'A' or 'Q'. 'A' becomes 'B' (00001) and 'Q' becomes 'P' (01111); only
  // the top bit carries data, so both have unused bits set.
  b32.back() = static_cast<char>(b32.back() == 'A' ? 'B' : b32.back() ^ 1);
  EXPECT_FALSE(util::parse_endpoint_id(b32).has_value());
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point t;
    std::uint64_t ms;
  };
  // Fractions are cut, not rounded: 1 s plus 999999 µs is 1999.999 ms and gives 1999. A time
  // before the epoch gives 0 instead of wrapping to a huge unsigned number.
  const Case cases[] = {
      {epoch, 0},
      {epoch + milliseconds(1999), 1999},
      {epoch + seconds(1) + microseconds(999999), 1999},
      {epoch + seconds(1700000000) + nanoseconds(123456789), 1700000000123},
      {epoch - milliseconds(5), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(util::unix_ms(c.t), c.ms);
  EXPECT_GT(util::now_ms(), 1600000000000u);
  FixedClock fixed(42);
  const Clock& clock = fixed;
  EXPECT_EQ(clock.now_ms(), 42u);
  // The standard clock type has no now_ms(), so this name is the project's own clock, unlike
  // system_clock::time_point above.
  EXPECT_GT(system_clock().now_ms(), 1600000000000u);
}

TEST(RelayUrl, Parsing) {
  // A scheme such as "custom" needs no host, while "https:relay" in the table below is refused for
  // lacking one.
  for (const char* ok : {"https://relay.example", "https://relay.example/", "https://relay.example:8443/path?q#f",
                         "http://10.0.0.1:3340", "https://[2001:db8::1]:443/", "wss://u:p@relay.example/", "custom:thing"}) {
    EXPECT_TRUE(RelayUrl::parse(ok).has_value()) << ok;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {"not a url", "relative URL without a base"},
      {"https://relay example/", "invalid character in URL"},
      {"https://relay.example/\t", "invalid character in URL"},
      {"relay.example", "relative URL without a base"},
      {"/relative", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https:relay", "empty host"},
      {"https://relay.example:99999/", "invalid port number"},
      {"https://relay.example:8x/", "invalid port number"},
      {"https://[2001:db8::1/", "invalid IPv6 address"},
      {"https://[zz::1]/", "invalid IPv6 address"},
      {"https://re^lay/", "invalid domain character"},
  };
  for (const auto& c : bad) {
    auto r = RelayUrl::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), ChainError(c.error)) << c.text;
  }
  auto url = RelayUrl::parse("HTTPS://relay.example:8443/");
  ASSERT_TRUE(url.has_value());
  // The scheme is given in lower case even when the text has capitals.
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "relay.example");
  EXPECT_EQ(url->port(), 8443);
  // parse_relay_url trims, and gives nothing for a text that does not parse.
  EXPECT_EQ(util::parse_relay_url(" \u00A0https://relay.example/\n")->text(), "https://relay.example/");
  EXPECT_FALSE(util::parse_relay_url("nope").has_value());
}

TEST(TrimUnicodeSpace, BothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Inner spaces stay. The non-ASCII cases take several bytes in UTF-8, so trimming has to work on
  // whole code points and leave a letter such as "ж" intact.
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\u00A0\u3000x\u2028\u2029\u202F", "x"},
      {"\u0085x\u1680", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
      {"ж", "ж"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace store_proto

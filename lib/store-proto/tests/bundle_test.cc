/*
 * Checks the text parsers for join bundles and grants, along with the base64url codec they rely
 * on. Sample values are encoded with their version byte, turned into prefixed text and parsed
 * back. The failure tables then break one property at a time and pin the exact error. The join
 * cases follow a text through its stages: trimming, length, prefix, base64url, version, body
 * decoding and last the content rules for nodes and relays. Join errors carry a message with a
 * frame error as cause where there is one, while grant errors are compared as frame errors
 * directly.
 */
#include "store_proto/bundle.h"

#include <gtest/gtest.h>

#include "store_core/error.h"
#include "test_util.h"

namespace store_proto {
namespace {

using store_core::Bytes;
using store_core::full_text;
using test::cat;
using test::hex;
using test::key_from;
using test::peer;
using K = store_core::EncodingError::Kind;

// Valid baseline with no relays. The failure test edits copies of it and cuts its encoding at a
// fixed offset, so the cluster key has to stay the first field.
JoinBundle sample_bundle() {
  JoinBundle b;
  b.cluster_key = key_from(0x10).public_key();
  b.nodes = {ControlNode{peer(1), {"cp1.example:4433"}}, ControlNode{peer(2), {"cp2.example:4433", "10.0.0.2:4433"}},
             ControlNode{peer(3), {"cp3.example:4433"}}};
  return b;
}

// Takes raw versioned bytes so that malformed bodies can still be wrapped in a correct prefix and
// base64url.
std::string join_text(const Bytes& versioned) { return std::string(kJoinPrefix) + base64url_encode(versioned); }
std::string join_text(const JoinBundle& b) { return join_text(encode_versioned(b)); }

TEST(JoinBundle, ParsesAndTrims) {
  JoinBundle with_relays = sample_bundle();
  with_relays.relays = {"https://relay.example/", "  https://relay2.example:8443  "};
  for (const auto& b : {sample_bundle(), with_relays}) {
    const std::string text = join_text(b);
    // Trimming must cover Unicode spaces such as U+3000 and U+00A0 as well as ASCII whitespace.
    for (const std::string& t : {text, "  " + text + "\n", "\t\r\n" + text + " \u3000", "\u00A0" + text}) {
      auto parsed = JoinBundle::parse(t);
      ASSERT_TRUE(parsed.has_value()) << t << ": " << full_text(parsed.error());
      EXPECT_EQ(*parsed, b);
    }
  }
  // The relay texts stay as they were in the body.
  EXPECT_EQ(JoinBundle::parse(join_text(with_relays))->relays[1], "  https://relay2.example:8443  ");
  // Bytes after the body are ignored.
  Bytes extra = encode_versioned(sample_bundle());
  // 0xFF would be a bad tag or length if it were read, so success shows that decoding stops after
  // the last field.
  extra.push_back(0xFF);
  EXPECT_EQ(*JoinBundle::parse(join_text(extra)), sample_bundle());
}

TEST(JoinBundle, Failures) {
  JoinBundle no_nodes = sample_bundle();
  no_nodes.nodes.clear();
  JoinBundle no_addr = sample_bundle();
  // Only the second node loses its addresses, so checking the first node alone would not be
  // enough.
  no_addr.nodes[1].addrs.clear();
  JoinBundle bad_relay = sample_bundle();
  bad_relay.relays = {"https://ok.example/", "not a url"};

  const Bytes good = encode_versioned(sample_bundle());
  const auto key = key_from(0x10).public_key();
  // Body pieces after the cluster key.
  const Bytes rest = Bytes(good.begin() + 34, good.end());

  const std::string prefix(kJoinPrefix);
  // Full, valid text; the padding cases below alter only its end.
  const std::string base = join_text(good);
  struct Case {
    std::string text;
    std::string full;
  };
  const std::string empty = "пустое сообщение";
  const std::string rejected = store_core::EncodingError(K::Rejected).display();
  const std::string too_short = store_core::EncodingError(K::InputTooShort).display();
  // Order matters in the first two rows. The run of 16385 letters has no prefix, yet the length
  // error wins, and the second row has 16387 bytes before trimming but reports 16385. Key length
  // 0x1F or 0x21 is rejected when enough bytes follow, whereas 0x40 with only 32 bytes left counts
  // as short input. An encoding reason is expected twice in the full text.
  const Case cases[] = {
      {std::string(16385, 'A'), "набор подключения слишком длинный: 16385 байт"},
      {" " + prefix + std::string(16385 - prefix.size(), 'A') + " ", "набор подключения слишком длинный: 16385 байт"},
      {"store-grant:v1:" + base64url_encode(good), "набор подключения должен начинаться с store-join:v1:"},
      {"store-join", "набор подключения должен начинаться с store-join:v1:"},
      {"", "набор подключения должен начинаться с store-join:v1:"},
      {base + "=", "набор подключения: не base64url"},
      {base.substr(0, base.size() - 2) + "==", "набор подключения: не base64url"},
      {prefix + "Zh", "набор подключения: не base64url"},     // non-zero unused bits
      {prefix + "AAAAA", "набор подключения: не base64url"},  // a lone last character
      {prefix + "AB+C", "набор подключения: не base64url"},
      {prefix + "AB CD", "набор подключения: не base64url"},
      {prefix, "набор подключения: " + empty},
      {join_text(hex("02")), "набор подключения: неподдерживаемая версия протокола 2"},
      {join_text(hex("01")), "набор подключения: сериализация: " + too_short + ": " + too_short},
      {join_text(cat({hex("01 1F"), key, rest})), "набор подключения: сериализация: " + rejected + ": " + rejected},
      {join_text(cat({hex("01 21"), key, hex("00"), rest})), "набор подключения: сериализация: " + rejected + ": " + rejected},
      {join_text(cat({hex("01 20"), test::non_point(), rest})), "набор подключения: сериализация: " + rejected + ": " + rejected},
      {join_text(cat({hex("01 20"), key, hex("01"), test::non_point(), hex("01 00 00")})),
       "набор подключения: сериализация: " + rejected + ": " + rejected},
      {join_text(cat({hex("01 40"), key})), "набор подключения: сериализация: " + too_short + ": " + too_short},
      {join_text(no_nodes), "набор подключения без узлов control plane"},
      {join_text(no_addr), "набор подключения: у узла control plane нет адреса"},
      {join_text(bad_relay), "набор подключения: relay-URL \"not a url\": relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = JoinBundle::parse(c.text);
    // The text is cut to 80 bytes to keep a failure on the 16 KB cases readable.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(full_text(r.error()), c.full) << c.text.substr(0, 80);
  }
  // 16384 bytes after trimming pass the length check and fail later.
  auto at_limit = JoinBundle::parse(prefix + std::string(16384 - prefix.size(), 'A'));
  // The 14-byte prefix leaves 16370 letters, which is 2 more than a multiple of 4, so the
  // base64url is valid. The letter A stands for six zero bits, hence a first byte of 0 and the
  // error for version 0.
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().message(), "набор подключения");
  EXPECT_EQ(at_limit.error().frame_cause(), FrameError::version(0));
  // The frame error is kept as the cause.
  EXPECT_EQ(JoinBundle::parse(prefix).error().frame_cause(), FrameError::empty());
}

// Has no certificate, so its encoding ends with the zero tag of an absent option. The signature is
// filler, which parsing accepts.
Grant sample_grant() {
  Grant g;
  g.key = key_from(0x40).public_key();
  g.first_number = 1700000000000;
  g.second_number = 7;
  g.sig.fill(0x5A);
  return g;
}

std::string grant_text(const Bytes& versioned) { return std::string(kGrantPrefix) + base64url_encode(versioned); }

TEST(Grant, Parses) {
  Grant certified = sample_grant();
  // Covers the other form of the option, with a certificate present.
  certified.cert = RegistrarCert{key_from(0x41).public_key(), 99, {}};
  for (const auto& g : {sample_grant(), certified}) {
    auto parsed = Grant::parse(" " + grant_text(encode_versioned(g)) + "\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(*parsed, g);
  }
  Bytes extra = encode_versioned(sample_grant());
  extra.push_back(0);
  EXPECT_EQ(*Grant::parse(grant_text(extra)), sample_grant());
}

TEST(Grant, Failures) {
  Bytes bad_tag = encode_versioned(sample_grant());
  // The last byte is the certificate's option tag; 2 is neither absent (0) nor present (1).
  bad_tag.back() = 2;
  struct Case {
    std::string text;
    FrameError err;
  };
  const Case cases[] = {
      {"store-join:v1:AAAA", FrameError::stream("грант: нужен префикс store-grant:v1:")},
      {"store-grant:v1", FrameError::stream("грант: нужен префикс store-grant:v1:")},
      {"store-grant:v1:AA=", FrameError::stream("грант: не base64url")},
      {"store-grant:v1:A", FrameError::stream("грант: не base64url")},
      {"store-grant:v1:", FrameError::empty()},
      {grant_text(hex("02")), FrameError::version(2)},
      {grant_text(bad_tag), FrameError::encoding(K::InvalidOptionTag)},
      {grant_text(hex("01 20")), FrameError::encoding(K::InputTooShort)},
  };
  for (const auto& c : cases) {
    auto r = Grant::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.err) << c.text << " " << r.error().debug();
  }
  // The display form puts the kind of the frame error in front of the message.
  EXPECT_EQ(Grant::parse("x").error().display(), "поток: грант: нужен префикс store-grant:v1:");
}

TEST(Base64Url, KnownValuesAndStrictness) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // Covers each remainder of the input length modulo 3. The last row separates the URL alphabet
  // from the standard one: FB FF splits into 62, 63 and 60, written "-_8" instead of "+/8".
  const Case cases[] = {{"", ""},           {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(store_core::as_bytes(c.plain)), c.encoded);
    auto back = base64url_decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Rejected here are padding, a lone last character, non-zero unused bits ("Zh" ends in 100001,
  // whose low four bits must be zero), the standard alphabet's + and /, whitespace and non-ASCII
  // bytes.
  for (const char* bad : {"Zg==", "Zg=", "Z", "Zh", "Zm+v", "Zm/v", "Zm9v\n", "Zm 9v", "Zm9vY", "Zm9v\xd0\x90"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace store_proto

/*
 * Checks the byte layouts of the account file, the device invitation, the share link and the
 * journal records against hand-built byte strings, then decodes them back. Fields are written in a
 * fixed order: options as a 00 or 01 tag, lists as a varint count followed by the items. The
 * refusal tables break one spot of an otherwise valid body and expect a specific error kind, which
 * shows at what point the decoder gives up.
 */
#include "store_proto/layouts.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace store_proto {
namespace {

using store_core::Bytes;
using test::cat;
using test::hex;
using test::key_from;
using test::peer;
using K = store_core::EncodingError::Kind;

Bytes32 b32(std::uint8_t fill) {
  Bytes32 a;
  a.fill(fill);
  return a;
}

TEST(AccountFile, InvitedDeviceWithoutPins) {
  AccountFile f;
  f.user = key_from(1).public_key();
  // After the 32-byte user come five zero bytes: absent tags for master, next_master, escrow_pin
  // and device_pins, then a pin_map count of zero. The file is 37 bytes long.
  EXPECT_EQ(f.serialize(), cat({f.user, hex("00 00 00 00 00")}));
  auto back = AccountFile::deserialize(f.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST(AccountFile, FullRoundTripAndKnownLayout) {
  AccountFile f;
  f.user = key_from(1).public_key();
  f.master = b32(2);
  f.next_master = b32(3);
  f.escrow_pin = b32(4);
  // Keys go in out of order on purpose, 6 before 5 here and 8 before 7 in pin_map. The ordered
  // containers sort them, so the encoding does not depend on insertion order.
  f.device_pins = std::set<Bytes32>{b32(6), b32(5)};
  f.pin_map[b32(8)] = {b32(9)};
  f.pin_map[b32(7)] = {};
  // In "01 02" the first byte is the present tag of device_pins and the second its count. pin_map
  // has no tag: its count 02 is followed by each key with its own counted set, so key 7 is
  // followed by 00 and key 8 by 01 and one pin.
  const Bytes expected = cat({f.user, hex("01"), b32(2), hex("01"), b32(3), hex("01"), b32(4), hex("01 02"), b32(5), b32(6),
                              hex("02"), b32(7), hex("00"), b32(8), hex("01"), b32(9)});
  EXPECT_EQ(f.serialize(), expected);
  auto back = AccountFile::deserialize(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST(AccountFile, SetsCollapseAndLaterKeysWin) {
  const auto user = key_from(1).public_key();
  // device_pins lists one key twice; pin_map repeats a key.
  const Bytes body = cat({user, hex("00 00 00 01 02"), b32(5), b32(5), hex("02"), b32(7), hex("01"), b32(1), b32(7), hex("02"),
                          b32(2), b32(2)});
  auto f = AccountFile::deserialize(body);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->device_pins, (std::set<Bytes32>{b32(5)}));
  ASSERT_EQ(f->pin_map.size(), 1u);
  EXPECT_EQ(f->pin_map.at(b32(7)), (std::set<Bytes32>{b32(2)}));
  // Decoding accepts repeats, but writing back does not reproduce them: the device_pins count
  // drops from 2 to 1, and key 7 keeps only its second set, itself reduced to one pin. Accepted
  // input and its re-encoding can therefore differ in bytes.
  EXPECT_EQ(f->serialize(), cat({user, hex("00 00 00 01 01"), b32(5), hex("01"), b32(7), hex("01"), b32(2)}));
}

TEST(AccountFile, Refusals) {
  const auto user = key_from(1).public_key();
  struct Case {
    const char* what;
    Bytes body;
    K kind;
  };
  // Each bad-tag body ends right after the tag, so InvalidOptionTag must be raised before the
  // decoder tries to read a value. The last case claims 4294967295 pins with no data behind it,
  // and must end as a short read.
  const Case cases[] = {
      {"master tag 2", cat({user, hex("02")}), K::InvalidOptionTag},
      {"next_master tag 2", cat({user, hex("00 02")}), K::InvalidOptionTag},
      {"escrow_pin tag 2", cat({user, hex("00 00 02")}), K::InvalidOptionTag},
      {"device_pins tag 2", cat({user, hex("00 00 00 02")}), K::InvalidOptionTag},
      {"no pin_map", cat({user, hex("00 00 00 00")}), K::InputTooShort},
      {"short user", Bytes(31, 1), K::InputTooShort},
      {"pin count beyond input", cat({user, hex("00 00 00 01 FF FF FF FF 0F")}), K::InputTooShort},
  };
  for (const auto& c : cases) {
    auto r = AccountFile::deserialize(c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
  // The decoder stops after the body; the file reader sees what is left.
  const Bytes extra = cat({user, hex("00 00 00 00 00 AA")});
  Reader r(extra);
  ASSERT_TRUE(AccountFile::decode(r).has_value());
  // The single byte AA is left unread. A caller that wants to refuse trailing bytes has to check
  // remaining itself.
  EXPECT_EQ(r.remaining(), 1u);
}

DeviceInvite sample_invite() {
  // One node has an address and the other has none, so both a filled and an empty address list
  // pass through the layout.
  return DeviceInvite{key_from(1).public_key(), b32(0x42),
                      {ControlNode{peer(2), {"cp.example:4433"}}, ControlNode{peer(3), {}}}, key_from(4).public_key()};
}

TEST(InviteAndShareLink, OneLayout) {
  const DeviceInvite inv = sample_invite();
  const ShareLink link{inv.user, inv.secret, inv.nodes, inv.cluster_key};
  const Bytes body = inv.serialize();
  // Both types encode the same fields in the same order, so a change to one layout must be made in
  // the other as well.
  EXPECT_EQ(body, store_core::encode_to_vec(link));
  // The two public keys carry a length byte, 0x20 for 32, while the secret and the node ids are
  // written bare. "01 0F" means one address of 15 bytes, the length of "cp.example:4433". In "00
  // 20" the 00 is the empty address list of the second node and the 20 starts the cluster key.
  const Bytes expected = cat({hex("20"), inv.user, inv.secret, hex("02"), peer(2).bytes, hex("01 0F"),
                              store_core::as_bytes("cp.example:4433"), peer(3).bytes, hex("00 20"), inv.cluster_key});
  EXPECT_EQ(body, expected);
  // The share link's text carries the version byte, the invitation's does not.
  EXPECT_EQ(encode_versioned(link), cat({hex("01"), body}));

  auto as_link = ShareLink::deserialize(body);
  ASSERT_TRUE(as_link.has_value());
  EXPECT_EQ(*as_link, link);
  // deserialize ignores bytes after the body: the two extra FF bytes do not stop the invitation
  // from decoding.
  auto as_invite = DeviceInvite::deserialize(cat({body, hex("FF FF")}));
  ASSERT_TRUE(as_invite.has_value());
  EXPECT_EQ(*as_invite, inv);
}

TEST(InviteAndShareLink, Refusals) {
  const DeviceInvite inv = sample_invite();
  // A valid list with one node and no addresses, shared by the cases so that each body has its
  // fault elsewhere.
  const Bytes nodes = cat({hex("01"), peer(2).bytes, hex("00")});
  struct Case {
    const char* what;
    Bytes body;
    K kind;
  };
  // A key length other than 32 is rejected even when that many bytes follow, as in the 0x21 case
  // with its extra 00. Keys and node ids must also be curve points, which gives Rejected, whereas
  // a body that simply ends gives InputTooShort.
  const Case cases[] = {
      {"user length 0x1F", cat({hex("1F"), inv.user, inv.secret, nodes, hex("20"), inv.cluster_key}), K::Rejected},
      {"user length 0x21", cat({hex("21"), inv.user, hex("00"), inv.secret, nodes, hex("20"), inv.cluster_key}), K::Rejected},
      {"user not a point", cat({hex("20"), test::non_point(), inv.secret, nodes, hex("20"), inv.cluster_key}), K::Rejected},
      {"node id not a point", cat({hex("20"), inv.user, inv.secret, hex("01"), test::non_point(), hex("00 20"), inv.cluster_key}),
       K::Rejected},
      {"cluster key not a point", cat({hex("20"), inv.user, inv.secret, nodes, hex("20"), test::non_point()}), K::Rejected},
      {"cluster key missing", cat({hex("20"), inv.user, inv.secret, nodes}), K::InputTooShort},
  };
  for (const auto& c : cases) {
    auto r = ShareLink::deserialize(c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
}

TEST(Journal, HeaderKnownBytes) {
  struct Case {
    JournalHeader h;
    const char* bytes;
  };
  // Varints store seven bits per byte, lowest group first. 300 is 2 * 128 + 44, so the first byte
  // is 44 with the continuation bit, 0xAC, and the second is 02.
  const Case cases[] = {{{0, 0}, "00 00"}, {{300, 1}, "AC 02 01"}, {{1, 300}, "01 AC 02"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.h.serialize(), hex(c.bytes));
    Bytes b = hex(c.bytes);
    Reader r(b);
    auto back = JournalHeader::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.h);
  }
}

TEST(Journal, Entries) {
  const store_core::Stripe stripe{test::hash_of(1), 2, 1, 4096, {test::hash_of(2), test::hash_of(3), test::hash_of(4)},
                                  store_core::StripeCode::Clay};
  const JournalEntry e{stripe, b32(9), 1000};
  const Bytes enc = store_core::encode_to_vec(e);
  {
    Reader r(enc);
    auto back = JournalEntry::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, e);
    EXPECT_TRUE(r.at_end());
  }
  const Bytes stripe_bytes = store_core::encode_to_vec(stripe);
  Bytes bad_code = stripe_bytes;
  // The stripe encoding ends with its code byte, so overwriting the last byte yields an unknown
  // code and leaves the other fields intact.
  bad_code.back() = 2;
  struct Case {
    const char* what;
    Bytes bytes;
    K kind;
  };
  // plain_len is a 32-bit varint. Four bytes carry 28 bits, so a fifth may add only four more:
  // 0x0F is its largest value, and 0x10 would set bit 32. A sixth byte is refused outright, even
  // when it adds little.
  const Case cases[] = {
      {"code 2", cat({bad_code, b32(9), hex("01")}), K::Rejected},
      {"plain_len of six bytes", cat({stripe_bytes, b32(9), hex("80 80 80 80 80 01")}), K::MalformedVarint},
      {"plain_len fifth byte above 0x0F", cat({stripe_bytes, b32(9), hex("FF FF FF FF 10")}), K::MalformedVarint},
      {"no plain_len", cat({stripe_bytes, b32(9)}), K::InputTooShort},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto back = JournalEntry::decode(r);
    ASSERT_FALSE(back.has_value()) << c.what;
    EXPECT_EQ(back.error(), c.kind) << c.what;
  }
}

}  // namespace
}  // namespace store_proto

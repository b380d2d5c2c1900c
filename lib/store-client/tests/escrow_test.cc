/*
 * Tests how a master key is locked under a password. derive_keys turns the password, the user id
 * and the cost into a seal key and a signing key; seal uses them to build the record, and unwrap
 * derives them again to open it. The same password, user id and cost must therefore be given on
 * both sides. Most tests run at a tiny cost, and those at the default cost are left out under the
 * address sanitizer.
 */
#include "store_client/account/escrow.h"

#include <argon2.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <gtest/gtest.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"

namespace store_client {
namespace {

using store_core::Bytes;
using Key = store_core::crypto::Key;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

// Small costs so the suite stays fast; the derivation is the same code.
const escrow::Params kCheap{64, 1, 1};
// Must stay above kUser: objects at namespace scope in one file are initialised in the order of
// their definitions, and kUser is derived from this key.
const Key kMaster = filled(0x6d);
const Key kUser = store_core::crypto::account_signing_key(kMaster).public_key();

store_core::ByteSpan pw(std::string_view s) { return store_core::as_bytes(s); }

// Repeats the derivation by hand with the Argon2 library. The user id goes through BLAKE3 to
// become the salt, and one 64-byte output is split in two: bytes 0 to 31 are the seal key, bytes
// 32 to 63 the seed of the signing key. A change to the context string or the split would leave
// existing records unopenable.
TEST(Escrow, DerivationIsArgon2idOverTheUserSalt) {
  const auto keys = escrow::derive_keys(pw("пароль"), kUser, kCheap).value();
  const Key salt = store_core::blake3::derive_key("store/escrow-salt/v1", kUser);
  std::array<std::uint8_t, 64> out{};
  // The library takes passes before memory, while Params lists memory first.
  ASSERT_EQ(argon2id_hash_raw(kCheap.passes, kCheap.memory_kib, kCheap.lanes, pw("пароль").data(),
                              pw("пароль").size(), salt.data(), salt.size(), out.data(), out.size()),
            ARGON2_OK);
  EXPECT_TRUE(std::equal(keys.seal_key.begin(), keys.seal_key.end(), out.begin()));
  Key seed;
  std::copy(out.begin() + 32, out.end(), seed.begin());
  EXPECT_EQ(keys.auth.public_key(), store_core::crypto::SigningKey::from_seed(seed).public_key());
}

TEST(Escrow, SealAndUnwrap) {
  const auto record = escrow::seal(kMaster, pw("correct horse"), kUser, kCheap, 1700000000000).value();
  EXPECT_EQ(record.version, 1700000000000u);
  // The 32-byte master key plus the 40 bytes that sealing adds.
  EXPECT_EQ(record.blob.size(), 72u);
  EXPECT_EQ(record.auth, escrow::derive_keys(pw("correct horse"), kUser, kCheap)->auth.public_key());
  EXPECT_EQ(escrow::unwrap(record, pw("correct horse"), kUser, kCheap), kMaster);

  // A fresh nonce each time, the same auth key.
  const auto again = escrow::seal(kMaster, pw("correct horse"), kUser, kCheap, 1).value();
  EXPECT_NE(again.blob, record.blob);
  EXPECT_EQ(again.auth, record.auth);
}

// A blob that does not open gives BadPassword whatever the reason, since a wrong key and altered
// data look the same to the cipher. Rejected is kept for a blob that opens but does not hold
// exactly 32 bytes.
TEST(Escrow, Refusals) {
  const auto record = escrow::seal(kMaster, pw("correct horse"), kUser, kCheap, 1).value();
  const auto keys = escrow::derive_keys(pw("correct horse"), kUser, kCheap).value();

  auto altered = record;
  altered.blob[30] ^= 1;
  auto short_plain = record;
  // Sealed with the right key and associated data, so it opens and the length check alone can
  // refuse it; the 33-byte one below tests the other side.
  short_plain.blob = store_core::crypto::seal(keys.seal_key, Bytes(31, 1), store_core::as_bytes("store/escrow/v1"));
  auto long_plain = record;
  long_plain.blob = store_core::crypto::seal(keys.seal_key, Bytes(33, 1), store_core::as_bytes("store/escrow/v1"));
  auto other_ad = record;
  // The plaintext has the right length, so nothing but the associated data differs.
  other_ad.blob = store_core::crypto::seal(keys.seal_key, kMaster, store_core::as_bytes("store/escrow/v2"));
  auto truncated = record;
  // Ten bytes are fewer than the 40 that sealing adds, so there is not even a whole seal to check.
  truncated.blob.resize(10);
  // Another user id means another salt, so the right password still derives the wrong keys.
  const Key other_user = store_core::crypto::account_signing_key(filled(1)).public_key();

  struct Case {
    const char* what;
    store_proto::EscrowRecord record;
    std::string_view password;
    Key user;
    const char* display;
  };
  const Case cases[] = {
      {"wrong password", record, "Correct horse", kUser, "неверный пароль"},
      {"empty password", record, "", kUser, "неверный пароль"},
      {"another user id", record, "correct horse", other_user, "неверный пароль"},
      {"blob altered", altered, "correct horse", kUser, "неверный пароль"},
      {"blob sealed with other AD", other_ad, "correct horse", kUser, "неверный пароль"},
      {"blob too short", truncated, "correct horse", kUser, "неверный пароль"},
      {"31-byte plaintext", short_plain, "correct horse", kUser, "control plane: escrow повреждён"},
      {"33-byte plaintext", long_plain, "correct horse", kUser, "control plane: escrow повреждён"},
  };
  for (const auto& c : cases) {
    auto r = escrow::unwrap(c.record, pw(c.password), c.user, kCheap);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
    EXPECT_EQ(r.error().kind(), std::string_view(c.display) == "неверный пароль" ? ClientError::Kind::BadPassword
                                                                                  : ClientError::Kind::Rejected)
        << c.what;
  }
}

TEST(EscrowDeathTest, ParametersOutsideArgon2LimitsStopTheProgram) {
  // Argon2 needs at least 8 KiB for each lane, one pass and one lane: 7 is too little for one
  // lane, and 15 is below the 16 that two lanes need. The last row has memory enough, but 1 << 24
  // lanes is one above the library's maximum.
  const escrow::Params bad[] = {{7, 1, 1}, {8, 0, 1}, {8, 1, 0}, {15, 1, 2}, {1u << 30, 1, 1u << 24}};
  for (const auto& p : bad)
    EXPECT_DEATH(escrow::derive_keys(pw("x"), kUser, p), "параметры Argon2") << p.memory_kib << " " << p.lanes;
}

// The real cost takes minutes under the sanitizers; it runs in the release build.
#if !defined(__SANITIZE_ADDRESS__)
// The configured cost (256 MiB, three passes) runs once here; its speed is a benchmark matter.
TEST(Escrow, RealCost) {
  const escrow::Params real;
  EXPECT_EQ(real.memory_kib, 262144u);
  EXPECT_EQ(real.passes, 3u);
  EXPECT_EQ(real.lanes, 1u);
  const auto keys = escrow::derive_keys(pw("correct horse"), kUser, real).value();
  const auto cheap = escrow::derive_keys(pw("correct horse"), kUser, kCheap).value();
  // The cost is an input of the derivation, so a record sealed at one cost does not open at
  // another.
  EXPECT_NE(keys.auth.public_key(), cheap.auth.public_key());
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
// The address space this process has mapped, in bytes.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The line gives the size in kB: substr(7) drops the "VmSize:" label, and stoull skips the
  // blanks and stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  // Zero means the size could not be read; the child then stops before setting a limit.
  return 0;
}

// Short of the 256 MiB the configured cost needs, the derivation fails as an error of its own,
// the program goes on. In a child: the limit is the child's alone. (The sanitizers' allocator
// ends a process that runs out of address space.)
TEST(Escrow, NoMemoryForTheRealCostIsAnErrorNotAnAbort) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 128 MiB above what is already mapped: enough for ordinary work, but half of what the
    // derivation asks for.
    const std::uint64_t limit = mapped_bytes() + (128ull << 20);
    const rlimit rl{limit, limit};
    // Exit code 3 marks a failed setup, apart from 1 for a failed check. _Exit skips exit handlers
    // and stream flushing, so the child does not repeat output inherited from the parent.
    if (mapped_bytes() == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
    auto keys = escrow::derive_keys(pw("correct horse"), kUser, escrow::Params{});
    auto record = escrow::seal(kMaster, pw("correct horse"), kUser, escrow::Params{}, 1);
    const std::string expected = "ключ пароля не выведен: Argon2: Memory allocation error";
    // seal derives the keys itself and must hand on the same error.
    const bool ok = !keys && keys.error().kind() == ClientError::Kind::Other && keys.error().display() == expected &&
                    !record && record.error().display() == expected;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An abort or crash in the child shows up here as a signal, before the exit code is read.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace store_client

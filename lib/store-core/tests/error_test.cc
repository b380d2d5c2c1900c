/*
 * Compares errors with the exact texts they produce and the kinds they map to. A CoreError has a
 * display text in Russian and a debug text that shows its variant and values, and full_text
 * appends its cause after a colon. IoError is classified from errno values and, separately, from
 * Windows codes. Hash is checked for its text forms, its parsing and its order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "store_core/error.h"

namespace store_core {
namespace {

TEST(CoreErrorText, DisplayAndDebugForms) {
  Hash a{}, b{};
  // Two different hashes make a swap of expected and actual visible in the HashMismatch row.
  b.bytes.fill(0xab);
  struct Case {
    CoreError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CoreError::unsupported_version(6), "неподдерживаемая версия формата 6", "UnsupportedVersion(6)"},
      {CoreError::empty_blob(), "пустой блоб", "EmptyBlob"},
      {CoreError::trailing_bytes(3), "лишние 3 байт после значения в блобе", "TrailingBytes(3)"},
      {CoreError(EncodingError::Kind::InvalidBool), "сериализация: неверное значение bool", "Encoding(InvalidBool)"},
      {CoreError::decrypt(), "ошибка расшифровки или подмена данных", "Decrypt"},
      {CoreError::invalid_params(0, 6), "неверные параметры кодирования k=0, m=6", "InvalidParams { k: 0, m: 6 }"},
      {CoreError::not_enough_shards(7, 8), "недостаточно целых шардов: есть 7, нужно 8",
       "NotEnoughShards { have: 7, need: 8 }"},
      {CoreError::hash_mismatch(a, b),
       "хэш не совпал: ожидался 0000000000000000000000000000000000000000000000000000000000000000, получен "
       "abababababababababababababababababababababababababababababababab",
       "HashMismatch { expected: Hash(0000000000000000000000000000000000000000000000000000000000000000), actual: "
       "Hash(abababababababababababababababababababababababababababababababab) }"},
      {CoreError::corrupt_stripe("длина шарда"), "повреждённый страйп: длина шарда", "CorruptStripe(\"длина шарда\")"},
      {CoreError::bad_recipient(), "неверный открытый ключ получателя (точка малого порядка)", "BadRecipient"},
      {CoreError::bad_signature(), "неверная подпись корня", "BadSignature"},
      {CoreError::key_count_mismatch(3, 2), "число ключей сегментов (3) не совпадает с числом страйпов (2)",
       "KeyCountMismatch { keys: 3, stripes: 2 }"},
      {CoreError::segment_len_mismatch("x"), "длины сегментов не согласованы с манифестом: x",
       "SegmentLenMismatch(\"x\")"},
      {CoreError::key_ring("эпоха 2"), "связка ключей не принята: эпоха 2", "KeyRing(\"эпоха 2\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(CoreErrorText, CausesChainIntoFullText) {
  CoreError enc(EncodingError::Kind::InputTooShort);
  // The display text already contains the text of the cause, and full_text then adds the cause
  // itself, so the same words appear twice. An error without a cause, such as Decrypt below, gives
  // its display text alone.
  EXPECT_EQ(full_text(enc), "сериализация: входные данные закончились раньше значения: "
                            "входные данные закончились раньше значения");
  CoreError io = CoreError::io(IoError::from_errno(ENOENT));
  EXPECT_EQ(full_text(io), "ввод-вывод: No such file or directory (os error 2): "
                            "No such file or directory (os error 2)");
  // The two strings serve different forms: the first goes into display, the second into debug.
  CoreError rs = CoreError::reed_solomon("мало шардов", "NotEnoughShards");
  EXPECT_EQ(rs.display(), "reed-solomon: мало шардов");
  EXPECT_EQ(rs.debug(), "ReedSolomon(NotEnoughShards)");
  EXPECT_EQ(full_text(CoreError::decrypt()), "ошибка расшифровки или подмена данных");
}

TEST(IoErrorKind, FromSystemCodesAndExplicit) {
  using K = IoError::Kind;
  struct Case {
    IoError e;
    K kind;
    const char* display;
  };
  // Numbers and messages are those of Linux, where EDQUOT is 122. A given name is put in front as
  // a prefix, and code 0 leaves out the os error part. EACCES has no kind of its own and becomes
  // Other, but keeps its system text.
  const Case cases[] = {
      {IoError::from_errno(ENOENT, "a.txt"), K::NotFound, "a.txt: No such file or directory (os error 2)"},
      {IoError::from_errno(ENOSPC), K::StorageFull, "No space left on device (os error 28)"},
      {IoError::from_errno(EDQUOT), K::QuotaExceeded, "Disk quota exceeded (os error 122)"},
      {IoError::from_errno(EACCES), K::Other, "Permission denied (os error 13)"},
      {IoError(K::NotFound, "нет файла"), K::NotFound, "нет файла"},
      {IoError("свой текст", 0), K::Other, "свой текст"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind, c.kind) << c.display;
    EXPECT_EQ(c.e.display(), c.display);
  }
  for (std::uint32_t code : {2u, 3u, 15u, 53u, 67u}) EXPECT_EQ(IoError::kind_of_windows_code(code), K::NotFound);
  for (std::uint32_t code : {39u, 112u}) EXPECT_EQ(IoError::kind_of_windows_code(code), K::StorageFull);
  for (std::uint32_t code : {1295u, 10069u}) EXPECT_EQ(IoError::kind_of_windows_code(code), K::QuotaExceeded);
  // 28 is ENOSPC in the table above, yet as a Windows code it must stay Other: the two sets of
  // numbers are mapped separately.
  for (std::uint32_t code : {0u, 5u, 28u, 80u}) EXPECT_EQ(IoError::kind_of_windows_code(code), K::Other);
}

TEST(HashText, HexAndDebugForms) {
  Hash zero{};
  EXPECT_EQ(zero.to_string(), std::string(64, '0'));
  EXPECT_EQ(zero.debug(), "Hash(" + std::string(64, '0') + ")");
  auto h = Hash::from_hex("00ff" + std::string(60, 'a'));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes[1], 0xff);
  EXPECT_EQ(h->to_string(), "00ff" + std::string(60, 'a'));
  // Exactly 64 hex digits are required: a short string and a non-hex digit at the right length are
  // both refused.
  EXPECT_FALSE(Hash::from_hex("00"));
  EXPECT_FALSE(Hash::from_hex(std::string(64, 'g')));
  // The first bytes are equal, so the second decides the order, 0x00 against 0xff.
  EXPECT_LT(zero, *h);
}

}  // namespace
}  // namespace store_core

/*
 * Pins down the user-visible and debug texts of ClientError, together with the kind each factory
 * or conversion gives. The tables compare whole strings, so rewording a message in the library
 * means changing it here as well. The last two tests cover how causes are shown and how a failed
 * typed call becomes a ClientError.
 */
#include "store_client/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace store_client {
namespace {

// display() is the short text, and full_text() appends the causes to it, joined by ": ". For Other
// the causes appear in full_text() alone: "загрузка" becomes "загрузка: чтение: нет файла".
TEST(ClientError, TextsAndCauses) {
  struct Case {
    ClientError error;
    ClientError::Kind kind;
    const char* display;
    const char* debug;
    const char* full;
  };
  // The CoreError and IoError rows convert to ClientError implicitly. Their display() already
  // contains the text of the cause and full_text() appends the cause once more, so that text is
  // expected twice. The IoError row also spells out the number of ENOSPC, 28 on Linux.
  const Case cases[] = {
      {ClientError::not_found("a/b"), ClientError::Kind::NotFound, "нет такого пути: a/b", "NotFound(\"a/b\")",
       "нет такого пути: a/b"},
      {ClientError::rejected("escrow повреждён"), ClientError::Kind::Rejected, "control plane: escrow повреждён",
       "Rejected(\"escrow повреждён\")", "control plane: escrow повреждён"},
      {ClientError::bad_password(), ClientError::Kind::BadPassword, "неверный пароль", "BadPassword",
       "неверный пароль"},
      {CoreError::decrypt(), ClientError::Kind::Format, "формат: ошибка расшифровки или подмена данных",
       "Format(Decrypt)", "формат: ошибка расшифровки или подмена данных: ошибка расшифровки или подмена данных"},
      {IoError{"диск полон", ENOSPC}, ClientError::Kind::Io, "ввод-вывод: диск полон (os error 28)",
       "Io(\"диск полон (os error 28)\")", "ввод-вывод: диск полон (os error 28): диск полон (os error 28)"},
      {ClientError::other("загрузка", {"чтение", "нет файла"}), ClientError::Kind::Other, "загрузка",
       "Other(\"загрузка\")", "загрузка: чтение: нет файла"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(store_core::full_text(c.error), c.full);
  }
}

// Covers the kinds that carry numbers, ids, hashes or an ApiError.
TEST(ClientError, PayloadKindsDisplayAndDebug) {
  store_core::PeerId a, b;
  a.bytes.fill(0xab);
  b.bytes.fill(0x01);
  store_core::Hash h;
  h.bytes.fill(0x0f);
  // The byte 0xab repeated 32 times gives 64 hex digits: display() prints peer ids in full, with
  // no shortening.
  const std::string hb = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  std::string h01;
  for (int i = 0; i < 32; ++i) h01 += "01";
  // Shared by both UntrustedDevices rows. With an empty list it follows the colon and space
  // directly; with two ids it comes after "id, id".
  const std::string tail =
      "; если они ваши (или получателя share) — повторите с --trust-new-devices, иначе это подмена в control plane";
  // The expected texts are std::string here because some are put together at run time from hex and
  // debug().
  struct Case {
    ClientError error;
    ClientError::Kind kind;
    std::string display;
    std::string debug;
  };
  // A ControlPlane error shows the ApiError's text with no prefix added, and EscrowMismatch shows
  // its own text bare, whereas Rejected puts "control plane: " in front. Where an id or hash
  // appears in debug(), the expectation is built from that type's own debug(), so its format is
  // not fixed here.
  const Case cases[] = {
      {ClientError::quorum(0, 11), ClientError::Kind::Quorum, "кворум записи не набран: 0 из 11",
       "Quorum { stored: 0, needed: 11 }"},
      {ClientError::unreadable(3, 8), ClientError::Kind::Unreadable,
       "не удалось прочитать страйп: получено 3 шардов из 8", "Unreadable { got: 3, k: 8 }"},
      {ClientError::not_enough_nodes(10, 11), ClientError::Kind::NotEnoughNodes,
       "в реестре мало узлов: 10 доменов, нужно 11", "NotEnoughNodes { have: 10, need: 11 }"},
      {ClientError::contention(20), ClientError::Kind::Contention,
       "корень меняется слишком часто: 20 конфликтов CAS подряд", "Contention(20)"},
      {ClientError::meta_unavailable(h), ClientError::Kind::MetaUnavailable,
       "блоб метаданных " + [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "0f";
         return s;
       }() + " недоступен",
       "MetaUnavailable(" + h.debug() + ")"},
      {ClientError::control_plane(store_proto::ApiError::uncertain("поток закрыт")), ClientError::Kind::ControlPlane,
       "исход запроса неизвестен (запрос мог примениться): поток закрыт", "ControlPlane(Uncertain(\"поток закрыт\"))"},
      {ClientError::control_plane(store_proto::ApiError::unavailable("таймаут")), ClientError::Kind::ControlPlane,
       "control plane недоступен: таймаут", "ControlPlane(Unavailable(\"таймаут\"))"},
      {ClientError::untrusted_devices({}), ClientError::Kind::UntrustedDevices,
       "новые устройства не подтверждены на этом устройстве: " + tail, "UntrustedDevices([])"},
      {ClientError::untrusted_devices({a, b}), ClientError::Kind::UntrustedDevices,
       "новые устройства не подтверждены на этом устройстве: " + hb + ", " + h01 + tail,
       "UntrustedDevices([" + a.debug() + ", " + b.debug() + "])"},
      {ClientError::escrow_mismatch("ключ escrow x"), ClientError::Kind::EscrowMismatch, "ключ escrow x",
       "EscrowMismatch(\"ключ escrow x\")"},
      {ClientError::dir_not_empty("a"), ClientError::Kind::DirNotEmpty, "каталог не пуст: a", "DirNotEmpty(\"a\")"},
      {ClientError::no_access("чтение"), ClientError::Kind::NoAccess, "нет доступа: чтение", "NoAccess(\"чтение\")"},
      {ClientError::empty_path(), ClientError::Kind::EmptyPath, "путь пуст", "EmptyPath"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // This is the form that appears inside "ControlPlane(...)" in the rows above.
  const auto debug = store_proto::ApiError::unavailable("x").debug();
  EXPECT_EQ(debug, "Unavailable(\"x\")");
}

// The alternate form adds the causes of Other; for an error without causes, such as Rejected, it
// equals display().
TEST(ClientError, OtherShowsItsCausesOnlyInTheAlternateForm) {
  const auto e = ClientError::other("a", {"b"});
  EXPECT_EQ(e.display(), "a");
  EXPECT_EQ(e.display_alternate(), "a: b");
  EXPECT_EQ(ClientError::rejected("x").display_alternate(), "control plane: x");
}

// A call error that holds an ApiError keeps it whole, so callers can still tell an uncertain
// outcome from an unavailable service. One made from a message has just its text and turns into
// Rejected.
TEST(ClientError, FromApiKeepsTheApiErrorOrRejectsWithTheText) {
  const auto api = store_proto::ApiError::uncertain("обрыв");
  const auto kept = ClientError::from_api(store_proto::TypedCallError(api));
  // The kind is asserted first because the next line dereferences api_error().
  ASSERT_EQ(kept.kind(), ClientError::Kind::ControlPlane);
  EXPECT_EQ(*kept.api_error(), api);

  const auto wrong = ClientError::from_api(store_proto::TypedCallError::message("GetAccount: Denied(\"нет\")"));
  EXPECT_EQ(wrong.kind(), ClientError::Kind::Rejected);
  // text() is the message as it came in; display() adds the prefix.
  EXPECT_EQ(wrong.text(), "GetAccount: Denied(\"нет\")");
  EXPECT_EQ(wrong.display(), "control plane: GetAccount: Denied(\"нет\")");
}

}  // namespace
}  // namespace store_client

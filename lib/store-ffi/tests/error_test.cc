/*
 * Checks how SessionError is built and worded, by tables of cases that each test walks in one
 * loop. The first table fixes the numeric kind, the display text and the debug form of errors made
 * directly by the factories. The other tables feed an IoError or a ClientError through from_io or
 * from_client and compare the kind and the text that come out. Most texts are spelled out in full,
 * so a change of wording in the library fails here. The cases share no state.
 */
#include "store_ffi/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace store_ffi {
namespace {

using K = SessionError::Kind;
using store_client::ClientError;
using store_core::IoError;

// The index column pins the number behind each kind, so moving an enumerator fails here even when
// every text stays the same. Rows may share an index: both quota errors are 2 and differ only in
// delete_only, and bad_key_length and from_db_table come out as 16, the same kind as internal.
TEST(SessionError, KindsTextsAndDebugForms) {
  struct Case {
    SessionError e;
    int index;
    const char* display;
    const char* debug;
  };
  // The debug form escapes its strings while the display text leaves them raw, which the row with
  // quotes inside the name shows. Kinds without a payload print the bare name with no braces. An
  // empty internal message gives an empty display text, since that kind adds no prefix.
  const Case cases[] = {
      {SessionError::no_network("узлы молчат"), 0, "нет сети: узлы молчат", "NoNetwork { message: \"узлы молчат\" }"},
      {SessionError::no_space("диск"), 1, "нет места: диск", "NoSpace { message: \"диск\" }"},
      {SessionError::quota_exceeded(true), 2, "квота превышена", "QuotaExceeded { delete_only: true }"},
      {SessionError::quota_exceeded(false), 2, "квота превышена", "QuotaExceeded { delete_only: false }"},
      {SessionError::not_found("a/b"), 3, "не найдено: a/b", "NotFound { message: \"a/b\" }"},
      {SessionError::version_conflict(), 4, "конфликт версии", "VersionConflict"},
      {SessionError::name_taken("x \"y\""), 5, "имя занято: x \"y\"", "NameTaken { name: \"x \\\"y\\\"\" }"},
      {SessionError::dir_not_empty("a"), 6, "каталог не пуст: a", "DirNotEmpty { message: \"a\" }"},
      {SessionError::not_signed_in(), 7, "нужен вход", "NotSignedIn"},
      {SessionError::already_signed_in(), 8, "на этом устройстве уже есть аккаунт", "AlreadySignedIn"},
      {SessionError::wrong_password(), 9, "неверный пароль", "WrongPassword"},
      {SessionError::rate_limited(), 10, "слишком много попыток", "RateLimited"},
      {SessionError::anchor_expired(), 11, "якорь устарел", "AnchorExpired"},
      {SessionError::cancelled(), 12, "отменено", "Cancelled"},
      {SessionError::busy(), 13, "занято другим процессом", "Busy"},
      {SessionError::closed(), 14, "сессия закрыта", "Closed"},
      {SessionError::invalid_argument("плохой id"), 15, "плохой id", "InvalidArgument { message: \"плохой id\" }"},
      {SessionError::internal(""), 16, "", "Internal { message: \"\" }"},
      {SessionError::bad_key_length(), 16, "could not convert slice to array",
       "Internal { message: \"could not convert slice to array\" }"},
      {SessionError::from_db_table("no such table: items"), 16, "no such table: items",
       "Internal { message: \"no such table: items\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.e.kind()), c.index) << c.debug;
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

// Not found and out of space become kinds of their own, whether they come as an errno or as an
// IoError kind without a code. EDQUOT counts as NoSpace and not as QuotaExceeded, which is left to
// the client's own quota errors.
TEST(SessionError, FromIo) {
  struct Case {
    IoError io;
    K kind;
    const char* display;
  };
  // The system texts carry Linux numbers, for example 122 for EDQUOT, so these rows hold on Linux
  // with its usual messages. NotFound and NoSpace put their prefix before the error's own text,
  // while Internal passes that text through alone.
  const Case cases[] = {
      {IoError::from_errno(ENOENT), K::NotFound, "не найдено: No such file or directory (os error 2)"},
      {IoError::from_errno(ENOSPC), K::NoSpace, "нет места: No space left on device (os error 28)"},
      {IoError::from_errno(EDQUOT), K::NoSpace, "нет места: Disk quota exceeded (os error 122)"},
      {IoError::from_errno(EACCES), K::Internal, "Permission denied (os error 13)"},
      {IoError(IoError::Kind::NotFound, "файл пропал"), K::NotFound, "не найдено: файл пропал"},
      {IoError(IoError::Kind::StorageFull, "места нет"), K::NoSpace, "нет места: места нет"},
      {IoError("ошибка без кода", 0), K::Internal, "ошибка без кода"},
  };
  for (const auto& c : cases) {
    const SessionError e = SessionError::from_io(c.io);
    EXPECT_EQ(e.kind(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
  }
}

// Follows the conversions that depend on more than the client kind. A rejection is judged by its
// text: the phrase for a device that is not active turns it into NotSignedIn and the text is
// dropped, while other rejections stay Internal.
TEST(SessionError, FromClient) {
  struct Case {
    ClientError client;
    K kind;
    const char* display;
  };
  // In the row with the context x, the session prefix comes first, then the context, then the
  // system's text.
  const Case cases[] = {
      {ClientError::not_found("a/b"), K::NotFound, "не найдено: нет такого пути: a/b"},
      {ClientError::rejected("устройство не является не активным устройством аккаунта"), K::NotSignedIn, "нужен вход"},
      // Another case ending or letter case is not the inactive-device refusal.
      {ClientError::rejected("не активными устройствами"), K::Internal, "control plane: не активными устройствами"},
      {ClientError::rejected("Не Активным Устройством"), K::Internal, "control plane: Не Активным Устройством"},
      // The carried I/O error decides, in its own words.
      {ClientError::io(IoError::from_errno(ENOSPC)), K::NoSpace, "нет места: No space left on device (os error 28)"},
      {ClientError::io(IoError::from_errno(ENOENT, "x")), K::NotFound, "не найдено: x: No such file or directory (os error 2)"},
      {ClientError::io(IoError::from_errno(EACCES)), K::Internal, "Permission denied (os error 13)"},
      {ClientError::format(store_core::CoreError::decrypt()), K::Internal,
       "формат: ошибка расшифровки или подмена данных"},
      {ClientError::other("сбой"), K::Internal, "сбой"},
      {ClientError::bad_password(), K::WrongPassword, "неверный пароль"},
  };
  for (const auto& c : cases) {
    const SessionError e = SessionError::from_client(c.client);
    EXPECT_EQ(e.kind(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
  }
}

// Every client kind in its declared order: the session kind, and what the message carries.
TEST(SessionError, FromClientEveryKind) {
  // Says what the session error's message must hold: the client's whole display text, the bare
  // name, or nothing. None goes with kinds whose display text is fixed, so the text given to
  // no_access must not be carried along.
  enum class Msg { Display, Name, None };
  struct Case {
    ClientError client;
    K kind;
    Msg msg;
    bool delete_only = false;
  };
  store_core::Hash h{};
  // The loop runs over these rows alone, so a kind added to the client needs its row added by
  // hand.
  const Case cases[] = {
      {ClientError::not_found("a"), K::NotFound, Msg::Display},
      {ClientError::not_a_directory("a"), K::InvalidArgument, Msg::Display},
      {ClientError::is_a_directory("a"), K::InvalidArgument, Msg::Display},
      {ClientError::empty_path(), K::InvalidArgument, Msg::Display},
      {ClientError::quota_exceeded(), K::QuotaExceeded, Msg::None, false},
      {ClientError::delete_only(), K::QuotaExceeded, Msg::None, true},
      {ClientError::quorum(3, 9), K::NoNetwork, Msg::Display},
      {ClientError::unreadable(2, 8), K::NoNetwork, Msg::Display},
      {ClientError::meta_unavailable(h), K::NoNetwork, Msg::Display},
      {ClientError::contention(20), K::NoNetwork, Msg::Display},
      {ClientError::not_enough_nodes(5, 15), K::NoNetwork, Msg::Display},
      {ClientError::control_plane(store_proto::ApiError::unavailable("тишина")), K::NoNetwork, Msg::Display},
      {ClientError::control_plane(store_proto::ApiError::uncertain("обрыв")), K::NoNetwork, Msg::Display},
      {ClientError::rejected("нет"), K::Internal, Msg::Display},
      {ClientError::untrusted_devices({store_core::PeerId{}}), K::Internal, Msg::Display},
      {ClientError::escrow_mismatch("ключ"), K::Internal, Msg::Display},
      {ClientError::format(store_core::CoreError::decrypt()), K::Internal, Msg::Display},
      {ClientError::other("сбой", {"причина"}), K::Internal, Msg::Display},
      {ClientError::version_conflict(), K::VersionConflict, Msg::None},
      {ClientError::name_taken("отчёт.pdf"), K::NameTaken, Msg::Name},
      {ClientError::invalid_name("плохое имя"), K::InvalidArgument, Msg::Display},
      {ClientError::invalid_move("в себя"), K::InvalidArgument, Msg::Display},
      {ClientError::dir_not_empty("a/b"), K::DirNotEmpty, Msg::Display},
      {ClientError::bad_password(), K::WrongPassword, Msg::None},
      {ClientError::rate_limited(), K::RateLimited, Msg::None},
      {ClientError::no_access("нет доступа"), K::NotSignedIn, Msg::None},
  };
  for (const auto& c : cases) {
    const SessionError e = SessionError::from_client(c.client);
    // The rows have no names, so the client error's debug form marks which one failed.
    SCOPED_TRACE(c.client.debug());
    EXPECT_EQ(e.kind(), c.kind);
    // Comparing with the client's own text lets a client error be reworded without touching this
    // test. A session prefix stored in the message would still fail, because the prefix belongs to
    // display() and not to message().
    switch (c.msg) {
      case Msg::Display: EXPECT_EQ(e.message(), c.client.display()); break;
      case Msg::Name: EXPECT_EQ(e.message(), "отчёт.pdf"); EXPECT_EQ(e.display(), "имя занято: отчёт.pdf"); break;
      case Msg::None: EXPECT_EQ(e.message(), ""); break;
    }
    // The flag is asked only of quota errors. One row expects true and one false, so a conversion
    // that gave a constant would fail one of them.
    if (c.kind == K::QuotaExceeded) {
      EXPECT_EQ(e.delete_only(), c.delete_only);
    }
  }
}

}  // namespace
}  // namespace store_ffi

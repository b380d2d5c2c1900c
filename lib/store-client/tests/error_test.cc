#include "store_client/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace store_client {
namespace {

TEST(ClientError, TextsAndCauses) {
  struct Case {
    ClientError error;
    ClientError::Kind kind;
    const char* display;
    const char* debug;
    const char* full;
  };
  const Case cases[] = {
      {ClientError::not_found("a/b"), ClientError::Kind::NotFound, "нет такого пути: a/b", "NotFound(\"a/b\")",
       "нет такого пути: a/b"},
      {ClientError::rejected("escrow повреждён"), ClientError::Kind::Rejected, "control plane: escrow повреждён",
       "Rejected(\"escrow повреждён\")", "control plane: escrow повреждён"},
      {ClientError::bad_password(), ClientError::Kind::BadPassword, "неверный пароль", "BadPassword",
       "неверный пароль"},
      {CoreError::decrypt(), ClientError::Kind::Format, "формат: ошибка расшифровки или подмена данных",
       "Format(Decrypt)", "формат: ошибка расшифровки или подмена данных: ошибка расшифровки или подмена данных"},
      {IoError{"диск полон", ENOSPC}, ClientError::Kind::Io, "ввод-вывод: диск полон", "Io(\"диск полон\")",
       "ввод-вывод: диск полон: диск полон"},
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

}  // namespace
}  // namespace store_client

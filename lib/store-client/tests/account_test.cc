#include <gtest/gtest.h>

#include <string>

#include "store_client/account.h"

namespace {

using store_client::ClientError;
using store_client::account::is_stale_epoch_error;

TEST(StaleEpochError, OnlyRefusalsNamingAStaleEpochOrRing) {
  struct Case {
    ClientError error;
    bool stale;
  };
  const Case cases[] = {
      {ClientError::rejected("эпоха ключей устарела"), true},
      {ClientError::rejected("AddWrap: эпоха ключей устарела (текущая 4)"), true},
      {ClientError::rejected("PutKeyring: обёртки не ровно для активных устройств"), true},
      {ClientError::rejected("квота исчерпана"), false},
      // Another letter case is another text.
      {ClientError::rejected("Эпоха ключей устарела"), false},
      {ClientError::control_plane(store_proto::ApiError::unavailable("эпоха ключей устарела")), false},
      {ClientError::other("эпоха ключей устарела"), false},
      {ClientError::contention(5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_epoch_error(c.error), c.stale) << c.error.debug();
}

}  // namespace

#pragma once

// A folder of its own for each test, under the test temp dir.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace store_client {

// <temp>/<prefix>-<pid>-<test name>, created empty; the pid keeps parallel runs apart.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace store_client

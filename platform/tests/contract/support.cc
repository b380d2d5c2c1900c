/*
 * Makes what the contract tests work on: an empty folder named after the running test, and
 * repeatable bytes.
 */
#include <atomic>
#include <system_error>

#include "contract/contract.h"

#ifndef VELTRANE_TEST_TMP
#define VELTRANE_TEST_TMP "platform-test-tmp"
#endif

namespace veltrane::platform::contract {

std::filesystem::path fresh_dir(const std::string& name) {
  // Keeps folders of one test apart. It starts at 0 in each process, so an earlier run may have
  // left the same path, which is removed first.
  static std::atomic<unsigned> counter{0};
  auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "x";
  // Names of parameterised tests hold a '/', which would add folder levels.
  for (auto& c : test)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  auto dir = std::filesystem::absolute(VELTRANE_TEST_TMP) / (test + "." + name + "." + std::to_string(counter++));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // The bytes depend on n and seed alone; the unsigned arithmetic wraps by design of the type.
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace veltrane::platform::contract

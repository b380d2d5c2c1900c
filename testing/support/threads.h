#pragma once

// How many of this process's threads carry a name: a take-down that leaves one running shows.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace veltrane::testing {

inline std::size_t threads_named(std::string_view wanted) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name == wanted) ++n;
  }
  return n;
}

}  // namespace veltrane::testing

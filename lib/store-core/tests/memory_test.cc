#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store_core/chunk.h"
#include "store_core/memory.h"

namespace store_core {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && defined(__linux__)

// Whether the mapping holding `p` may get huge pages ("THPeligible" in smaps), or nothing when
// the kernel does not tell.
std::optional<bool> huge_pages_allowed_at(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.rfind("THPeligible:", 0) == 0) return line.find('1') != std::string::npos;
  }
  return std::nullopt;
}

bool huge_pages_offered() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(f, mode);
  return !mode.empty() && mode.find("[never]") == std::string::npos;
}

// Segments bigger than the heap's growth step, held at once: the first growth and the ones
// they make later are all advised before their pages are touched.
TEST(MemoryTest, BuffersTheHeapGrowsForMayTakeHugePages) {
  if (!huge_pages_offered()) GTEST_SKIP() << "no transparent huge pages here";
  memory::keep_freed_memory();
  std::vector<ChunkBytes> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(ChunkBytes::for_overwrite(std::size_t{16} << 20));
    const auto allowed = huge_pages_allowed_at(held.back().data() + (std::size_t{8} << 20));
    if (!allowed) GTEST_SKIP() << "smaps does not tell";
    EXPECT_TRUE(*allowed) << "buffer " << i;
  }
}

#endif

}  // namespace
}  // namespace store_core

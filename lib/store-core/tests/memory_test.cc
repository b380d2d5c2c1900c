#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store_core/chunk.h"
#include "store_core/memory.h"
#include "../src/memory_trim.h"

namespace store_core {
namespace {

// The trim rule on traces of looks (resident, in use, the data path at work), one a second: a
// transfer keeps its free memory, a folder that keeps growing gets back what lies above its use.
TEST(MemoryTest, TrimRuleKeepsTransfersHeapAndGivesBackTheRest) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Look {
    std::size_t resident, in_use;
    bool transfers = false;
  };
  const auto mib = [](std::size_t resident, std::size_t in_use, bool transfers = false) {
    return Look{resident * MiB, in_use * MiB, transfers};
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
    // The looks (0-based) at which a trim is due.
    std::vector<std::size_t> trims;
  };
  std::vector<Case> cases;
  {
    // Segments come and go faster than the looks: each look sees the heap between two peaks,
    // far below what is resident, and nothing is given back while they do.
    Case c{"transfer", {}, {}};
    for (std::size_t i = 0; i < 90; ++i) c.looks.push_back(mib(260, 130 + i % 30, true));
    cases.push_back(std::move(c));
  }
  {
    // Without the data path, use that swings keeps what its recent peak needs.
    Case c{"swings", {}, {}};
    for (std::size_t i = 0; i < 90; ++i) c.looks.push_back(mib(330, i % 3 == 0 ? 300 : 40));
    cases.push_back(std::move(c));
  }
  {
    // The transfer ends: nothing goes while it counts as at work; then its last peak (look 8)
    // leaves the window 30 looks later, and the heap is trimmed then.
    Case c{"after a transfer", {}, {38}};
    for (std::size_t i = 0; i < 10; ++i) c.looks.push_back(mib(330, i % 2 == 0 ? 300 : 40, true));
    for (std::size_t i = 0; i < 29; ++i) c.looks.push_back(mib(330, 40, i < 20));
    cases.push_back(std::move(c));
  }
  {
    // A growing folder: in use rises a MiB a look, resident runs ahead of it with freed buffers
    // and falls back after each trim; use never stands still, and it is trimmed all the same.
    Case c{"growing folder", {}, {}};
    std::size_t resident = 100;
    for (std::size_t i = 0; i < 60; ++i) {
      const std::size_t used = 90 + i;
      c.looks.push_back(mib(resident, used));
      if (resident - used > 64) {
        c.trims.push_back(i);
        resident = used + 10;
      } else {
        resident += 4;
      }
    }
    EXPECT_GE(c.trims.size(), 2u);
    cases.push_back(std::move(c));
  }
  // Exactly the bound is kept; a byte more is not.
  cases.push_back(Case{"at the bound", {mib(164, 100), mib(164, 100)}, {}});
  cases.push_back(Case{"past the bound", {mib(100, 100), Look{164 * MiB + 1, 100 * MiB}}, {1}});
  // Less resident than in use (mapped chunks not touched yet): nothing to give back.
  cases.push_back(Case{"resident below use", {mib(50, 200), mib(60, 200)}, {}});

  for (const Case& c : cases) {
    memory::TrimPolicy policy(64 * MiB);
    std::vector<std::size_t> trims;
    for (std::size_t i = 0; i < c.looks.size(); ++i)
      if (policy.look(c.looks[i].resident, c.looks[i].in_use, c.looks[i].transfers)) trims.push_back(i);
    EXPECT_EQ(trims, c.trims) << c.what;
  }
}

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

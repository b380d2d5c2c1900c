/*
 * Redirects paths below a registered root to that root's open descriptor under /proc/self/fd, so
 * that calls reach the folder the descriptor holds even if its name now leads elsewhere.
 * Registration and removal edit one process-wide table under its exclusive lock. Lookups take the
 * shared lock, and skip even that while an atomic flag says that no root is registered.
 */
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "posix.h"

namespace veltrane::platform::sim {

namespace fs = std::filesystem;

namespace {

struct BeneathTable {
  std::shared_mutex mutex;
  std::vector<std::pair<fs::path, fs::path>> roots;  // normal root -> "/proc/self/fd/N"
  std::atomic<bool> any{false};
};

BeneathTable& beneath_table() {
  static BeneathTable table;
  return table;
}

}  // namespace

fs::path beneath(const fs::path& path) {
  auto& t = beneath_table();
  if (!t.any.load(std::memory_order_acquire)) return path;
  const auto n = normal(path);
  std::shared_lock lock(t.mutex);
  // With root /a on descriptor 7, /a/b becomes /proc/self/fd/7/b. Among nested roots the one
  // registered first wins.
  for (const auto& [root, fd_path] : t.roots) {
    if (!is_within(root, n)) continue;
    const auto rest = n.lexically_relative(root);
    // The root as "N/.": the descriptor's link is followed even by calls that follow none.
    return rest.empty() || rest == "." ? fd_path / "." : fd_path / rest;
  }
  return path;
}

void set_beneath(const fs::path& root, int fd) {
  auto& t = beneath_table();
  std::unique_lock lock(t.mutex);
  const auto r = normal(root);
  // Registering a root again replaces its entry; the old descriptor is not closed here.
  std::erase_if(t.roots, [&](const auto& e) { return e.first == r; });
  t.roots.emplace_back(r, fs::path("/proc/self/fd") / std::to_string(fd));
  t.any.store(true, std::memory_order_release);
}

void clear_beneath(const fs::path& root) {
  auto& t = beneath_table();
  std::unique_lock lock(t.mutex);
  const auto r = normal(root);
  std::erase_if(t.roots, [&](const auto& e) { return e.first == r; });
  t.any.store(!t.roots.empty(), std::memory_order_release);
}

}  // namespace veltrane::platform::sim

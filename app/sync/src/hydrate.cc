/*
 * Fetches the content of placeholder files in the background, on two detached threads shared by
 * the whole process. A path enters through queue_hydration, a worker takes it and runs
 * hydrate_pinned, and the path counts as queued until that call has returned. A set of normalised
 * paths keeps out duplicates, and a deque carries the jobs themselves. The set and the deque have
 * a mutex each, and the two are not held together.
 */
#include "veltrane/sync/hydrate.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/error.h"
#include "veltrane/threads.h"

namespace veltrane::sync::local {

namespace fs = std::filesystem;
namespace log = store_core::log;

namespace {

// One spelling per path: "a/b/" and "a//b" are one entry.
std::string hydrate_key(const fs::path& p) {
  fs::path k;
  for (const auto& c : p)
    if (!c.empty()) k /= c;
  return k.string();
}

struct HydrateJob {
  // Raw pointers: both objects must outlive the job, which may wait behind long downloads.
  platform::CloudFiles* api;
  platform::Files* files;
  fs::path path;
};

struct HydrateQueue {
  std::mutex set_mu;
  std::set<std::string> queued;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<HydrateJob> jobs;
  int workers = 0;

  void work() {
    for (;;) {
      HydrateJob job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs with no lock held, so other threads can queue paths while a download blocks here.
      hydrate_pinned(*job.api, *job.files, job.path);
      std::lock_guard lock(set_mu);
      // Erased after the work, not when the job is taken: otherwise a second worker could start on
      // a path still being downloaded.
      queued.erase(hydrate_key(job.path));
    }
  }
};

HydrateQueue& hydrate_queue() {
  static HydrateQueue* q = [] {
    auto* made = new HydrateQueue;  // lives as long as its detached workers
    for (int i = 0; i < 2; ++i) {
      try {
        threads::spawn(fmt::format("hydrate-{}", i), [made] { made->work(); }).detach();
        // Raised only once the thread has started. At zero, queue_hydration refuses jobs that
        // nobody would take.
        ++made->workers;
      } catch (const std::exception& e) {
        log::warn(kLocalTarget, fmt::format("поток скачивания: {}", e.what()));
      }
    }
    return made;
  }();
  return *q;
}

}  // namespace

bool queue_hydration(platform::CloudFiles& api, platform::Files& files, const fs::path& path) {
  auto key = hydrate_key(path);
  auto& q = hydrate_queue();
  {
    std::lock_guard lock(q.set_mu);
    // False means the path is already waiting or being worked on; the caller gets the same answer
    // when there are no workers.
    if (!q.queued.insert(key).second) return false;
  }
  bool sent = false;
  {
    std::lock_guard lock(q.mu);
    if (q.workers > 0) {
      q.jobs.push_back({&api, &files, path});
      sent = true;
    }
  }
  if (!sent) {
    std::lock_guard lock(q.set_mu);
    // Left in place, the key would make hydration_queued answer true for good and block later
    // attempts.
    q.queued.erase(key);
    return false;
  }
  q.cv.notify_one();
  return true;
}

bool hydration_queued(const fs::path& path) {
  auto& q = hydrate_queue();
  std::lock_guard lock(q.set_mu);
  return q.queued.contains(hydrate_key(path));
}

void hydrate_pinned(platform::CloudFiles& api, platform::Files& files, const fs::path& path) {
  auto facts = cf::read_placeholder(api, path);
  if (!facts) return;
  auto attributes = files.attributes(path, platform::Follow::Links);
  if (!attributes) return;
  const auto size = attributes->size;
  // A negative on-disk size is never cast to unsigned, where it would look huge and complete. With
  // size 4096, an on-disk size of 4096 returns here, while 1024 or -1 goes on to hydrate.
  if (size == 0 || (facts->on_disk_size >= 0 && static_cast<std::uint64_t>(facts->on_disk_size) >= size)) return;
  log::debug(kLocalTarget, "скачивание закреплённого", {{"path", path.string()}});
  if (auto hydrated = api.hydrate(path); !hydrated) {
    log::info(kLocalTarget, "закреплённое не скачано: " + Error("файл не скачан", hydrated.error()).full_text(),
              {{"id", facts->identity.id}});
    return;
  }
  log::info(kLocalTarget, "закреплённое скачано", {{"id", facts->identity.id}});
}

}  // namespace veltrane::sync::local

#include "veltrane/sync/rename_done.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "store_core/log.h"
#include "veltrane/sync/cf.h"
#include "veltrane/threads.h"

namespace veltrane::sync::filter {

namespace fs = std::filesystem;
namespace log = store_core::log;

struct RenameDone::Shared {
  struct Job {
    fs::path path;
    Item record;
    bool folder = false;  // a folder placed by a rename callback, to become its placeholder
  };
  ContextPtr context;
  platform::Files* files = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stop = false;
  bool watch = false;
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> settled{0};

  void apply(const fs::path& path, const Item& record) {
    auto& ctx = *context;
    std::optional<Error> failed;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped()) return;
      auto facts = cf::read_placeholder(ctx.api(), path);
      // Another item's placeholder now at this path keeps its own identity.
      if (!facts || facts->identity.id != record.id) return;
      if (auto r = cf::set_in_sync(ctx.api(), path, record, true); !r) failed = r.error();
    }
    if (failed)
      log::warn(kTarget, "метка после переноса не обновлена: " + failed->full_text(), {{"id", record.id}});
  }

  bool plain_folder(const fs::path& path) const {
    if (files) {
      auto a = files->attributes(path, platform::Follow::NoLinks);
      return a && a->is_real_directory() && !(a->attributes & platform::attr::REPARSE_POINT);
    }
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
  }

  // The folder is on the server: it becomes the item's placeholder, unless it went or became
  // something else meanwhile. What fails here the local thread takes up with the folder's own
  // event, merging it with the server's folder of its name.
  void place(const fs::path& path, const Item& folder) {
    auto& ctx = *context;
    std::optional<Error> failed;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped() || cf::read_placeholder(ctx.api(), path) || !plain_folder(path)) return;
      auto converted = cf::convert_to_placeholder(ctx.api(), path, folder, true);
      if (converted)
        ctx.remember(folder.id, path);
      else
        failed = converted.error();
    }
    if (failed)
      log::warn(kTarget, "каталог не стал заглушкой: " + failed->full_text(), {{"id", folder.id}});
  }

  // The system answered a rename and never completed it: the server has the item under its new
  // name, the placeholder may still be where it was and names the old versions. The file is
  // moved back to the server's name without the placeholder lock: that rename waits for a
  // callback thread, which may itself be waiting for the lock.
  void settle(const PendingRenames::Unclaimed& u) {
    auto& ctx = *context;
    const auto& id = u.record.id;
    // The entry holds the remote thread off the item until the placeholder is settled.
    struct Done {
      PendingRenames& pending;
      const PendingRenames::Unclaimed& u;
      bool released = false;
      void release() {
        if (!released) pending.settled(u.target, u.record.id);
        released = true;
      }
      ~Done() { release(); }
    } done{ctx.renames().pending, u};
    const auto names_item = [&](const fs::path& p) {
      auto facts = cf::read_placeholder(ctx.api(), p);
      return facts && facts->identity.id == id ? facts : std::nullopt;
    };
    bool at_target = false;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped()) return;
      at_target = names_item(u.target).has_value();
      // Gone from both places, or another item's: the next pass or walk deals with it.
      if (!at_target && (u.source.empty() || !names_item(u.source))) return;
    }
    if (!at_target && files) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(u.target, ec)) && files->rename(u.source, u.target)) at_target = true;
    }
    std::optional<Error> failed;
    bool kept_name = false;
    {
      std::lock_guard lock(ctx.placeholder_lock());
      if (ctx.stopped()) return;
      fs::path path = u.target;
      auto facts = at_target ? names_item(u.target) : std::nullopt;
      if (!facts) {
        facts = u.source.empty() ? std::nullopt : names_item(u.source);
        // Moved on meanwhile by someone else: the next pass or walk deals with it.
        if (!facts) return;
        path = u.source;
        // The map was moved on with the acknowledged rename: it follows the file back.
        ctx.moved(id, u.target, u.source);
        kept_name = true;
      }
      if (auto r = cf::set_in_sync(ctx.api(), path, u.record, facts->in_sync); !r) failed = r.error();
    }
    done.release();
    // Counted once its line is written: whoever waits on the count may read the log.
    if (failed)
      log::warn(kTarget, "метка после переноса не обновлена: " + failed->full_text(), {{"id", id}});
    else
      log::info(kTarget, kept_name ? "перенос не завершён: имя на диске прежнее" : "перенос не завершён: приведено к серверу",
                {{"id", id}});
    ++settled;
  }

  void run() {
    const auto settle_after = context->timings().rename_settle;
    const auto& root = context->root();
    for (;;) {
      std::optional<Job> job;
      {
        // Read before this thread's own lock is taken: a rename acknowledged meanwhile sets
        // `watch`, which the wait sees.
        const auto oldest = context->renames().pending.oldest(root);
        std::unique_lock lock(mu);
        const auto ready = [&] { return stop || watch || !jobs.empty(); };
        if (oldest)
          cv.wait_until(lock, *oldest + settle_after, ready);
        else
          cv.wait(lock, ready);
        watch = false;
        if (stop) return;
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
      }
      if (job && job->folder) {
        place(job->path, job->record);
        continue;
      }
      if (job) {
        apply(job->path, job->record);
        ++handled;
        continue;
      }
      for (const auto& u : context->renames().pending.take_unclaimed(root, std::chrono::steady_clock::now() - settle_after)) {
        bool stopping = false;
        {
          std::lock_guard lock(mu);
          stopping = stop;
        }
        // A stopping engine touches no placeholder: the entry just goes.
        if (stopping)
          context->renames().pending.settled(u.target, u.record.id);
        else
          settle(u);
      }
    }
  }

  void push(Job job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
};

RenameDone::RenameDone(ContextPtr context, platform::Files* files) : shared_(std::make_shared<Shared>()) {
  shared_->context = std::move(context);
  shared_->files = files;
  auto shared = shared_;
  thread_ = threads::spawn("rename-done", [shared] { shared->run(); });
}

RenameDone::~RenameDone() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

void RenameDone::post(fs::path path, Item record) { shared_->push({std::move(path), std::move(record), false}); }

void RenameDone::place(fs::path folder, Item record) { shared_->push({std::move(folder), std::move(record), true}); }

void RenameDone::watch() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->watch = true;
  }
  shared_->cv.notify_one();
}

std::uint64_t RenameDone::handled() const { return shared_->handled.load(); }
std::uint64_t RenameDone::settled() const { return shared_->settled.load(); }

}  // namespace veltrane::sync::filter

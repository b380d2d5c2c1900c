#include "store_client/net/blocking.h"

#include <pthread.h>

#include <system_error>

#include "store_core/fatal.h"

namespace store_client {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           bool numbered)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      numbered_(numbered) {}

BlockingPool::~BlockingPool() {
  // A job still running may post another one and start a thread for it meanwhile: joined too,
  // not left joinable in `threads_` (its destruction would end the process).
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  reap_locked();
  queue_.push_back(std::move(job));
  // A new thread only when no idle one will take the job.
  if (idle_ < queue_.size() && live_ < max_threads_) {
    ++live_;
    const std::size_t id = next_id_++;
    try {
      threads_.emplace_back([this, id] {
        const std::string n = numbered_ ? name_ + "-" + std::to_string(id) : name_;
        pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
        worker_loop();
      });
    } catch (const std::system_error&) {
      // Queued work would wait forever for a thread that never comes.
      store_core::fatal("пул блокирующих задач: поток не запускается");
    }
    return;
  }
  cv_.notify_one();
}

void BlockingPool::run_parts(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& part) {
  struct Parts {
    const std::function<void(std::size_t)>* part;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
    std::exception_ptr error;
  };
  auto parts = std::make_shared<Parts>();
  parts->part = &part;
  parts->count = count;
  // A part is claimed before it runs, and `part` outlives every claimed one.
  auto work = [parts] {
    for (std::size_t i = parts->next.fetch_add(1); i < parts->count; i = parts->next.fetch_add(1)) {
      std::exception_ptr error;
      try {
        (*parts->part)(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard l(parts->mu);
      if (error && !parts->error) parts->error = error;
      if (++parts->done == parts->count) parts->cv.notify_all();
    }
  };
  for (std::size_t h = 0; h < helpers && h + 1 < count; ++h) post(work);
  work();
  std::unique_lock l(parts->mu);
  parts->cv.wait(l, [&] { return parts->done == parts->count; });
  if (parts->error) std::rethrow_exception(parts->error);
}

std::size_t BlockingPool::thread_count() const {
  std::unique_lock lock(mu_);
  return live_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long: this thread exits, another starts on demand
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --live_;
  // Joined by the next post(): a thread cannot join itself.
  finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::reap_locked() {
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();  // it holds no lock any more and is about to return
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

}  // namespace store_client

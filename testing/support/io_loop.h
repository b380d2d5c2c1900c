#pragma once

// For benchmarks: an io_context run by two threads for the life of a benchmark (one for each
// endpoint's strand to use), and the process's resident memory. Test support only.

#include <unistd.h>

#include <exception>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace test_support {

class IoLoop {
 public:
  IoLoop() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoLoop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a coroutine to its end and returns its value.
  template <class T>
  T run(asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(v));
    });
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Resident memory of this process now, in MiB.
inline double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

}  // namespace test_support

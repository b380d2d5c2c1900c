// A device that commits small tree changes in a loop until it is killed; the kill test runs it
// as a child process. Input as driver.h reads it; argv[1] is the first write's number; argv[2],
// when given, the client's state path; argv[3] "busy" runs the client on a blocking pool of one
// thread that always has other work queued, as a busy device's pool has. Prints "ready" once
// connected and "ok <root version>" after each acknowledged commit.

#include "driver.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "store_client/net/blocking.h"
#include "store_client/tree/commits.h"

namespace {

// Rewrites of a few files (their history is trimmed) mixed with new names in a second folder.
std::vector<std::string> path_of(std::uint64_t n) {
  switch (n % 4) {
    case 0: return {"a", "x.txt"};
    case 1: return {"a", "b", "y.txt"};
    case 2: return {"c", fmt::format("f{}", n % 11)};
    default: return {"a", "b", "y.txt"};
  }
}

// Holds the pool's one thread a while, then queues the next such job behind whatever came
// meanwhile: the pool's other work always waits for one of these.
void hold_pool(store_client::BlockingPool* pool) {
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  pool->post([pool] { hold_pool(pool); });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t number = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  const std::string state = argc > 2 ? argv[2] : "";
  const bool busy = argc > 3 && std::string(argv[3]) == "busy";
  std::shared_ptr<store_client::BlockingPool> pool;
  if (busy) pool = std::make_shared<store_client::BlockingPool>("driver-pool", 1);
  auto device = driver::connect([&](store_client::ClientConfig& c) {
    c.history_limit = 3;
    if (!state.empty()) c.state_path = state;
    c.pool = pool;
  });
  if (pool) pool->post([p = pool.get()] { hold_pool(p); });
  driver::say("ready");
  for (;; ++number) {
    store_client::TreeWrite w;
    w.path = path_of(number);
    w.mtime = static_cast<store_core::int128>(number);
    std::vector<store_client::TreeWrite> writes;
    writes.push_back(std::move(w));
    auto r = device->run(device->client->commits().update_tree(std::move(writes)));
    if (!r) driver::fail(r.error().display());
    if (r->empty() || !(*r)[0].applied) driver::fail("write not applied");
    driver::say(fmt::format("ok {}", (*r)[0].version));
  }
}

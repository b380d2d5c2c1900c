// A device that commits small tree changes in a loop until it is killed; the kill test runs it
// as a child process. Input as driver.h reads it; argv[1] is the first write's number. Prints
// "ready" once connected and "ok <root version>" after each acknowledged commit.

#include "driver.h"

#include <fmt/format.h>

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

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t number = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  auto device = driver::connect([](store_client::ClientConfig& c) { c.history_limit = 3; });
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

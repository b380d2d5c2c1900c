// A device that commits small tree changes in a loop until it is killed; the kill test runs it
// as a child process. Reads four lines on stdin: the join text, the user key, the master key
// and the device key seed (hex). argv[1] is the first write's number. Prints "ready" once
// connected and "ok <root version>" after each acknowledged commit, each line in one write.
// Any failure ends it with status 2 after an "error <text>" line.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "store_client/client.h"
#include "store_core/bytes.h"
#include "store_proto/bundle.h"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: the reader never sees half of one, even when killed right after.
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

[[noreturn]] void fail(const std::string& text) {
  say("error " + text);
  std::_Exit(2);
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const std::string& text) {
  auto b = store_core::from_hex(text);
  if (!b || b->size() != N) fail("bad hex input");
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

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
  std::string join, user, master, seed;
  if (!std::getline(std::cin, join) || !std::getline(std::cin, user) || !std::getline(std::cin, master) ||
      !std::getline(std::cin, seed))
    fail("short input");
  std::uint64_t number = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;

  auto bundle = store_proto::JoinBundle::parse(join);
  if (!bundle) fail(bundle.error().display());
  store_client::ClientConfig config;
  for (const auto& n : bundle->nodes) config.control_plane.push_back({n.id, n.addrs});
  config.cluster_key = bundle->cluster_key;
  config.connect_timeout = std::chrono::seconds(5);
  config.node_timeout = std::chrono::seconds(10);
  config.store_timeout = std::chrono::seconds(10);
  config.history_limit = 3;
  store_client::AccountFile account;
  account.user = hex_array<32>(user);
  account.master = hex_array<32>(master);
  const auto device = store_core::crypto::SigningKey::from_seed(hex_array<32>(seed));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  auto connected = asio::co_spawn(io, store_client::Client::connect(io.get_executor(), config, account, device),
                                  asio::use_future)
                       .get();
  if (!connected) fail(connected.error().display());
  auto client = *connected;
  say("ready");
  for (;; ++number) {
    store_client::TreeWrite w;
    w.path = path_of(number);
    w.mtime = static_cast<store_core::int128>(number);
    std::vector<store_client::TreeWrite> writes;
    writes.push_back(std::move(w));
    auto r = asio::co_spawn(io, client->update_tree(std::move(writes)), asio::use_future).get();
    if (!r) fail(r.error().display());
    if (r->empty() || !(*r)[0].applied) fail("write not applied");
    say(fmt::format("ok {}", (*r)[0].version));
  }
}

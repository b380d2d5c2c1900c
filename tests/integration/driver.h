#pragma once

// What the kill tests' device drivers share: they read four lines on stdin (the join text, the
// user key, the master key and the device key seed, in hex), connect one client on a runtime of
// two threads, and print one line per event, each in one write. Any failure ends the driver with
// status 2 after an "error <text>" line.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store_client/client.h"
#include "store_core/bytes.h"
#include "store_proto/bundle.h"

namespace driver {

inline void say(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: the reader never sees half of one, even when killed right after.
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

[[noreturn]] inline void fail(const std::string& text) {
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

// A connected client and the runtime it runs on; the threads are never joined (the driver
// ends by being killed or by _Exit).
struct Device {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<store_client::Client> client;

  template <class A>
  auto run(A work_item) {
    return asio::co_spawn(io, std::move(work_item), asio::use_future).get();
  }
};

// Reads the input, lets `adjust` change the configuration, and connects.
template <class F>
std::unique_ptr<Device> connect(F adjust) {
  std::string join, user, master, seed;
  if (!std::getline(std::cin, join) || !std::getline(std::cin, user) || !std::getline(std::cin, master) ||
      !std::getline(std::cin, seed))
    fail("short input");
  auto bundle = store_proto::JoinBundle::parse(join);
  if (!bundle) fail(bundle.error().display());
  store_client::ClientConfig config;
  for (const auto& n : bundle->nodes) config.control_plane.push_back({n.id, n.addrs});
  config.cluster_key = bundle->cluster_key;
  config.connect_timeout = std::chrono::seconds(5);
  config.node_timeout = std::chrono::seconds(10);
  config.store_timeout = std::chrono::seconds(10);
  adjust(config);
  store_client::AccountFile account;
  account.user = hex_array<32>(user);
  account.master = hex_array<32>(master);
  const auto device_key = store_core::crypto::SigningKey::from_seed(hex_array<32>(seed));

  auto d = std::make_unique<Device>();
  for (int i = 0; i < 2; ++i) d->threads.emplace_back([io = &d->io] { io->run(); });
  auto connected = d->run(store_client::Client::connect(d->io.get_executor(), config, account, device_key));
  if (!connected) fail(connected.error().display());
  d->client = *connected;
  return d;
}

}  // namespace driver

/*
 * Runs a loopback cluster with one client for a test. start builds the cluster first and then
 * connects the client on its executor, because run is what drives the client's coroutines.
 * TearDown goes the other way: it closes the client while the cluster can still run the close,
 * then destroys the cluster.
 */
#pragma once

// Shared by the cluster-networking integration tests: a loopback cluster and a client on it
// with short time limits.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cluster/cluster.h"
#include "store_client/client.h"
#include "store_client/net/net.h"
#include "store_core/blake3.h"

namespace net_testing {

using namespace std::chrono_literals;
using store_client::Client;
using store_client::ClientConfig;
using store_proto::CtlRequest;
using store_proto::CtlResponse;

inline ClientConfig short_config() {
  ClientConfig c;
  c.connect_timeout = 1s;
  c.store_timeout = 3s;
  c.node_timeout = 3s;
  c.retry_wait = 200ms;
  return c;
}

// The shift makes 256-byte blocks differ, as the product alone repeats: with seed 1, byte 0 is 7
// and byte 256 is 7 ^ 1 = 6.
inline store_core::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  store_core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) ^ (i >> 8));
  return b;
}

// Polls `cond` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return cond();
}

class NetTest : public ::testing::Test {
 protected:
  void start(std::size_t nodes, ClientConfig config = short_config(),
             cluster::PullMode pull = cluster::PullMode::SameConnection) {
    cluster::ClusterOptions o;
    o.nodes = nodes;
    o.pull = pull;
    cluster_ = std::make_unique<cluster::Cluster>(o);
    auto key = store_core::crypto::SigningKey::generate();
    auto c = cluster_->run([&]() { return Client::connect(cluster_->executor(), config, store_client::AccountFile{}, key); });
    ASSERT_TRUE(c) << c.error().display();
    client_ = *c;
  }
  void TearDown() override {
    // Empty when start failed to connect or the test closed the client itself.
    if (client_) {
      auto c = std::move(client_);
      cluster_->run([c]() mutable { return Client::close(std::move(c)); });
    }
    cluster_.reset();
  }

  store_client::Net& net() { return *client_->net(); }

  std::unique_ptr<cluster::Cluster> cluster_;
  std::shared_ptr<Client> client_;
};

}  // namespace net_testing

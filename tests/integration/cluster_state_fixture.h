/*
 * Gives each test a fresh cluster and closes its clients in a fixed order afterwards. SetUp builds
 * the cluster, attaches the control plane, then draws a master key and derives the user key from
 * it; config() and account_file() turn that state into client settings, so both need SetUp first.
 * Clients made by connect() share clock_ and are kept in clients_, from which TearDown closes them
 * while the cluster still runs. Test bodies drive each client coroutine to its result through
 * run().
 */
#pragma once

// Shared by the cluster-state integration tests: 14 loopback storage nodes in 11 failure
// domains, the control plane attached, and clients of one account on it with a fake clock.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "store_client/client.h"
#include "store_core/log.h"
#include "support/log_capture.h"

namespace cluster_state_testing {

using namespace std::chrono_literals;
using store_client::AccountFile;
using store_client::Client;
using store_client::ClientConfig;
using store_client::ClientError;

// Reproducible content for round trips: the seed names the file in a failure.
inline store_core::Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  store_core::Bytes out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // Bytes are taken from the low end of the word up, so the content does not depend on the
    // machine's byte order. The bound on j cuts the last word short: n = 10 draws two words and
    // uses two bytes of the second.
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return out;
}

// Collects the warnings logged while it lives.
struct LogCapture : veltrane::testing::LogCapture {
  LogCapture() : veltrane::testing::LogCapture("%v", spdlog::level::info, "warn") {}
};

class ClusterStateTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kNodes = 14;

  void SetUp() override {
    cluster::ClusterOptions o;
    o.nodes = kNodes;
    // Fourteen nodes over eleven names wrap round: nodes 11, 12 and 13 share d0, d1 and d2 with
    // nodes 0, 1 and 2.
    for (std::size_t i = 0; i < kNodes; ++i) o.domains.push_back("d" + std::to_string(i % 11));
    cluster_ = std::make_unique<cluster::Cluster>(o);
    cluster::ControlPlaneOptions cp;
    cp.followers = 0;
    plane_component_ = cluster::attach_control_plane(*cluster_, cp);
    master_ = store_core::crypto::random_array<32>();
    user_ = store_core::crypto::account_signing_key(master_).public_key();
  }

  void TearDown() override {
    // Closing runs on the cluster's runtime, so it has to be finished before cluster_.reset().
    for (auto& c : clients_) {
      auto client = std::move(c);
      cluster_->run([client]() mutable { return Client::close(std::move(client)); });
    }
    clients_.clear();
    cluster_.reset();
  }

  cluster::ControlPlane& plane() { return cluster::control_plane_of(*plane_component_); }

  ClientConfig config() {
    ClientConfig c;
    c.connect_timeout = 2s;
    c.node_timeout = 3s;
    for (const auto& n : plane().control_nodes()) c.control_plane.push_back({n.id, n.addrs});
    c.cluster_key = plane().cluster_key().public_key();
    c.clock = clock_;
    c.api.call_deadline = 5s;
    c.api.connect_limit = 2s;
    c.api.stream_limit = 2s;
    c.api.backoff_step = 5ms;
    return c;
  }

  AccountFile account_file(bool with_master = true) {
    AccountFile f;
    f.user = user_;
    if (with_master) f.master = master_;
    return f;
  }

  std::shared_ptr<Client> connect(ClientConfig c, AccountFile f, const store_core::crypto::SigningKey& device) {
    auto r = cluster_->run([&]() { return Client::connect(cluster_->executor(), c, f, device); });
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the caller gets null.
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return nullptr;
    clients_.push_back(*r);
    return *r;
  }
  std::shared_ptr<Client> connect() { return connect(config(), account_file(), device_); }

  // Runs one client coroutine on the cluster's runtime.
  template <class F>
  auto run(F f) {
    return cluster_->run(std::move(f));
  }

  std::unique_ptr<cluster::Cluster> cluster_;
  std::shared_ptr<cluster::ControlPlaneComponent> plane_component_;
  std::shared_ptr<store_client::FakeMonotonicClock> clock_ = std::make_shared<store_client::FakeMonotonicClock>();
  store_core::crypto::Key master_{};
  store_proto::PublicKey user_{};
  store_core::crypto::SigningKey device_ = store_core::crypto::SigningKey::generate();
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace cluster_state_testing

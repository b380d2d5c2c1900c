// Starts a loopback cluster and prints each storage node's id, domain and address, then the
// join text; runs until it is interrupted. With --account it also creates a test account whose
// key ring opens for the given device (its public key in hex) and prints
// "account <user> <master>" (hex), so that a client in another process can use the cluster;
// each --account makes one more account, printed in the order given. A line "grant <user hex>"
// on standard input is answered "grant <store-grant:v1:…>", a grant one CreateAccount may use.
// With --blobs the nodes keep the bytes of their blobs on disk, in one blob store in that folder,
// instead of in memory (the folder is the caller's to remove).
// Usage: veltrane-cluster [nodes] [--blobs <folder>] [--account <device public key>]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/memory.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage() {
  std::fputs("usage: veltrane-cluster [nodes] [--blobs <folder>] [--account <device public key hex>]\n", stderr);
  std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
  // The nodes stand for long-running servers: their pulls' buffers come from a kept heap, not
  // from pages faulted in afresh for every shard. They hold what they store, so their heap only
  // grows: small pages.
  store_core::memory::keep_freed_memory(store_core::memory::HeapUse::Holding);
  cluster::ClusterOptions options;
  std::vector<store_proto::PeerId> devices;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--blobs") == 0) {
      if (i + 1 >= argc || *argv[i + 1] == '\0') usage();
      options.blob_folder = argv[++i];
    } else if (std::strcmp(argv[i], "--account") == 0) {
      if (i + 1 >= argc) usage();
      auto key = store_core::from_hex(argv[++i]);
      if (!key || key->size() != 32) usage();
      std::array<std::uint8_t, 32> pub{};
      std::copy(key->begin(), key->end(), pub.begin());
      devices.push_back(store_proto::PeerId(pub));
    } else {
      char* end = nullptr;
      const auto n = std::strtoul(argv[i], &end, 10);
      if (end == argv[i] || *end != '\0' || n == 0) usage();
      options.nodes = static_cast<std::size_t>(n);
    }
  }
  cluster::Cluster c(options);
  for (std::size_t i = 0; i < c.size(); ++i) {
    fmt::print("node {} {} {} {}\n", i, c.node(i).id().to_string(), c.node(i).domain(), c.node(i).addr_text());
  }
  auto control = cluster::attach_control_plane(c);
  auto& plane = cluster::control_plane_of(*control);
  fmt::print("{}\n", plane.join_text());
  for (const auto& device : devices) {
    const auto master = store_core::crypto::random_array<32>();
    const auto user = store_core::crypto::account_signing_key(master).public_key();
    plane.put_account(cluster::make_account(user, 1, {device}).account);
    fmt::print("account {} {}\n", store_core::to_hex(user), store_core::to_hex(master));
  }
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Detached: it may sit in a read when the cluster stops.
  std::thread([&plane] {
    char line[512];
    while (std::fgets(line, sizeof line, stdin)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (!l.starts_with("grant ")) continue;
      auto key = store_core::from_hex(l.substr(6));
      if (!key || key->size() != 32) {
        fmt::print("grant refused: not a 64-hex key\n");
      } else {
        store_proto::PublicKey user{};
        std::copy(key->begin(), key->end(), user.begin());
        const auto grant = plane.issue_grant(user);
        fmt::print("grant {}{}\n", store_proto::kGrantPrefix,
                   store_proto::base64url_encode(store_proto::encode_versioned(grant)));
      }
      std::fflush(stdout);
    }
  }).detach();
  while (g_stop == 0) pause();
  return 0;
}

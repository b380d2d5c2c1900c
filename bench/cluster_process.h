#pragma once

// A loopback cluster in a process of its own (`veltrane-cluster 14 --account <device key>`), so
// that the benchmark's process holds only the client: the join text the cluster prints and the
// test account it made for the device key. With a blob folder the nodes keep their blobs' bytes
// in a blob store there instead of in memory.

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/child_process.h"
#include "store_client/account/keys.h"
#include "store_core/crypto.h"
#include "store_core/bytes.h"

namespace bench_cluster {

struct Process {
  std::unique_ptr<cluster::Child> child;
  std::string join;
  store_client::AccountFile account;
};

inline std::expected<Process, std::string> start_process(const store_core::crypto::PublicKey& device,
                                                          const std::optional<std::filesystem::path>& blob_folder = {}) {
  Process out;
  std::string program = VELTRANE_CLUSTER_EXE;
  // A copy of an earlier build, for alternated runs of two builds.
  if (const char* exe = std::getenv("VELTRANE_CLUSTER_EXE"); exe != nullptr && *exe != '\0') program = exe;
  std::vector<std::string> args{"14", "--account", store_core::to_hex(device)};
  if (blob_folder) args.insert(args.begin() + 1, {"--blobs", blob_folder->string()});
  // Side-by-side runs (bench/peers.sh) keep the cluster on cores of its own, off the client's.
  if (const char* cpus = std::getenv("VELTRANE_CLUSTER_CPUS"); cpus != nullptr && *cpus != '\0') {
    args.insert(args.begin(), {"-c", cpus, program});
    program = "/usr/bin/taskset";
  }
  out.child = std::make_unique<cluster::Child>(program, args, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string account;
  while (account.empty()) {
    auto l = out.child->line(deadline);
    if (!l) return std::unexpected(std::string("the cluster printed no account"));
    if (l->rfind("store-join:", 0) == 0) out.join = *l;
    if (l->rfind("account ", 0) == 0) account = l->substr(8);
  }
  std::istringstream fields(account);
  std::string user_hex, master_hex;
  fields >> user_hex >> master_hex;
  auto user = store_core::from_hex(user_hex);
  auto master = store_core::from_hex(master_hex);
  if (out.join.empty() || !user || !master || user->size() != 32 || master->size() != 32)
    return std::unexpected(std::string("bad join text or account line"));
  std::copy(user->begin(), user->end(), out.account.user.begin());
  store_core::crypto::Key m{};
  std::copy(master->begin(), master->end(), m.begin());
  out.account.master = m;
  return out;
}

}  // namespace bench_cluster

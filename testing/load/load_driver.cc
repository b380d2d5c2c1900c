// Runs one hostile load against an endpoint on 127.0.0.1 and holds it:
//   veltrane-load <attack> <port> <peer id hex> <blob hash hex> <count> <sources> <hold ms> [gets]
// Attacks (every one bounded in count and time, traffic to 127.0.0.1 only):
//   unread-gets   <count> connections, each with <gets> (16 when not given) whole-blob gets it
//                 never reads
//   filled-slots  <count> connections, each with 16 gets whose requests never end and 4 streams
//                 of 1 MiB that never end
//   retry-hellos  <count> ClientHellos at 2,500/s from <sources> addresses that answer the Retry,
//                 then go silent
//   dials         <count> dials at once from one address, kept open
//   resets        <count> packets for unknown connections from <sources> addresses
// Prints "ready <what was done>" once the load stands, holds it for <hold ms> (60 s at most),
// closes its connections and prints "done".
// VELTRANE_LOAD_CPUS (a list such as "0-3" or "2,3") pins the driver to those cores, so that the
// attacked process can be measured on cores of its own.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "store_core/format.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/endpoint.h"
#include "support/udp_flood.h"

namespace {

using namespace store_transport;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string attack;
  unsigned short port = 0;
  PeerId peer;
  Hash hash;
  int count = 0;
  int sources = 1;
};

template <class T>
std::optional<T> from_hex(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  T out;
  out.bytes = b;
  return out;
}

int hold_ms = 3000;

void hold() { std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(hold_ms, 0, 60'000))); }

struct Run {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<int> left{0};
  std::atomic<int> ok{0};
  Run() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Run() {
    guard.reset();
    for (auto& t : threads) t.join();
  }
  void wait_all() {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (left.load() > 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

EndpointPtr bind_at(asio::any_io_executor ex, const std::string& addr) {
  EndpointBuilder b;
  b.clear_bind_addrs();
  (void)b.add_bind_addr(addr);
  auto r = b.bind(ex);
  if (!r) std::abort();
  return *r;
}

PeerAddr target(const Args& a) {
  return PeerAddr{a.peer, {SocketAddr(asio::ip::make_address("127.0.0.1"), a.port)}};
}

// Opens streams on one connection: `gets` whole-blob gets nobody reads, `unfinished` requests of
// one byte that never end, and `big` streams of 1 MiB that never end.
asio::awaitable<void> load_connection(EndpointPtr ep, Args a, int gets, int unfinished, int big, Run* run,
                                      std::vector<std::shared_ptr<void>>* keep, std::mutex* mu) {
  auto conn = co_await ep->dial(target(a), std::string(kBlobsAlpn), std::chrono::seconds(20));
  if (conn) {
    std::vector<std::shared_ptr<void>> mine;
    mine.push_back(*conn);
    bool all = true;
    for (int i = 0; i < gets && all; ++i) {
      auto s = co_await (*conn)->open_bi();
      if (!s) break;
      auto get = co_await BlobGet::start(std::move(*s), a.hash);
      all = get.has_value();
      if (get) mine.push_back(std::make_shared<BlobGet>(std::move(*get)));
    }
    static const Bytes one_mib(1 << 20, 0x42);
    for (int i = 0; i < unfinished + big && all; ++i) {
      auto s = co_await (*conn)->open_bi();
      if (!s) break;
      const std::uint8_t first = 0;
      const ByteSpan bytes = i < unfinished ? ByteSpan(&first, 1) : ByteSpan(one_mib);
      auto writing = (*s)->write_all(bytes);
      all = (co_await std::move(writing)).has_value();
      mine.push_back(std::shared_ptr<Stream>(std::move(*s)));
    }
    if (all) run->ok.fetch_add(1);
    std::lock_guard lock(*mu);
    for (auto& m : mine) keep->push_back(std::move(m));
  }
  run->left.fetch_sub(1);
}

asio::awaitable<void> dial_and_keep(EndpointPtr ep, Args a, Run* run, std::vector<std::shared_ptr<void>>* keep,
                                    std::mutex* mu) {
  auto conn = co_await ep->dial(target(a), std::string(kBlobsAlpn), std::chrono::seconds(20));
  if (conn) {
    run->ok.fetch_add(1);
    std::lock_guard lock(*mu);
    keep->push_back(*conn);
  }
  run->left.fetch_sub(1);
}

asio::awaitable<void> close_endpoint(EndpointPtr ep, Run* run) {
  co_await ep->close();
  run->left.fetch_sub(1);
}

int connections(const Args& a, int gets, int unfinished, int big, int per_endpoint) {
  Run run;
  std::vector<EndpointPtr> eps;
  std::vector<std::shared_ptr<void>> keep;
  std::mutex mu;
  run.left = a.count;
  for (int i = 0; i < a.count; ++i) {
    if (i % per_endpoint == 0) eps.push_back(bind_at(run.io.get_executor(), "127.0.0.1:0"));
    if (gets + unfinished + big == 0)
      asio::co_spawn(run.io, dial_and_keep(eps.back(), a, &run, &keep, &mu), asio::detached);
    else
      asio::co_spawn(run.io, load_connection(eps.back(), a, gets, unfinished, big, &run, &keep, &mu), asio::detached);
  }
  run.wait_all();
  std::printf("ready %d of %d connections loaded\n", run.ok.load(), a.count);
  std::fflush(stdout);
  hold();
  {
    std::lock_guard lock(mu);
    keep.clear();
  }
  run.left = static_cast<int>(eps.size());
  for (auto& e : eps) asio::co_spawn(run.io, close_endpoint(e, &run), asio::detached);
  run.wait_all();
  return 0;
}

int retry_hellos(const Args& a) {
  std::vector<std::unique_ptr<test_support::RetryFlood>> floods;
  for (int i = 0; i < a.sources; ++i) {
    const std::string source = fmt::format("127.0.{}.{}", 1 + i / 250, 2 + i % 250);
    floods.push_back(std::make_unique<test_support::RetryFlood>(source.c_str(), std::string(kBlobsAlpn)));
  }
  int sent = 0, answered = 0;
  // 2,500 a second, five from each source in turn.
  const auto start = Clock::now();
  while (sent < a.count && Clock::now() - start < std::chrono::seconds(30)) {
    for (auto& f : floods) {
      for (int i = 0; i < 5 && sent < a.count; ++i, ++sent) f->hello(a.port);
      answered += f->answer_retries(a.port, 0);
      std::this_thread::sleep_until(start + std::chrono::microseconds(400LL * sent));
    }
  }
  for (auto& f : floods) answered += f->answer_retries(a.port, 20);
  std::printf("ready %d hellos, %d retries answered\n", sent, answered);
  std::fflush(stdout);
  hold();
  return 0;
}

int resets(const Args& a) {
  std::vector<std::unique_ptr<test_support::LoopbackUdp>> socks;
  for (int i = 0; i < a.sources; ++i) {
    const std::string source = fmt::format("127.0.{}.{}", 1 + i / 250, 2 + i % 250);
    socks.push_back(std::make_unique<test_support::LoopbackUdp>(source.c_str()));
  }
  int sent = 0;
  // Spread over about two seconds, so that the genuine peer's packets fall inside the flood.
  const auto start = Clock::now();
  while (sent < a.count && Clock::now() - start < std::chrono::seconds(10)) {
    for (auto& s : socks)
      if (sent < a.count && s->send_to(a.port, test_support::unknown_connection_packet())) ++sent;
    const auto due = start + std::chrono::microseconds(2'000'000LL * sent / std::max(a.count, 1));
    std::this_thread::sleep_until(due);
  }
  std::printf("ready %d packets\n", sent);
  std::fflush(stdout);
  hold();
  return 0;
}

void pin_from_env() {
  const char* list = std::getenv("VELTRANE_LOAD_CPUS");
  if (!list || !*list) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p;) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    long last = first;
    if (end == p) return;
    if (*end == '-') {
      p = end + 1;
      last = std::strtol(p, &end, 10);
      if (end == p) return;
    }
    for (long c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(static_cast<int>(c), &set);
    p = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "VELTRANE_LOAD_CPUS=%s not applied\n", list);
}

}  // namespace

int main(int argc, char** argv) {
  pin_from_env();
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: veltrane-load <attack> <port> <peer id hex> <blob hash hex> <count> <sources> <hold ms> [gets]\n");
    return 2;
  }
  Args a;
  a.attack = argv[1];
  a.port = static_cast<unsigned short>(std::atoi(argv[2]));
  auto peer = from_hex<PeerId>(argv[3]);
  auto hash = from_hex<Hash>(argv[4]);
  if (!peer || !hash) return 2;
  a.peer = *peer;
  a.hash = *hash;
  a.count = std::atoi(argv[5]);
  a.sources = std::max(1, std::atoi(argv[6]));
  hold_ms = std::atoi(argv[7]);
  const int gets = argc > 8 ? std::clamp(std::atoi(argv[8]), 1, 1000) : 16;
  int rc = 2;
  if (a.attack == "unread-gets") {
    rc = connections(a, gets, 0, 0, 16);
  } else if (a.attack == "filled-slots") {
    rc = connections(a, 0, 16, 4, 16);
  } else if (a.attack == "dials") {
    rc = connections(a, 0, 0, 0, 1 << 30);
  } else if (a.attack == "retry-hellos") {
    rc = retry_hellos(a);
  } else if (a.attack == "resets") {
    rc = resets(a);
  } else {
    std::fprintf(stderr, "unknown attack %s\n", a.attack.c_str());
    return 2;
  }
  std::printf("done\n");
  std::fflush(stdout);
  return rc;
}

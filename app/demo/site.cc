// veltrane-demo-site CLUSTER VELTRANE PORT-FILE JOIN-FILE: the web site of the desktop demo on
// 127.0.0.1. It starts the loopback cluster and owns its input, writes the cluster's join text
// and its own port, and answers "/en/connect?user=…&state=…" by asking the cluster for a grant
// for "user" and running VELTRANE with the program's answer address (no scheme handler here).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <asio.hpp>

#include "veltrane/app/url.h"

namespace demo_site {

// The nodes the default coding places a stripe on (8 data and 6 parity shards), as in the run
// command: with fewer the client's write quorum is never met and nothing uploads.
constexpr const char* kNodes = "14";

struct Cluster {
  FILE* in = nullptr;
  FILE* out = nullptr;
  std::string line(std::string_view prefix) {
    char buf[8192];
    while (std::fgets(buf, sizeof buf, out)) {
      std::string l(buf);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.starts_with(prefix)) return l;
    }
    std::cerr << "veltrane-demo-site: the cluster stopped\n";
    std::exit(1);
  }
};

Cluster start_cluster(const char* exe) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the cluster ends with the site
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
    ::execl(exe, exe, kNodes, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  return {::fdopen(in[1], "w"), ::fdopen(out[0], "r")};
}

std::optional<std::string> param(const veltrane::url::Url& u, std::string_view name) {
  for (auto& [n, v] : veltrane::url::form_pairs(u.query.value_or("")))
    if (n == name && !v.empty()) return v;
  return std::nullopt;
}

bool hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void answer(asio::ip::tcp::socket& s, const std::string& status, const std::string& body) {
  const auto text = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  asio::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

}  // namespace demo_site

int main(int argc, char** argv) {
  using namespace demo_site;
  if (argc != 5) {
    std::cerr << "usage: veltrane-demo-site CLUSTER VELTRANE PORT-FILE JOIN-FILE\n";
    return 2;
  }
  ::signal(SIGCHLD, SIG_IGN);  // the answering copies of the program are not waited for
  auto cluster = start_cluster(argv[1]);
  // The cluster prints its nodes, then the join text.
  std::string join;
  for (;;) {
    auto l = cluster.line("");
    if (!l.starts_with("node ")) {
      join = l;
      break;
    }
  }
  std::ofstream(argv[4]) << join << "\n";

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::ofstream(argv[3]) << acceptor.local_endpoint().port() << "\n";
  std::cout << "site on http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    asio::streambuf request;
    asio::error_code ec;
    asio::read_until(s, request, "\r\n\r\n", ec);
    if (ec) continue;
    std::istream head(&request);
    std::string method, target;
    head >> method >> target;
    auto u = veltrane::url::parse("http://127.0.0.1" + target);
    if (method != "GET" || !u || !u->pathname().ends_with("/connect")) {
      answer(s, "404 Not Found", "<h1>Not here</h1>");
      continue;
    }
    auto user = param(*u, "user"), state = param(*u, "state");
    if (!user || !state || !hex64(*user) || state->find_first_not_of("0123456789abcdef") != std::string::npos) {
      answer(s, "400 Bad Request", "<h1>The sign-in address is incomplete</h1>");
      continue;
    }
    std::fprintf(cluster.in, "grant %s\n", user->c_str());
    std::fflush(cluster.in);
    const auto grant = cluster.line("grant ").substr(6);
    if (!grant.starts_with("store-grant:")) {
      answer(s, "500 Internal Server Error", "<h1>No grant</h1>");
      continue;
    }
    answer(s, "200 OK",
           "<!doctype html><meta charset=utf-8><title>Veltrane</title><h1>Signed in</h1>"
           "<p>Go back to the Veltrane window and choose your password.</p>");
    std::cout << "grant issued for " << user->substr(0, 16) << "…" << std::endl;
    const std::string arg = "veltrane://auth?state=" + *state + "&grant=" + grant;
    if (::fork() == 0) {
      ::execl(argv[2], argv[2], arg.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
}

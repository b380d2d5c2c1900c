// A second process for the instance-channel tests.
//   hold DIR         become the first instance in DIR, say "ready", wait to be killed
//   send-as UID DIR  drop to UID, connect to DIR's socket and write "intruder"; exit 0 once
//                    connected (the server may close on us mid-write)
//   squat UID PATH   drop to UID, listen on PATH (a socket), say "ready", accept and wait

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "veltrane/platform/sim.h"

namespace {

void drop_to(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::perror("drop privileges");
    std::exit(3);
  }
}

void ready() {
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane::platform;
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    sim::InstanceChannel channel(argv[2]);
    auto l = channel.listen();
    if (!l) return 2;
    ready();
    for (;;) ::pause();
  }
  if (argc == 4 && std::strcmp(argv[1], "send-as") == 0) {
    drop_to(static_cast<uid_t>(std::atoi(argv[2])));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    auto path = std::string(argv[3]) + "/veltrane-instance.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 4;
    }
    // The server drops a stranger at once: its close may come before the write, which must
    // then fail with EPIPE rather than kill this process, as the program's own send does.
    [[maybe_unused]] auto n = ::send(fd, "intruder", 8, MSG_NOSIGNAL);
    ::close(fd);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "squat") == 0) {
    drop_to(static_cast<uid_t>(std::atoi(argv[2])));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, argv[3], sizeof a.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      std::perror("squat");
      return 4;
    }
    ready();
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  return 1;
}

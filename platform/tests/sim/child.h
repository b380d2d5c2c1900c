/*
 * Starts the helper program with its standard output on a pipe, so that a test can wait for the
 * "ready" line before it relies on the other process. Whatever the test does, the destructor kills
 * and reaps a helper not yet waited for. A second helper makes temporary folders with a chosen
 * mode for tests that involve another user.
 */
#pragma once

// A second process of the instance-channel tests (the program VELTRANE_INSTANCE_CHILD), and a
// folder that other users may enter.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace veltrane::platform::child {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr uid_t NOBODY = 65534;

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), VELTRANE_INSTANCE_CHILD);
    std::vector<char*> argv;
    // The pointers lead into `args`, which must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  bool ready(std::chrono::milliseconds limit = 10s) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[16] = {};
    return ::read(out_, buf, sizeof buf - 1) > 0 && std::string(buf).starts_with("ready");
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A reaped pid may be given to another process, so it is forgotten and the destructor will not
    // signal it.
    pid_ = -1;
    return status;
  }
  void kill9() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A folder other users may enter: the tree of the build folder may not let them.
inline fs::path open_dir(mode_t mode) {
  char tmpl[] = "/tmp/veltrane-test-XXXXXX";
  // mkdtemp makes the folder for its owner alone. The chmod after it sets the mode exactly, as the
  // umask does not apply.
  const char* d = ::mkdtemp(tmpl);
  EXPECT_TRUE(d);
  ::chmod(d, mode);
  return d;
}

}  // namespace veltrane::platform::child

#pragma once

// A child process for the kill tests and the benchmarks that run the cluster apart: its stdin
// and stdout on pipes, read line by line with a deadline, killed with SIGKILL.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace cluster {

class Child {
 public:
  // `input` is written to its stdin, which is then closed (kept open for send() with
  // `keep_input`): keys go through a pipe, not the command line.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& input,
        bool keep_input = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      throw std::runtime_error("spawn " + program);
    }
    in_ = in[1];
    // A child that ended makes later writes fail with EPIPE instead of ending this process.
    if (keep_input) ::signal(SIGPIPE, SIG_IGN);
    if (!send_text(input) || !keep_input) close_input();
  }
  Child(const std::string& program, const std::string& arg, const std::string& input)
      : Child(program, std::vector<std::string>{arg}, input) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_input();
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next whole line, or nullopt at end of output or once `deadline` passed.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string l = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }
  // Its output has ended (line() found no more).
  bool ended() const { return ended_; }

  // One more line on its stdin (kept open by the constructor); false once it is closed or gone.
  bool send(const std::string& line) { return send_text(line + "\n"); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Kills and reaps it; true when SIGKILL is what ended it.
  bool kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  bool send_text(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const auto n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace cluster

// veltrane-demo-device DATA JOIN ACCOUNT PASSWORD COMMAND NAME FILE: the user's other device in
// the desktop demo's test, a session of its own on the account over the demo's cluster; it signs
// in with the password on first use.
//   put NAME FILE      uploads FILE into the account's top folder as NAME
//   expect NAME FILE   waits up to 60 s until the top folder holds NAME with FILE's bytes
// Exits 0 on success and 1 with a line on standard error otherwise.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "store_ffi/session.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int fail(const std::string& what) {
  std::cerr << "veltrane-demo-device: " << what << "\n";
  return 1;
}

// The server's copy of NAME in the top folder, when it is there and downloads.
std::optional<std::string> server_copy(const store_ffi::Session& s, const std::string& name, const fs::path& scratch) {
  // A listing comes from the session's catalogue: the change feed brings it to the server's root.
  if (auto anchor = s.root_anchor()) (void)s.changes(*anchor);
  std::optional<std::string> after;
  for (;;) {
    auto page = s.list_dir("root", after);
    if (!page) return std::nullopt;
    for (const auto& item : page->items) {
      if (item.name != name || item.is_dir) continue;
      if (!s.download(item.id, item.content_version, scratch)) return std::nullopt;
      return read_file(scratch);
    }
    if (!page->next) return std::nullopt;
    after = page->next;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: veltrane-demo-device DATA JOIN ACCOUNT PASSWORD put|expect NAME FILE\n";
    return 2;
  }
  const fs::path data = argv[1];
  const std::string join = argv[2], account = argv[3], password = argv[4], command = argv[5], name = argv[6];
  const fs::path file = argv[7];
  auto opened = store_ffi::Session::open(data, join);
  if (!opened) return fail("session: " + opened.error().display());
  auto& s = *opened;
  s.set_device_name("demo device 2");
  if (!s.has_account()) {
    if (auto r = s.sign_in(store_ffi::PasswordSignIn{password, account}); !r)
      return fail("sign-in: " + r.error().display());
  }
  int rc = 0;
  if (command == "put") {
    if (auto r = s.create_item("root", name, file, 0); !r) rc = fail("upload: " + r.error().display());
  } else if (command == "expect") {
    const auto want = read_file(file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<std::string> got;
    for (;;) {
      got = server_copy(s, name, data / "expected.tmp");
      if (got == want || std::chrono::steady_clock::now() >= deadline) break;
      // Returns when the account's root moves, or after the wait.
      (void)s.wait_root_change(2000);
    }
    if (got != want) rc = fail(got ? name + " differs on the server" : name + " never reached the server");
  } else {
    rc = fail("unknown command " + command);
  }
  s.shutdown();
  return rc;
}

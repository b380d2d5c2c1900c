#pragma once

// The Win32 back ends: what MinGW-w64 declares and wine runs.

#include <memory>
#include <string>

#include "veltrane/platform/desktop.h"
#include "veltrane/platform/environment.h"
#include "veltrane/platform/files.h"
#include "veltrane/platform/identity.h"
#include "veltrane/platform/instance_channel.h"
#include "veltrane/platform/registry.h"
#include "veltrane/platform/shell.h"
#include "veltrane/platform/watcher.h"

namespace veltrane::platform::win32 {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

class Registry final : public platform::Registry {
 public:
  Result<void> create_key(const std::string& key) override;
  Result<void> set_value(const std::string& key, const std::string& name, const RegistryValue& value) override;
  Result<RegistryValue> value(const std::string& key, const std::string& name) override;
  Result<std::vector<std::string>> subkeys(const std::string& key) override;
  Result<void> delete_tree(const std::string& key) override;
};

class Files final : public platform::Files {
 public:
  Result<FileAttributes> attributes(const std::filesystem::path& path, Follow follow) override;
  Result<void> set_attributes(const std::filesystem::path& path, std::uint32_t attributes) override;
  Result<std::vector<DirEntry>> list(const std::filesystem::path& folder) override;
  Result<void> remove(const std::filesystem::path& path) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<std::unique_ptr<File>> open(const std::filesystem::path& path, Access access) override;
  Result<bool> owned(const std::filesystem::path& path) override;
};

class Identity final : public platform::Identity {
 public:
  Result<std::string> user_sid() override;
  std::uint32_t process_id() override;
  std::optional<std::string> computer_name() override;
  std::uint16_t ui_language() override;
  Result<std::string> executable_path() override;
};

class Environment final : public platform::Environment {
 public:
  std::optional<std::string> get(const std::string& name) override;
  std::string windows_folder() override;
};

class Shell final : public platform::Shell {
 public:
  Result<void> launch(const std::string& file, const std::optional<std::string>& parameters) override;
  void notify_change(std::int32_t event, std::uint32_t flags, const std::string& path) override;
};

class Clipboard final : public platform::Clipboard {
 public:
  Result<void> set_text(const std::string& text) override;
  Result<std::string> text() override;
};

// A named pipe open only to this user, and a named mutex that tells the first instance: some
// systems (wine) ignore FILE_FLAG_FIRST_PIPE_INSTANCE, which stays as a second guard.
// "Veltrane-instance-{SID}" of this process's user.
Result<std::string> instance_name();

class InstanceChannel final : public platform::InstanceChannel {
 public:
  // The program's is instance_name(): one channel per user, never one shared by the machine.
  explicit InstanceChannel(std::string name) : name_(std::move(name)) {}
  Result<std::unique_ptr<InstanceListener>> listen() override;
  Result<void> send(std::span<const std::uint8_t> message) override;
  std::wstring pipe_name() const;

 private:
  std::string name_;
};

// ReadDirectoryChangesW on the root, one thread per watch. `buffer` is the size of each read's
// buffer, which is also what the system keeps between reads before it reports lost events.
class Watcher final : public platform::Watcher {
 public:
  explicit Watcher(std::size_t buffer = 65536) : buffer_(buffer) {}
  Result<std::unique_ptr<Watch>> watch(const std::filesystem::path& root, WatchHandler handler) override;

 private:
  std::size_t buffer_;
};

// A message loop on the thread that made it, with a hidden message-only window: posted tasks
// and the wake timer arrive as its messages, so they also run inside the system's modal loops
// (a popup menu, a window being moved). Made, run and ended on one thread.
class EventLoop final : public platform::EventLoop {
 public:
  EventLoop();
  ~EventLoop() override;
  std::shared_ptr<EventProxy> proxy() override;
  void run(Task on_start, Task on_wake) override;
  void wake_at(std::chrono::steady_clock::time_point when) override;
  void quit() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A notification-area icon on a hidden window of its own. The popup menu opens at the pointer
// when the left or right button is released over the icon; every press, release and double
// click is reported first. Pictures are the program's icon groups (resources 1, 2, 3) at the
// small-icon size. Main thread.
class Tray final : public platform::Tray {
 public:
  Tray();
  ~Tray() override;
  Result<void> create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) override;
  Result<void> set_icon(int icon) override;
  Result<void> set_tooltip(const std::string& tooltip) override;
  Result<void> insert_item(std::size_t position, const MenuItem& item) override;
  Result<void> remove_item(const std::string& id) override;
  Result<void> set_item(const std::string& id, const std::string& text, bool enabled) override;
  void on_menu(std::function<void(const std::string&)> handler) override;
  void on_click(std::function<void(const TrayClick&)> handler) override;
  void on_load_error(std::function<void(int, const Error&)> handler) override;

  // For tests: the hidden window (an HWND) and the message the icon reports to it, the width of
  // the picture shown (0 for none), and the menu as it stands (an HMENU).
  void* window() const;
  unsigned callback_message() const;
  int picture_width() const;
  void* menu() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True under wine, which keeps no PINNED/UNPINNED bits.
bool running_under_wine();

}  // namespace veltrane::platform::win32

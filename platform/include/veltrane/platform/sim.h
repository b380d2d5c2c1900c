#pragma once

// Linux stand-ins that behave like Windows. Placeholders are real files whose cloud state lives
// in user xattrs; programs and Explorer are played by sim::User.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltrane/platform/cloud_files.h"
#include "veltrane/platform/desktop.h"
#include "veltrane/platform/environment.h"
#include "veltrane/platform/files.h"
#include "veltrane/platform/identity.h"
#include "veltrane/platform/instance_channel.h"
#include "veltrane/platform/registry.h"
#include "veltrane/platform/shell.h"
#include "veltrane/platform/sync_roots.h"
#include "veltrane/platform/watcher.h"

namespace veltrane::platform::sim {

// The folder holding the registry and the sync-root registrations: VELTRANE_SIM_STATE, else
// $XDG_STATE_HOME/veltrane-sim, else ~/.local/state/veltrane-sim.
std::filesystem::path default_state_dir();

// One recorded platform call.
struct JournalEntry {
  std::string call;  // "execute", "progress", "create", "callback", "launch", ...
  std::string path;
  std::uint32_t flags = 0;
  std::int64_t a = 0;  // call-specific: offset, total, size
  std::int64_t b = 0;  // call-specific: length, completed
  std::uint32_t status = 0;
  std::uint32_t pid = 0;
  std::string text;  // call-specific: launch parameters, menu item id

  JournalEntry(std::string call_ = {}, std::string path_ = {}, std::uint32_t flags_ = 0, std::int64_t a_ = 0,
               std::int64_t b_ = 0, std::uint32_t status_ = 0, std::uint32_t pid_ = 0, std::string text_ = {})
      : call(std::move(call_)), path(std::move(path_)), flags(flags_), a(a_), b(b_), status(status_), pid(pid_),
        text(std::move(text_)) {}
};

class Journal {
 public:
  void add(JournalEntry e);
  std::vector<JournalEntry> entries() const;
  std::vector<JournalEntry> entries(const std::string& call) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
};

class SyncRoots final : public platform::SyncRoots {
 public:
  explicit SyncRoots(std::filesystem::path state_dir);
  Result<SyncRootInfo> info(const std::string& id) override;
  Result<void> register_root(const SyncRootInfo& info) override;
  Result<std::vector<SyncRootInfo>> list() override;
  Result<void> unregister(const std::string& id) override;

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

class Registry final : public platform::Registry {
 public:
  explicit Registry(std::filesystem::path state_dir);
  Result<void> create_key(const std::string& key) override;
  Result<void> set_value(const std::string& key, const std::string& name, const RegistryValue& value) override;
  Result<RegistryValue> value(const std::string& key, const std::string& name) override;
  Result<std::vector<std::string>> subkeys(const std::string& key) override;
  Result<void> delete_tree(const std::string& key) override;

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

struct CloudSettings {
  std::chrono::milliseconds fetch_timeout{60'000};  // no transfer and no progress for this long
  unsigned callback_threads = 4;
  // A root without a pin of its own is pinned when connected, with all below it that has none,
  // as "always keep on this device" on it would be: no file manager here can set a pin.
  bool pin_roots = false;
};

// The settings of the program's stand-in: pin_roots when VELTRANE_SIM_PIN_ROOTS is "1".
CloudSettings default_cloud_settings();

enum class Pin : std::uint8_t { Unspecified, Pinned, Unpinned };

class CloudFiles final : public platform::CloudFiles {
 public:
  CloudFiles(platform::SyncRoots& roots, CloudSettings settings = {});
  ~CloudFiles() override;

  Result<std::int64_t> connect(const std::filesystem::path& root, std::span<const CallbackEntry> table,
                               std::uint64_t context, std::uint32_t flags) override;
  Result<void> disconnect(std::int64_t connection_key) override;
  Result<void> execute(const Operation& op) override;
  Result<void> report_progress(std::int64_t ck, std::int64_t tk, std::int64_t total, std::int64_t completed) override;
  Result<void> update_provider_status(std::int64_t ck, std::uint32_t provider_status) override;
  Result<void> create(const std::filesystem::path& parent, const PlaceholderCreate& entry) override;
  Result<void> convert(const std::filesystem::path& path, std::span<const std::uint8_t> identity,
                       std::uint32_t flags) override;
  Result<void> update(const std::filesystem::path& path, const std::optional<FsMetadata>& metadata,
                      std::span<const std::uint8_t> identity, std::uint32_t flags) override;
  Result<PlaceholderInfo> read(const std::filesystem::path& path) override;
  Result<void> set_in_sync(const std::filesystem::path& path, bool in_sync) override;
  Result<void> hydrate(const std::filesystem::path& path) override;
  Result<void> dehydrate(const std::filesystem::path& path) override;

  Journal& journal() { return journal_; }

  // What the system does for a process `pid`. Failures of the provider come back as
  // Kind::Status with its NTSTATUS.
  Result<void> fetch_for(const std::filesystem::path& path, std::uint32_t pid);
  Result<void> remove_for(const std::filesystem::path& path, std::uint32_t pid);
  Result<void> rename_for(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t pid);
  // The notifications alone, for a layer that makes the change itself right after: SUCCESS
  // when the path is no placeholder of a connected root, else the provider's answer.
  std::uint32_t notify_delete(const std::filesystem::path& path, std::uint32_t pid);
  std::uint32_t notify_rename(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t pid);
  // Posts RENAME_COMPLETION for a placeholder now at `to` inside a connected root.
  void rename_completed(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t pid);
  // Raises one callback of the connection's table as given, keys and context included, and
  // returns the status the provider answered with (UNSUCCESSFUL when it answered nothing).
  std::uint32_t dispatch(std::int64_t connection_key, CallbackInfo info);

 private:
  struct Connection;
  struct Request;

  std::shared_ptr<Connection> connection_for(const std::filesystem::path& path);
  std::uint32_t raise(const std::shared_ptr<Connection>& conn, CallbackInfo info, bool wait);
  void post(std::function<void()> job);
  void worker();

  platform::SyncRoots& roots_;
  CloudSettings settings_;
  Journal journal_;
  std::mutex mutex_;
  std::condition_variable jobs_cv_;
  std::vector<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::map<std::int64_t, std::shared_ptr<Connection>> connections_;  // disconnected ones stay, closed
  std::map<std::int64_t, std::shared_ptr<Request>> requests_;
  std::int64_t next_connection_ = 1;
  std::int64_t next_transfer_ = 1;
  std::vector<std::thread> threads_;
};

// Programs and Explorer acting on files of a sync root.
class User {
 public:
  explicit User(CloudFiles& cf) : cf_(cf) {}
  // The whole content; a placeholder without content is fetched first and the provider's
  // refusal reaches the opener.
  Result<std::vector<std::uint8_t>> open_read(const std::filesystem::path& path, std::uint32_t pid);
  // Fetches a placeholder's content first, then writes (the placeholder is no longer in sync).
  Result<void> write(const std::filesystem::path& path, std::int64_t offset, std::span<const std::uint8_t> data,
                     std::uint32_t pid);
  Result<void> remove(const std::filesystem::path& path, std::uint32_t pid) { return cf_.remove_for(path, pid); }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t pid) {
    return cf_.rename_for(from, to, pid);
  }
  Result<void> set_pin(const std::filesystem::path& path, Pin pin);
  std::uint32_t dispatch(std::int64_t connection_key, CallbackInfo info) { return cf_.dispatch(connection_key, std::move(info)); }

 private:
  CloudFiles& cf_;
};

// The engine's own file calls; removes and renames in a connected root raise the provider's
// callbacks with `pid`.
class Files final : public platform::Files {
 public:
  explicit Files(CloudFiles* cf = nullptr, std::uint32_t pid = 0);
  Result<FileAttributes> attributes(const std::filesystem::path& path, Follow follow) override;
  Result<void> set_attributes(const std::filesystem::path& path, std::uint32_t attributes) override;
  Result<std::vector<DirEntry>> list(const std::filesystem::path& folder) override;
  Result<void> remove(const std::filesystem::path& path) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<std::unique_ptr<File>> open(const std::filesystem::path& path, Access access) override;
  Result<bool> owned(const std::filesystem::path& path) override;

 private:
  CloudFiles* cf_;
  std::uint32_t pid_;
};

class Identity final : public platform::Identity {
 public:
  Result<std::string> user_sid() override;
  std::uint32_t process_id() override;
  std::optional<std::string> computer_name() override;
  std::uint16_t ui_language() override;
  Result<std::string> executable_path() override;
};

// The process's own environment (getenv). COMPUTERNAME, when the process has none, is the
// host's name as Windows would give it (without its domain, upper-cased).
class ProcessEnvironment final : public platform::Environment {
 public:
  std::optional<std::string> get(const std::string& name) override;
  std::string windows_folder() override;
};

// Variables held in memory, filled by the test; the process's own are never read.
class Environment final : public platform::Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) override;
  std::string windows_folder() override;
  void set(const std::string& name, std::string value);
  void unset(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Records launches and notifications; runs nothing.
class Shell final : public platform::Shell {
 public:
  Result<void> launch(const std::string& file, const std::optional<std::string>& parameters) override;
  void notify_change(std::int32_t event, std::uint32_t flags, const std::string& path) override;
  Journal& journal() { return journal_; }

 private:
  Journal journal_;
};

class Clipboard final : public platform::Clipboard {
 public:
  Result<void> set_text(const std::string& text) override;
  Result<std::string> text() override;

 private:
  std::mutex mutex_;
  std::string text_;
};

// A Unix socket in `dir`, else in $XDG_RUNTIME_DIR, else in a private "veltrane-{uid}" folder
// of the temporary folder; an flock beside it is held by the first instance, and both ends
// check the peer's uid.
class InstanceChannel final : public platform::InstanceChannel {
 public:
  explicit InstanceChannel(std::filesystem::path dir = {});
  Result<std::unique_ptr<InstanceListener>> listen() override;
  Result<void> send(std::span<const std::uint8_t> message) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<std::filesystem::path> folder();
  std::filesystem::path dir_;
  bool private_dir_ = false;  // a folder of our own naming, made and checked here
};

class Watcher final : public platform::Watcher {
 public:
  Result<std::unique_ptr<Watch>> watch(const std::filesystem::path& root, WatchHandler handler) override;
};

class EventLoop final : public platform::EventLoop {
 public:
  EventLoop();
  ~EventLoop() override;
  std::shared_ptr<EventProxy> proxy() override;
  void run(Task on_start, Task on_wake) override;
  void wake_at(std::chrono::steady_clock::time_point when) override;
  void quit() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Records every call; tests fire the handlers with click_menu and click.
class Tray final : public platform::Tray {
 public:
  Result<void> create(int icon, const std::string& tooltip, const std::vector<MenuItem>& menu) override;
  Result<void> set_icon(int icon) override;
  Result<void> set_tooltip(const std::string& tooltip) override;
  Result<void> insert_item(std::size_t position, const MenuItem& item) override;
  Result<void> remove_item(const std::string& id) override;
  Result<void> set_item(const std::string& id, const std::string& text, bool enabled) override;
  void on_menu(std::function<void(const std::string&)> handler) override { on_menu_ = std::move(handler); }
  void on_click(std::function<void(const TrayClick&)> handler) override { on_click_ = std::move(handler); }

  bool created() const { return created_; }
  int icon() const { return icon_; }
  const std::string& tooltip() const { return tooltip_; }
  const std::vector<MenuItem>& menu() const { return menu_; }
  void click_menu(const std::string& id);
  void click(const TrayClick& c);
  Journal& journal() { return journal_; }

 private:
  bool created_ = false;
  int icon_ = 0;
  std::string tooltip_;
  std::vector<MenuItem> menu_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(const TrayClick&)> on_click_;
  Journal journal_;
};

// Answers what the test set.
class Display final : public platform::Display {
 public:
  DisplayInfo primary() override { return info; }
  DisplayInfo info{0, 0, 1920, 1080, 96, false};
};

// Web windows without a page engine: they keep the HTML and the scripts run, and tests play the
// page with page_post and navigate.
class WebWindow final : public platform::WebWindow {
 public:
  explicit WebWindow(WebViewSpec spec) : spec_(std::move(spec)) {}
  void run_script(const std::string& script, std::function<void(Result<std::string>)> done) override;
  void set_size(double width, double height) override;
  void focus() override { ++focus_count_; }
  void on_close_request(Task handler) override { on_close_ = std::move(handler); }

  const WebViewSpec& spec() const { return spec_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  double width() const { return width_; }
  double height() const { return height_; }
  int focus_count() const { return focus_count_; }
  // What the page does: post a message, try to navigate, be closed by the user.
  void page_post(const std::string& text);
  bool navigate(const std::string& uri);
  void user_close();
  // Answer of the next run_script calls; JSON "null" by default.
  void set_script_result(Result<std::string> r) { script_result_ = std::move(r); }

 private:
  WebViewSpec spec_;
  std::vector<std::string> scripts_;
  double width_ = spec_.width;
  double height_ = spec_.height;
  int focus_count_ = 0;
  Task on_close_;
  Result<std::string> script_result_ = std::string("null");
};

class WebViews final : public platform::WebViews {
 public:
  Result<std::unique_ptr<platform::WebWindow>> open(const WebViewSpec& spec) override;
  // The windows opened so far, valid while they live.
  const std::vector<WebWindow*>& opened() const { return opened_; }

 private:
  std::vector<WebWindow*> opened_;
};

}  // namespace veltrane::platform::sim

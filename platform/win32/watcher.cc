#include <windows.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

namespace fs = std::filesystem;

namespace {

constexpr DWORD CONTENT_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                 FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// A removed root completes the reads on Windows, but wine reports nothing, nor does either system
// when the root is moved away: its path is looked at whenever the folder has been quiet this long.
constexpr DWORD ROOT_CHECK_MS = 1000;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

// One directory handle with one read outstanding. The system tells a change of attributes from
// a change of content only by the filter a read was asked with, so attributes get a handle of
// their own and every "modified" it reports is an attribute change.
struct Stream {
  enum class Role : std::uint8_t { Content, Attributes };

  Stream(HANDLE dir, Role role, std::size_t size)
      : dir(dir), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), role(role),
        buffer(std::make_unique<DWORD[]>((size + sizeof(DWORD) - 1) / sizeof(DWORD))),
        bytes(static_cast<DWORD>(size)) {}

  bool start() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    ResetEvent(event.get());
    const DWORD filter = role == Role::Content ? CONTENT_FILTER : FILE_NOTIFY_CHANGE_ATTRIBUTES;
    pending = ReadDirectoryChangesW(dir.get(), buffer.get(), bytes, TRUE, filter, nullptr, &overlapped, nullptr);
    return pending;
  }

  void cancel() {
    if (!pending) return;
    CancelIoEx(dir.get(), &overlapped);
    DWORD n = 0;
    GetOverlappedResult(dir.get(), &overlapped, &n, TRUE);
    pending = false;
  }

  Handle dir;
  Handle event;
  Role role;
  std::unique_ptr<DWORD[]> buffer;
  DWORD bytes;
  OVERLAPPED overlapped{};
  bool pending = false;
};

HANDLE open_dir(const fs::path& dir) {
  return CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

Error failed(DWORD code, const std::string& what) { return Error::system(static_cast<int>(code), what); }
// The watcher itself not made, before the root is looked at.
Error unmade(DWORD code) {
  auto e = failed(code, "событие не создано");
  return Error(Error::Kind::Unsupported, e.code(), e.text());
}

class DirectoryWatch final : public Watch {
 public:
  DirectoryWatch(fs::path root, WatchHandler handler) : root_(std::move(root)), handler_(std::move(handler)) {}

  ~DirectoryWatch() override {
    if (stop_) SetEvent(stop_->get());
    if (thread_.joinable()) thread_.join();
  }

  // The first reads are issued before watch() returns, so nothing done after it is missed. They
  // are issued on the watcher's thread: wine completes a read only on the thread that asked.
  Result<void> start(std::size_t buffer) {
    const auto what = "наблюдение не добавлено: " + narrow(root_.wstring());
    stop_ = std::make_unique<Handle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!*stop_) return std::unexpected(unmade(GetLastError()));
    for (auto role : {Stream::Role::Content, Stream::Role::Attributes}) {
      HANDLE h = open_dir(root_);
      if (h == INVALID_HANDLE_VALUE) return std::unexpected(failed(GetLastError(), what));
      streams_.push_back(std::make_unique<Stream>(h, role, buffer));
    }
    for (auto& s : streams_)
      if (!s->event) return std::unexpected(unmade(GetLastError()));

    std::promise<DWORD> started;
    auto first = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable {
      for (auto& s : streams_)
        if (!s->start()) {
          started.set_value(GetLastError());
          for (auto& t : streams_) t->cancel();
          return;
        }
      started.set_value(ERROR_SUCCESS);
      loop();
    });
    if (DWORD e = first.get(); e != ERROR_SUCCESS) {
      thread_.join();
      return std::unexpected(failed(e, what));
    }
    return {};
  }

 private:
  void loop() {
    std::vector<HANDLE> wait{stop_->get()};
    for (auto& s : streams_) wait.push_back(s->event.get());
    for (;;) {
      DWORD w = WaitForMultipleObjects(static_cast<DWORD>(wait.size()), wait.data(), FALSE, ROOT_CHECK_MS);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_TIMEOUT) {
        if (!root_gone()) continue;
        gone();
        break;
      }
      if (w < WAIT_OBJECT_0 + 1 || w >= WAIT_OBJECT_0 + wait.size()) {
        handler_(std::unexpected(failed(GetLastError(), "наблюдение прервано")));
        break;
      }
      Stream& s = *streams_[w - WAIT_OBJECT_0 - 1];
      DWORD n = 0;
      DWORD error = GetOverlappedResult(s.dir.get(), &s.overlapped, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
      s.pending = false;
      if (root_gone()) {
        gone();
        break;
      }
      if (error == ERROR_SUCCESS && n > 0) {
        deliver(s, n);
      } else if (error == ERROR_SUCCESS || error == ERROR_NOTIFY_ENUM_DIR) {
        // The system's buffer overflowed: what happened meanwhile is unknown.
        handler_(WatchEvent{WatchEvent::Kind::Other, {}, true});
      } else {
        handler_(std::unexpected(failed(error, "наблюдение прервано")));
        break;
      }
      if (!s.start()) {
        DWORD e = GetLastError();
        if (root_gone())
          gone();
        else
          handler_(std::unexpected(failed(e, "наблюдение прервано")));
        break;
      }
    }
    for (auto& s : streams_) s->cancel();
  }

  void deliver(const Stream& s, DWORD n) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(s.buffer.get());
    const bool attributes = s.role == Stream::Role::Attributes;
    std::optional<fs::path> old_name;
    auto flush_old = [&] {
      // Renamed out of sight: gone as far as the watcher can tell.
      if (old_name) emit(WatchEvent::Kind::Rename, {std::move(*old_name)});
      old_name.reset();
    };
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= n;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      fs::path path = root_ / std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (attributes) {
        // Names come from the content handle; this one only adds what it alone can tell.
        if (info->Action == FILE_ACTION_MODIFIED) emit(WatchEvent::Kind::Attributes, {std::move(path)});
      } else if (info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::vector<fs::path> paths;
        if (old_name) paths.push_back(std::move(*old_name));
        old_name.reset();
        paths.push_back(std::move(path));
        emit(WatchEvent::Kind::Rename, std::move(paths));
      } else {
        flush_old();
        switch (info->Action) {
          case FILE_ACTION_RENAMED_OLD_NAME: old_name = std::move(path); break;
          case FILE_ACTION_ADDED: emit(WatchEvent::Kind::Create, {std::move(path)}); break;
          case FILE_ACTION_REMOVED: emit(WatchEvent::Kind::Remove, {std::move(path)}); break;
          case FILE_ACTION_MODIFIED: emit(WatchEvent::Kind::Modify, {std::move(path)}); break;
          default: emit(WatchEvent::Kind::Other, {std::move(path)}); break;
        }
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    flush_old();
  }

  void emit(WatchEvent::Kind kind, std::vector<fs::path> paths) { handler_(WatchEvent{kind, std::move(paths), false}); }

  // Removed (pending delete while our handle holds it on Windows), or moved away from its path.
  bool root_gone() {
    FILE_STANDARD_INFO info{};
    if (GetFileInformationByHandleEx(streams_[0]->dir.get(), FileStandardInfo, &info, sizeof info) && info.DeletePending)
      return true;
    DWORD a = GetFileAttributesW(root_.c_str());
    return a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY);
  }

  void gone() {
    handler_(std::unexpected(
        Error(Error::Kind::System, ERROR_FILE_NOT_FOUND, "папка наблюдения исчезла: " + narrow(root_.wstring()))));
  }

  fs::path root_;
  WatchHandler handler_;
  std::unique_ptr<Handle> stop_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watch>> Watcher::watch(const fs::path& root, WatchHandler handler) {
  std::error_code ec;
  auto full = fs::absolute(root, ec).lexically_normal();
  if (ec) full = root.lexically_normal();
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();  // a trailing separator
  auto w = std::make_unique<DirectoryWatch>(full, std::move(handler));
  if (auto r = w->start(buffer_); !r) return std::unexpected(r.error());
  return std::unique_ptr<Watch>(std::move(w));
}

}  // namespace veltrane::platform::win32

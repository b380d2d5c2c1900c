/*
 * Carries byte messages between processes of one user over a named pipe. The listening side claims
 * the name with a mutex, restricts the pipe to the user's SID and accepts connections one by one,
 * creating the next pipe instance before handing out the current one. The sending side checks that
 * the pipe's server runs as the same user before it writes. A message has no length or end mark:
 * it ends when the sender closes its handle. Closing the listener sets an event that ends a
 * pending accept.
 */
#include <windows.h>
#include <sddl.h>

#include <chrono>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

namespace {

using Clock = std::chrono::steady_clock;

Error last_error(const std::string& what) { return Error::system(static_cast<int>(GetLastError()), what); }

// Owns one handle and can be moved but not copied. Null and INVALID_HANDLE_VALUE both count as
// empty, because Win32 calls report failure with one or the other.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    // The source is emptied before the old handle is closed, so even a self-move keeps the handle.
    reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// The SID of a process's user, as bytes.
std::vector<std::uint8_t> token_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Asks for the size first; this call is expected to fail.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size);
  bool ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  auto* p = static_cast<std::uint8_t*>(sid);
  // The SID lies inside buf, so its bytes are copied out before buf goes away. An empty result
  // means the lookup failed.
  return {p, p + GetLengthSid(sid)};
}

class PipeConnection final : public InstanceConnection {
 public:
  explicit PipeConnection(Handle pipe) : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // Collects bytes until the sender closes or max is reached. The limit covers the whole message
  // and not each read: with 5 s, a sender that spends 4 s on its first bytes has 1 s left for the
  // rest.
  Result<std::vector<std::uint8_t>> read_all(std::size_t max, std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    std::vector<std::uint8_t> out;
    std::uint8_t buf[16384];
    while (out.size() < max) {
      OVERLAPPED o{};
      o.hEvent = event_.get();
      ResetEvent(event_.get());
      // The last piece is cut to fit: with max 65536 and 60000 bytes already held, it asks for
      // 5536 and not 16384.
      DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
      DWORD n = 0;
      if (!ReadFile(pipe_.get(), buf, want, nullptr, &o)) {
        DWORD e = GetLastError();
        // The sender closed its end, which is the normal end of a message.
        if (e == ERROR_BROKEN_PIPE) break;
        if (e != ERROR_IO_PENDING) return std::unexpected(Error::system(static_cast<int>(e), "канал: чтение"));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Once the deadline has passed, left is negative; cast to DWORD unclamped it would become
        // a wait of many days.
        if (WaitForSingleObject(event_.get(), static_cast<DWORD>(std::max<long long>(0, left))) != WAIT_OBJECT_0) {
          CancelIo(pipe_.get());
          // Waits for the cancelled read to finish. The system may use o and buf until then, and
          // both vanish when the method returns.
          GetOverlappedResult(pipe_.get(), &o, &n, TRUE);
          return std::unexpected(Error::timeout("сообщение не пришло вовремя"));
        }
      }
      // Fetches the byte count for both paths, whether the read finished at once or after the
      // wait.
      if (!GetOverlappedResult(pipe_.get(), &o, &n, FALSE)) {
        DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE) break;
        return std::unexpected(Error::system(static_cast<int>(e), "канал: чтение"));
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  Handle pipe_;
  Handle event_;
};

// Keeps the descriptor alive for as long as attributes points to it, since each new pipe instance
// needs it again. The conversion call allocates the descriptor, hence LocalFree.
struct Security {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  ~Security() {
    if (descriptor) LocalFree(descriptor);
  }
};

class PipeListener final : public InstanceListener {
 public:
  PipeListener(Handle mutex, std::wstring name, std::unique_ptr<Security> security, Handle first)
      : mutex_(std::move(mutex)), name_(std::move(name)), security_(std::move(security)), pipe_(std::move(first)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), connect_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<std::unique_ptr<InstanceConnection>> accept() override {
    // Empty when the previous accept() could not create the next instance. The attempt is repeated
    // here, and a failure gets its own kind, Recreate, so callers can tell it from a failed
    // connection.
    if (!pipe_) {
      pipe_ = create_instance(name_, *security_, false);
      if (!pipe_) {
        auto e = last_error("канал не пересоздан");
        return std::unexpected(Error(Error::Kind::Recreate, e.code(), e.text()));
      }
    }
    OVERLAPPED o{};
    o.hEvent = connect_.get();
    ResetEvent(connect_.get());
    // An overlapped connect normally returns FALSE. ERROR_IO_PENDING means no client yet;
    // ERROR_PIPE_CONNECTED means one arrived between creation and this call, so there is nothing
    // to wait for.
    if (!ConnectNamedPipe(pipe_.get(), &o)) {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        HANDLE wait[2] = {connect_.get(), stop_.get()};
        // If both events are set, the lower index wins, so a client that has already connected is
        // still accepted after close().
        if (WaitForMultipleObjects(2, wait, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIo(pipe_.get());
          DWORD n;
          // As in read_all, the cancelled operation must finish before o leaves the stack.
          GetOverlappedResult(pipe_.get(), &o, &n, TRUE);
          return std::unexpected(Error::closed("канал закрыт"));
        }
        DWORD n;
        if (!GetOverlappedResult(pipe_.get(), &o, &n, FALSE))
          return std::unexpected(last_error("канал: соединение не принято"));
      } else if (e != ERROR_PIPE_CONNECTED && e != ERROR_NO_DATA) {  // NO_DATA: came and went already
        return std::unexpected(Error::system(static_cast<int>(e), "канал: соединение не принято"));
      }
    }
    // Leaves pipe_ empty, so a failed creation below is noticed by the next accept() and does not
    // spoil this connection.
    Handle connected = std::move(pipe_);
    // The next instance exists before anything is read, so a further copy can open the pipe.
    pipe_ = create_instance(name_, *security_, false);
    return std::unique_ptr<InstanceConnection>(std::make_unique<PipeConnection>(std::move(connected)));
  }

  // The event is manual-reset and is not cleared again, so later waits in accept() end too, not
  // just the current one.
  void close() override { SetEvent(stop_.get()); }

  static Handle create_instance(const std::wstring& name, Security& security, bool first) {
    // For the first instance the flag makes creation fail if the pipe name already exists
    // anywhere. Later instances must leave it out, because the name is then in use by this
    // listener's own pipe.
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = CreateNamedPipeW(name.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &security.attributes);
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
  }

 private:
  // Declared first and so destroyed last: the name stays claimed until the waiting pipe instance
  // is closed.
  Handle mutex_;
  std::wstring name_;
  std::unique_ptr<Security> security_;
  Handle pipe_;
  Handle stop_;
  Handle connect_;
};

}  // namespace

std::wstring InstanceChannel::pipe_name() const { return L"\\\\.\\pipe\\" + widen(name_); }

Result<std::unique_ptr<InstanceListener>> InstanceChannel::listen() {
  Handle mutex(CreateMutexW(nullptr, FALSE, (L"Local\\" + widen(name_)).c_str()));
  // Read at once, because opening an existing mutex also returns a valid handle and only this code
  // tells the two apart. Nobody waits on the mutex; its existence is the claim, and returning
  // early closes the handle.
  DWORD e = GetLastError();
  if (!mutex) return std::unexpected(Error::system(static_cast<int>(e), "канал занят"));
  if (e == ERROR_ALREADY_EXISTS) return std::unexpected(Error::busy("канал занят другим экземпляром"));

  // Only this user may open the pipe: the argument can carry a sign-in answer.
  Identity identity;
  auto sid = identity.user_sid();
  if (!sid) return std::unexpected(sid.error());
  auto security = std::make_unique<Security>();
  // A protected DACL with one entry: allow (A) generic all (GA) to the SID. With no other entry,
  // other accounts get no access through it.
  auto sddl = widen("D:P(A;;GA;;;" + *sid + ")");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security->descriptor, nullptr))
    return std::unexpected(last_error("права канала не заданы"));
  security->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  security->attributes.lpSecurityDescriptor = security->descriptor;
  security->attributes.bInheritHandle = FALSE;

  Handle first = PipeListener::create_instance(pipe_name(), *security, true);
  // Whatever stopped the creation, the kind is Busy; the system code is kept for diagnosis.
  if (!first) {
    auto e2 = Error::system(static_cast<int>(GetLastError()), "канал занят");
    return std::unexpected(Error(Error::Kind::Busy, e2.code(), e2.text()));
  }
  return std::unique_ptr<InstanceListener>(
      std::make_unique<PipeListener>(std::move(mutex), pipe_name(), std::move(security), std::move(first)));
}

Result<void> InstanceChannel::send(std::span<const std::uint8_t> message) {
  // There is a single attempt: if no instance is free, the error goes back to the caller without a
  // wait.
  Handle pipe(CreateFileW(pipe_name().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return std::unexpected(last_error("канал не открыт"));
  // The server must be a process of this user, not one that took the name first.
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &pid)) return std::unexpected(last_error("владелец канала не известен"));
  Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  auto theirs = server ? token_sid(server.get()) : std::vector<std::uint8_t>{};
  // A failed lookup gives an empty SID, and two failures would compare equal, so the empty case is
  // refused first.
  if (theirs.empty() || theirs != token_sid(GetCurrentProcess()))
    return std::unexpected(Error::refused("канал держит другой пользователь"));
  // Only the server just checked may take the foreground, not any process of the machine.
  AllowSetForegroundWindow(pid);
  std::size_t done = 0;
  // Continues after a partial write. An empty message writes nothing, and the receiver sees just a
  // connection that closes.
  while (done < message.size()) {
    DWORD n = 0;
    if (!WriteFile(pipe.get(), message.data() + done, static_cast<DWORD>(message.size() - done), &n, nullptr)) {
      auto e = last_error("канал: запись");
      // A write failure is reported as Closed with the system code kept, so callers can tell it
      // from a pipe that could not be opened.
      return std::unexpected(Error(Error::Kind::Closed, e.code(), e.text()));
    }
    done += n;
  }
  return {};
}

// The SID in the name gives each user a separate channel, so copies run by different users do not
// compete for one pipe.
Result<std::string> instance_name() {
  Identity identity;
  auto sid = identity.user_sid();
  if (!sid) return std::unexpected(sid.error());
  return "Veltrane-instance-" + *sid;
}

}  // namespace veltrane::platform::win32

/*
 * Answers questions about the process, the user and the environment, and performs shell and
 * clipboard actions, converting between UTF-8 and UTF-16 around each Windows call. The functions
 * keep no state between calls, so they can be used in any order. Depending on the function, a
 * failure comes back as an error, an empty optional or a fallback value. Where a result has no
 * fixed size, the buffer is sized by a first call or grown until the text fits.
 */
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

namespace {

// Reads the thread's last error, so it has to run before any cleanup call that could replace it.
Error last_error(const std::string& what) { return Error::system(static_cast<int>(GetLastError()), what); }

}  // namespace

Result<std::string> Identity::user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(last_error("нет SID пользователя"));
  DWORD size = 0;
  // This call is expected to fail: with no buffer it only reports the size needed, and a size
  // still at zero means the query itself went wrong.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size);
  if (!size || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    // The error is captured before CloseHandle can overwrite it.
    auto e = last_error("нет SID пользователя");
    CloseHandle(token);
    return std::unexpected(e);
  }
  CloseHandle(token);
  wchar_t* text = nullptr;
  // The SID pointer leads into buf, so buf must stay alive until the conversion is done. The text
  // is allocated by the system and has to be released with LocalFree.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return std::unexpected(last_error("нет SID пользователя"));
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

std::uint32_t Identity::process_id() { return GetCurrentProcessId(); }

std::optional<std::string> Identity::computer_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  // On input n is the capacity with the terminator; on success it becomes the length without it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n) || n == 0) return std::nullopt;
  return narrow(std::wstring(buf, n));
}

std::uint16_t Identity::ui_language() { return GetUserDefaultUILanguage(); }

Result<std::string> Identity::executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_error("путь программы не прочитан"));
    // A path that does not fit is cut and reported as the full buffer size, so only a smaller
    // result is complete. The buffer grows 260, 520, 1040 and so on.
    if (n < buf.size()) return narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> Environment::get(const std::string& name) {
  auto wname = widen(name);
  std::wstring buf(64, L'\0');
  for (;;) {
    // A variable that exists but is empty also returns 0, and success need not reset the last
    // error. Without this line an old "not found" could make an empty variable look absent.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the NUL; otherwise it is the required size with it. A value of 100
    // characters first gives 101, then 100 on the second pass. Looping also covers a variable that
    // grows between the calls.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // the size it needs, the NUL included
  }
  // An unpaired surrogate has no UTF-8 form: the value is not text.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(buf.size()), nullptr, 0,
                          nullptr, nullptr) == 0)
    return std::nullopt;
  return narrow(buf);
}

std::string Environment::windows_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  // A result above the capacity is the size needed, not a length, so it takes the fallback as a
  // failure does.
  if (n == 0 || n > MAX_PATH) return "C:\\Windows";
  return narrow(std::wstring(buf, n));
}

Result<void> Shell::launch(const std::string& file, const std::optional<std::string>& parameters) {
  auto f = widen(file);
  auto p = parameters ? widen(*parameters) : std::wstring();
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", f.c_str(), parameters ? p.c_str() : nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; anything up to 32 is itself the error
  // code, so the last error is not consulted.
  if (r <= 32) return std::unexpected(Error(Error::Kind::System, static_cast<std::uint32_t>(r), "ShellExecuteW: " + std::to_string(r)));
  return {};
}

void Shell::notify_change(std::int32_t event, std::uint32_t flags, const std::string& path) {
  auto w = widen(path);
  SHChangeNotify(event, flags, path.empty() ? nullptr : w.c_str(), nullptr);
}

Result<void> Clipboard::set_text(const std::string& text) {
  auto w = widen(text);
  if (!OpenClipboard(nullptr)) return std::unexpected(last_error("буфер обмена не открыт"));
  Result<void> result;
  // Non-null at the end means the block is still ours to free; a successful SetClipboardData hands
  // it over and clears this. Once the clipboard is open, each path runs down to the closing call.
  HGLOBAL mem = nullptr;
  if (!EmptyClipboard()) {
    result = std::unexpected(last_error("буфер обмена не очищен"));
  } else if (!(mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t)))) {
    // The clipboard requires movable memory, which is why the block must be locked before the copy
    // and unlocked before it is handed over.
    result = std::unexpected(last_error("память не выделена"));
  } else {
    auto* p = static_cast<wchar_t*>(GlobalLock(mem));
    if (!p) {
      result = std::unexpected(last_error("память не закреплена"));
    } else {
      std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
      GlobalUnlock(mem);
      if (SetClipboardData(CF_UNICODETEXT, mem))
        mem = nullptr;  // the system owns it now
      else
        result = std::unexpected(last_error("текст не положен в буфер"));
    }
  }
  if (mem) GlobalFree(mem);
  CloseClipboard();
  return result;
}

Result<std::string> Clipboard::text() {
  if (!OpenClipboard(nullptr)) return std::unexpected(last_error("буфер обмена не открыт"));
  Result<std::string> out = std::string();
  // The handle stays the clipboard's property, so it is unlocked but not freed, and the text is
  // copied out before the clipboard closes.
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = narrow(p);
      GlobalUnlock(h);
    }
  } else {
    out = std::unexpected(last_error("в буфере нет текста"));
  }
  CloseClipboard();
  return out;
}

}  // namespace veltrane::platform::win32

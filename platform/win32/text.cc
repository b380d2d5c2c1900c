/*
 * Converts between UTF-8 and UTF-16 for the Windows code and turns system error codes into
 * readable text. Both conversions measure first and then fill a string of exactly that size;
 * malformed input is replaced, not reported.
 */
#include <windows.h>

#include "veltrane/platform/win32.h"

namespace veltrane::platform {

std::string system_message(int code) {
  wchar_t* buf = nullptr;
  // No arguments are supplied, so placeholders such as %1 must be left alone. The system allocates
  // the buffer, hence LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : L"";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "Win32 error " + std::to_string(code);
  // In English, code 5 becomes "Access is denied. (5)".
  return win32::narrow(text) + " (" + std::to_string(code) + ")";
}

namespace win32 {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The length is passed explicitly, so embedded NULs survive and no terminator is counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool running_under_wine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace win32
}  // namespace veltrane::platform

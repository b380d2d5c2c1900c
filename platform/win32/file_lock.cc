#include <windows.h>

#include "veltrane/platform/file_lock.h"
#include "veltrane/platform/win32.h"

namespace veltrane::platform {

Result<FileLock> FileLock::try_lock(const std::filesystem::path& path, LockForm form) {
  const DWORD share = form == LockForm::Range ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
  // No security attributes: the handle is not inherited by child processes.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    auto e = Error::system(static_cast<int>(err), "файл блокировки не открыт: " + win32::narrow(path.wstring()));
    if (err == ERROR_SHARING_VIOLATION) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
    return std::unexpected(std::move(e));
  }
  if (form == LockForm::NoSharing) return FileLock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED whole{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return FileLock(reinterpret_cast<std::intptr_t>(h));
  const DWORD err = GetLastError();
  CloseHandle(h);
  auto e = Error::system(static_cast<int>(err), "файл блокировки занят: " + win32::narrow(path.wstring()));
  if (err == ERROR_LOCK_VIOLATION) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

Result<FileLock> FileLock::try_share(const std::filesystem::path& path) {
  // Shared for everything, so a holder of the Range form can open it too; a NoSharing holder
  // refuses the open itself.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    auto e = Error::system(static_cast<int>(err), "файл блокировки не открыт: " + win32::narrow(path.wstring()));
    if (err == ERROR_SHARING_VIOLATION) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
    return std::unexpected(std::move(e));
  }
  OVERLAPPED whole{};
  if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return FileLock(reinterpret_cast<std::intptr_t>(h));
  const DWORD err = GetLastError();
  CloseHandle(h);
  auto e = Error::system(static_cast<int>(err), "файл блокировки занят: " + win32::narrow(path.wstring()));
  if (err == ERROR_LOCK_VIOLATION) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

void FileLock::release() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

}  // namespace veltrane::platform

#include <windows.h>

#include "veltrane/platform/file_lock.h"
#include "veltrane/platform/win32.h"

namespace veltrane::platform {

namespace {

// Opens the lock file; a handle another process holds without sharing is Busy.
Result<HANDLE> win32_lock_open(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return h;
  const DWORD err = GetLastError();
  auto e = Error::system(static_cast<int>(err), "файл блокировки не открыт: " + win32::narrow(path.wstring()));
  if (err == ERROR_SHARING_VIOLATION) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

// Locks the whole file without waiting; the handle is closed when the lock is refused, and a
// lock another process holds is Busy.
Result<HANDLE> win32_lock_whole(HANDLE h, const std::filesystem::path& path, DWORD lock_flags) {
  OVERLAPPED whole{};
  if (LockFileEx(h, lock_flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) return h;
  const DWORD err = GetLastError();
  CloseHandle(h);
  auto e = Error::system(static_cast<int>(err), "файл блокировки занят: " + win32::narrow(path.wstring()));
  if (err == ERROR_LOCK_VIOLATION) return std::unexpected(Error(Error::Kind::Busy, e.code(), e.text()));
  return std::unexpected(std::move(e));
}

}  // namespace

Result<FileLock> FileLock::try_lock(const std::filesystem::path& path, LockForm form) {
  const DWORD share = form == LockForm::Range ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
  // No security attributes: the handle is not inherited by child processes.
  auto h = win32_lock_open(path, GENERIC_READ | GENERIC_WRITE, share, OPEN_ALWAYS);
  if (!h) return std::unexpected(std::move(h.error()));
  if (form == LockForm::NoSharing) return FileLock(reinterpret_cast<std::intptr_t>(*h));
  auto locked = win32_lock_whole(*h, path, LOCKFILE_EXCLUSIVE_LOCK);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return FileLock(reinterpret_cast<std::intptr_t>(*locked));
}

Result<FileLock> FileLock::try_share(const std::filesystem::path& path) {
  // Shared for everything, so a holder of the Range form can open it too; a NoSharing holder
  // refuses the open itself.
  auto h = win32_lock_open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (!h) return std::unexpected(std::move(h.error()));
  auto locked = win32_lock_whole(*h, path, 0);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return FileLock(reinterpret_cast<std::intptr_t>(*locked));
}

void FileLock::release() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

}  // namespace veltrane::platform

/*
 * Carries out file requests by path through Win32 calls and turns a failed call into an Error
 * holding the system code. Listing a folder and reading attributes without following links share
 * one conversion from find data, so both describe a link itself. Opening a file hands out an
 * object that owns the handle and reads or writes at explicit offsets. Opening and renaming both
 * report a taken name as ERROR_ALREADY_EXISTS, so callers have one code to test.
 */
#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "veltrane/platform/win32.h"

namespace veltrane::platform::win32 {

namespace fs = std::filesystem;

namespace {

// Reads the thread's last error, so it belongs right after the call that failed.
Error last_error(const std::string& what) { return Error::system(static_cast<int>(GetLastError()), what); }

std::int64_t filetime(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FileAttributes from_find(const WIN32_FIND_DATAW& d) {
  FileAttributes a;
  a.attributes = d.dwFileAttributes;
  // dwReserved0 holds a reparse tag only when the reparse attribute is set; otherwise its content
  // has no meaning.
  if (a.attributes & attr::REPARSE_POINT) a.reparse_tag = d.dwReserved0;
  a.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  a.last_write_time = filetime(d.ftLastWriteTime);
  return a;
}

// Owns the handle and closes it on destruction. Offsets come from the caller on each call, so no
// current position is kept here.
class WinFile final : public File {
 public:
  explicit WinFile(HANDLE h) : h_(h) {}
  ~WinFile() override { CloseHandle(h_); }
  Result<std::size_t> read(std::int64_t offset, std::span<std::uint8_t> out) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    // The offset is split into two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
    // 1.
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(h_, out.data(), static_cast<DWORD>(out.size()), &n, &o)) {
      // A read at an explicit offset at or past the end fails with this code, so it is turned into
      // a count of 0. A read that crosses the end succeeds with a short count.
      if (GetLastError() == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(last_error("файл не прочитан"));
    }
    return n;
  }
  Result<void> write(std::int64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    // Repeats until everything is written, moving the offset along with the data: if 100 bytes at
    // offset 50 stop after 60, the next call writes 40 at 110. Empty data succeeds without a call.
    // After a failure the earlier part stays written.
    while (done < data.size()) {
      OVERLAPPED o{};
      auto at = offset + static_cast<std::int64_t>(done);
      o.Offset = static_cast<DWORD>(at);
      o.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      if (!WriteFile(h_, data.data() + done, static_cast<DWORD>(data.size() - done), &n, &o))
        return std::unexpected(last_error("файл не записан"));
      done += n;
    }
    return {};
  }
  Result<std::uint64_t> size() override {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(h_, &s)) return std::unexpected(last_error("размер не прочитан"));
    return static_cast<std::uint64_t>(s.QuadPart);
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<FileAttributes> Files::attributes(const fs::path& path, Follow follow) {
  if (follow == Follow::Links) {
    // Without the open-reparse-point flag the open goes through links to the target.
    // FILE_FLAG_BACKUP_SEMANTICS is needed for folders, which CreateFileW otherwise refuses to
    // open.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("атрибуты не прочитаны"));
    BY_HANDLE_FILE_INFORMATION i;
    BOOL ok = GetFileInformationByHandle(h, &i);
    CloseHandle(h);
    if (!ok) return std::unexpected(last_error("атрибуты не прочитаны"));
    FileAttributes a;
    // The link has been followed, so the result must not look like one; the reparse tag is left at
    // its default too.
    a.attributes = i.dwFileAttributes & ~attr::REPARSE_POINT;
    a.size = (static_cast<std::uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
    a.last_write_time = filetime(i.ftLastWriteTime);
    return a;
  }
  WIN32_FIND_DATAW d;
  // This reads the directory entry without opening the target, so a link is reported as a link.
  HANDLE f = FindFirstFileExW(path.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return std::unexpected(last_error("атрибуты не прочитаны"));
  FindClose(f);
  return from_find(d);
}

Result<void> Files::set_attributes(const fs::path& path, std::uint32_t attributes) {
  DWORD bits = attributes & attr::SETTABLE;
  // FILE_ATTRIBUTE_NORMAL is how Windows spells "no other attribute", so it stands in when no
  // settable bit remains.
  if (!SetFileAttributesW(path.c_str(), bits ? bits : FILE_ATTRIBUTE_NORMAL))
    return std::unexpected(last_error("атрибуты не записаны"));
  return {};
}

Result<std::vector<DirEntry>> Files::list(const fs::path& folder) {
  WIN32_FIND_DATAW d;
  auto pattern = folder / L"*";
  HANDLE f = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return std::unexpected(last_error("папка не прочитана"));
  std::vector<DirEntry> out;
  // The first entry arrives with the opening call, hence the test at the bottom. The continue
  // below still runs FindNextFileW.
  do {
    std::wstring name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({narrow(name), from_find(d)});
  } while (FindNextFileW(f, &d));
  // Taken before FindClose can change it. Any code but ERROR_NO_MORE_FILES means the listing broke
  // off, and the partial list is dropped.
  DWORD e = GetLastError();
  FindClose(f);
  if (e != ERROR_NO_MORE_FILES) return std::unexpected(Error::system(static_cast<int>(e), "папка не прочитана"));
  return out;
}

Result<void> Files::remove(const fs::path& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error("не удалено"));
  // The attributes are those of the link itself, so a folder link is removed by RemoveDirectoryW
  // and its target stays. A folder that is not empty makes the call fail.
  BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) return std::unexpected(last_error("не удалено"));
  return {};
}

Result<void> Files::rename(const fs::path& from, const fs::path& to) {
  // With no flags the move neither replaces an existing target nor falls back to copying across
  // volumes; both cases fail.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
    // MoveFileEx answers ERROR_FILE_EXISTS for a file target; both mean the name is taken.
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS) e = ERROR_ALREADY_EXISTS;
    return std::unexpected(Error::system(static_cast<int>(e), "не перенесено"));
  }
  return {};
}

Result<std::unique_ptr<File>> Files::open(const fs::path& path, Access access) {
  DWORD want = access == Access::Read || access == Access::ReadRegular ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  DWORD how = OPEN_EXISTING;
  if (access == Access::CreateTruncate) how = CREATE_ALWAYS;
  if (access == Access::CreateNew) how = CREATE_NEW;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // The link itself, never its target.
  if (access == Access::CreateNew || access == Access::ReadRegular) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Full sharing lets others read, write, rename or delete the file while it is open here.
  HANDLE h = CreateFileW(path.c_str(), want, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // CREATE_NEW answers ERROR_FILE_EXISTS; the name is taken either way.
    if (e == ERROR_FILE_EXISTS) e = ERROR_ALREADY_EXISTS;
    return std::unexpected(Error::system(static_cast<int>(e), "файл не открыт"));
  }
  // Wrapped before the checks below, so that refusing the file also closes the handle.
  auto file = std::make_unique<WinFile>(h);
  if (access == Access::ReadRegular) {
    BY_HANDLE_FILE_INFORMATION i;
    // The checks use the open handle, not the path, so they describe the very object that will be
    // read. Pipes, devices, folders and links are refused.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &i) ||
        (i.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      return std::unexpected(Error::system(ERROR_ACCESS_DENIED, "не обычный файл"));
  }
  return std::unique_ptr<File>(std::move(file));
}

Result<bool> Files::owned(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("владелец не прочитан"));
  // Points into the descriptor sd, which therefore has to live until the comparisons are done.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (e != ERROR_SUCCESS) return std::unexpected(Error::system(static_cast<int>(e), "владелец не прочитан"));
  // The user's own SID, or the owner the token gives new files (an elevated administrator's new
  // files belong to the Administrators group).
  bool mine = false;
  HANDLE token = nullptr;
  // If the token cannot be opened, the answer is false, not an error.
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    for (auto cls : {TokenUser, TokenOwner}) {
      DWORD size = 0;
      // The first call is expected to fail; it reports the size needed. The SID read afterwards
      // points into the buffer.
      GetTokenInformation(token, cls, nullptr, 0, &size);
      std::vector<std::uint8_t> buffer(size);
      if (!size || !GetTokenInformation(token, cls, buffer.data(), size, &size)) continue;
      PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
      if (EqualSid(owner, sid)) mine = true;
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  return mine;
}

}  // namespace veltrane::platform::win32

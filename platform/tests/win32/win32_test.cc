// The Win32 back ends, run under wine by .ci/run and natively on Windows.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <thread>

#include "contract/contract.h"
#include "veltrane/platform/file_lock.h"
#include "veltrane/platform/thread.h"
#include "veltrane/platform/win32.h"

namespace veltrane::platform {

using namespace std::chrono_literals;

namespace contract {

namespace {
// Appends the process id so that two test runs at once do not meet on one registry key or pipe
// name: process 4120 turns "VeltraneTests" into "VeltraneTests-4120".
std::string unique(const std::string& stem) { return stem + "-" + std::to_string(GetCurrentProcessId()); }
}  // namespace

std::vector<RegistryBackend> registry_backends() {
  return {{"Win32", [] { return std::make_unique<win32::Registry>(); }, "Software\\" + unique("VeltraneTests")}};
}
std::vector<FilesBackend> files_backends() {
  // The first two flags are true on native Windows and false under wine; the third is false on
  // both.
  return {{"Win32", [] { return std::make_unique<win32::Files>(); }, !win32::running_under_wine(), !win32::running_under_wine(), false}};
}
std::vector<IdentityBackend> identity_backends() {
  return {{"Win32", [] { return std::make_unique<win32::Identity>(); }, GetCurrentProcessId()}};
}
std::vector<InstanceBackend> instance_backends() {
  return {{"Win32", [] { return std::make_unique<win32::InstanceChannel>(unique("Veltrane-test")); }}};
}
std::vector<EnvironmentBackend> environment_backends() {
  return {{"Win32", [] { return std::make_unique<win32::Environment>(); },
           [](const std::string& name, const std::optional<std::string>& value) {
             auto w = win32::widen(name);
             auto v = value ? win32::widen(*value) : std::wstring();
             // A null value deletes the variable, while a pointer to an empty string sets it to
             // empty, so an absent optional and an empty one stay different cases.
             SetEnvironmentVariableW(w.c_str(), value ? v.c_str() : nullptr);
           },
           [](const std::string& name) {
             // 0xD800 is a high surrogate with no low surrogate after it, so the value is not
             // valid UTF-16 and has no exact UTF-8 form. The closing 0 ends the string for the
             // call.
             const wchar_t lone[] = {L'P', L'C', static_cast<wchar_t>(0xD800), 0};
             SetEnvironmentVariableW(win32::widen(name).c_str(), lone);
           }}};
}

std::vector<ClipboardBackend> clipboard_backends() {
  return {{"Win32", [] { return std::make_unique<win32::Clipboard>(); }}};
}

}  // namespace contract

namespace {

TEST(Win32Thread, NameIsReadBack) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older systems lack the function; linking to it directly would
  // stop the whole test program from loading there.
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) GTEST_SKIP() << "no GetThreadDescription";
  // Written by the thread and read after join(), so it needs no lock.
  std::wstring seen;
  std::thread t([&] {
    name_current_thread("hydrate-0 «длинное имя потока»");
    PWSTR d = nullptr;
    if (SUCCEEDED(get(GetCurrentThread(), &d)) && d) {
      seen = d;
      // The system allocates the description for the caller, who frees it with LocalFree.
      LocalFree(d);
    }
  });
  t.join();
  EXPECT_EQ(win32::narrow(seen), "hydrate-0 «длинное имя потока»");
}

TEST(Win32Instance, TheProgramsChannelIsNamedAfterItsUser) {
  auto name = win32::instance_name();
  ASSERT_TRUE(name) << name.error().debug();
  EXPECT_EQ(*name, "Veltrane-instance-" + *win32::Identity().user_sid());
  EXPECT_EQ(win32::narrow(win32::InstanceChannel(*name).pipe_name()), "\\\\.\\pipe\\" + *name);
}

TEST(Win32Instance, PipeIsOpenOnlyToThisUser) {
  win32::InstanceChannel first("Veltrane-dacl-" + std::to_string(GetCurrentProcessId()));
  auto listener = first.listen();
  ASSERT_TRUE(listener) << listener.error().debug();
  // The same name in the same process is enough for a clash: listen() sees that the named mutex
  // already exists, whichever process created it.
  win32::InstanceChannel second("Veltrane-dacl-" + std::to_string(GetCurrentProcessId()));
  auto busy = second.listen();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Error::Kind::Busy);

  // READ_CONTROL is all that reading the DACL takes; no data access is requested.
  HANDLE h = CreateFileW(first.pipe_name().c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null DACL would grant access to everyone, so it has to be ruled out before the entries are
  // counted.
  ASSERT_TRUE(dacl);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(info.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  wchar_t* text = nullptr;
  // The SID is stored inside the entry, starting at SidStart, so the address of that field is the
  // SID pointer.
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text));
  EXPECT_EQ(win32::narrow(text), *win32::Identity().user_sid());
  LocalFree(text);
  // dacl, ace and the SID all point into this block, so it is freed after their last use.
  LocalFree(sd);
  CloseHandle(h);

  // The look above was a connection of its own, with no message.
  auto conn = (*listener)->accept();
  ASSERT_TRUE(conn);
  // The client handle is already closed, so the read meets a broken pipe, which read_all takes as
  // the end of an empty message and not as an error.
  auto got = (*conn)->read_all(65536, 5s);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_TRUE(got->empty());
}

TEST(Win32Instance, SilentSenderTimesOut) {
  win32::InstanceChannel channel("Veltrane-silent-" + std::to_string(GetCurrentProcessId()));
  auto listener = channel.listen();
  ASSERT_TRUE(listener);
  // This handle stays open across the read. Closing it earlier would end the message at once, and
  // the 200 ms limit would not be reached.
  HANDLE h = CreateFileW(channel.pipe_name().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto conn = (*listener)->accept();
  ASSERT_TRUE(conn);
  auto got = (*conn)->read_all(65536, 200ms);
  CloseHandle(h);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Timeout);
}

// The two forms differ for other openers: a range lock lets them open the file, no sharing keeps
// every opener out. The busy codes say which refused.
TEST(Win32FileLock, OtherOpenersPerForm) {
  struct Case {
    LockForm form;
    bool others_open;
    std::uint32_t busy_code;
  };
  // With Range the second open succeeds and the lock call is refused, giving ERROR_LOCK_VIOLATION.
  // With NoSharing the open itself is refused, giving ERROR_SHARING_VIOLATION.
  const Case cases[] = {{LockForm::Range, true, ERROR_LOCK_VIOLATION}, {LockForm::NoSharing, false, ERROR_SHARING_VIOLATION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const auto path = contract::fresh_dir("lock") / "x.lock";
    auto held = FileLock::try_lock(path, c.form);
    ASSERT_TRUE(held) << held.error().debug();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // Saved at once, since the checks below may make calls that overwrite the last error.
    const DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.others_open);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    else EXPECT_EQ(err, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The second attempt comes from the same process and still fails, because both the range lock
    // and the share mode belong to the open handle, not to the process.
    auto second = FileLock::try_lock(path, c.form);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Error::Kind::Busy);
    EXPECT_EQ(second.error().code(), c.busy_code);
  }
}

}  // namespace
}  // namespace veltrane::platform

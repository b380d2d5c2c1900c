#include <windows.h>

#include "veltrane/platform/thread.h"
#include "veltrane/platform/win32.h"

namespace veltrane::platform {

void name_current_thread(std::string_view name) {
  // Declared by Windows 10's SDK but not by MinGW-w64 10; older systems lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  auto wide = win32::widen(std::string(name));
  (void)set(GetCurrentThread(), wide.c_str());
}

}  // namespace veltrane::platform

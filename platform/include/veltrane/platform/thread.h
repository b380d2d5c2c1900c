#pragma once

// Naming the calling thread, so that debuggers and system tools show what it does.

#include <string_view>

namespace veltrane::platform {

// Names the calling thread; any thread, at any time. Linux keeps at most 15 bytes (the name is
// cut before a UTF-8 character that would not fit); Windows keeps it whole. A system that
// cannot name threads leaves the name as it was: nothing is reported.
void name_current_thread(std::string_view name);

}  // namespace veltrane::platform

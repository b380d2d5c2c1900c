#pragma once

#include <string_view>

namespace store_core {

// Faults that cannot happen in a sound program (an in-memory write failing, the system random
// generator gone): logs the fixed text and stops the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace store_core

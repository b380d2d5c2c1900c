#pragma once

// Every thread of the program starts here: it gets its name, and an exception escaping its body
// is logged and ends that thread only.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace veltrane::threads {

inline constexpr std::string_view kTarget = "Veltrane";

// Runs `body` on the calling thread. An escaping exception is logged as ERROR "сбой: {name}"
// and DEBUG "сбой: {what}" (target Veltrane) and gives false. The main thread exits with code 1
// after a false, once the log is flushed.
bool run(std::string_view name, const std::function<void()>& body);

// A new thread named `name` that runs `body` under run(). The caller joins or detaches it.
std::thread spawn(std::string name, std::function<void()> body);

}  // namespace veltrane::threads

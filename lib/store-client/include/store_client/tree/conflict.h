#pragma once

// Names of conflict copies: "report (конфликт, HOME-PC, 2024-05-01 10-22-33).txt".

#include <cstdint>
#include <string>
#include <string_view>

#include "store_proto/util.h"

namespace store_client::sync {

// The copy's name for the n-th candidate (n from 1; the first has no counter), stamped with the
// clock's UTC time in whole seconds. The result always passes names::check_name below the
// root: "/" and NUL in the device name become "_", and a name over 255 bytes loses the end of
// its stem at a character boundary.
std::string conflict_name(std::string_view name, std::string_view device, std::uint32_t n,
                          const store_proto::Clock& clock = store_proto::system_clock());

}  // namespace store_client::sync

#pragma once

#include <string_view>

namespace store_client::detail {

// The target the client's own modules log under (the account module has one of its own).
inline constexpr std::string_view kTarget = "store_client::client";

}  // namespace store_client::detail

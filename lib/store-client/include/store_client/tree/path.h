#pragma once

// Paths given as text ("a/b/c") by callers outside the tree code.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store_client/error.h"

namespace store_client::path {

// The names of a "/"-separated path, outermost first. Empty and "." components name nothing and
// are skipped ("/.shares" is [".shares"], "" and "/" the root). A ".." anywhere is NotFound with
// the whole text: a path never climbs out of where it starts.
std::expected<std::vector<std::string>, ClientError> check_no_parent(std::string_view text);

// The names joined with "/", as error texts show a path.
std::string join(const std::vector<std::string>& names, std::size_t count);

}  // namespace store_client::path

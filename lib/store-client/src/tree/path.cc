/*
 * Splits slash-separated paths into components and joins components back. Splitting drops empty
 * and "." parts, so "/a//./b/" gives "a", "b", while any ".." fails the whole path as not found.
 */
#include "store_client/tree/path.h"

namespace store_client::path {

std::expected<std::vector<std::string>, ClientError> check_no_parent(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return std::unexpected(ClientError::not_found(std::string(text)));
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  // A count beyond the vector's size joins all the names.
  for (std::size_t i = 0; i < count && i < names.size(); ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

}  // namespace store_client::path

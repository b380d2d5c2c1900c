#pragma once

// Absolute URLs as browsers parse them, for the few addresses the program reads and builds: its
// own scheme's answers and share links, and the web site's sign-in page. No base URL, no
// international domain names (a special host that is not ASCII does not parse).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::url {

struct Url {
  std::string scheme;  // lower-case, without ':'
  std::string username, password;  // percent-encoded
  std::optional<std::string> host;  // serialized; "" is an empty host, none is no authority
  std::optional<std::uint16_t> port;  // none for a scheme's default port
  std::vector<std::string> path;  // segments, unless opaque
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  std::string pathname() const;
  std::string href() const;
};

std::optional<Url> parse(std::string_view input);

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; bytes that are not UTF-8
// become U+FFFD.
std::string form_decode(std::string_view text);
std::string form_encode(std::string_view text);
// The query's pairs, empty pieces skipped, a piece without '=' having an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// Appends name=value the way a browser's search parameters do: the whole query is written anew.
void append_query(Url& url, std::string_view name, std::string_view value);

}  // namespace veltrane::url

#pragma once

// The program's one argument: nothing, "--background", or an address of its own scheme.

#include <optional>
#include <string>
#include <string_view>

#include "veltrane/app/url.h"

namespace veltrane::app {

inline constexpr std::string_view kScheme = "veltrane";
inline constexpr std::string_view kShareHost = "s";
inline constexpr std::string_view kAuthHost = "auth";
inline constexpr std::string_view kSharePrefix = "store-share:v1:";
inline constexpr std::string_view kBackground = "--background";

struct Argument {
  enum class Kind {
    Show,           // empty
    Background,     // exactly "--background"
    NotAddress,     // "аргумент запуска не адрес"
    ForeignScheme,  // "адрес чужой схемы"
    NotParsed,      // no host, or one the program does not know: "адрес не разобран"
    Link,           // host "s"
    Auth,           // host "auth", with its address
  };
  Kind kind;
  std::optional<url::Url> address;
};

// `trimmed` has already lost its white space at both ends. Hosts are compared exactly.
Argument read_argument(std::string_view trimmed);

// The share text of a bare text or of the fragment of a share address; strict percent decoding.
std::optional<std::string> share_text_from_arg(std::string_view argument);

}  // namespace veltrane::app

#include "veltrane/app/args.h"

#include "unicode.h"
#include "veltrane/platform/environment.h"

namespace veltrane::app {

namespace {

bool share_text(std::string_view s) { return s.size() >= kSharePrefix.size() && s.starts_with(kSharePrefix); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" with two characters after it must start an escape; one nearer the end is kept as it is.
std::optional<std::string> strict_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%' || i + 2 >= in.size()) {
      out += in[i];
      continue;
    }
    const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

Argument read_argument(std::string_view trimmed) {
  using Kind = Argument::Kind;
  if (trimmed.empty()) return {Kind::Show, {}};
  if (trimmed == kBackground) return {Kind::Background, {}};
  auto address = url::parse(trimmed);
  if (!address) return {Kind::NotAddress, {}};
  if (address->scheme != kScheme) return {Kind::ForeignScheme, {}};
  if (!address->host || address->host->empty()) return {Kind::NotParsed, {}};
  if (*address->host == kShareHost) return {Kind::Link, {}};
  if (*address->host == kAuthHost) return {Kind::Auth, std::move(address)};
  return {Kind::NotParsed, {}};
}

std::optional<std::string> share_text_from_arg(std::string_view argument) {
  auto trimmed = unicode::trim(argument);
  if (share_text(trimmed)) return trimmed;
  auto address = url::parse(trimmed);
  if (!address || !address->fragment) return std::nullopt;
  auto decoded = strict_decode(*address->fragment);
  if (!decoded || !platform::valid_utf8(*decoded) || !share_text(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace veltrane::app

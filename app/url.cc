/*
 * Parses absolute URLs into a Url, prints them back, and reads and extends form-encoded queries.
 * parse() walks a cleaned copy of the input with one index, in the order scheme, authority, path,
 * query, fragment; each step leaves the index at the delimiter that the next one tests. Whether
 * the scheme is special is settled first, because it decides on backslashes, host rules and
 * default ports. Components are stored already percent-encoded, so href() only joins them.
 * append_query() is the one function here that changes an existing Url.
 */
#include "veltrane/app/url.h"

#include <array>
#include <charconv>
#include <cstring>

#include "unicode.h"

namespace veltrane::url {

namespace {

// The -1 marks file as special but without a default port.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial = {
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// None means the scheme is not special. The comparison is exact, so the scheme must already be in
// lower case, as parse() stores it.
std::optional<int> special_port(std::string_view scheme) {
  for (auto& [s, p] : kSpecial)
    if (s == scheme) return p;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex(). Setting bit 0x20 folds the case: 'F' becomes 'f', which gives 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

// True means the byte must be escaped. The sets widen step by step: Path adds to Query, and
// Userinfo adds to Path. Only Form includes '%', so an escape already present in a URL, such as
// %20, is kept and does not become %2520.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == Set::C0) return false;
  if (set == Set::Form) return !(is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_');
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == Set::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void encode_into(std::string& out, std::string_view in, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte is taken as unsigned so that 0xE9 gives the table indexes 14 and 9; a negative char
  // would index outside the table.
  for (unsigned char c : in) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Decodes once and never fails: "%41" becomes "A", "%2541" becomes "%41", and broken escapes such
// as "%4" or "%zz" stay as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Tested after decoding, so a '%' still present here, as from "%2541", makes the host invalid.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// A number of an IPv4 part: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  // A bare "0x" counts as zero. A single "0" never gets here empty, as the octal branch needs two
  // characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (base == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < base) d = c - '0';
    else return std::nullopt;
    v = v * base + d;
    // The returned value exceeds the limit of any part, so ipv4() refuses it, and v cannot
    // overflow 64 bits.
    if (v > 0xffffffffull * 256) return v;  // far beyond any part; stops the growth
  }
  return v;
}

// Decides whether a host must be an IPv4 address, by its last label after one trailing dot is
// dropped. All digits are enough, even "09", which is no valid octal: such a host then fails in
// ipv4() instead of passing as a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes left over: with two parts it may take 24 bits, with four
  // only 8. So "127.1" gives 1 + (127 << 24), printed as 127.0.0.1.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

std::optional<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // Kept as written, lower-cased; the program never meets one in its own addresses.
    if (in.back() != ']' || in.size() < 3) return std::nullopt;
    std::string out;
    for (char c : in.substr(1, in.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
      out += lower(c);
    }
    return "[" + out + "]";
  }
  // Hosts of other schemes keep their case and their escapes; only control and non-ASCII bytes are
  // encoded.
  if (!special) {
    for (unsigned char c : in)
      if (forbidden_host(c)) return std::nullopt;
    std::string out;
    encode_into(out, in, Set::C0);
    return out;
  }
  auto domain = percent_decode(in);
  std::string ascii;
  for (unsigned char c : domain) {
    // Non-ASCII names are refused rather than converted.
    if (c >= 0x80) return std::nullopt;
    ascii += lower(static_cast<char>(c));
  }
  if (ascii.empty()) return std::nullopt;
  for (unsigned char c : ascii)
    if (forbidden_domain(c)) return std::nullopt;
  // A host that ends in a number has no way back to being a name: "example.1" is refused.
  if (ends_in_number(ascii)) return ipv4(ascii);
  return ascii;
}

// Escaped dots count as dots, since encoding leaves '%' alone and they reach this test intact.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

bool Url::special() const { return special_port(scheme).has_value(); }

// Each segment brings its own leading slash: {"a", ""} prints "/a/", {""} prints "/" and an empty
// list prints nothing.
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (auto& s : path) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, the segments {"", "x"} would print as "//x" and be read back as a host; "/."
    // in front prevents that.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url url;
  std::size_t i = 0;
  // A scheme is required, so relative references give none.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    url.scheme += lower(in[i++]);
  if (i == in.size() || in[i] != ':') return std::nullopt;
  ++i;
  const bool special = url.special();
  const auto rest = std::string_view(in).substr(i);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool authority = false;
  if (special && url.scheme != "file") {
    while (i < in.size() && slash(in[i])) ++i;
    authority = true;
  } else if (url.scheme == "file") {
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      i += 2;
      authority = true;
    }
  } else if (rest.starts_with("//")) {
    i += 2;
    authority = true;
  }

  if (authority) {
    std::size_t end = i;
    while (end < in.size() && !slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
    auto auth = std::string_view(in).substr(i, end - i);
    i = end;
    // The last '@' ends the user info: in "a@b@host" the username becomes "a%40b".
    auto at = auth.rfind('@');
    if (at != std::string_view::npos && url.scheme != "file") {
      auto info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      auto colon = info.find(':');
      encode_into(url.username, info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) encode_into(url.password, info.substr(colon + 1), Set::Userinfo);
      if (auth.empty()) return std::nullopt;
    }
    std::string_view host_text = auth, port_text;
    bool has_port = false;
    if (url.scheme != "file") {
      // Colons inside brackets belong to an IPv6 address and do not start a port.
      bool bracket = false;
      for (std::size_t k = 0; k < auth.size(); ++k) {
        if (auth[k] == '[') bracket = true;
        if (auth[k] == ']') bracket = false;
        if (auth[k] == ':' && !bracket) {
          host_text = auth.substr(0, k);
          port_text = auth.substr(k + 1);
          has_port = true;
          break;
        }
      }
      if (has_port && host_text.empty()) return std::nullopt;
    }
    if (host_text.empty()) {
      if (special && url.scheme != "file") return std::nullopt;
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      url.host = url.scheme == "file" && *host == "localhost" ? "" : *host;
    }
    if (has_port && !port_text.empty()) {
      unsigned value = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps value below 655360, so a long run of digits cannot
        // overflow it.
        if (value > 65535) return std::nullopt;
      }
      const auto default_port = special_port(url.scheme);
      // A default port is dropped, so https with 443 equals https without a port. Schemes that are
      // not special have no default and keep theirs.
      if (!default_port || *default_port != static_cast<int>(value)) url.port = static_cast<std::uint16_t>(value);
    }
  } else if (url.scheme == "file") {
    url.host = "";
  }

  // Without a host or a leading slash, a scheme that is not special has one unsplit path, as in
  // "mailto:x".
  const bool opaque = !url.host && !special && (i == in.size() || in[i] != '/');
  if (opaque) {
    std::string p;
    while (i < in.size() && in[i] != '?' && in[i] != '#') {
      encode_into(p, std::string_view(&in[i], 1), Set::C0);
      ++i;
    }
    url.opaque_path = std::move(p);
  } else {
    // Segments between slashes, with "." and ".." resolved as the browser does.
    if (i < in.size() && slash(in[i])) ++i;
    else if (special) {
      // A special URL always has a path, even when nothing follows the host.
    } else if (i == in.size() || in[i] == '?' || in[i] == '#') {
      goto after_path;
    }
    for (;;) {
      std::size_t end = i;
      while (end < in.size() && !slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
      std::string seg;
      encode_into(seg, std::string_view(in).substr(i, end - i), Set::Path);
      const bool more = end < in.size() && slash(in[end]);
      if (double_dot(seg)) {
        if (!url.path.empty()) url.path.pop_back();
        // A final dot segment leaves an empty one so that the trailing slash survives: "/a/b/.."
        // becomes {"a", ""}, or "/a/". At the root, ".." has nothing to remove.
        if (!more) url.path.emplace_back();
      } else if (single_dot(seg)) {
        if (!more) url.path.emplace_back();
      } else {
        url.path.push_back(std::move(seg));
      }
      i = end;
      if (!more) break;
      ++i;
    }
  }
after_path:
  if (i < in.size() && in[i] == '?') {
    ++i;
    std::size_t end = in.find('#', i);
    if (end == std::string::npos) end = in.size();
    std::string q;
    encode_into(q, std::string_view(in).substr(i, end - i), special ? Set::SpecialQuery : Set::Query);
    // A lone '?' gives an empty query, not a missing one, and href() prints it again.
    url.query = std::move(q);
    i = end;
  }
  if (i < in.size() && in[i] == '#') {
    std::string f;
    encode_into(f, std::string_view(in).substr(i + 1), Set::Fragment);
    url.fragment = std::move(f);
  }
  return url;
}

// Pluses are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
// becomes "a b+c".
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == '+') c = ' ';
  return unicode::encode(unicode::decode(percent_decode(spaced)));
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') out += '+';
    else encode_into(out, std::string_view(reinterpret_cast<const char*>(&c), 1), Set::Form);
  }
  return out;
}

// Splits at the first '=' only, so "a=b=c" has the value "b=c". Empty pieces are skipped, a name
// without '=' gets an empty value, and duplicates stay in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

// Pass name and value unencoded. The whole query is decoded and encoded anew, so older pairs may
// change their spelling: "x=a%20b&flag" becomes "x=a+b&flag=" before the new pair. An existing
// pair of the same name is kept.
void append_query(Url& url, std::string_view name, std::string_view value) {
  auto pairs = form_pairs(url.query.value_or(""));
  pairs.emplace_back(std::string(name), std::string(value));
  std::string q;
  for (auto& [n, v] : pairs) {
    if (!q.empty()) q += '&';
    q += form_encode(n) + "=" + form_encode(v);
  }
  url.query = std::move(q);
}

}  // namespace veltrane::url
